// Prints how long writing the demo phone's content takes for a big phone (by default
// 20,000 photos and 200,000 messages in 2,000 chats) and how big the result is.
// Usage: content_bench [photos] [messages] [chats] [contacts] [folder to keep]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "phonesim/demo-phone/demo-content.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  kelvarn::demo::DemoSize size;
  size.photos = argc > 1 ? std::atoi(argv[1]) : 20000;
  size.messages = argc > 2 ? std::atoi(argv[2]) : 200000;
  size.chats = argc > 3 ? std::atoi(argv[3]) : 2000;
  size.contacts = argc > 4 ? std::atoi(argv[4]) : 2000;
  const bool keep = argc > 5;
  const fs::path dir = keep ? fs::path(argv[5]) : fs::temp_directory_path() / "kelvarn-content-bench";
  fs::remove_all(dir);
  std::printf("Writing a demo phone: %d photos, %d messages in %d chats, %d contacts\n", size.photos, size.messages,
              size.chats, size.contacts);
  const auto t0 = std::chrono::steady_clock::now();
  kelvarn::demo::write_demo_content(dir, size);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::uintmax_t total = 0, files = 0;
  std::map<std::string, std::uintmax_t> by_top;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    total += e.file_size();
    const fs::path rel = fs::relative(e.path(), dir);
    auto it = rel.begin();
    std::string top = it->string();
    if (++it != rel.end() && top == "domains") {
      top += '/';
      top += it->string();
    }
    by_top[top] += e.file_size();
  }
  std::printf("Time      : %.2f s\n", secs);
  std::printf("Files     : %ju\n", files);
  std::printf("Size      : %.1f MB\n", static_cast<double>(total) / 1e6);
  for (const auto& [k, v] : by_top) std::printf("  %-60s %10.1f MB\n", k.c_str(), static_cast<double>(v) / 1e6);
  if (!keep) fs::remove_all(dir);
  return 0;
}
