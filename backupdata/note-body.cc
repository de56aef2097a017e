// The text of a note's stored body. Notes keeps each body as a compressed protocol-buffer
// document; no schema file ships with the phone, and the three fields the text sits in
// are all we need, so the few lines of wire-format scanning are written here rather than
// pulling in a protocol-buffer runtime that would want the schema.
#include <zlib.h>

#include <stdexcept>
#include <string>

#include "backupdata/more-data.h"
#include "core/text.h"

namespace kelvarn::exports {
namespace {

// A body that inflates past this is not a note (a note of a whole novel is ~2 MB).
constexpr std::size_t MAX_INFLATED = 64u << 20;

std::uint64_t read_varint(std::string_view s, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= s.size()) throw std::runtime_error("bad varint");
    const auto b = static_cast<unsigned char>(s[pos++]);
    value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return value;
  }
  throw std::runtime_error("bad varint");
}

// gzip when the body starts 1F 8B, zlib otherwise; nothing on any fault.
std::optional<std::string> inflate_body(std::string_view data) {
  const bool gzip = data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1F &&
                    static_cast<unsigned char>(data[1]) == 0x8B;
  z_stream z{};
  if (inflateInit2(&z, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > MAX_INFLATED) break;
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // truncated stream
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string_view> proto_field(std::string_view message, std::uint64_t field) {
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::uint64_t key = read_varint(message, pos);
    const std::uint64_t number = key >> 3;
    switch (key & 7) {
      case 0:
        read_varint(message, pos);
        break;
      case 1:
        pos += 8;
        break;
      case 5:
        pos += 4;
        break;
      case 2: {
        const std::uint64_t len = read_varint(message, pos);
        // A length past the end takes what is there.
        const std::size_t take = len > message.size() - pos ? message.size() - pos : static_cast<std::size_t>(len);
        if (number == field) return message.substr(pos, take);
        pos += take;
        break;
      }
      default:
        throw std::runtime_error("unsupported wire type");
    }
  }
  return std::nullopt;
}

std::string note_text(std::string_view data) {
  if (data.empty()) return "";
  auto plain = inflate_body(data);
  if (!plain) return "";
  try {
    auto document = proto_field(*plain, 2);
    if (!document) return "";
    auto note = proto_field(*document, 3);
    if (!note) return "";
    auto text = proto_field(*note, 2);
    if (!text) return "";
    std::string out = utf8_replace_invalid(*text);
    std::string result;
    result.reserve(out.size());
    static constexpr std::string_view OBJ = "\xEF\xBF\xBC";
    for (std::size_t i = 0; i < out.size();) {
      if (out.compare(i, OBJ.size(), OBJ) == 0) {
        result += "[attachment]";
        i += OBJ.size();
      } else {
        result.push_back(out[i++]);
      }
    }
    return result;
  } catch (const std::runtime_error&) {
    return "";
  }
}

}  // namespace kelvarn::exports
