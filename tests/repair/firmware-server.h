// The firmware catalogue for the repair tests: a loopback HTTPS server (Debian's
// python3, stdlib only) with a certificate from a CA made for this test alone. The tool
// trusts that CA only through the firmware setting, never by switching checks off.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json-io.h"
#include "core/process.h"
#include "tests/support/test-support.h"

namespace kelvarn::testing {

class FirmwareServer {
 public:
  FirmwareServer();
  ~FirmwareServer();
  FirmwareServer(const FirmwareServer&) = delete;
  FirmwareServer& operator=(const FirmwareServer&) = delete;

  [[nodiscard]] std::string base_url() const;  // https://127.0.0.1:<port>
  [[nodiscard]] std::string file_url(const std::string& name) const;  // <base>/fw/<name>
  [[nodiscard]] const std::filesystem::path& ca_file() const { return ca_; }
  [[nodiscard]] std::filesystem::path dir() const { return dir_.path(); }

  // What it serves from now on (format in firmware-server.py).
  void configure(const Json& config);
  // "GET <path> <Range or ->" per request so far.
  [[nodiscard]] std::vector<std::string> requests() const;
  void clear_requests();

  // settings/services.json of the data folder `home`, pointing at this server; with
  // `trusted` false the CA is left out (the system's authorities, which do not know it).
  void write_settings(const std::filesystem::path& home, bool trusted = true) const;

 private:
  TempDir dir_{"fw-server"};
  std::filesystem::path ca_, config_, log_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// A catalogue answer: {"firmwares": [...]} for `ProductType` with the given entries.
[[nodiscard]] Json catalogue_body(const Json& firmwares);

// A file of `bytes` bytes of varied content, written quickly (1 MiB pattern repeated with
// a counter so no two blocks are alike).
void make_big_file(const std::filesystem::path& path, std::uint64_t bytes);

// sha256sum's digest of a file.
[[nodiscard]] std::string sha256_of(const std::filesystem::path& path);
// sha1sum's digest of a file.
[[nodiscard]] std::string sha1_of(const std::filesystem::path& path);

}  // namespace kelvarn::testing
