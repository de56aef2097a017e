// What every fuzz target gives: the libFuzzer entry, its name and its seed inputs (made
// with the project's own writers, so they are valid inputs to start mutating from).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
const char* kelvarn_fuzz_name();
std::vector<std::string> kelvarn_fuzz_seeds();
