// The real components the support tests talk to, each started by the test and ended
// with it: a throw-away certificate, the loopback SMTP server (aiosmtpd), the HTTPS
// stand-in for the support service, a private Secret Service (gnome-keyring-daemon on a
// private D-Bus) and an X server (Xvfb).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/json-io.h"
#include "core/process.h"
#include "tests/support/test-support.h"

namespace kelvarn::testing {

// A self-signed certificate for 127.0.0.1, 127.0.0.2 and localhost; it is also the
// certificate authority the client trusts.
class TestCert {
 public:
  TestCert();
  [[nodiscard]] std::filesystem::path cert() const { return dir_ / "cert.pem"; }
  [[nodiscard]] std::filesystem::path key() const { return dir_ / "key.pem"; }

 private:
  TempDir dir_{"cert"};
};

// A Python server from tests/help that prints "READY <port>".
class PyServer {
 public:
  explicit PyServer(const std::vector<std::string>& args);
  ~PyServer();
  [[nodiscard]] int port() const { return port_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

class SmtpServer {
 public:
  // mode: starttls, implicit, plain, drop.
  SmtpServer(const TestCert& cert, const std::string& mode, const std::string& user, const std::string& password,
             const std::string& host = "127.0.0.2", int port = 0);
  [[nodiscard]] int port() const { return server_->port(); }
  [[nodiscard]] const std::string& host() const { return host_; }
  // The stored messages, oldest first: their raw text and envelope.
  [[nodiscard]] std::vector<std::string> messages() const;
  [[nodiscard]] std::vector<Json> envelopes() const;

 private:
  TempDir out_{"smtp"};
  std::string host_;
  std::unique_ptr<PyServer> server_;
};

class SupportStandIn {
 public:
  explicit SupportStandIn(const TestCert& cert);
  void set_mode(const std::string& mode) const;
  [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(server_->port()) + "/api"; }
  [[nodiscard]] std::vector<Json> requests() const;

 private:
  TempDir out_{"standin"};
  std::unique_ptr<PyServer> server_;
};

// A private session bus with gnome-keyring-daemon's Secret Service, its login keyring
// created and unlocked; DBUS_SESSION_BUS_ADDRESS points this process at it. One per
// process (secret_service()): libsecret keeps its first connection for the process.
class SecretServiceSession {
 public:
  SecretServiceSession();
  ~SecretServiceSession();
  [[nodiscard]] const std::filesystem::path& keyring_dir() const { return keyrings_; }

 private:
  TempDir dir_{"keyring"};
  std::filesystem::path keyrings_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
};

[[nodiscard]] SecretServiceSession& secret_service();

// Xvfb on a free display number; DISPLAY points this process at it (and the Wayland
// session variables are cleared).
class VirtualScreen {
 public:
  VirtualScreen(int width, int height);
  ~VirtualScreen();
  [[nodiscard]] const std::string& display() const { return display_; }
  // Fills the root window with one colour (0xRRGGBB on a 24-bit screen).
  void paint(unsigned long rgb) const;

 private:
  std::unique_ptr<ChildProcess> xvfb_;
  std::string display_;
};

// Every file under `dir` whose bytes contain `needle`, or, for a *.zip, whose members do
// (ZIPs inside it are opened too).
[[nodiscard]] std::vector<std::filesystem::path> files_containing(const std::filesystem::path& dir,
                                                                  const std::string& needle);

// The members of a ZIP file (libarchive), name -> bytes.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> unzip(const std::filesystem::path& zip);

}  // namespace kelvarn::testing
