/*
 * Serves the usbmux plist protocol on a UNIX socket and presents each phone folder in Normal mode
 * as an attached USB device. serve accepts connections and gives each one a detached thread
 * running Daemon::serve_client, while another thread rescans the phones folder every 200 ms. Under
 * one mutex, Daemon keeps the device ids, the attached list, the Listen subscribers, the open
 * device connections, and the services lockdown has started but the host has not yet connected to.
 * A Connect to the lockdown port hands the socket to run_lockdown, whose callback parks each
 * started service on a fresh port. A later Connect to that port takes the entry and runs the
 * service on that socket.
 */
#include "phonesim/wire/usbmux-daemon.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/text.h"
#include "phonesim/wire/lockdown.h"
#include "phonesim/wire/pairing.h"
#include "phonesim/wire/wire-stream.h"

namespace kelvarn::device::sim::wire {
namespace fs = std::filesystem;

namespace {

// Message types and result numbers of the usbmux protocol as this daemon sends them; RESULT_ENOENT
// and RESULT_BADDEV share the number 2.
constexpr std::uint32_t MSG_RESULT = 1;
constexpr std::uint32_t MSG_PLIST = 8;
constexpr std::uint32_t RESULT_OK = 0;
constexpr std::uint32_t RESULT_BADCOMMAND = 1;
constexpr std::uint32_t RESULT_BADDEV = 2;
constexpr std::uint32_t RESULT_CONNREFUSED = 3;
constexpr std::uint32_t RESULT_BADVERSION = 6;
constexpr std::uint32_t RESULT_ENOENT = 2;
// A pair record is a few kilobytes; nothing a client sends the daemon is near this.
constexpr std::uint32_t MAX_PACKET = 256 * 1024;

// Set by the SIGTERM and SIGINT handler; it is atomic so the accept loop and the scan thread see
// it without a lock.
std::atomic<bool> stop_requested{false};
void on_signal(int) { stop_requested = true; }

// What lockdown's StartService left for the host's next Connect: the service to run, and the
// certificate and key for its TLS if it uses TLS.
struct PendingService {
  const ServiceInfo* service;
  std::string cert, key;
};

// One device as the last scan saw it: its usbmux DeviceID, its UDID and its phone folder.
struct Attached {
  int id;
  std::string udid;
  fs::path dir;
};

// Shared daemon state used by the scan thread and every client thread. phones_ and buid_ are set
// before any thread starts; everything declared after mutex_ is touched only while holding it.
class Daemon {
 public:
  explicit Daemon(fs::path phones) : phones_(std::move(phones)) {}

  // Called once in serve before the threads start, so later reads of buid_ take no lock.
  void set_buid(std::string buid) { buid_ = std::move(buid); }

  // Rescans the phones folder and tells listeners what changed.
  void scan() {
    // Builds the new device list from the folders, then diffs it against attached_ by DeviceID:
    // new ids broadcast Attached and vanished ids broadcast Detached. Example: attached_ holding
    // ids {1,2} and a scan finding {2,3} sends Attached for 3 and Detached for 1.
    std::vector<Attached> now;
    {
      std::lock_guard lock(mutex_);
      for (const auto& phone : phone_folders(phones_)) {
        std::string udid;
        try {
          // Only Normal-mode folders count as attached, so a folder switched to another mode is
          // reported detached at the next scan.
          if (phone.mode() != "Normal") continue;
          udid = phone.udid();
        } catch (const std::exception&) {
          continue;  // a folder still being written
        }
        if (udid.empty()) continue;
        // A UDID keeps the id it first got for the daemon's whole run, so a phone that detaches
        // and returns reuses it, and no id is ever given to a second UDID.
        auto [it, fresh] = ids_.try_emplace(udid, next_id_);
        if (fresh) ++next_id_;
        now.push_back({it->second, udid, phone.dir()});
      }
      for (const auto& a : now) {
        bool known = false;
        for (const auto& b : attached_) known = known || b.id == a.id;
        if (!known) broadcast(attached_message(a));
      }
      for (const auto& b : attached_) {
        bool still = false;
        for (const auto& a : now) still = still || a.id == b.id;
        if (still) continue;
        broadcast(detached_message(b.id));
        // As usbmuxd does when the cable is pulled: every open connection to the phone ends.
        auto [from, to] = connections_.equal_range(b.id);
        // shutdown, not close: each socket's own thread still holds the descriptor and closes it,
        // and shutdown makes that thread's blocked read end.
        for (auto it = from; it != to; ++it) ::shutdown(it->second, SHUT_RDWR);
      }
      attached_ = std::move(now);
    }
  }

