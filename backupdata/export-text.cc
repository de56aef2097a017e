// Escaping and cleaning of texts that come from a phone's databases.
#include "backupdata/export-text.h"

#include <utf8proc.h>

#include <cstdio>

#include "core/text.h"

namespace kelvarn::exports {
namespace {

// Decodes valid UTF-8 (callers replace invalid bytes first), calling f(code point, bytes).
template <class F>
void each_code_point(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {  // cannot happen after replacement; step over the byte anyway
      f(0xFFFD, s.substr(i, 1));
      ++i;
      continue;
    }
    f(cp, s.substr(i, static_cast<std::size_t>(n)));
    i += static_cast<std::size_t>(n);
  }
}

void append_cp(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

bool is_space(utf8proc_int32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85) return true;
  return utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS || cp == 0x2028 || cp == 0x2029;
}

bool is_word(utf8proc_int32_t cp) {
  if (cp == '_') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string url_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string lower_utf8(std::string_view text) {
  std::string valid = utf8_replace_invalid(text);
  std::string out;
  out.reserve(valid.size());
  each_code_point(valid, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
    } else {
      auto lower = utf8proc_tolower(cp);
      if (lower == cp) out.append(bytes);
      else append_cp(out, lower);
    }
  });
  return out;
}

std::string trim_space(std::string_view text) {
  std::string valid = utf8_replace_invalid(text);
  // Printable ASCII at both ends is never white space: nothing to trim.
  const auto printable = [](char c) { return c > 0x20 && c < 0x7F; };
  if (valid.empty() || (printable(valid.front()) && printable(valid.back()))) return valid;
  std::size_t begin = std::string::npos, end = 0, pos = 0;
  each_code_point(valid, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (!is_space(cp)) {
      if (begin == std::string::npos) begin = pos;
      end = pos + bytes.size();
    }
    pos += bytes.size();
  });
  if (begin == std::string::npos) return {};
  return valid.substr(begin, end - begin);
}

std::string safe(std::string_view name) {
  std::string valid = utf8_replace_invalid(name);
  std::string replaced;
  bool in_run = false;
  each_code_point(valid, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (is_word(cp) || cp == '-' || cp == '.' || cp == ' ') {
      replaced.append(bytes);
      in_run = false;
    } else if (!in_run) {
      replaced.push_back('_');
      in_run = true;
    }
  });
  std::string trimmed = trim_space(replaced);
  std::string cut;
  int count = 0;
  each_code_point(trimmed, [&](utf8proc_int32_t, std::string_view bytes) {
    if (count++ < 60) cut.append(bytes);
  });
  // Cutting may leave a space at the end, which some file systems refuse.
  cut = trim_space(cut);
  // "." and ".." name the folder itself or its parent: a chat called ".." must not put
  // its media one level up.
  if (cut.find_first_not_of('.') == std::string::npos) return "chat";
  return cut;
}

}  // namespace kelvarn::exports
