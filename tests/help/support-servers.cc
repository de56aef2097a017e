/*
 * Starts and stops the real external programs the support tests talk to, each held as a
 * ChildProcess that its destructor terminates and waits for. Startup reads a child's output until
 * it reports readiness (a "READY <port>" line, a bus address, a display number) or a time limit
 * passes, then throws with whatever output arrived. DBUS_SESSION_BUS_ADDRESS and DISPLAY are set
 * process-wide by constructors and cleared by destructors, so a second live instance would
 * overwrite the first one's value. The Python servers report back through files in a TempDir that
 * the accessors read afterwards. files_containing reads every file's bytes and recurses into ZIP
 * members, so a secret hidden inside an archive is still found.
 */
#include "tests/help/support-servers.h"

#include <X11/Xlib.h>
#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/files.h"

namespace kelvarn::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An absolute interpreter path, so starting a server does not depend on PATH.
const char* PYTHON = "/usr/bin/python3";  // Debian's, with aiosmtpd

// Helper scripts are located under source_dir(), not relative to the working directory.
fs::path script(const std::string& name) { return source_dir() / "tests" / "help" / name; }

// Reads the child's output until a line starting with `prefix` arrives; gives the rest.
std::string wait_line(ChildProcess& child, const std::string& prefix, std::chrono::seconds limit) {
  std::string out;
  // The deadline uses the steady clock, so changes to the wall clock cannot stretch or cut the
  // wait.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto got = child.read_some(200ms);
    // When read_some yields no value, the wait ends early and the throw below reports everything
    // gathered so far.
    if (!got) break;
    out += *got;
    // The whole buffer is rescanned after each read, so a line split across reads matches once its
    // newline arrives. Example: reads "REA" then "DY 4321\n" give the line "READY 4321", and
    // "4321" is returned. A final line without '\n' is never tested.
    for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = out.substr(start, nl - start);
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
  }
  throw std::runtime_error("no \"" + prefix + "\" line; output: " + out);
}

// Binary mode keeps ZIP and other non-text bytes unchanged. A file that cannot be opened gives an
// empty string, because nothing is inserted from its buffer.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

TestCert::TestCert() {
  auto r = run_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", key().string(), "-out", cert().string(), "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1,IP:127.0.0.2,DNS:localhost"});
  // A failing openssl throws with its own output, so the test stops before any server is given
  // missing files.
  if (r.status != 0) throw std::runtime_error("openssl: " + r.output);
}

PyServer::PyServer(const std::vector<std::string>& args) {
  // -u turns off Python's output buffering, so the READY line reaches the pipe as soon as it is
  // printed rather than sitting in a buffer.
  std::vector<std::string> argv{PYTHON, "-u"};
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<ChildProcess>(argv);
  // The port comes from the server's own READY line, so a requested port of 0 still yields the
  // real bound port. A non-numeric rest makes std::stoi throw.
  port_ = std::stoi(wait_line(*child_, "READY ", 20s));
}

PyServer::~PyServer() {
  // Waiting after terminate reaps the child, so no process outlives the object.
  child_->terminate();
  child_->wait();
}

SmtpServer::SmtpServer(const TestCert& cert, const std::string& mode, const std::string& user,
                       const std::string& password, const std::string& host, int port)
    : host_(host) {
  // out_ is declared before server_, so it already exists here and its path can be passed. It is
  // also destroyed after server_, so the Python process stops before its output folder goes.
  server_ = std::make_unique<PyServer>(std::vector<std::string>{
      script("smtp-server.py").string(), "--host", host, "--port", std::to_string(port), "--mode", mode, "--cert",
      cert.cert().string(), "--key", cert.key().string(), "--user", user, "--password", password, "--out",
      out_.path().string()});
}

std::vector<std::string> SmtpServer::messages() const {
  std::vector<std::string> out;
  // Files are read as 1.eml, 2.eml, … and the loop stops at the first missing number, so the list
  // is in arrival order.
  for (int n = 1; fs::exists(out_ / (std::to_string(n) + ".eml")); ++n) out.push_back(read_all(out_ / (std::to_string(n) + ".eml")));
  return out;
}

