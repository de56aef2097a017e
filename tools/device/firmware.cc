// The firmware catalogue and the IPSW download, with libcurl over HTTPS (peer and host
// checked, HTTPS only, also after redirects) and OpenSSL's digests.
#include "tools/device/firmware.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "core/json-io.h"
#include "core/regex.h"
#include "core/text.h"
#include "launcher/data-folder.h"
#include "launcher/save-locations.h"
#include "tools/device/ios-version.h"

namespace kelvarn::device {

namespace fs = std::filesystem;

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct CurlHandle {
  CurlHandle() {
    static CurlGlobal once;
    h = curl_easy_init();
    if (!h) throw std::runtime_error("cannot start the HTTPS client");
  }
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {0};
};

// The options every request shares: HTTPS only, certificates checked, the setting's
// authorities when it names some.
void secure(CurlHandle& c, const FirmwareSettings& settings, const std::string& url) {
  curl_easy_setopt(c.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(c.h, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_ERRORBUFFER, c.error);
  curl_easy_setopt(c.h, CURLOPT_FAILONERROR, 1L);
}

std::string curl_failure(CurlHandle& c, CURLcode rc) {
  long status = 0;
  curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_HTTP_RETURNED_ERROR && status > 0) return "the server answered HTTP " + std::to_string(status);
  std::string text = c.error[0] ? c.error : curl_easy_strerror(rc);
  return text;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() > (64u << 20)) return 0;  // no firmware list is that large
  body->append(data, size * n);
  return size * n;
}

std::string text_field(const Json& e, const char* key) {
  if (!e.contains(key)) return {};
  const Json& v = e[key];
  if (v.is_string()) return v.get<std::string>();
  return {};
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

FirmwareSettings firmware_settings() {
  FirmwareSettings s;
  try {
    Json j = read_json_file(here() / "settings" / "services.json");
    if (j.is_object()) {
      if (j.contains("firmware_catalogue") && j["firmware_catalogue"].is_string() &&
          !j["firmware_catalogue"].get<std::string>().empty())
        s.catalogue = j["firmware_catalogue"].get<std::string>();
      if (j.contains("firmware_ca_file") && j["firmware_ca_file"].is_string())
        s.ca_file = j["firmware_ca_file"].get<std::string>();
    }
  } catch (const std::exception&) {
    // no settings file, or not JSON: the defaults
  }
  while (!s.catalogue.empty() && s.catalogue.back() == '/') s.catalogue.pop_back();
  return s;
}

std::vector<FirmwareEntry> signed_builds(const FirmwareSettings& settings, const std::string& product_type) {
  static const Regex type_form(R"(^[A-Za-z]+[0-9]+,[0-9]+$)");
  if (!type_form.search(product_type)) throw CatalogueError("the phone reported no usable product type");
  if (settings.catalogue.rfind("https://", 0) != 0)
    throw CatalogueError("the catalogue address " + settings.catalogue + " is not an https:// address");
  CurlHandle c;
  const std::string url = settings.catalogue + "/v4/device/" + product_type + "?type=ipsw";
  secure(c, settings, url);
  c.headers = curl_slist_append(c.headers, "Accept: application/json");
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
  curl_easy_setopt(c.h, CURLOPT_TIMEOUT, 30L);
  std::string body;
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c.h);
  if (rc != CURLE_OK) throw CatalogueError(curl_failure(c, rc));

  Json doc;
  try {
    doc = Json::parse(body);
  } catch (const std::exception&) {
    throw CatalogueError("the catalogue's answer is not JSON");
  }
  if (!doc.is_object() || !doc.contains("firmwares") || !doc["firmwares"].is_array())
    throw CatalogueError("the catalogue's answer has no firmware list");
  std::vector<FirmwareEntry> out;
  for (const Json& e : doc["firmwares"]) {
    if (!e.is_object() || !e.contains("signed") || e["signed"] != true) continue;
    FirmwareEntry f;
    f.is_signed = true;
    f.version = text_field(e, "version");
    f.buildid = text_field(e, "buildid");
    f.url = text_field(e, "url");
    // A signed build is only usable whole: without its version, build or address it
    // cannot be chosen or fetched, and a list with such an entry is not trusted.
    if (f.version.empty() || f.buildid.empty() || f.url.empty())
      throw CatalogueError("the catalogue lists a signed build without its version, build id or url");
    if (f.url.rfind("https://", 0) != 0) throw CatalogueError("the catalogue names a download that is not https: " + f.url);
    if (e.contains("filesize") && e["filesize"].is_number() && e["filesize"].get<double>() > 0)
      f.filesize = static_cast<std::uint64_t>(e["filesize"].get<double>());
    f.sha256sum = text_field(e, "sha256sum");
    f.sha1sum = text_field(e, "sha1sum");
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FirmwareEntry& a, const FirmwareEntry& b) { return compare_versions(a.version, b.version) > 0; });
  return out;
}

