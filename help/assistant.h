// The offline help assistant: answers a typed question from the knowledge base that is
// built into the application (knowledge-base.json), without any network access. Words
// are normalised (stop words, synonyms, a crude suffix stemmer), every entry is scored
// with weights that favour its question over its keywords and answer, and the best
// entry's answer comes back with the page to open and up to three related questions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json-io.h"

namespace kelvarn::help {

// One knowledge-base entry: the question, extra words people might type (separated by
// spaces), the answer (one step per line) and the page view to open, if any.
struct KbEntry {
  std::string q;
  std::string k;
  std::string a;
  std::optional<std::string> go;
};

// The page views an entry may open.
inline constexpr std::string_view VIEWS[] = {"home", "storage", "icloud", "backup", "manage", "recovery",
                                             "wat", "finder", "tools", "apps", "report", "help"};

// The entries of a knowledge-base file's text: a JSON list of objects with "q", "k",
// "a" (a list of steps) and "go" (a view or null). Throws std::runtime_error naming the
// entry when one is malformed.
[[nodiscard]] std::vector<KbEntry> parse_knowledge_base(std::string_view json_text);

// The built-in knowledge base, in its order.
[[nodiscard]] const std::vector<KbEntry>& knowledge_base();

// One word normalised: synonym, then at most one of the suffixes "ing", "ed", "es", "s"
// cut from a word longer than 4 characters, then the synonym of the result.
[[nodiscard]] std::string stem(std::string_view word);
// The normalised words of a text, repeats kept: runs of a-z and 0-9 after lower-casing,
// stop words and one-character runs dropped before normalising.
[[nodiscard]] std::vector<std::string> words(std::string_view text);
// Whether a question asks about other programs (names, makers, "alternative", ...).
[[nodiscard]] bool about_other_software(std::string_view question);

// Typed questions are cut to this many characters, never refused.
inline constexpr std::size_t MAX_QUESTION = 500;

class Assistant {
 public:
  // Builds the index and the document frequencies once.
  explicit Assistant(std::vector<KbEntry> kb);

  // One of the five answer records (empty question, other software, no usable words,
  // no good match, match). Never throws on any input.
  [[nodiscard]] Json ask(std::string_view question) const;
  // The questions of all entries, in order.
  [[nodiscard]] std::vector<std::string> topics() const;
  // Every entry's score for `question` (for tests and the benchmark's cross-check).
  [[nodiscard]] std::vector<double> scores(std::string_view question) const;
  [[nodiscard]] const std::vector<KbEntry>& entries() const { return kb_; }

 private:
  struct Indexed {
    std::vector<std::string> q, k, a;  // sorted, unique
  };
  [[nodiscard]] double weight(const std::string& word) const;
  [[nodiscard]] std::vector<double> score_all(const std::string& typed, const std::vector<std::string>& query) const;

  std::vector<KbEntry> kb_;
  std::vector<Indexed> index_;
  std::vector<std::pair<std::string, int>> df_;  // sorted by word
};

// The assistant over the built-in knowledge base, made on first use.
[[nodiscard]] const Assistant& assistant();

}  // namespace kelvarn::help
