// Prints the throughput of the fragment search (page cut, text runs, cleaning, filters)
// over a generated phone's sms.db, address book and notes (with their journals), next to
// `strings -n 12` reading the same files in the same run: five interleaved runs each,
// medians and their ratio. Also prints the search's precision and recall against the
// phone's ground truth.
// Usage: recovery_bench [messages (20000)]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backupdata/messages-export.h"
#include "backupdata/sqlite-fragments.h"
#include "core/process.h"
#include "phonesim/demo-phone/demo-content.h"
#include "bench/bench-stats.h"

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

using kelvarn::bench::median;

namespace {

std::uintmax_t size_with_wal(const fs::path& db) {
  std::error_code ec;
  std::uintmax_t n = fs::file_size(db, ec);
  const auto w = fs::file_size(db.string() + "-wal", ec);
  // The second `file_size` call overwrites `ec`, so only the journal's lookup decides this
  // addition; with no "-wal" file the result is the database alone.
  if (!ec) n += w;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
  // The work folder carries the process id, so two benches running at once write separate phones;
  // it is removed at the end.
  const fs::path dir = fs::temp_directory_path() / ("kelvarn-recovery-bench-" + std::to_string(::getpid()));
  // Only the message count comes from the command line; photos stay at 4, so generating the phone
  // is mostly database work.
  kelvarn::demo::DemoSize size;
  size.messages = messages;
  size.photos = 4;
  size.contacts = 300;
  size.chats = 40;
  std::printf("Generating a phone with %d messages...\n", messages);
  kelvarn::demo::write_demo_content(dir, size);
  // Of these three, only `sms.db` (the first) gets the live texts and is checked against the
  // ground truth; the other two are only timed.
  const std::vector<fs::path> dbs = {dir / "domains/HomeDomain/Library/SMS/sms.db",
                                     dir / "domains/HomeDomain/Library/AddressBook/AddressBook.sqlitedb",
                                     dir / "domains/AppDomainGroup-group.com.apple.notes/NoteStore.sqlite"};
  std::uintmax_t bytes = 0;
  // This byte total is the divisor of both MB/s figures, so both tools are measured over the same
  // databases and journals.
  for (const auto& d : dbs) bytes += size_with_wal(d);
  // The texts still live in `sms.db`, from `live_texts` and every message read back, handed to its
  // fragment search; the other databases get an empty list.
  std::vector<std::string> live = kelvarn::exports::live_texts(dbs[0]);
  for (const auto& [chat, msgs] : kelvarn::exports::read_messages(dbs[0]).messages)
    for (const auto& m : msgs) live.push_back(m.text);

  std::vector<double> ours, theirs;
  std::vector<std::string> found;
  // Each run times our search and then `strings`, back to back, so the page cache and machine load
  // reach both tools alike.
  for (int run = 0; run < 5; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    // Only the `sms.db` result is kept, and the last run's copy feeds precision and recall below.
    found = kelvarn::exports::text_fragments(dbs[0], live);
    for (std::size_t i = 1; i < dbs.size(); ++i) (void)kelvarn::exports::text_fragments(dbs[i], {});
    auto t1 = std::chrono::steady_clock::now();
    // The command goes through `sh -c` so the redirect to `/dev/null` works; journals are added
    // only when present, as in `size_with_wal`.
    std::vector<std::string> cmd = {"sh", "-c", ""};
    std::string files;
    for (const auto& d : dbs) {
      files += " '" + d.string() + "'";
      if (fs::exists(d.string() + "-wal")) files += " '" + d.string() + "-wal'";
    }
    cmd[2] = "strings -n 12" + files + " > /dev/null";
    auto t2 = std::chrono::steady_clock::now();
    kelvarn::RunResult r = kelvarn::run_capture(cmd);
    auto t3 = std::chrono::steady_clock::now();
    // A failing `strings` is reported, but its time still enters the median.
    if (r.status != 0) std::printf("strings failed: %s\n", r.output.c_str());
    ours.push_back(Seconds(t1 - t0).count());
    theirs.push_back(Seconds(t3 - t2).count());
  }
  // Sizes are decimal: 48,000,000 bytes is 48.0 MB, and a median of 0.2 s prints 240.0 MB/s.
  const double mb = static_cast<double>(bytes) / 1e6;
  const double a = median(ours), b = median(theirs);
  std::printf("Files: %.1f MB (databases and journals)\n", mb);
  std::printf("fragment search : %8.1f MB/s  (median of 5, %.3f s)\n", mb / a, a);
  std::printf("strings -n 12   : %8.1f MB/s  (median of 5, %.3f s)\n", mb / b, b);
  // Above 1 means the search took longer than `strings`.
  std::printf("ratio (search time / strings time): %.2f\n", a / b);

  std::ifstream in(dir / "deleted-ground-truth.json");
  const auto truth = nlohmann::json::parse(in);
  std::vector<std::string> gone, deleted;
  // Only entries planted in `sms.db` count: `gone` holds the text fragments, and `deleted` also
  // holds non-empty recently deleted messages, so precision is judged against the wider set and
  // recall against the narrower.
  for (const auto& p : truth["planted"]) {
    if (p["db"] != "HomeDomain/Library/SMS/sms.db") continue;
    if (p["kind"] == "text_fragment") gone.push_back(p["value"]);
    if ((p["kind"] == "text_fragment" || p["kind"] == "recently_deleted_message") && !p["value"].get<std::string>().empty())
      deleted.push_back(p["value"]);
  }
  // A substring either way matches: a found piece inside a planted text, or a found run that holds
  // one, both count.
  auto matches = [](const std::string& f, const std::string& t) {
    return t.find(f) != std::string::npos || f.find(t) != std::string::npos;
  };
  std::size_t right = 0, recalled = 0;
  for (const auto& f : found)
    right += std::any_of(deleted.begin(), deleted.end(), [&](const std::string& t) { return matches(f, t); });
  for (const auto& g : gone)
    recalled += std::any_of(found.begin(), found.end(), [&](const std::string& f) { return matches(f, g); });
  // An empty set prints 0.00 instead of dividing by zero.
  std::printf("sms.db: %zu texts, precision %.2f, recall %.2f (%zu of %zu deleted for good)\n", found.size(),
              found.empty() ? 0.0 : static_cast<double>(right) / static_cast<double>(found.size()),
              gone.empty() ? 0.0 : static_cast<double>(recalled) / static_cast<double>(gone.size()), recalled, gone.size());
  // The error-code form keeps a failed removal from throwing at exit.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