BuildChoice choose_build(const std::vector<FirmwareEntry>& builds, const std::optional<std::string>& current) {
  BuildChoice c;
  if (builds.empty()) return c;
  c.newest = builds.front().version;
  if (current) {
    for (const auto& b : builds)
      if (b.version == *current) {
        c.entry = b;
        return c;
      }
    if (compare_versions(builds.front().version, *current) < 0) return c;
  }
  c.entry = builds.front();
  return c;
}

std::uint64_t download_space_needed(std::uint64_t size, std::uint64_t held) {
  std::uint64_t rest = size > held ? size - held : 0;
  return rest + rest / 10 + 2000000000ULL;
}

std::string ipsw_file_name(const std::string& url) {
  std::string path = url;
  for (char stop : {'?', '#'}) {
    auto p = path.find(stop);
    if (p != std::string::npos) path.erase(p);
  }
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name[0] == '.' || name.find('\\') != std::string::npos || name.find('%') != std::string::npos ||
      name.size() > 255)
    return {};
  return name;
}

std::string file_digest(const fs::path& file, const std::string& algorithm) {
  const EVP_MD* md = algorithm == "sha1" ? EVP_sha1() : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("cannot start the checksum");
  std::unique_ptr<std::FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "rb"), std::fclose);
  if (!in) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
  std::vector<unsigned char> buf(HASH_BLOCK);
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
    if (n < buf.size()) {
      if (std::ferror(in.get())) throw std::runtime_error("cannot read " + file.string());
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

namespace {

// One download run: the body goes into the .part file in DOWNLOAD_BLOCK pieces.
struct Transfer {
  const FirmwareEntry* entry = nullptr;
  fs::path part;
  std::FILE* file = nullptr;
  std::uint64_t held = 0;      // bytes of the .part file this run started from
  std::uint64_t done = 0;      // bytes in the .part file now
  std::uint64_t received = 0;  // bytes received in this run
  std::string block;
  bool started = false;
  bool restarted = false;  // the server sent the whole file instead of the rest
  bool wrong_start = false;  // a part that does not begin where the .part file ends
  std::optional<std::uint64_t> range_start;  // the first byte the answer's Content-Range names
  std::string write_error;
  CURL* curl = nullptr;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_line;
  const std::function<void(const std::string&)>* out = nullptr;

  bool open_for_answer() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // 206 carries the rest of the file; any other answer carries it whole, so the .part
    // file starts again from the beginning. A part is appended only when it begins exactly
    // where the .part file ends; any other piece would leave a file of shuffled bytes.
    if (status == 206 && held > 0) {
      if (range_start != held) {
        wrong_start = true;
        return false;
      }
      file = std::fopen(part.c_str(), "ab");
    } else {
      restarted = held > 0;
      held = 0;
      done = 0;
      file = std::fopen(part.c_str(), "wb");
    }
    if (!file) {
      write_error = std::strerror(errno);
      return false;
    }
    if (restarted) (*out)("  The server does not resume downloads - starting again from the beginning.");
    return true;
  }

  bool flush_block() {
    if (block.empty()) return true;
    if (std::fwrite(block.data(), 1, block.size(), file) != block.size() || std::fflush(file) != 0) {
      write_error = std::strerror(errno);
      return false;
    }
    done += block.size();
    block.clear();
    progress();
    return true;
  }

  void progress() {
    auto now = std::chrono::steady_clock::now();
    if (last_line && now - *last_line < std::chrono::seconds(5)) return;
    last_line = now;
    double seconds = std::max(1.0, std::chrono::duration<double>(now - began).count());
    double speed = static_cast<double>(received) / seconds;  // bytes per second
    std::string line = "  Downloaded " + gb(static_cast<std::int64_t>(done));
    if (entry->filesize) {
      line += " of " + gb(static_cast<std::int64_t>(entry->filesize)) + " (" +
              std::to_string(done * 100 / entry->filesize) + "%)";
    }
    line += " - " + one_decimal(speed / 1e6) + " MB/s";
    if (entry->filesize && speed > 0) {
      double remaining = entry->filesize > done ? static_cast<double>(entry->filesize - done) : 0.0;
      line += " - about " + std::to_string(static_cast<long long>(std::floor(remaining / speed / 60.0))) + " min left";
    }
    (*out)(line);
  }

  // Every header line; a status line begins the next answer (after a redirect).
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string line = lower(std::string(data, size * n));
    static const Regex range_form(R"(^content-range:\s*bytes\s+([0-9]+)-)");
    if (line.rfind("http/", 0) == 0) {
      t->range_start.reset();
    } else if (auto m = range_form.find(line)) {
      try {
        t->range_start = std::stoull(m->group(1));
      } catch (const std::out_of_range&) {
        t->range_start.reset();
      }
    }
    return size * n;
  }

  static std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (!t->started) {
      t->started = true;
      if (!t->open_for_answer()) return 0;
    }
    t->received += len;
    std::size_t at = 0;
    while (at < len) {
      std::size_t take = std::min<std::size_t>(len - at, DOWNLOAD_BLOCK - t->block.size());
      t->block.append(data + at, take);
      at += take;
      if (t->block.size() == DOWNLOAD_BLOCK && !t->flush_block()) return 0;
    }
    return len;
  }
};

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

}  // namespace

