// A stand-in for the iCloud Photos downloader, which cannot reach iCloud here. It takes
// the downloader's options, holds its sign-in dialogue (the password and the two-factor
// code asked on the console), writes media into year/month folders beside its own
// non-media files, and fails the ways the real one does. What it does comes from a plan
// file named by KELVARN_ICLOUD_PLAN:
//   {"password_sha256": "<hex>",   the password it accepts (only its digest is kept)
//    "code": "123456",             the two-factor code it accepts
//    "photos": [["2024/05/IMG_0001.HEIC", 1200], ...], "videos": [[...]],
//    "own_files": ["icloudpd-state.db"],  its own files in the download folder
//    "exit": 0, "signal": 0,       how it ends after downloading
//    "linger": 0,                  seconds the download takes (the tool may be stopped meanwhile)
//    "argv_file": "<path>"}        where it records the options it was given
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string sha256_hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// As the real downloader may (a password prompt reads the terminal): on the controlling
// terminal when there is one, else on standard output and input.
std::string ask(const std::string& question) {
  std::string line;
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    [[maybe_unused]] auto n = ::write(tty, question.data(), question.size());
    char c;
    while (::read(tty, &c, 1) == 1 && c != '\n')
      if (c != '\r') line += c;
    ::close(tty);
    return line;
  }
  std::cout << question << std::flush;
  std::getline(std::cin, line);
  return line;
}

void write_bytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'm');
}

}  // namespace

int main(int argc, char** argv) {
  const std::set<std::string> with_value = {"--directory", "--username", "--password", "--password-provider",
                                            "--mfa-provider", "--cookie-directory", "--size", "--folder-structure",
                                            "--log-level", "--recent"};
  const std::set<std::string> flags = {"--no-progress-bar", "--set-exif-datetime", "--skip-videos"};
  std::map<std::string, std::string> opt;
  std::set<std::string> given;
  std::vector<std::string> all(argv + 1, argv + argc);
  for (size_t i = 0; i < all.size(); ++i) {
    if (flags.count(all[i])) {
      given.insert(all[i]);
    } else if (with_value.count(all[i]) && i + 1 < all.size()) {
      opt[all[i]] = all[i + 1];
      ++i;
    } else {
      std::cout << "Error: No such option: " << all[i] << std::endl;
      return 2;
    }
  }
  const char* plan_path = std::getenv("KELVARN_ICLOUD_PLAN");
  if (!plan_path) {
    std::cout << "Error: no plan" << std::endl;
    return 2;
  }
  Json plan = Json::parse(std::ifstream(plan_path));
  if (plan.contains("argv_file")) {
    std::ofstream rec(plan["argv_file"].get<std::string>());
    for (const auto& a : all) rec << a << "\n";
  }
  if (!opt.count("--directory") || !opt.count("--username") || !opt.count("--cookie-directory")) {
    std::cout << "Error: Missing option" << std::endl;
    return 2;
  }
  const std::string user = opt["--username"];
  std::string password;
  const std::string provider = opt.count("--password-provider") ? opt["--password-provider"] : "console";
  if (provider == "parameter") password = opt["--password"];
  else password = ask("iCloud Password for " + user + ": ");
  std::cout << "INFO     Authenticating..." << std::endl;
  if (sha256_hex(password) != plan.value("password_sha256", std::string())) {
    std::cout << "ERROR    Invalid email/password combination." << std::endl;
    return 1;
  }
  // Sign-in state, as the real one keeps it: a session file per account.
  std::ofstream(fs::path(opt["--cookie-directory"]) / (user + ".session")) << "{\"session_token\": \"t0k3n\"}\n";
  if (opt["--mfa-provider"] == "console") {
    std::cout << "INFO     Two-step authentication is required" << std::endl;
    std::string code = ask("Please enter two-factor authentication code or device index (a) to send SMS with a code: ");
    if (code != plan.value("code", std::string())) {
      std::cout << "ERROR    Failed to verify two-factor authentication code" << std::endl;
      return 1;
    }
    std::cout << "INFO     Great, you're all set up. The script can now be run without user interaction." << std::endl;
  }
  const fs::path dir = opt["--directory"];
  std::vector<std::pair<std::string, std::size_t>> items;
  for (const auto& p : plan.value("photos", Json::array())) items.emplace_back(p[0], p[1]);
  if (!given.count("--skip-videos"))
    for (const auto& v : plan.value("videos", Json::array())) items.emplace_back(v[0], v[1]);
  if (opt.count("--recent")) items.resize(std::min(items.size(), static_cast<size_t>(std::stoul(opt["--recent"]))));
  std::cout << "INFO     Downloading " << items.size() << " original photos and videos to " << dir.string() << " ..."
            << std::endl;
  for (int i = 0; i < plan.value("linger", 0) * 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& own : plan.value("own_files", Json::array())) write_bytes(dir / own.get<std::string>(), 4096);
  for (const auto& [name, size] : items) {
    write_bytes(dir / name, size);
    std::cout << "INFO     Downloaded " << (dir / name).string() << std::endl;
  }
  if (int sig = plan.value("signal", 0)) ::raise(sig);
  int rc = plan.value("exit", 0);
  if (rc == 0) std::cout << "INFO     All photos have been downloaded" << std::endl;
  return rc;
}
