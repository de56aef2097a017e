// The fragment search over database pages.
#include "backupdata/sqlite-fragments.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backupdata/sqlite-read.h"
#include "core/parallel.h"
#include "core/regex.h"

namespace kelvarn::exports {
namespace fs = std::filesystem;
namespace {

std::uint32_t be16(std::string_view s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 8) | static_cast<unsigned char>(s[at + 1]);
}
std::uint32_t be32(std::string_view s, std::size_t at) {
  return (be16(s, at) << 16) | be16(s, at + 2);
}

// The page size a database header gives; 0 when the file does not start like one.
std::uint32_t db_page_size(std::string_view head) {
  if (head.size() < 18 || head.substr(0, 16) != std::string_view("SQLite format 3\0", 16)) return 0;
  const std::uint32_t v = be16(head, 16);
  return v == 1 ? 65536 : v;
}

std::uint32_t wal_page_size(std::string_view head) {
  if (head.size() < 32) return 0;
  const std::uint32_t v = be32(head, 8);
  return v == 1 ? 65536 : v;
}

bool valid_size(std::uint32_t n) { return n >= 512 && n <= 65536; }

// Reads `in` in pieces of `size` bytes; `whole_only` drops a short last piece.
std::size_t read_pieces(std::ifstream& in, std::size_t size, std::size_t skip_each, bool whole_only,
                        const std::function<void(std::string_view)>& page) {
  std::string buf(size + skip_each, '\0');
  std::size_t n = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    if (got < buf.size() && whole_only) break;
    if (got <= skip_each) break;
    page(std::string_view(buf.data() + skip_each, got - skip_each));
    ++n;
  }
  return n;
}

// Nearly every byte the search meets is ASCII; for it the Unicode rules below reduce to
// these, without a table look-up or a copy.
bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}
bool ascii_alpha(utf8proc_int32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

// U+0000-U+001F and U+007F-U+009F.
bool is_control(utf8proc_int32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }
bool is_letter(utf8proc_int32_t cp) {
  if (cp < 0x80) return ascii_alpha(cp);
  const auto c = utf8proc_category(cp);
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}
// Python's \w: letters, numbers and the underscore.
bool is_word(utf8proc_int32_t cp) {
  if (cp < 0x80) return cp == '_' || ascii_alpha(cp) || (cp >= '0' && cp <= '9');
  const auto c = utf8proc_category(cp);
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) || (c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO);
}
bool is_space(utf8proc_int32_t cp) {
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85 || cp == 0xA0) return true;
  return utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS || cp == 0x2028 || cp == 0x2029;
}

std::vector<utf8proc_int32_t> code_points(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      ++i;  // dropped
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string encode(const std::vector<utf8proc_int32_t>& cps, std::size_t from = 0, std::size_t to = std::string::npos) {
  std::string out;
  to = std::min(to, cps.size());
  out.reserve(to > from ? to - from : 0);
  for (std::size_t i = from; i < to; ++i) {
    if (cps[i] < 0x80) {
      out.push_back(static_cast<char>(cps[i]));
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(cps[i], buf);
    out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

std::string drop_invalid(std::string_view s) { return is_ascii(s) ? std::string(s) : encode(code_points(s)); }

// Case folding of ASCII is lower case.
std::string casefold(std::string_view s) {
  if (is_ascii(s)) {
    std::string r(s);
    for (char& c : r)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
  }
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                              &out, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE));
  if (n < 0) return std::string(s);
  std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return r;
}

// White-space runs as one space, trimmed, invalid UTF-8 dropped. Valid sequences are
// copied as they are (decoding and encoding them again gives the same bytes).
std::string collapse_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 1;
    bool space = false;
    if (c < 0x80) {
      space = ascii_space(c);
    } else {
      utf8proc_int32_t cp = 0;
      const auto got = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
      if (got <= 0) {
        ++i;  // dropped
        continue;
      }
      n = static_cast<std::size_t>(got);
      space = is_space(cp);
    }
    if (space) {
      in_space = true;
    } else {
      if (in_space && !out.empty()) out.push_back(' ');
      in_space = false;
      out.append(s.data() + i, n);
    }
    i += n;
  }
  return out;
}

