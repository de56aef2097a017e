// Note bodies as Notes stores them, written for the tests: protocol buffers wrapped in
// gzip or zlib.
#pragma once

#include <zlib.h>

#include <stdexcept>
#include <string>

namespace kelvarn::testing {

// Base-128 varint, low seven bits first, with the high bit set on every byte but the last; 300
// becomes 0xAC 0x02.
inline void pb_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// Length-delimited field: the key is field<<3 with wire type 2, then the byte length, then the
// data. Field 2 gives the key 0x12.
inline void pb_bytes(std::string& out, int field, const std::string& data) {
  pb_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  pb_varint(out, data.size());
  out += data;
}
// Varint field with wire type 0, so the key is field<<3; field 1 gives 0x08.
inline void pb_int(std::string& out, int field, std::uint64_t v) {
  pb_varint(out, static_cast<std::uint64_t>(field) << 3);
  pb_varint(out, v);
}

// { 1: 0, 2: { 2: 0, 3: { 2: text, 5: {1: n} } } }
inline std::string note_proto(const std::string& text) {
  // Built from the inside out: the run holds the text length in bytes, the run nests in note, note
  // in doc, and doc in top.
  std::string run, note, doc, top;
  pb_int(run, 1, text.size());
  pb_bytes(note, 2, text);
  pb_bytes(note, 5, run);
  pb_int(doc, 2, 0);
  pb_bytes(doc, 3, note);
  pb_int(top, 1, 0);
  pb_bytes(top, 2, doc);
  return top;
}

// window_bits 31: gzip; 15: zlib.
inline std::string deflate_bytes(const std::string& in, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("zlib");
  // The size comes from deflateBound plus slack, so one Z_FINISH call has room. total_out then
  // trims the string to what was written.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace kelvarn::testing
