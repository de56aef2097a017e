/*
 * Stateless string conversions: UTF-8 repair and a code-point prefix, a byte count in decimal
 * gigabytes, HTML escaping, hexadecimal in both directions and thousands grouping. Each takes its
 * input as a view and returns a new string. The exception is utf8_first_chars, which returns a
 * view into its argument and so is valid only while that text lives.
 */
#include "core/text.h"

#include <cstdio>
#include <stdexcept>

namespace kelvarn {

// Written by hand: utf8proc and PCRE2 validate UTF-8 but report neither the length of
// the maximal invalid subpart nor resume after it, which the replacement rule needs.
std::string utf8_replace_invalid(std::string_view in) {
  // Appended once for each invalid subpart, whether that is a lone bad byte or a lead byte
  // together with the valid continuation bytes that followed it.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Nearly every text is ASCII up to its first emoji or accent, if it has one: that part
  // is copied at once instead of byte by byte.
  size_t i = 0;
  const size_t n = in.size();
  while (i < n && static_cast<unsigned char>(in[i]) < 0x80) ++i;
  // Text that is all ASCII is already valid, so it is returned as a copy without any per-byte
  // work.
  if (i == n) return std::string(in);
  std::string out;
  // Leaves room for one replacement beyond the input; several replacements make the string grow
  // past this.
  out.reserve(n + kReplacement.size());
  out.append(in.substr(0, i));
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t need;
    // Lead bytes C2..DF take one continuation, E0..EF take two and F0..F4 take three. Only the
    // first continuation is narrowed, by lo and hi, which rules out overlong forms, surrogates and
    // code points above the Unicode maximum.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;  // no surrogates
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else {
      // C0, C1, F5 and above, and a stray continuation byte can never start a sequence, so each
      // one is replaced on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t got = 0;
    // Takes continuation bytes until the sequence is complete or one falls outside its range. The
    // offending byte is not consumed, so it is read again as a possible lead. Example: E2 82
    // followed by 'A' becomes a single replacement and then 'A'.
    while (got < need && j < n) {
      unsigned char d = byte(j);
      unsigned char min = got == 0 ? lo : 0x80, max = got == 0 ? hi : 0xBF;
      if (d < min || d > max) break;
      ++j;
      ++got;
    }
    if (got == need) out.append(in.substr(i, j - i));
    else out += kReplacement;
    i = j;
  }
  return out;
}

// Counts a character at every byte that is not a continuation byte and stops just before the
// (n+1)th one. For "héllo" with n = 2 this gives "hé", three bytes; n = 0 gives an empty view.
std::string_view utf8_first_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

std::string gb(std::int64_t bytes) {
  char buf[48];
  // Decimal gigabytes: 4500000000 gives "4.50 GB". Even the largest int64 fits easily in the
  // 48-byte buffer.
  std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / 1e9);
  return buf;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: 171 becomes "ab".
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  // Checked before any digit is read, so an odd length throws even when every character is a hex
  // digit. A bad digit throws partway through the loop, and the partial result is discarded.
  if (hex.size() % 2) throw std::invalid_argument("odd number of hex digits");
  std::string out;
  out.reserve(hex.size() / 2);
  // Two digits per byte, upper case accepted: "7F" gives 7 * 16 + 15 = 127.
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1])));
  return out;
}

std::string group_thousands(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  int count = 0;
  // Builds the text backwards, with a comma before the fourth, seventh and every later third
  // digit, then reverses it: 1234567 gives "765,432,1" and then "1,234,567".
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count > 0 && count % 3 == 0) out.push_back(',');
    out.push_back(*it);
    ++count;
  }
  // Pushed onto the end of the reversed text so that it lands at the front: -1000 gives "-1,000".
  if (n < 0) out.push_back('-');
  return std::string(out.rbegin(), out.rend());
}

}  // namespace kelvarn