// Whether `s` holds a run of `n` characters from A-Z, a-z, 0-9, "+" and "/": without one
// an encoded run cannot match, and the expression need not run.
bool has_encoded_run(std::string_view s, std::size_t n) {
  std::size_t run = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool in = ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '/';
    run = in ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

const Regex& jid_re() {
  static const Regex re(R"(\d+(?:-\d+)?@(?:s\.whatsapp\.net|g\.us|broadcast|lid))");
  return re;
}
// A record's GUID column sits right before its text column, so a live row's text comes
// out glued to its GUID and would no longer match the live texts.
const Regex& uuid_re() {
  static const Regex re(R"([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})");
  return re;
}
const Regex& encoded_re() {
  static const Regex re(R"((?<![A-Za-z0-9+/])[A-Za-z0-9+/]{28,}={0,2}(?![A-Za-z0-9+/]))");
  return re;
}
const Regex& noise_re() {
  static const Regex re(
      R"(SQLite format|^Media/|\S*/\S*/\S*|CREATE |INSERT |UPDATE |SELECT |INDEX |TRIGGER |PRIMARY KEY|INTEGER|)"
      R"(sqlite_|\$classname|NSKeyedArchiver|NSMutable|NSDictionary|NSString|NSObject|NSValue|streamtyped|bplist|)"
      R"(__kIM|com\.apple\.|https?://p\d+-|^[^\p{L}]*$)");
  return re;
}
const Regex& phone_re() {
  static const Regex re(R"((?:\+|00)?\d[\d \-()]{8,16}\d)");
  return re;
}
const Regex& email_re() {
  static const Regex re(R"([\w.+\-]{1,64}@[\w\-]{1,63}(?:\.[\w\-]{1,63})+)");
  return re;
}

std::string phone_key(std::string_view number) {
  std::string digits;
  for (char c : number)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() > 10) digits.erase(0, digits.size() - 10);
  return digits;
}

bool ends_with(std::string_view s, std::string_view e) {
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// Record columns follow each other without a gap, so an address often runs into the
// next column: a GUID ("...orgD6E0DDC6-2AA2-...") or a capital letter ("...orgN").
// Domain names in these databases are written in lower case, so the address ends where
// its last label turns from lower to upper case.
std::string unglue_address(std::string value) {
  value = uuid_re().replace_all(value, "");
  const auto dot = value.rfind('.');
  if (dot == std::string::npos) return value;
  for (std::size_t i = dot + 2; i < value.size(); ++i)
    if (std::islower(static_cast<unsigned char>(value[i - 1])) && std::isupper(static_cast<unsigned char>(value[i])))
      return value.substr(0, i);
  return value;
}

}  // namespace

void pages_of_bytes(std::string_view file, const std::function<void(std::string_view)>& page) {
  const std::uint32_t size = db_page_size(file.substr(0, 18));
  if (valid_size(size) && file.size() >= size) {
    for (std::size_t at = 0; at + size <= file.size(); at += size) page(file.substr(at, size));
    return;
  }
  for (std::size_t at = 0; at < file.size(); at += 4096) page(file.substr(at, 4096));
}

void wal_pages_of_bytes(std::string_view wal, const std::function<void(std::string_view)>& page) {
  const std::uint32_t size = wal_page_size(wal);
  if (!valid_size(size)) return;
  for (std::size_t at = 32; at + 24 + size <= wal.size(); at += 24 + size) page(wal.substr(at + 24, size));
}

std::size_t for_each_page(const fs::path& db, const std::function<void(std::string_view)>& page) {
  std::size_t n = 0;
  std::error_code ec;
  {
    std::ifstream in(db, std::ios::binary);
    if (in) {
      std::string head(18, '\0');
      in.read(head.data(), 18);
      head.resize(static_cast<std::size_t>(in.gcount()));
      const std::uint32_t size = db_page_size(head);
      const auto file_size = fs::file_size(db, ec);
      in.clear();
      in.seekg(0);
      if (!ec && valid_size(size) && file_size >= size) n += read_pieces(in, size, 0, true, page);
      else n += read_pieces(in, 4096, 0, false, page);
    }
  }
  std::ifstream wal(db.string() + "-wal", std::ios::binary);
  if (wal) {
    std::string head(32, '\0');
    wal.read(head.data(), 32);
    if (wal.gcount() == 32) {
      const std::uint32_t size = wal_page_size(head);
      if (valid_size(size)) n += read_pieces(wal, size, 24, true, page);
    }
  }
  return n;
}