std::vector<Json> SmtpServer::envelopes() const {
  std::vector<Json> out;
  // Envelope n matches message n, because both use the same numbering.
  for (int n = 1; fs::exists(out_ / (std::to_string(n) + ".json")); ++n)
    out.push_back(read_json_file(out_ / (std::to_string(n) + ".json")));
  return out;
}

SupportStandIn::SupportStandIn(const TestCert& cert) {
  server_ = std::make_unique<PyServer>(std::vector<std::string>{
      script("support-service.py").string(), out_.path().string(), cert.cert().string(), cert.key().string()});
}

// The running server reads this file for its behaviour. The atomic write keeps it from ever seeing
// a half-written mode.
void SupportStandIn::set_mode(const std::string& mode) const { write_file_atomic(out_ / "mode", mode); }

std::vector<Json> SupportStandIn::requests() const {
  std::vector<Json> out;
  // A missing requests.jsonl makes getline fail at once, giving an empty list.
  std::ifstream f(out_ / "requests.jsonl");
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

SecretServiceSession::SecretServiceSession() {
  // The keyring files land under data/, the folder XDG_DATA_HOME names for both children.
  keyrings_ = dir_ / "data";
  fs::create_directories(keyrings_);
  ChildOptions bus_opts;
  bus_opts.env = {{"XDG_DATA_HOME", keyrings_.string()}};
  // --print-address=1 makes dbus-daemon write its address to file descriptor 1, the pipe read
  // below.
  bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                        bus_opts);
  std::string address;
  {
    std::string out;
    auto until = std::chrono::steady_clock::now() + 10s;
    // The loop reads only until the first newline, because the address is that first line.
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      auto got = bus_->read_some(200ms);
      if (!got) break;
      out += *got;
    }
    address = out.substr(0, out.find('\n'));
  }
  // An empty address means the daemon printed nothing in time, so nothing below could reach a bus.
  if (address.empty()) throw std::runtime_error("dbus-daemon gave no address");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // --unlock reads the login keyring's password from standard input and creates the
  // keyring with it, so nothing prompts.
  ChildOptions opts;
  opts.stdin_pipe = true;
  // HOME, XDG_RUNTIME_DIR and XDG_DATA_HOME all point into the temporary folder, so the keyring
  // daemon works only on files made for this session.
  opts.env = {{"DBUS_SESSION_BUS_ADDRESS", address}, {"XDG_DATA_HOME", keyrings_.string()},
              {"XDG_RUNTIME_DIR", dir_.path().string()}, {"HOME", dir_.path().string()}, {"DISPLAY", std::nullopt}};
  keyring_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, opts);
  keyring_->write_input("test-login");
  // Closing stdin ends the password input, so the daemon reads exactly "test-login".
  keyring_->close_input();
  // Ready once the Secret Service name is on the bus.
  ChildOptions ask;
  ask.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
  // The name is polled every 100 ms for up to 15 s, through a fresh dbus-send each time.
  auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    auto r = run_capture({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                         ask);
    if (r.output.find("boolean true") != std::string::npos) return;
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("gnome-keyring-daemon did not start the Secret Service");
}

SecretServiceSession::~SecretServiceSession() {
  // The keyring daemon is stopped first, while the bus it is connected to still runs.
  keyring_->terminate();
  keyring_->wait();
  bus_->terminate();
  bus_->wait();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

SecretServiceSession& secret_service() {
  // A function-local static is built on the first call and destroyed at exit, so every test in the
  // process shares one bus and keyring.
  static SecretServiceSession session;
  return session;
}

VirtualScreen::VirtualScreen(int width, int height) {
  // Depth 24 makes a 0xRRGGBB value map straight to a pixel. Example: 640 and 400 give
  // "640x400x24".
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  xvfb_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"});
  std::string out;
  auto until = std::chrono::steady_clock::now() + 15s;
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    auto got = xvfb_->read_some(200ms);
    if (!got) break;
    out += *got;
  }
  std::string number = out.substr(0, out.find('\n'));
  // Only a bare run of digits is accepted, so an error message on stdout is not mistaken for a
  // display.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("Xvfb gave no display: " + out);
  // Example: Xvfb prints "5\n", so display_ becomes ":5".
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
  // A plain X server, even when the tests run inside a Wayland session.
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
}

