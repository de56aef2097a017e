/*
 * Downloads rclone into the data folder's bin directory and installs it only after checking it.
 * install_rclone reads version.txt from the download site, fetches that release's SHA256SUMS,
 * picks the sum for this platform's zip, downloads the current zip, compares SHA-256 digests,
 * takes the program out of the zip in memory and writes it atomically with mode 0755. fetch is a
 * libcurl GET limited to HTTPS, with collect capping the body size. Every failure prints a message
 * and returns nullopt instead of throwing.
 */
#include "tools/cloud/rclone-install.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "core/files.h"
#include "core/json-io.h"
#include "core/text.h"

namespace kelvarn::cloud {
namespace fs = std::filesystem;

namespace {

constexpr const char* DEFAULT_SITE = "https://downloads.rclone.org";
// 512 << 20 bytes is 512 MiB, the most body collect will hold.
constexpr size_t MAX_DOWNLOAD = 512u << 20;

// Trailing slashes are trimmed so paths can be appended with a single "/"; an unreadable file, a
// non-string value or one that is only slashes gives DEFAULT_SITE.
std::string site(const fs::path& data_dir) {
  try {
    Json s = read_json_file(data_dir / "settings" / "cloud.json");
    if (s.is_object() && s.value("rclone_site", Json()).is_string()) {
      std::string v = s["rclone_site"].get<std::string>();
      while (!v.empty() && v.back() == '/') v.pop_back();
      if (!v.empty()) return v;
    }
  } catch (const std::exception&) {
  }
  return DEFAULT_SITE;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  // Returning less than size * n makes curl abort the transfer with a write error, which fetch
  // turns into an exception.
  if (s->size() + size * n > MAX_DOWNLOAD) return 0;
  s->append(data, size * n);
  return size * n;
}

// The body of an HTTPS GET; throws with curl's reason.
std::string fetch(const std::string& url) {
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) throw std::runtime_error("no HTTPS client");
  std::string body;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // Only HTTPS is allowed, both for the first request and for any redirect followed.
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  // SSL_CERT_FILE, when set and not empty, names the CA bundle used to verify the site.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c.get(), CURLOPT_CAINFO, ca);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 120L);
  // HTTP statuses of 400 and above become errors, so an error page is never returned as the body.
  curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(c.get());
  // curl's detailed error buffer is preferred; when it stayed empty, the generic text for the code
  // is used.
  if (rc != CURLE_OK) throw std::runtime_error(url + ": " + (*error ? error : curl_easy_strerror(rc)));
  return body;
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  // A SHA-256 digest is 32 bytes and so gives 64 hex characters, the length published_sum accepts.
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// The published sum of `file` in a SHA256SUMS list ("<hex>  <name>" lines).
std::optional<std::string> published_sum(const std::string& list, const std::string& file) {
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string hex, name;
    if (!(words >> hex >> name)) continue;
    // A leading '*' is stripped so a binary-mode line "<hex> *<name>" matches the same name as a
    // text-mode line.
    if (!name.empty() && name[0] == '*') name.erase(0, 1);
    // Lines for other files, or whose sum is not exactly 64 characters, are skipped; the first
    // matching line wins.
    if (name == file && hex.size() == 64) return hex;
  }
  return std::nullopt;
}

// The first member named ".../<program>" of a zip held in memory.
std::optional<std::string> program_in_zip(const std::string& zip, const std::string& program) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) return std::nullopt;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    // Only regular files whose path ends in "/" plus the program name count, so a directory entry
    // or an entry at the top level with no folder is passed over.
    if (!name.ends_with("/" + program) || archive_entry_filetype(e) != AE_IFREG) continue;
    std::string data;
    char buf[65536];
    // The member is read in 64 KiB chunks until archive_read_data returns 0 or less.
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
    return data;
  }
  return std::nullopt;
}

}  // namespace

std::string rclone_platform() {
#if defined(__APPLE__)
  std::string system = "osx";
#elif defined(_WIN32)
  std::string system = "windows";
#else
  std::string system = "linux";
#endif
  utsname u{};
  std::string machine = ::uname(&u) == 0 ? u.machine : "";
  // Any machine other than arm64 or aarch64, including an empty name when uname fails, maps to
  // amd64; for example Linux on aarch64 gives "linux-arm64".
  return system + "-" + (machine == "arm64" || machine == "aarch64" ? "arm64" : "amd64");
}

std::optional<fs::path> install_rclone(const fs::path& data_dir) {
#if defined(_WIN32)
  const std::string program = "rclone.exe";
#else
  const std::string program = "rclone";
#endif
  const fs::path bin = data_dir / "bin" / program;
  const std::string base = site(data_dir);
  const std::string platform = rclone_platform();
  // The "current" zip is what gets downloaded, while its checksum is looked up under the versioned
  // file name built from version.txt.
  const std::string address = base + "/rclone-current-" + platform + ".zip";
  std::cout << "Downloading the cloud helper (rclone) from " << address << " ..." << std::endl;
  try {
    // The current release's number names its checksum list.
    std::istringstream version_text(fetch(base + "/version.txt"));
    std::string word, version;
    version_text >> word >> version;
    // version.txt must start with "rclone" and a word beginning with 'v'; a version holding '/' is
    // refused because it becomes part of the SHA256SUMS path on the site.
    if (word != "rclone" || version.empty() || version[0] != 'v' || version.find('/') != std::string::npos)
      throw std::runtime_error("the download site did not say which release is current");
    std::string sums = fetch(base + "/" + version + "/SHA256SUMS");
    auto expected = published_sum(sums, "rclone-" + version + "-" + platform + ".zip");
    if (!expected) throw std::runtime_error("the download site publishes no checksum for this computer's rclone");
    std::string zip = fetch(address);
    // A mismatch returns without throwing and prints its own message, and nothing is written to
    // bin.
    if (sha256_hex(zip) != *expected) {
      std::cout << "The downloaded cloud helper does not match the checksum its site publishes; nothing was "
                   "installed. Try again later."
                << std::endl;
      return std::nullopt;
    }
    auto exe = program_in_zip(zip, program);
    if (!exe) throw std::runtime_error("the download holds no " + program);
    // The program is written only after the checksum has matched; the permissions are set
    // afterwards so the file can be run.
    write_file_atomic(bin, *exe);
    fs::permissions(bin, fs::perms(0755), fs::perm_options::replace);
  } catch (const std::exception& e) {
    std::cout << "Could not download the cloud helper: " << e.what() << std::endl;
    return std::nullopt;
  }
  std::cout << "Cloud helper installed ✔" << std::endl;
  return bin;
}

}  // namespace kelvarn::cloud
