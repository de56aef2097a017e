// NSArchiver typedstream of an NSMutableAttributedString with one attribute run
// (__kIMMessagePartAttributeName = 0), byte for byte as Messages archives plain text.
// No library writes this format, hence the hand-written encoder.
#include "phonesim/demo-phone/typedstream.h"

#include <string>

namespace kelvarn::demo {
namespace {

void put(Bytes& out, std::initializer_list<int> bytes) {
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
}
void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// typedstream integers: one signed byte when it fits, else 0x81 and two bytes or 0x82
// and four bytes, little-endian. Bytes 0x80-0x91 are tags, so 128 and up need a prefix.
void put_int(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x8000) {
    put(out, {0x81, static_cast<int>(n & 0xFF), static_cast<int>((n >> 8) & 0xFF)});
  } else {
    out.push_back(0x82);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((n >> (8 * i)) & 0xFF));
  }
}

// A class name: new-object tag, the name as a counted string, then its version.
void put_class(Bytes& out, std::string_view name, int version) {
  put(out, {0x84, 0x84});
  put_int(out, name.size());
  put(out, name);
  out.push_back(static_cast<std::uint8_t>(version));
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n += len == 4 ? 2 : 1;
    i += static_cast<std::size_t>(len);
  }
  return n;
}

}  // namespace

Bytes attributed_body(std::string_view text) {
  Bytes b;
  b.reserve(text.size() + 200);
  put(b, {0x04, 0x0B});
  put(b, "streamtyped");
  put(b, {0x81, 0xE8, 0x03});  // system version 1000
  put(b, {0x84, 0x01, '@'});   // the type of the root object
  b.push_back(0x84);           // new object
  put_class(b, "NSMutableAttributedString", 0);
  put_class(b, "NSAttributedString", 0);
  put_class(b, "NSObject", 0);
  put(b, {0x85, 0x92});  // end of the class chain; an object follows
  b.push_back(0x84);
  put_class(b, "NSMutableString", 1);
  put_class(b, "NSString", 1);
  b.push_back(0x95);            // NSObject, by reference
  put(b, {0x84, 0x01, '+'});    // a counted byte string
  put_int(b, text.size());
  put(b, text);
  b.push_back(0x86);            // end of the string object
  put(b, {0x84, 0x02, 'i', 'I', 0x01});  // attribute run: index 1, length in UTF-16 units
  put_int(b, utf16_length(text));
  put(b, {0x92, 0x84});
  put_class(b, "NSDictionary", 0);
  put(b, {0x95, 0x84, 0x01, 'i', 0x01});  // one entry
  put(b, {0x92, 0x84, 0x98, 0x98, 0x1D});
  put(b, "__kIMMessagePartAttributeName");
  put(b, {0x86, 0x92, 0x84});
  put_class(b, "NSNumber", 0);
  put_class(b, "NSValue", 0);
  put(b, {0x95, 0x84, 0x01, '*', 0x84, 0x9B, 0x9B, 0x00, 0x86, 0x86, 0x86});
  return b;
}

}  // namespace kelvarn::demo