void text_runs(std::string_view b, const std::function<void(std::string_view)>& run) {
  // A byte scanner rather than a regular expression: the pages are binary, most bytes
  // end a run at once, and this is the hot loop of the search.
  std::size_t start = 0, chars = 0, i = 0;
  const std::size_t n = b.size();
  auto cont = [&](std::size_t at) { return at < n && (static_cast<unsigned char>(b[at]) & 0xC0) == 0x80; };
  auto end_run = [&](std::size_t at) {
    if (chars >= 12) run(b.substr(start, at - start));
    chars = 0;
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(b[i]);
    std::size_t len = 0;
    if (c >= 0x20 && c <= 0x7E) len = 1;
    else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) len = 2;
    else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) len = 3;
    else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) len = 4;
    if (len == 0) {
      end_run(i);
      ++i;
      continue;
    }
    if (chars == 0) start = i;
    ++chars;
    i += len;
  }
  end_run(n);
}

namespace {

// The first and one-past-last character of `n` (read by `cp_at`) once stray punctuation
// is trimmed from both ends: what is neither a word character nor an opening mark in
// front, nor a word character nor a closing mark at the back.
template <typename CodePointAt>
std::pair<std::size_t, std::size_t> trim_stray(std::size_t n, CodePointAt cp_at) {
  static const std::u32string LEAD = U"\"'(£$€@#", TRAIL = U".!?)'\"";
  std::size_t from = 0, to = n;
  while (from < to && !is_word(cp_at(from)) && LEAD.find(static_cast<char32_t>(cp_at(from))) == std::u32string::npos)
    ++from;
  while (to > from && !is_word(cp_at(to - 1)) && TRAIL.find(static_cast<char32_t>(cp_at(to - 1))) == std::u32string::npos)
    --to;
  return {from, to};
}

}  // namespace

std::string clean_fragment(std::string_view raw) {
  // Each expression needs a character most runs lack ("@", "-", a long unbroken run);
  // without it the replacement would change nothing, and an ASCII run is read in place.
  const bool plain = is_ascii(raw) && raw.find('@') == std::string_view::npos &&
                     raw.find('-') == std::string_view::npos && !has_encoded_run(raw, 28);
  std::string s;
  std::string_view v = raw;
  if (!plain) {
    s = drop_invalid(raw);
    if (s.find('@') != std::string::npos) s = jid_re().replace_all(s, " ");
    if (s.find('-') != std::string::npos) s = uuid_re().replace_all(s, " ");
    if (has_encoded_run(s, 28)) s = encoded_re().replace_all(s, " ");
    v = s;
  }
  if (is_ascii(v)) {
    // The same steps on bytes: nearly every run is ASCII, and has no control characters.
    std::string spaced;
    if (std::any_of(v.begin(), v.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
      spaced.reserve(v.size());
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (is_control(static_cast<unsigned char>(v[i]))) {
          while (i + 1 < v.size() && is_control(static_cast<unsigned char>(v[i + 1]))) ++i;
          spaced.push_back(' ');
        } else {
          spaced.push_back(v[i]);
        }
      }
      v = spaced;
    }
    const auto [from, to] = trim_stray(v.size(), [&](std::size_t i) {
      return static_cast<utf8proc_int32_t>(static_cast<unsigned char>(v[i]));
    });
    return collapse_space(v.substr(from, to - from));
  }
  auto cps = code_points(s);
  std::vector<utf8proc_int32_t> spaced;
  spaced.reserve(cps.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (is_control(cps[i])) {
      while (i + 1 < cps.size() && is_control(cps[i + 1])) ++i;
      spaced.push_back(' ');
    } else {
      spaced.push_back(cps[i]);
    }
  }
  const auto [from, to] = trim_stray(spaced.size(), [&](std::size_t i) { return spaced[i]; });
  return collapse_space(encode(spaced, from, to));
}

