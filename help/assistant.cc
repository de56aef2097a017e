// The matcher of the help assistant. The index and the document frequencies are made
// once; answering scores every entry with sorted-set look-ups and needs no preparation.
#include "help/assistant.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>

#include "core/regex.h"
#include "core/text.h"
#include "help/knowledge-base-embedded.h"

namespace kelvarn::help {
namespace {

// Checked by words() on the lower-cased run before stemming, so only these exact forms are
// dropped. Single letters such as "a" and "i" are already dropped by words() for their length.
constexpr std::string_view STOP_WORDS =
    "a an the i my me we our you your is are am be to of in on for and or it its this that with how do does did "
    "can could would should what why when where which who will not no yes please pls plz there here from at by "
    "get got have has had so if then than just only also into out up any some all about want need help";

// Each word on the right becomes the word on the left.
constexpr std::pair<std::string_view, std::string_view> SYNONYMS[] = {
    {"photo", "pic pics picture pictures image images photos video videos gallery camera"},
    {"message", "sms text texts imessage messages chat chats conversation"},
    {"whatsapp", "wa whatapp whatsap watsapp whats"},
    {"contacts", "contact contects contect numbers phonebook"},
    {"delete", "deleted deleting lost erased"},
    {"recover", "undelete recovery recovering retrieve"},
    {"restore", "back"},
    {"backup", "backups bakup bkp"},
    {"export", "copy save"},
    {"move", "transfer transffer clone migrate moving send"},
    {"detected", "detect detecting recognised recognized showing seen see"},
    {"connected", "connect connecting plugged"},
    {"password", "pw pass passwrd"},
    {"passcode", "passcode pin"},
    {"external", "drive usb ssd hdd disk"},
    {"google", "gdrive"},
    {"cloud", "dropbox onedrive upload"},
    {"stuck", "loop frozen freeze logo bootloop"},
    {"android", "samsung pixel"},
    {"iphone", "phone iphones mobile"},
    {"failed", "error fail fails failing problem issue"},
    {"panic", "crash restarts restarting reboot"},
    {"space", "space storage full"},
    {"report", "pdf certificate"},
};

// Splits on the space character only and skips runs of spaces; empty input gives an empty vector.
std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Built once on first use through tables(). Both vectors are kept sorted so that every look-up is
// a binary search.
struct Tables {
  std::vector<std::string> stop;                      // sorted
  // Pairs of a variant and its canonical word, so the variant is the search key.
  std::vector<std::pair<std::string, std::string>> syn;  // sorted by word
  Tables() {
    stop = split_spaces(STOP_WORDS);
    std::sort(stop.begin(), stop.end());
    for (const auto& [to, from] : SYNONYMS)
      for (auto& w : split_spaces(from)) syn.emplace_back(std::move(w), std::string(to));
    std::sort(syn.begin(), syn.end());
  }
  bool is_stop(std::string_view w) const { return std::binary_search(stop.begin(), stop.end(), w); }
  // Returns the canonical word for a listed variant, else the word unchanged: "pics" gives
  // "photo", "photo" stays "photo".
  std::string synonym(std::string w) const {
    auto it = std::lower_bound(syn.begin(), syn.end(), w,
                               [](const auto& p, const std::string& x) { return p.first < x; });
    return it != syn.end() && it->first == w ? it->second : w;
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// Names of other iPhone data-transfer and recovery programs and their makers, and the
// phrases of people looking for one; matched at word boundaries in any case. Two-part
// names may have one white-space character between the parts.
const Regex& other_software() {
  // Compiled once on first call; \b at both ends keeps a name from matching inside a longer word,
  // and ignore_case covers any capitalisation.
  static const Regex re(
      R"(\b(?:imazing|digidna|3u\s?tools|dr\.?\s?fone|wondershare|imyfone|tenorshare|reiboot|phone\s?rescue|imobie|)"
      R"(any\s?trans|ease\s?us|copy\s?trans|syncios|iexplorer|macroplant|enigma\s?recovery|fonepaw|aiseesoft|)"
      R"(coolmuster|itools|thinksky|ibackup\s?bot|alternative|other\ssoftware|other\sapp|other\sprogram|)"
      R"(other\stool|better\ssoftware|better\sapp|better\sprogram|better\stool|which\ssoftware|what\ssoftware)\b)",
      RegexOptions{.ignore_case = true});
  return re;
}

// ASCII white space only, so trim keeps non-ASCII spaces.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only; bytes of multi-byte UTF-8 characters pass through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lower-cased with trailing "?" removed: how a typed question is compared with an
// entry's own question.
std::string question_key(std::string_view s) {
  std::string out = lower_ascii(s);
  while (!out.empty() && out.back() == '?') out.pop_back();
  return out;
}

// Sorted and without duplicates, as has() and the binary searches in score_all require.
std::vector<std::string> word_set(std::string_view text) {
  auto w = words(text);
  std::sort(w.begin(), w.end());
  w.erase(std::unique(w.begin(), w.end()), w.end());
  return w;
}

bool has(const std::vector<std::string>& sorted, const std::string& w) {
  return std::binary_search(sorted.begin(), sorted.end(), w);
}

// Throws when the key is absent or is not a string; n is the entry's position counted from 1.
std::string text_field(const Json& e, const char* key, size_t n) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_string())
    throw std::runtime_error("knowledge-base entry " + std::to_string(n) + ": \"" + key + "\" is not text");
  return it->get<std::string>();
}

}  // namespace

// Each entry needs text in "q" and "k" and a non-empty list of non-empty texts in "a", which are
// joined with line breaks. "go" may be absent or null; any other value must name one of VIEWS, and
// a non-text value is looked up as empty text. The first bad entry stops the whole parse.
std::vector<KbEntry> parse_knowledge_base(std::string_view json_text) {
  Json list = Json::parse(json_text);
  if (!list.is_array()) throw std::runtime_error("the knowledge base is not a list");
  std::vector<KbEntry> kb;
  for (const auto& e : list) {
    // Counted from 1: every earlier entry was either pushed or threw.
    size_t n = kb.size() + 1;
    if (!e.is_object()) throw std::runtime_error("knowledge-base entry " + std::to_string(n) + " is not an object");
    KbEntry entry;
    entry.q = text_field(e, "q", n);
    entry.k = text_field(e, "k", n);
    auto a = e.find("a");
    if (a == e.end() || !a->is_array() || a->empty())
      throw std::runtime_error("knowledge-base entry " + std::to_string(n) + ": \"a\" is not a list of steps");
    for (const auto& step : *a) {
      if (!step.is_string() || step.get<std::string>().empty())
        throw std::runtime_error("knowledge-base entry " + std::to_string(n) + ": a step is not text");
      if (!entry.a.empty()) entry.a += '\n';
      entry.a += step.get<std::string>();
    }
    auto go = e.find("go");
    if (go != e.end() && !go->is_null()) {
      std::string view = go->is_string() ? go->get<std::string>() : std::string();
      if (std::find(std::begin(VIEWS), std::end(VIEWS), view) == std::end(VIEWS))
        throw std::runtime_error("knowledge-base entry " + std::to_string(n) + ": unknown view in \"go\"");
      entry.go = view;
    }
    kb.push_back(std::move(entry));
  }
  return kb;
}

const std::vector<KbEntry>& knowledge_base() {
  // Parsed on first call. If the parse throws, the static stays uninitialised and the next call
  // tries again.
  static const std::vector<KbEntry> kb = parse_knowledge_base(KNOWLEDGE_BASE_JSON);
  return kb;
}

// The synonym is looked up, then the first suffix in list order is stripped, then the synonym is
// looked up again. A suffix is stripped only from words longer than four characters, and the break
// stops "uses" from losing its "s" after "es" matched. Example: "passes" loses "es" to become
// "pass", which then maps to "password".
std::string stem(std::string_view word) {
  const Tables& t = tables();
  std::string w = t.synonym(std::string(word));
  for (std::string_view suffix : {"ing", "ed", "es", "s"}) {
    if (w.ends_with(suffix)) {
      if (w.size() > 4) w.resize(w.size() - suffix.size());
      break;
    }
  }
  return t.synonym(std::move(w));
}

// Lower-cases ASCII and keeps runs of ASCII letters and digits; any other byte, multi-byte UTF-8
// included, ends a run. Runs of one character and stop words are dropped, and repeats are kept.
// Example: "Can't see my iPhone!" gives "detected" and "iphone": "see" maps to "detected", is cut
// to "detect", then maps back.
std::vector<std::string> words(std::string_view text) {
  const Tables& t = tables();
  std::vector<std::string> out;
  std::string run;
  auto flush = [&] {
    if (run.size() > 1 && !t.is_stop(run)) out.push_back(stem(run));
    run.clear();
  };
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) run += c;
    else flush();
  }
  flush();
  return out;
}