  // Runs one client connection to its end on its own thread. Its listener and connection entries
  // are removed before the WireStream closes the descriptor on return, so no broadcast or detach
  // can touch a number the system may hand out again.
  void serve_client(int fd) {
    WireStream s(fd);
    try {
      client_loop(s);
    } catch (const WireClosed&) {
    } catch (const std::exception& e) {
      log_line(std::string("connection ended: ") + e.what());
    }
    remove_listener(s.fd());
    std::lock_guard lock(mutex_);
    std::erase_if(connections_, [&](const auto& c) { return c.second == s.fd(); });
  }

 private:
  // The same event serves Listen streams and ListDevices entries; DeviceID is repeated inside
  // Properties, and LocationID differs per device by adding the id.
  static Plist attached_message(const Attached& a) {
    Plist m(plist_new_dict());
    plist_dict_set_item(m.get(), "MessageType", plist_new_string("Attached"));
    plist_dict_set_item(m.get(), "DeviceID", plist_new_uint(static_cast<uint64_t>(a.id)));
    plist_t props = plist_new_dict();
    plist_dict_set_item(props, "ConnectionType", plist_new_string("USB"));
    plist_dict_set_item(props, "DeviceID", plist_new_uint(static_cast<uint64_t>(a.id)));
    plist_dict_set_item(props, "ProductID", plist_new_uint(0x12a8));
    plist_dict_set_item(props, "SerialNumber", plist_new_string(a.udid.c_str()));
    plist_dict_set_item(props, "LocationID", plist_new_uint(0x01100000u + static_cast<uint64_t>(a.id)));
    plist_dict_set_item(props, "ConnectionSpeed", plist_new_uint(480000000));
    plist_dict_set_item(props, "USBSerialNumber", plist_new_string(a.udid.c_str()));
    plist_dict_set_item(m.get(), "Properties", props);
    return m;
  }
  static Plist detached_message(int id) {
    Plist m(plist_new_dict());
    plist_dict_set_item(m.get(), "MessageType", plist_new_string("Detached"));
    plist_dict_set_item(m.get(), "DeviceID", plist_new_uint(static_cast<uint64_t>(id)));
    return m;
  }

  // Frames a usbmux packet as four little-endian 32-bit words (total length including the 16-byte
  // header, version, type, tag) followed by the payload. Example: a 100-byte payload gives a
  // length word of 116, sent as the bytes 74 00 00 00.
  static std::string packet(std::uint32_t version, std::uint32_t type, std::uint32_t tag, std::string_view payload) {
    std::string out(16, '\0');
    std::uint32_t fields[4] = {static_cast<std::uint32_t>(16 + payload.size()), version, type, tag};
    for (int i = 0; i < 4; ++i)
      for (int b = 0; b < 4; ++b) out[static_cast<std::size_t>(i * 4 + b)] = static_cast<char>((fields[i] >> (8 * b)) & 0xff);
    out.append(payload);
    return out;
  }
  // Plist packets always use version 1 and carry the plist as XML.
  static std::string plist_packet(std::uint32_t tag, plist_t p) { return packet(1, MSG_PLIST, tag, plist_xml(p)); }

  // A Result message answering the request that carried this tag.
  static void send_result(WireStream& s, std::uint32_t tag, std::uint32_t number) {
    Plist r(plist_new_dict());
    plist_dict_set_item(r.get(), "MessageType", plist_new_string("Result"));
    plist_dict_set_item(r.get(), "Number", plist_new_uint(number));
    s.write_all(plist_packet(tag, r.get()));
  }