std::vector<std::string> live_texts(const fs::path& db) {
  std::vector<std::string> out;
  try {
    SqliteDb conn(db);
    std::vector<std::string> tables;
    {
      Statement t(conn, "SELECT name FROM sqlite_master WHERE type = 'table'");
      while (t.step()) tables.push_back(t.text(0).value_or(""));
    }
    for (const auto& table : tables) {
      try {
        Statement st(conn, "SELECT * FROM " + quote_ident(table));
        const int n = st.column_count();
        while (st.step())
          for (int c = 0; c < n; ++c)
            if (st.is_text(c)) out.push_back(*st.text(c));
      } catch (const SqlError&) {
        // A virtual table whose module is missing (full-text search) cannot be read here.
      }
    }
  } catch (const SqlError&) {
  }
  return out;
}

namespace {

// `s` with white space collapsed and case-folded, added to `out`: for ASCII text in one
// pass over the bytes.
void append_normalised(std::string& out, std::string_view s) {
  if (!is_ascii(s)) {
    out += casefold(collapse_space(s));
    return;
  }
  bool in_space = false, any = false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space && any) out.push_back(' ');
    in_space = false;
    any = true;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
  }
}

// "Is this run part of a live text?" is asked for every run of every page. A find over
// all live texts joined costs the size of the database for each run, so a phone with
// 250,000 messages never finished its search. The joined text is indexed instead by the 8
// bytes found at every 4th position. An occurrence of a run of 11 bytes or more holds
// indexed positions at the run's offsets o, o + 4, o + 8, ... for one o in 0-3, so for
// each o the rarest of those pieces names every candidate, and a comparison settles it.
class LiveIndex {
 public:
  explicit LiveIndex(std::string_view text) : text_(text) {
    if (text_.size() < GRAM) return;
    grams_.reserve(text_.size() / STRIDE + 1);
    for (std::size_t p = 0; p + GRAM <= text_.size(); p += STRIDE) grams_.emplace_back(gram_at(text_, p), p);
    std::sort(grams_.begin(), grams_.end());
  }

  [[nodiscard]] bool empty() const { return text_.empty(); }

  [[nodiscard]] bool contains(std::string_view q) const {
    if (q.size() < GRAM + STRIDE - 1) return text_.find(q) != std::string::npos;
    for (std::size_t o = 0; o < STRIDE; ++o) {
      std::pair<Iter, Iter> best;
      std::size_t best_at = 0;
      bool have = false;
      for (std::size_t at = o; at + GRAM <= q.size(); at += STRIDE) {
        auto r = range(gram_at(q, at));
        if (!have || r.second - r.first < best.second - best.first) best = r, best_at = at, have = true;
        if (r.first == r.second) break;  // no occurrence with this alignment
      }
      for (auto it = best.first; it != best.second; ++it) {
        if (it->second < best_at) continue;
        const std::size_t start = it->second - best_at;
        if (start + q.size() <= text_.size() && std::memcmp(text_.data() + start, q.data(), q.size()) == 0)
          return true;
      }
    }
    return false;
  }

 private:
  static constexpr std::size_t GRAM = 8, STRIDE = 4;
  using Entry = std::pair<std::uint64_t, std::size_t>;
  using Iter = std::vector<Entry>::const_iterator;

  static std::uint64_t gram_at(std::string_view s, std::size_t p) {
    std::uint64_t g = 0;
    std::memcpy(&g, s.data() + p, GRAM);
    return g;
  }
  [[nodiscard]] std::pair<Iter, Iter> range(std::uint64_t g) const {
    auto lo = std::lower_bound(grams_.begin(), grams_.end(), Entry{g, 0});
    auto hi = std::upper_bound(lo, grams_.end(), Entry{g, SIZE_MAX});
    return {lo, hi};
  }

  std::string_view text_;
  std::vector<Entry> grams_;
};