bool about_other_software(std::string_view question) { return other_software().search(question); }

// index_ lines up with kb_ by position. df counts, for each word, how many entries contain it in
// their question or keywords; the union counts a word found in both only once.
Assistant::Assistant(std::vector<KbEntry> kb) : kb_(std::move(kb)) {
  std::map<std::string, int> df;
  for (const auto& e : kb_) {
    Indexed ix{word_set(e.q), word_set(e.k), word_set(e.a), question_key(e.q)};
    std::vector<std::string> qk;
    std::set_union(ix.q.begin(), ix.q.end(), ix.k.begin(), ix.k.end(), std::back_inserter(qk));
    for (const auto& w : qk) ++df[w];
    index_.push_back(std::move(ix));
  }
  // The map iterates in key order, so df_ comes out sorted for the binary search in weight().
  df_.assign(df.begin(), df.end());
}

// Rarer words weigh more. With 40 entries, a word in none of them weighs 0.6 + ln(41), about 4.31,
// and a word in 39 weighs 0.6 + ln 2, about 1.29.
double Assistant::weight(const std::string& word) const {
  auto it = std::lower_bound(df_.begin(), df_.end(), word,
                             [](const auto& p, const std::string& x) { return p.first < x; });
  int df = it != df_.end() && it->first == word ? it->second : 0;
  return 0.6 + std::log(1.0 + static_cast<double>(kb_.size()) / (1.0 + df));
}

