// Prints how many questions per second the help assistant answers, asking every
// knowledge-base entry's own question and a reworded form of it, next to the simplest
// matcher one could write instead: lower-case the question, split it on spaces and count
// the words it shares with each entry's question and keywords, also linear over all
// entries. Runs alternate between the two, several times; medians and their ratio.
//
//   help_bench [--runs N] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "help/assistant.h"
#include "bench/bench-stats.h"

using namespace kelvarn;
using Clock = std::chrono::steady_clock;

using kelvarn::bench::median;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The reference: one word set per entry, prepared once like the assistant's index.
struct PlainScan {
  std::vector<std::unordered_set<std::string>> entries;
  explicit PlainScan(const std::vector<help::KbEntry>& kb) {
    for (const auto& e : kb) {
      std::unordered_set<std::string> words;
      for (auto& w : split(lower(e.q + " " + e.k))) words.insert(w);
      entries.push_back(std::move(words));
    }
  }
  size_t best(const std::string& question) const {
    auto words = split(lower(question));
    size_t best = 0, best_count = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      size_t n = 0;
      for (const auto& w : words) n += entries[i].count(w);
      if (n > best_count) best = i, best_count = n;
    }
    return best;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 7, rounds = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const auto& kb = help::knowledge_base();
  const help::Assistant& assistant = help::assistant();
  PlainScan plain(kb);
  std::vector<std::string> questions;
  for (const auto& e : kb) {
    questions.push_back(e.q);
    questions.push_back("please help, " + lower(e.q) + " on this phone?");
  }

  std::vector<double> ours, theirs;
  size_t sink = 0;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    for (int k = 0; k < rounds; ++k)
      for (const auto& q : questions) sink += assistant.ask(q)["answer"].get_ref<const std::string&>().size();
    auto t1 = Clock::now();
    for (int k = 0; k < rounds; ++k)
      for (const auto& q : questions) sink += plain.best(q);
    auto t2 = Clock::now();
    double n = static_cast<double>(rounds) * static_cast<double>(questions.size());
    ours.push_back(n / std::chrono::duration<double>(t1 - t0).count());
    theirs.push_back(n / std::chrono::duration<double>(t2 - t1).count());
    std::printf("run %d: assistant %.0f questions/s, plain scan %.0f questions/s\n", r + 1, ours.back(), theirs.back());
  }
  double a = median(ours), b = median(theirs);
  std::printf("\n%zu questions over %zu entries, %d rounds per run, %d runs (checksum %zu)\n", questions.size(), kb.size(),
              rounds, runs, sink % 1000);
  std::printf("median: assistant %.0f questions/s (%.1f us each), plain scan %.0f questions/s (%.1f us each)\n", a,
              1e6 / a, b, 1e6 / b);
  std::printf("ratio assistant / plain scan: %.2f\n", a / b);
  return 0;
}