// The live texts as the runs are compared with them (white space collapsed, case-folded).
// Nearly every run of a page is some live row's text exactly, which a hash look-up
// settles; only the rest need the index over the texts joined by NUL characters, built on
// first use (a backup whose runs are all live never builds it). A run is trimmed and holds
// no NUL, so its occurrences in the join lie inside one text, as they did when the whole
// join was collapsed and folded at once.
class LiveText {
 public:
  explicit LiveText(const std::vector<std::string_view>& live) {
    // Normalised on several threads, a share of the texts each; each share keeps its own
    // text, in order.
    parts_ = share_count(live.size(), 10000);
    texts_.resize(parts_);
    std::vector<std::vector<Span>> part_spans(parts_);
    // Each thread fills its own text and list and puts them in place at the end: the
    // strings and vectors side by side in one array share cache lines, and growing them
    // there from several threads at once made every thread wait for the others.
    for_each_share(live.size(), parts_, [&](std::size_t part, std::size_t from, std::size_t to) {
      std::string text;
      std::vector<Span> spans;
      for (std::size_t i = from; i < to; ++i) {
        if (live[i].empty()) continue;
        const std::size_t at = text.size();
        append_normalised(text, live[i]);
        spans.push_back({static_cast<std::uint32_t>(part), static_cast<std::uint32_t>(text.size() - at), at});
      }
      texts_[part] = std::move(text);
      part_spans[part] = std::move(spans);
    });
    std::vector<std::size_t> offset(parts_ + 1, 0);
    for (std::size_t part = 0; part < parts_; ++part) offset[part + 1] = offset[part] + part_spans[part].size();
    spans_.resize(offset[parts_]);
    std::vector<std::size_t> hashes(offset[parts_]);  // only while the tables are filled
    // Repeated texts ("OK", "Thanks") are kept once. The set of texts is split by hash into
    // one table per thread. First each share hashes its own texts and sorts them by table;
    // then each table is filled by its own thread from the shares in order, so the first
    // of equal texts is the one kept.
    std::vector<std::vector<std::vector<std::uint32_t>>> by_table(parts_, std::vector<std::vector<std::uint32_t>>(parts_));
    for_each_share(parts_, parts_, [&](std::size_t, std::size_t from, std::size_t to) {
      for (std::size_t part = from; part < to; ++part) {
        std::vector<std::vector<std::uint32_t>> lists(parts_);
        for (std::size_t k = 0; k < part_spans[part].size(); ++k) {
          const auto i = static_cast<std::uint32_t>(offset[part] + k);
          spans_[i] = part_spans[part][k];
          hashes[i] = std::hash<std::string_view>{}(view(i));
          lists[hashes[i] % parts_].push_back(i);
        }
        by_table[part] = std::move(lists);
      }
    });
    tables_.resize(parts_);
    std::vector<std::vector<std::uint32_t>> firsts(parts_);
    for_each_share(parts_, parts_, [&](std::size_t, std::size_t from, std::size_t to) {
      for (std::size_t t = from; t < to; ++t) {
        std::vector<std::uint32_t> kept;
        std::size_t count = 0;
        for (std::size_t part = 0; part < parts_; ++part) count += by_table[part][t].size();
        Table& table = tables_[t];
        std::size_t size = 16;
        while (size < count * 2) size *= 2;
        table.slots.assign(size, Slot{});
        table.mask = size - 1;
        for (std::size_t part = 0; part < parts_; ++part)
          for (std::uint32_t i : by_table[part][t]) {
            const std::uint32_t tag = tag_of(hashes[i]);
            std::size_t pos = slot_of(hashes[i]) & table.mask;
            for (;; pos = (pos + 1) & table.mask) {
              const Slot there = table.slots[pos];
              if (there.text == 0) {
                table.slots[pos] = {i + 1, tag};
                kept.push_back(i);
                break;
              }
              if (there.tag == tag && view(there.text - 1) == view(i)) break;
            }
          }
        firsts[t] = std::move(kept);
      }
    });
    for (const auto& kept : firsts) unique_.insert(unique_.end(), kept.begin(), kept.end());
    std::sort(unique_.begin(), unique_.end());
  }

  [[nodiscard]] bool empty() const { return unique_.empty(); }

  // Whether `key` is one of the texts, whole.
  [[nodiscard]] bool is(std::string_view key) const {
    if (tables_.empty()) return false;
    const std::size_t h = std::hash<std::string_view>{}(key);
    const std::uint32_t tag = tag_of(h);
    const Table& table = tables_[h % parts_];
    for (std::size_t pos = slot_of(h) & table.mask;; pos = (pos + 1) & table.mask) {
      const Slot there = table.slots[pos];
      if (there.text == 0) return false;
      if (there.tag == tag && view(there.text - 1) == key) return true;
    }
  }