std::optional<fs::path> download_firmware(const FirmwareSettings& settings, const FirmwareEntry& entry,
                                          const fs::path& folder, const std::function<void(const std::string&)>& out) {
  // 1. Names.
  const std::string name = ipsw_file_name(entry.url);
  if (name.empty()) {
    out("The catalogue names no usable file in " + entry.url + ".");
    return std::nullopt;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    out("Could not make the iOS download folder " + folder.string() + ": " + ec.message());
    return std::nullopt;
  }
  const fs::path target = folder / name;
  const fs::path part = folder / (name + ".part");
  const std::uint64_t size = entry.filesize;

  // 2. Already here.
  if (fs::is_regular_file(target, ec) && (size == 0 || file_size_or_zero(target) == size)) {
    out("Using downloaded iOS file: " + target.string());
    return target;
  }

  // 3. Resume, if the space allows.
  std::uint64_t held = fs::is_regular_file(part, ec) ? file_size_or_zero(part) : 0;
  if (size && held > size) {
    // Longer than the file can be: not a piece of it.
    fs::remove(part, ec);
    held = 0;
  }
  if (size) {
    auto usage = disk_usage(folder);
    std::uint64_t free = usage ? usage->free : 0;
    if (free < download_space_needed(size, held)) {
      out("");
      out("NOT ENOUGH SPACE: the iOS file is " + gb(static_cast<std::int64_t>(size)) + " but this drive has " +
          gb(static_cast<std::int64_t>(free)) + " free.");
      out("Pick an external drive in 'Save to' at the top, or free some space.");
      return std::nullopt;
    }
  }

  // 4.-5. Fetch what is missing.
  out("Downloading iOS " + entry.version + " (" + entry.buildid + ") - " + gb(static_cast<std::int64_t>(size)) +
      " from Apple");
  for (bool again = size == 0 || held < size; again;) {
    again = false;
    Transfer t;
    t.entry = &entry;
    t.part = part;
    t.held = held;
    t.done = held;
    t.out = &out;
    t.block.reserve(DOWNLOAD_BLOCK);
    CurlHandle c;
    t.curl = c.h;
    secure(c, settings, entry.url);
    // Connecting may take a minute; after that a stall of a minute ends the run (the
    // file itself can take hours on a slow line, so there is no overall limit).
    curl_easy_setopt(c.h, CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.h, CURLOPT_LOW_SPEED_TIME, 60L);
    std::string range = "Range: bytes=" + std::to_string(held) + "-";
    if (held > 0) {
      c.headers = curl_slist_append(c.headers, range.c_str());
      curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    }
    curl_easy_setopt(c.h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(c.h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(c.h);
    if (t.wrong_start) {
      // Nothing of that answer was written; the whole file is asked for instead.
      out("  The server sent another part of the file than asked for - starting again from the beginning.");
      fs::remove(part, ec);
      held = 0;
      again = true;
      continue;
    }
    long answer = 0;
    curl_easy_getinfo(c.h, CURLINFO_RESPONSE_CODE, &answer);
    if (rc == CURLE_HTTP_RETURNED_ERROR && answer == 416 && held > 0) {
      // Nothing lies beyond what is held: with no size to go by, a .part file that is
      // already whole is answered this way. The checksum below decides whether it is.
      break;
    }
    // Whatever arrived is kept for the next run.
    bool flushed = t.file ? t.flush_block() : true;
    if (t.file) std::fclose(t.file);
    if (!t.write_error.empty() || !flushed) {
      out("Could not write the iOS file " + part.string() + ": " + t.write_error);
      out("Download incomplete - run it again and it will carry on where it stopped.");
      return std::nullopt;
    }
    if (rc != CURLE_OK) {
      out("The download stopped: " + curl_failure(c, rc));
      out("Download incomplete - run it again and it will carry on where it stopped.");
      return std::nullopt;
    }
    if (!t.started) {
      // An empty answer: the .part file is what it was (or empty when restarting).
      std::FILE* f = std::fopen(part.c_str(), held > 0 ? "ab" : "wb");
      if (f) std::fclose(f);
    }
  }

  // 6. Complete?
  if (size && file_size_or_zero(part) != size) {
    out("Download incomplete - run it again and it will carry on where it stopped.");
    return std::nullopt;
  }

  // 7. Checked.
  std::string algorithm, expected;
  if (!entry.sha256sum.empty()) {
    algorithm = "sha256";
    expected = entry.sha256sum;
  } else if (!entry.sha1sum.empty()) {
    algorithm = "sha1";
    expected = entry.sha1sum;
  }
  if (!algorithm.empty()) {
    out("Checking the file...");
    std::string got;
    try {
      got = file_digest(part, algorithm);
    } catch (const std::exception& e) {
      out(std::string("Could not check the iOS file: ") + e.what());
      return std::nullopt;
    }
    if (lower(got) != lower(expected)) {
      fs::remove(part, ec);
      out("The download is damaged (checksum mismatch) and was deleted. Please try again.");
      return std::nullopt;
    }
    out("  Checksum OK ✔");
  }

  // 8. Complete: the final name.
  fs::rename(part, target, ec);
  if (ec) {
    out("Could not rename the finished iOS file " + part.string() + ": " + ec.message());
    return std::nullopt;
  }
  return target;
}

}  // namespace kelvarn::device
