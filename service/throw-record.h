// The per-thread record of the last throw site (internal to the error log).
#pragma once

#include <array>

namespace kelvarn::service {

struct ThrowRecord {
  bool on = false;
  int count = 0;
  std::array<void*, 40> frames{};
};

extern thread_local ThrowRecord throw_record;

}  // namespace kelvarn::service