  // Safe from several threads at once.
  [[nodiscard]] bool contains(std::string_view key) const {
    if (is(key)) return true;
    std::call_once(index_once_, [this] {
      for (std::uint32_t i : unique_) {
        if (!joined_.empty()) joined_.push_back('\0');
        joined_ += view(i);
      }
      index_ = std::make_unique<LiveIndex>(joined_);
    });
    return index_->contains(key);
  }

 private:
  struct Span {
    std::uint32_t part = 0, size = 0;
    std::size_t at = 0;
  };
  // Open addressing over the texts' numbers: no allocation per text, and a look-up
  // compares texts only when the high bits of their hashes agree.
  struct Slot {
    std::uint32_t text = 0;  // text number + 1; 0 is empty
    std::uint32_t tag = 0;   // high bits of its hash: most other texts are told apart here
  };
  struct Table {
    std::vector<Slot> slots;
    std::size_t mask = 0;
  };
  static std::uint32_t tag_of(std::size_t h) { return static_cast<std::uint32_t>(h >> 32); }

  // The table is chosen by the hash modulo the number of tables; the slot by other bits.
  [[nodiscard]] std::size_t slot_of(std::size_t h) const { return h / parts_; }
  [[nodiscard]] std::string_view view(std::uint32_t i) const {
    const Span& s = spans_[i];
    return std::string_view(texts_[s.part]).substr(s.at, s.size);
  }

  std::size_t parts_ = 1;
  std::vector<std::string> texts_;  // per share, the normalised texts one after the other
  std::vector<Span> spans_;
  std::vector<Table> tables_;
  std::vector<std::uint32_t> unique_;  // the first of each text, in order
  mutable std::once_flag index_once_;
  mutable std::string joined_;
  mutable std::unique_ptr<LiveIndex> index_;
};

}  // namespace

std::vector<std::string> text_fragments_from_views(const fs::path& db, const std::vector<std::string_view>& live,
                                                   long limit) {
  const LiveText live_text(live);
  // A live row's text often comes out with a byte or two of its neighbouring columns
  // glued on ("5Running late"); such a run is the live text, not a leftover.
  auto glued_to_live = [&](const std::string& key) {
    if (live_text.empty()) return false;
    const auto cps = code_points(key);
    for (std::size_t head = 0; head <= 2; ++head)
      for (std::size_t tail = 0; tail <= 2; ++tail) {
        if ((head == 0 && tail == 0) || head + tail + 8 > cps.size()) continue;
        std::string inner = encode(cps, head, cps.size() - tail);
        while (!inner.empty() && inner.front() == ' ') inner.erase(0, 1);
        while (!inner.empty() && inner.back() == ' ') inner.pop_back();
        if (inner.size() >= 8 && live_text.contains(inner)) return true;
      }
    return false;
  };
  struct Hit {
    std::string text, key;
    double score;
    std::size_t length;
  };
  // The leftovers of one page, in the order they stand there; each text once per page.
  auto page_hits = [&](std::string_view page, std::vector<Hit>& hits) {
    std::unordered_set<std::string> here;
    text_runs(page, [&](std::string_view raw) {
      std::string t = clean_fragment(raw);
      const bool ascii = is_ascii(t);
      if ((ascii ? t.size() : code_points(t).size()) < 8) return;
      // Most runs of a live database are exactly a live text: that look-up comes before
      // the counting, which only leftovers need.
      std::string key = casefold(t);
      if (live_text.is(key)) return;
      const auto cps = code_points(t);
      const std::size_t length = cps.size();
      std::size_t words = 0, letters = 0;
      bool in_word = false;
      for (auto cp : cps) {
        const bool w = is_word(cp) || cp == '\'';
        if (w && !in_word) ++words;
        in_word = w;
        letters += is_letter(cp);
      }
      if (words < 2 || static_cast<double>(letters) < 0.42 * static_cast<double>(length)) return;
      if (noise_re().search(t)) return;
      if (here.count(key)) return;
      if (!live_text.empty() && live_text.contains(key)) return;
      if (glued_to_live(key)) return;
      here.insert(key);
      double score = static_cast<double>(std::min<std::size_t>(words, 24)) * 3 +
                     std::min(static_cast<double>(letters) / static_cast<double>(length), 1.0) * 12;
      if (ends_with(t, ".") || ends_with(t, "!") || ends_with(t, "?") || ends_with(t, "…")) score += 2;
      hits.push_back({std::move(t), std::move(key), score, length});
    });
  };
  // Pages are searched on several threads, a batch of pages each, and their leftovers
  // taken in page order, the first of equal texts kept: the same list, in the same order,
  // as one thread going through the pages. Batches keep only a few MiB of pages in memory.
  std::vector<Hit> hits;
  std::unordered_set<std::string> taken;
  const std::size_t workers = worker_count();
  constexpr std::size_t BATCH_BYTES = 2 << 20;
  struct Batch {
    std::string bytes;
    std::vector<std::pair<std::size_t, std::size_t>> pages;
    std::vector<Hit> hits;
  };
  std::vector<Batch> wave(1);
  auto search_wave = [&] {
    for_each_share(wave.size(), wave.size(), [&](std::size_t, std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        std::vector<Hit> found;  // filled here, not in the array the threads share
        for (auto [at, n] : wave[i].pages) page_hits(std::string_view(wave[i].bytes).substr(at, n), found);
        wave[i].hits = std::move(found);
      }
    });
    for (auto& b : wave)
      for (auto& h : b.hits)
        if (taken.insert(h.key).second) hits.push_back(std::move(h));
    wave.assign(1, Batch{});
  };
  for_each_page(db, [&](std::string_view page) {
    if (wave.back().bytes.size() >= BATCH_BYTES) {
      if (wave.size() == workers) search_wave();
      else wave.emplace_back();
    }
    Batch& b = wave.back();
    b.pages.emplace_back(b.bytes.size(), page.size());
    b.bytes.append(page);
  });
  search_wave();
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.length < b.length;
  });
  std::vector<std::string> out;
  const auto cap = static_cast<std::size_t>(std::max(0L, limit));
  for (std::size_t i = 0; i < hits.size() && i < cap; ++i) out.push_back(std::move(hits[i].text));
  return out;
}

