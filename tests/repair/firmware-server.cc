#include "tests/repair/firmware-server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <cstring>
#include <random>
#include <thread>

namespace kelvarn::testing {

namespace fs = std::filesystem;

namespace {

// Any non-zero exit status becomes an exception carrying the command name and its captured output,
// so a failed certificate step stops the fixture at once.
void must_run(const std::vector<std::string>& argv) {
  RunResult r = run_capture(argv);
  if (r.status != 0) throw std::runtime_error(argv.front() + " failed: " + r.output);
}

}  // namespace

FirmwareServer::FirmwareServer() {
  const fs::path d = dir_.path();
  ca_ = d / "ca.pem";
  config_ = d / "config.json";
  log_ = d / "requests.log";
  // The test's own authority and a server certificate for 127.0.0.1 signed by it.
  const std::string ec = "ec", curve = "ec_paramgen_curve:prime256v1";
  // Self-signed P-256 CA marked CA:TRUE with keyCertSign, valid for two days.
  must_run({"openssl", "req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", (d / "ca.key").string(),
            "-out", ca_.string(), "-days", "2", "-subj", "/CN=Kelvarn test firmware CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // The server's key and certificate request; the CA signs it in the step below.
  must_run({"openssl", "req", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", (d / "server.key").string(), "-out",
            (d / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
  write_text(d / "ext.cnf",
             "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  // -CAcreateserial lets openssl create the serial file it needs beside the CA, since none exists
  // yet.
  must_run({"openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", ca_.string(), "-CAkey",
            (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "server.pem").string(), "-days", "2", "-extfile",
            (d / "ext.cnf").string()});
  // The config and the log must exist before launch, because both paths are passed to the server.
  configure(Json::object());
  write_text(log_, "");
  const fs::path port_file = d / "port";
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", (source_dir() / "tests" / "repair" / "firmware-server.py").string(), config_.string(),
      log_.string(), (d / "server.pem").string(), (d / "server.key").string(), port_file.string()});
  // Polls up to 200 times at 25 ms each, about five seconds in all, for the port file.
  for (int i = 0; i < 200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::ifstream in(port_file);
  in >> port_;
  // port_ stays 0 if the file never appeared or held no number, and construction then fails.
  if (port_ <= 0) throw std::runtime_error("the firmware test server did not start");
}

// Kills the server and waits for it, so no child outlives the fixture.
FirmwareServer::~FirmwareServer() {
  if (process_) {
    process_->kill();
    (void)process_->wait();
  }
}

std::string FirmwareServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string FirmwareServer::file_url(const std::string& name) const { return base_url() + "/fw/" + name; }

// Writes a .tmp file and renames it over the config, so a reader of the config path finds either
// the old content or the whole new file, never a half-written one.
void FirmwareServer::configure(const Json& config) {
  write_text(config_.string() + ".tmp", dump_json(config));
  fs::rename(config_.string() + ".tmp", config_);
}

// Blank lines are skipped, so clearing the log yields an empty list.
std::vector<std::string> FirmwareServer::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

void FirmwareServer::clear_requests() { write_text(log_, ""); }

// With trusted false only the firmware_catalogue URL is written, and the test CA is never named to
// the tool.
void FirmwareServer::write_settings(const fs::path& home, bool trusted) const {
  Json s{{"firmware_catalogue", base_url()}};
  if (trusted) s["firmware_ca_file"] = ca_.string();
  fs::create_directories(home / "settings");
  write_json_file(home / "settings" / "services.json", s);
}

Json catalogue_body(const Json& firmwares) { return Json{{"firmwares", firmwares}}; }

// Fills one 1 MiB block from a fixed-seed generator, so the content is the same on every run, then
// writes it again and again, stamping the block counter into its first 8 bytes each time. For
// example, 2.5 MiB writes blocks 0 and 1 whole and the first half of block 2; 0 bytes leaves an
// empty file.
void make_big_file(const fs::path& path, std::uint64_t bytes) {
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t done = 0, n = 0; done < bytes; ++n) {
    std::memcpy(block.data(), &n, sizeof n);  // no two blocks alike
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
    out.write(block.data(), static_cast<std::streamsize>(take));
    done += take;
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// sha256sum prints the hex digest first, so the first 64 characters are the digest; sha1_of takes
// the first 40 in the same way.
std::string sha256_of(const fs::path& path) {
  RunResult r = run_capture({"sha256sum", path.string()});
  if (r.status != 0) throw std::runtime_error("sha256sum failed: " + r.output);
  return r.output.substr(0, 64);
}

std::string sha1_of(const fs::path& path) {
  RunResult r = run_capture({"sha1sum", path.string()});
  if (r.status != 0) throw std::runtime_error("sha1sum failed: " + r.output);
  return r.output.substr(0, 40);
}

}  // namespace kelvarn::testing
