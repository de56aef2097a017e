// Reads just the string of an archived NSAttributedString (the "typedstream" archive of
// Messages): after the class name "NSString" comes a "+" and the length, one byte, or
// 0x81 and two little-endian bytes, or 0x82 and four. A full archive decoder is not
// needed for the text, and no maintained C or C++ library reads this format.
#include "backupdata/attributed-body.h"

#include <algorithm>
#include <cstdint>

#include "core/text.h"

namespace kelvarn::exports {

std::optional<std::string> decode_attributed_body(std::string_view blob) {
  if (blob.empty()) return std::nullopt;
  std::size_t at = blob.find("NSString");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t plus = blob.find('+', at + 8);
  if (plus == std::string_view::npos || plus + 1 >= blob.size()) return std::nullopt;
  auto byte = [&](std::size_t k) { return static_cast<std::uint64_t>(static_cast<unsigned char>(blob[k])); };
  std::size_t pos = plus + 1;
  std::uint64_t mark = byte(pos++);
  std::uint64_t length = mark;
  int width = mark == 0x81 ? 2 : mark == 0x82 ? 4 : 0;
  if (width) {
    length = 0;
    for (int k = 0; k < width; ++k) {
      if (pos >= blob.size()) return std::string{};
      length |= byte(pos++) << (8 * k);
    }
  }
  if (pos > blob.size()) return std::string{};
  std::string_view text = blob.substr(pos, static_cast<std::size_t>(std::min<std::uint64_t>(length, blob.size() - pos)));
  return utf8_replace_invalid(text);
}

}  // namespace kelvarn::exports