void VirtualScreen::paint(unsigned long rgb) const {
  // Each call opens and closes its own connection, so nothing is held between calls.
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) throw std::runtime_error("cannot open " + display_);
  XSetWindowBackground(d, DefaultRootWindow(d), rgb);
  // Clearing the window repaints it with the new background, because setting a background alone
  // does not redraw.
  XClearWindow(d, DefaultRootWindow(d));
  // XSync waits until the server has done the requests, so a capture taken right after sees the
  // colour.
  XSync(d, False);
  XCloseDisplay(d);
}

VirtualScreen::~VirtualScreen() {
  xvfb_->terminate();
  xvfb_->wait();
  ::unsetenv("DISPLAY");
}

namespace {

bool zip_named(const std::string& name) {
  std::string ext = fs::path(name).extension().string();
  // The extension is lowered so "LOGS.ZIP" counts as well. "a.zip.txt" has extension ".txt" and
  // does not count.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".zip";
}

// The members of ZIP bytes. A ZIP that cannot be read throws: a search that skipped it
// would report it free of anything.
std::vector<std::pair<std::string, std::string>> unzip_bytes(const std::string& bytes, const std::string& what) {
  std::vector<std::pair<std::string, std::string>> out;
  struct archive* a = archive_read_new();
  // Only the ZIP format is enabled, so other archive types fail to open and throw.
  archive_read_support_format_zip(a);
  // The handle is freed on every path before throwing, as the other exits below also do.
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    archive_read_free(a);
    throw std::runtime_error("cannot open " + what);
  }
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    std::string data;
    // Each member is read in 64 KiB pieces and appended, so members larger than the buffer are
    // kept whole.
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    // A negative count is a read error. It throws naming the member, rather than keeping a
    // truncated copy.
    if (n < 0) {
      archive_read_free(a);
      throw std::runtime_error("cannot read " + what + ": " + archive_entry_pathname(e));
    }
    out.emplace_back(archive_entry_pathname(e), std::move(data));
  }
  archive_read_free(a);
  // Any end other than ARCHIVE_EOF means a header could not be read, so the archive counts as
  // unreadable.
  if (rc != ARCHIVE_EOF) throw std::runtime_error("cannot read " + what);
  return out;
}

// `bytes` hold `needle`, or a ZIP among them (at any depth of ZIPs in ZIPs) does.
bool holds(const std::string& bytes, const std::string& name, const std::string& needle) {
  // Raw bytes are searched first, which finds text in stored (uncompressed) members without
  // unpacking. Deflated members are only seen after unzip_bytes.
  if (bytes.find(needle) != std::string::npos) return true;
  if (!zip_named(name)) return false;
  // Each member's own name decides whether to recurse, so a .zip inside a .zip is opened as well,
  // to any depth.
  for (const auto& [member, data] : unzip_bytes(bytes, name))
    if (holds(data, member, needle)) return true;
  return false;
}

}  // namespace

std::vector<fs::path> files_containing(const fs::path& dir, const std::string& needle) {
  std::vector<fs::path> hits;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Every regular file is read whole into memory. A ZIP that cannot be read throws out of the
    // whole search.
    if (e.is_regular_file() && holds(read_all(e.path()), e.path().string(), needle)) hits.push_back(e.path());
  }
  return hits;
}

// Members come back in archive order, and repeated names are kept as separate pairs.
std::vector<std::pair<std::string, std::string>> unzip(const fs::path& zip) { return unzip_bytes(read_all(zip), zip.string()); }

}  // namespace kelvarn::testing