// query must be sorted, because the loop that counts missing words binary-searches it.
std::vector<double> Assistant::score_all(const std::string& typed, const std::vector<std::string>& query) const {
  std::vector<double> weights;
  weights.reserve(query.size());
  for (const auto& w : query) weights.push_back(weight(w));
  // Grows with the square root of the query size, so longer questions do not win on length alone.
  const double norm = std::sqrt(static_cast<double>(query.size())) * 2.2;
  const std::string key = question_key(typed);
  std::vector<double> out;
  out.reserve(kb_.size());
  for (size_t i = 0; i < kb_.size(); ++i) {
    const Indexed& ix = index_[i];
    double s = 0;
    int in_answer = 0;
    for (size_t j = 0; j < query.size(); ++j) {
      // A question hit counts three weights and a keyword hit two; a word found in both counts
      // only as a question hit.
      if (has(ix.q, query[j])) s += 3 * weights[j];
      else if (has(ix.k, query[j])) s += 2 * weights[j];
      if (has(ix.a, query[j])) ++in_answer;
    }
    // Each query word found in the answer adds 0.5, before the division, so it is scaled like the
    // rest.
    s += 0.5 * in_answer;
    s /= norm;
    int missing = 0;
    for (const auto& w : ix.q)
      if (!std::binary_search(query.begin(), query.end(), w)) ++missing;
    // Applied after the division: each word of the entry's question that the query lacks costs a
    // flat 0.25.
    s -= 0.25 * missing;
    // An exact match with the entry's own question outranks any word score. Example: with query
    // {backup, failed}, both weighted 2.0, an entry whose question and answer both hold those
    // words scores (12 + 1) / (2.2 * 1.414), about 4.18.
    if (key == ix.key) s += 50;
    out.push_back(s);
  }
  return out;
}