std::vector<std::string> text_fragments(const fs::path& db, const std::vector<std::string>& live, long limit) {
  return text_fragments_from_views(db, std::vector<std::string_view>(live.begin(), live.end()), limit);
}

std::vector<ContactFragment> contact_fragments(const fs::path& db, const std::vector<std::string>& live_numbers,
                                               const std::vector<std::string>& live_emails, long limit) {
  std::unordered_set<std::string> known_keys, known_mail, taken_keys, taken_mail;
  for (const auto& n : live_numbers) known_keys.insert(phone_key(n));
  for (const auto& e : live_emails) known_mail.insert(casefold(e));
  std::vector<ContactFragment> numbers, mails;
  // Page by page: a line feed stood between pages in the joined text, and neither pattern
  // crosses a line feed, so the matches are the same without holding the whole file.
  for_each_page(db, [&](std::string_view page) {
    const std::string text = drop_invalid(page);
    for (std::size_t at = 0; auto m = phone_re().find(text, at);) {
      at = m->end > m->begin ? m->end : m->begin + 1;
      std::string value = m->group(0);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      const std::string key = phone_key(value);
      if (key.size() < 9 || known_keys.count(key) || taken_keys.count(key)) continue;
      taken_keys.insert(key);
      numbers.push_back({"phone", value});
    }
    for (std::size_t at = 0; auto m = email_re().find(text, at);) {
      at = m->end > m->begin ? m->end : m->begin + 1;
      const std::string value = unglue_address(m->group(0));
      const std::string low = casefold(value);
      if (known_mail.count(low) || taken_mail.count(low)) continue;
      if (ends_with(low, ".apple.com") || ends_with(low, "@icloud.com.au")) continue;
      taken_mail.insert(low);
      mails.push_back({"email", value});
    }
  });
  numbers.insert(numbers.end(), mails.begin(), mails.end());
  if (numbers.size() > static_cast<std::size_t>(std::max(0L, limit))) numbers.resize(static_cast<std::size_t>(std::max(0L, limit)));
  return numbers;
}

}  // namespace kelvarn::exports