  // Under mutex_. Listeners that cannot take the event are dropped, not waited for.
  void broadcast(const Plist& msg) {
    // Events carry tag 0 because they answer no request.
    std::string bytes = plist_packet(0, msg.get());
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      // With MSG_DONTWAIT, a full socket buffer or a short write counts as failure, so one slow
      // listener cannot stall a scan that holds mutex_. The shut-down socket then ends that
      // client's own thread.
      if (::send(*it, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(bytes.size())) {
        ::shutdown(*it, SHUT_RDWR);
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void remove_listener(int fd) {
    std::lock_guard lock(mutex_);
    std::erase(listeners_, fd);
  }

  // Returns a copy so the caller can use it after the lock is released.
  std::optional<Attached> device_by_id(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    for (const auto& a : attached_)
      if (static_cast<std::uint64_t>(a.id) == id) return a;
    return std::nullopt;
  }

  std::optional<PhoneFolder> phone_by_udid(const std::string& udid) {
    // An empty PairRecordID, or one over 64 characters, is refused before any folder lookup.
    if (udid.empty() || udid.size() > 64) return std::nullopt;
    return find_phone_folder(phones_, udid);
  }

  void client_loop(WireStream& s) {
    for (;;) {
      unsigned char h[16];
      // End of stream before a header is a normal close; read_exact throws WireClosed, which
      // serve_client ends on quietly.
      s.read_exact(h, 16, "a usbmux header");
      auto le = [&](int i) {
        return std::uint32_t{h[i]} | (std::uint32_t{h[i + 1]} << 8) | (std::uint32_t{h[i + 2]} << 16) |
               (std::uint32_t{h[i + 3]} << 24);
      };
      std::uint32_t length = le(0), version = le(4), type = le(8), tag = le(12);
      // A length under 16 cannot hold the header, and one over MAX_PACKET ends the connection
      // rather than allocating.
      if (length < 16 || length > MAX_PACKET) throw WireError("usbmux packet of " + std::to_string(length) + " bytes refused");
      std::string payload(length - 16, '\0');
      // The payload is read even when the version or type is refused next, so the following header
      // starts at the right byte.
      if (!payload.empty()) s.read_exact(payload.data(), payload.size(), "a usbmux packet");
      if (version != 1) {
        // Only the plist protocol is spoken; libusbmuxd retries in it on this answer.
        std::string result(4, '\0');
        result[0] = static_cast<char>(RESULT_BADVERSION);
        s.write_all(packet(0, MSG_RESULT, tag, result));
        continue;
      }
      // Any other message type in the plist protocol gets BADCOMMAND, and the connection goes on.
      if (type != MSG_PLIST) {
        send_result(s, tag, RESULT_BADCOMMAND);
        continue;
      }
      Plist msg = plist_from_bytes(payload);
      // A payload that does not parse, or is not a dict, ends the connection.
      if (!msg || plist_get_node_type(msg.get()) != PLIST_DICT) throw WireError("usbmux: a packet that is not a plist dict");
      std::string kind = dict_string(msg.get(), "MessageType");
      // handle returns false after a Connect, because the stream has then served lockdown or a
      // service and must not be read as usbmux again.
      if (!handle(s, tag, kind, msg.get())) return;
    }
  }

  // False when the connection has become something else (a device pipe) and is done.
  bool handle(WireStream& s, std::uint32_t tag, const std::string& kind, plist_t msg) {
    // A phone folder just made, changed or removed is seen at once by the request that
    // asks about it, not only at the next periodic scan.
    if (kind == "ListDevices" || kind == "Listen" || kind == "Connect") scan();
    // scan() has already run and released mutex_, so the lock below sees the list that this
    // request's own scan left.
    if (kind == "ListDevices") {
      Plist r(plist_new_dict());
      plist_t list = plist_new_array();
      std::lock_guard lock(mutex_);
      // attached_message returns a temporary Plist, and its node is copied so the array holds a
      // node of its own.
      for (const auto& a : attached_) plist_array_append_item(list, plist_copy(attached_message(a).get()));
      plist_dict_set_item(r.get(), "DeviceList", list);
      s.write_all(plist_packet(tag, r.get()));
    } else if (kind == "Listen") {
      // The lock is held across the result, the current Attached events and joining listeners_, so
      // no scan's broadcast falls between them; the client sees each device once and then only
      // changes.
      std::lock_guard lock(mutex_);
      send_result(s, tag, RESULT_OK);
      for (const auto& a : attached_) s.write_all(plist_packet(0, attached_message(a).get()));
      listeners_.push_back(s.fd());
    } else if (kind == "ReadBUID") {
      Plist r(plist_new_dict());
      // The BUID that serve read from or wrote to .wire-buid at start.
      plist_dict_set_item(r.get(), "BUID", plist_new_string(buid_.c_str()));
      s.write_all(plist_packet(tag, r.get()));
    } else if (kind == "ReadPairRecord") {
      auto phone = phone_by_udid(dict_string(msg, "PairRecordID"));
      if (!phone) {
        send_result(s, tag, RESULT_ENOENT);
        return true;
      }
      // May make and store a record first, so a trusted phone that was never paired already has
      // one on its first read.
      provision_pair_record(*phone, buid_);
      auto rec = stored_pair_record(*phone);
      // No stored record, even after provisioning, gives ENOENT.
      if (!rec) {
        send_result(s, tag, RESULT_ENOENT);
        return true;
      }
      Plist r(plist_new_dict());
      plist_dict_set_item(r.get(), "PairRecordData", plist_new_data(rec->data(), rec->size()));
      s.write_all(plist_packet(tag, r.get()));
    } else if (kind == "SavePairRecord") {
      auto phone = phone_by_udid(dict_string(msg, "PairRecordID"));
      auto data = dict_data(msg, "PairRecordData");
      // The record may arrive as binary or XML plist bytes; it is stored rewritten as XML.
      Plist rec = data ? plist_from_bytes(*data) : Plist();
      if (!phone || !rec || plist_get_node_type(rec.get()) != PLIST_DICT) {
        // An unknown phone gives BADDEV; missing, unparsable or non-dict record data for a known
        // phone gives BADCOMMAND.
        send_result(s, tag, phone ? RESULT_BADCOMMAND : RESULT_BADDEV);
        return true;
      }
      store_pair_record(*phone, plist_xml(rec.get()));
      send_result(s, tag, RESULT_OK);
    } else if (kind == "DeletePairRecord") {
      auto phone = phone_by_udid(dict_string(msg, "PairRecordID"));
      // Both an unknown phone and a phone with nothing to delete give ENOENT.
      send_result(s, tag, phone && delete_pair_record(*phone) ? RESULT_OK : RESULT_ENOENT);
    } else if (kind == "ListListeners") {
      Plist r(plist_new_dict());
      // Always an empty list.
      plist_dict_set_item(r.get(), "ListenerList", plist_new_array());
      s.write_all(plist_packet(tag, r.get()));
    } else if (kind == "Connect") {
      auto id = dict_uint(msg, "DeviceID");
      auto port_field = dict_uint(msg, "PortNumber");
      auto dev = id ? device_by_id(*id) : std::nullopt;
      if (!dev || !port_field) {
        send_result(s, tag, RESULT_BADDEV);
        return true;
      }
      // libusbmuxd sends the port in network byte order inside the integer.
      int port = ntohs(static_cast<std::uint16_t>(*port_field & 0xffff));
      PhoneFolder phone(dev->dir);
      {
        std::lock_guard lock(mutex_);
        // Registered before serving, so a detach found by scan can shut this socket down;
        // serve_client removes the entry when the connection ends.
        connections_.emplace(dev->id, s.fd());
      }
      // The lockdown port answers OK, and from then on the socket belongs to lockdown. Each
      // service it starts is parked in pending_ under (device id, port) for the host's next
      // Connect.
      if (port == LOCKDOWN_PORT) {
        send_result(s, tag, RESULT_OK);
        run_lockdown(s, phone, [this, id = dev->id](const ServiceInfo& service, const std::string& cert, const std::string& key) {
          std::lock_guard lock(mutex_);
          int p = next_port_;
          // Ports run from 49152 to 65000 and then wrap, so the port after 65000 is 49152. An
          // entry still untaken when its port comes round again is overwritten.
          next_port_ = next_port_ >= 65000 ? 49152 : next_port_ + 1;
          pending_[{id, p}] = {&service, cert, key};
          return p;
        });
        return false;
      }
      std::optional<PendingService> pending;
      {
        std::lock_guard lock(mutex_);
        // An entry serves one Connect only; it is erased as it is taken, so a second Connect to
        // the same port is refused.
        auto it = pending_.find({dev->id, port});
        if (it != pending_.end()) {
          pending = it->second;
          pending_.erase(it);
        }
      }
      if (!pending) {
        // A port with no pending service for this device gets CONNREFUSED, and the usbmux
        // connection goes on.
        send_result(s, tag, RESULT_CONNREFUSED);
        return true;
      }
      send_result(s, tag, RESULT_OK);
      // TLS starts right after the OK result, before the service reads its first message, using
      // the certificate and key lockdown handed over.
      if (pending->service->ssl) s.start_tls(pending->cert, pending->key);
      try {
        // The service's end of stream is its normal end; other errors go on to serve_client, which
        // logs them.
        pending->service->run(s, phone);
      } catch (const WireClosed&) {
      }
      return false;
    } else {
      // An unknown message is answered first, and then the connection ends.
      send_result(s, tag, RESULT_BADCOMMAND);
      throw WireError("usbmux: unknown message " + kind.substr(0, 80));
    }
    return true;
  }

  fs::path phones_;
  std::string buid_;
  std::mutex mutex_;
  // UDID to DeviceID for the whole run; entries are only ever added.
  std::map<std::string, int> ids_;
  // The next DeviceID to give out, starting at 1.
  int next_id_ = 1;
  // Devices as the last scan left them; each Attached and Detached event is a difference against
  // this list.
  std::vector<Attached> attached_;
  // Sockets that sent Listen; broadcast drops any socket it cannot write to.
  std::vector<int> listeners_;
  // (device id, port) to the service lockdown started, waiting for its Connect.
  std::map<std::pair<int, int>, PendingService> pending_;
  std::multimap<int, int> connections_;  // device id -> socket of a connection to it
  // The port the next started service will be parked on.
  int next_port_ = 49152;
};

// The daemon's system BUID stays the same between runs on one phones folder, as a
// computer's does; pair records carry it.
std::string system_buid(const fs::path& phones) {
  fs::path p = phones / ".wire-buid";
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) {
    // Trailing newlines are trimmed, and an empty file gets a new BUID as if none existed.
    std::string b = read_file(p);
    while (!b.empty() && (b.back() == '\n' || b.back() == '\r')) b.pop_back();
    if (!b.empty()) return b;
  }
  unsigned char r[16];
  // Without random bytes no BUID is made, and the exception reaches serve's caller.
  if (RAND_bytes(r, sizeof r) != 1) throw std::runtime_error("no random bytes for the system BUID");
  std::string h;
  // The 16 random bytes become 32 uppercase hex digits.
  for (unsigned char c : r) {
    h += "0123456789ABCDEF"[c >> 4];
    h += "0123456789ABCDEF"[c & 15];
  }
  // Grouped 8-4-4-4-12 with dashes into a 36-character string.
  std::string buid = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
  write_file_atomic(p, buid + "\n");
  return buid;
}

}  // namespace

// Returns 2 for a phones path that is not a folder or a bad socket path, 1 when the socket cannot
// be set up, and 0 after a stop.
int serve(const ServeOptions& options) {
  if (options.log) set_log_file(options.log->string());
  std::error_code ec;
  if (!fs::is_directory(options.phones, ec)) {
    log_line("serve: " + options.phones.string() + " is not a folder");
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = options.socket.string();
  // sun_path must hold the path and its terminating zero, hence >=; an empty path is refused as
  // well.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    log_line("serve: the socket path is empty or too long");
    return 2;
  }
  // The copy includes the terminating zero.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A socket left by a daemon that was killed is replaced; any other file is not.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      log_line("serve: " + path + " exists and is not a socket");
      return 2;
    }
    ::unlink(path.c_str());
  }
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
    log_line(std::string("serve: cannot listen on ") + path + ": " + std::strerror(errno));
    return 1;
  }
  ::chmod(path.c_str(), 0600);