std::vector<double> Assistant::scores(std::string_view question) const {
  std::string text = utf8_replace_invalid(question);
  // The UTF-8 is repaired first because utf8_first_chars counts characters correctly only in valid
  // UTF-8.
  std::string typed(utf8_first_chars(trim(text), MAX_QUESTION));
  return score_all(typed, word_set(typed));
}

// Questions in knowledge-base order.
std::vector<std::string> Assistant::topics() const {
  std::vector<std::string> out;
  for (const auto& e : kb_) out.push_back(e.q);
  return out;
}

// The checks run in order: empty text gives a hint, a question about other programs gives a scope
// reply, a question with no usable words asks for more, and only then are the entries scored.
Json Assistant::ask(std::string_view question) const {
  std::string text = utf8_replace_invalid(question);
  std::string typed(utf8_first_chars(trim(text), MAX_QUESTION));
  if (typed.empty())
    return Json{{"answer", "Type a question about the app, e.g. 'how do I recover deleted photos?'"},
                {"related", Json::array()}};
  if (about_other_software(typed)) {
    Json related = Json::array();
    // Offers the first two entries of the knowledge base as topics.
    for (size_t i = 0; i < kb_.size() && i < 2; ++i) related.push_back(kb_[i].q);
    return Json{{"answer",
                 "I can only help with this Brevane - I don't give advice about other programs.\n"
                 "Tell me what you're trying to do (e.g. 'move WhatsApp to a new iPhone') and I'll show you how to do "
                 "it here."},
                {"related", related},
                {"scope", true}};
  }
  std::vector<std::string> query = word_set(typed);
  if (query.empty())
    return Json{{"answer", "Could you say a bit more? For example: 'backup failed', 'export photos', 'phone not detected'."},
                {"related", Json::array()},
                {"low", true}};

  std::vector<double> s = score_all(typed, query);
  // Entry positions, ranked by score; an empty knowledge base leaves this empty.
  std::vector<size_t> order(kb_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Highest first; among equal scores the later entry first.
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return s[x] != s[y] ? s[x] > s[y] : x > y; });

  // Without a best score of at least 2.0 there is no answer. Up to three entries with a positive
  // score are offered instead, in ranked order.
  if (order.empty() || s[order[0]] < 2.0) {
    Json related = Json::array();
    for (size_t i : order) {
      if (related.size() == 3) break;
      if (s[i] > 0) related.push_back(kb_[i].q);
    }
    return Json{{"answer",
                 "Sorry, I don't have an answer for that yet.\n"
                 "Try other words, pick one of the topics below, or send it to us with Contact support - we'll reply "
                 "by email."},
                {"related", related},
                {"low", true}};
  }
  const KbEntry& best = kb_[order[0]];
  Json related = Json::array();
  // Ranks two to four are offered as related topics when they score at least 1.5.
  for (size_t p = 1; p < order.size() && p < 4; ++p)
    if (s[order[p]] >= 1.5) related.push_back(kb_[order[p]].q);
  return Json{{"title", best.q},
              {"answer", best.a},
              {"go", best.go ? Json(*best.go) : Json(nullptr)},
              {"related", related}};
}

const Assistant& assistant() {
  // Built on first call from a copy of the parsed knowledge base, because the constructor takes
  // its vector by value.
  static const Assistant a(knowledge_base());
  return a;
}

}  // namespace kelvarn::help