  // The handlers only set the flag. SIGPIPE is ignored so a write to a closed client fails with an
  // error instead of ending the process.
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  auto* daemon = new Daemon(options.phones);  // lives as long as the detached threads
  daemon->set_buid(system_buid(options.phones));
  // The first scan runs before any connection is accepted, so a client's first request already
  // finds the phones.
  daemon->scan();
  std::thread([daemon] {
    while (!stop_requested) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      try {
        daemon->scan();
      } catch (const std::exception& e) {
        log_line(std::string("scan: ") + e.what());
      }
    }
  }).detach();
  log_line("serve: listening on " + path + " for the phones in " + options.phones.string());

  // The parent is recorded at start; a different getppid later means that parent has exited.
  const pid_t parent = ::getppid();
  while (!stop_requested) {
    // A test that died without stopping its daemon leaves none behind.
    if (options.exit_with_parent && ::getppid() != parent) break;
    pollfd p{lfd, POLLIN, 0};
    // The 200 ms timeout bounds how long a stop request or a parent exit waits to be noticed.
    int r = ::poll(&p, 1, 200);
    if (r <= 0) continue;
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    // Each client runs on its own detached thread, and these threads are not joined when the
    // daemon stops.
    std::thread([daemon, cfd] { daemon->serve_client(cfd); }).detach();
  }
  ::close(lfd);
  ::unlink(path.c_str());
  log_line("serve: stopped");
  return 0;
}

}  // namespace kelvarn::device::sim::wire
