/*
 * Serves one lockdown connection: it reads dict requests and answers each with a dict that echoes
 * Request, while keeping one Session per connection. Pair and ValidatePair record or check a host
 * among the phone's trusted hosts. StartSession needs an unlocked, trusted phone and a known host,
 * then switches the stream to TLS with that host's certificate and the device key. An active
 * session unlocks named domains in GetValue, as well as SetValue, RemoveValue and StartService.
 * StartService looks up the service, checks the escrow bag when the service needs one, and calls
 * open_port with the session's TLS identity.
 */
#include "phonesim/wire/lockdown.h"

#include <filesystem>
#include <set>

#include "core/text.h"
#include "phonesim/wire/pairing.h"

namespace kelvarn::device::sim::wire {

namespace {

// What a phone tells a host it has no session with.
const std::set<std::string> BASIC_KEYS = {
    "ProductVersion", "ProductType",   "BuildVersion",     "UniqueDeviceID", "DeviceName",      "DeviceClass",
    "ProductName",    "SerialNumber",  "HardwareModel",    "DevicePublicKey", "ActivationState", "CPUArchitecture",
    "UniqueChipID",   "DeviceColor",   "TimeZone",         "WiFiAddress",    "BluetoothAddress", "PasswordProtected"};

// Every reply starts by echoing the request name under Request.
Plist reply_for(const std::string& request) {
  Plist r(plist_new_dict());
  plist_dict_set_item(r.get(), "Request", plist_new_string(request.c_str()));
  return r;
}

void send_error(WireStream& s, const std::string& request, const char* error) {
  Plist r = reply_for(request);
  plist_dict_set_item(r.get(), "Error", plist_new_string(error));
  s.write_plist(r.get());
}

// Callers move r in; the Result Success entry is added to whatever keys the caller already set.
void send_success(WireStream& s, Plist r) {
  plist_dict_set_item(r.get(), "Result", plist_new_string("Success"));
  s.write_plist(r.get());
}

// The whole domain (key empty) or one value; nothing when missing.
plist_t domain_value(const PhoneFolder& phone, const std::string& domain, const std::string& key, bool session) {
  Json values;
  // An empty domain means the root values, which are trimmed to BASIC_KEYS when there is no
  // session.
  if (domain.empty()) {
    values = phone.lockdown();
    if (!session) {
      Json basic = Json::object();
      for (auto& [k, v] : values.items())
        if (BASIC_KEYS.count(k)) basic[k] = v;
      values = basic;
    }
    // The key is set after filtering, so DevicePublicKey is present with or without a session,
    // even when the stored values lack it.
    values["DevicePublicKey"] = Json{{"$hex", to_hex(device_public_key(phone))}};
  } else {
    // Named domains need a session; nullptr here turns into a MissingValue reply.
    if (!session) return nullptr;
    Json domains = phone.read_json("lockdown-domains.json");
    // An unknown domain, or one stored as a non-object, reads as empty.
    values = domains.contains(domain) && domains[domain].is_object() ? domains[domain] : Json::object();
    // The phone keeps its backup password itself; backups follow it.
    if (domain == "com.apple.mobile.backup") values["WillEncrypt"] = phone.backup_password_set();
  }
  // A whole-domain read of the root always answers, even when empty. An empty named domain yields
  // nullptr, so GetValue on an unset domain gets MissingValue. The backup domain always carries
  // WillEncrypt and never comes back empty this way.
  if (key.empty()) return domain.empty() || !values.empty() ? json_to_plist(values) : nullptr;
  if (!values.contains(key)) return nullptr;
  return json_to_plist(values[key]);
}

// State for one connection. cert and key form the TLS identity used both for the session and for
// services opened through open_port, and host_id is used for the escrow check in StartService.
struct Session {
  bool active = false;
  std::string host_id;
  std::string cert;
  std::string key;
};

}  // namespace

void run_lockdown(WireStream& s, const PhoneFolder& phone, const OpenPort& open_port) {
  Session session;
  for (;;) {
    // Each request may be at most 1 MiB.
    Plist msg = s.read_plist(1u << 20);
    // A phone whose folder went is a phone pulled from the cable: its connections end.
    std::error_code gone;
    // This check runs after each read, so a removed folder ends the connection at the next request
    // without any reply.
    if (!std::filesystem::is_directory(phone.dir(), gone)) return;
    if (plist_get_node_type(msg.get()) != PLIST_DICT) throw WireError("lockdown: a message that is not a dict");
    std::string request = dict_string(msg.get(), "Request");
    if (request.empty()) throw WireError("lockdown: a message without Request");

    if (request == "QueryType") {
      Plist r = reply_for(request);
      plist_dict_set_item(r.get(), "Type", plist_new_string("com.apple.mobile.lockdown"));
      s.write_plist(r.get());
    } else if (request == "GetValue") {
      std::string domain = dict_string(msg.get(), "Domain");
      std::string key = dict_string(msg.get(), "Key");
      // v is either nullptr or a new node that the Value entry below takes over.
      plist_t v = domain_value(phone, domain, key, session.active);
      // Counted as the direct back-end counts a reading of all values.
      if (v && domain.empty() && key.empty() && session.active) phone.log_file_read("lockdown", "values");
      if (!v) {
        send_error(s, request, "MissingValue");
        continue;
      }
      Plist r = reply_for(request);
      if (!domain.empty()) plist_dict_set_item(r.get(), "Domain", plist_new_string(domain.c_str()));
      if (!key.empty()) plist_dict_set_item(r.get(), "Key", plist_new_string(key.c_str()));
      plist_dict_set_item(r.get(), "Value", v);
      send_success(s, std::move(r));
    } else if (request == "SetValue" || request == "RemoveValue") {
      // Hosts set sync settings (com.apple.mobile.tethered_sync); the phone's own values
      // stay as they are.
      std::string domain = dict_string(msg.get(), "Domain");
      std::string key = dict_string(msg.get(), "Key");
      plist_t value = plist_dict_get_item(msg.get(), "Value");
      // Domain and key must be non-empty and at most 200 characters, and SetValue needs a Value.
      // Without a session the error is SessionInactive; every other rejection reports
      // MissingValue.
      if (!session.active || domain.empty() || key.empty() || domain.size() > 200 || key.size() > 200 ||
          (request == "SetValue" && !value)) {
        send_error(s, request, session.active ? "MissingValue" : "SessionInactive");
        continue;
      }
      // A file that is not an object is reset to one. RemoveValue on a missing domain or key
      // changes nothing and still reports Success.
      phone.update_json("lockdown-domains.json", [&](Json& all) {
        if (!all.is_object()) all = Json::object();
        if (request == "SetValue")
          all[domain][key] = plist_to_json(value);
        else if (all.contains(domain) && all[domain].is_object())
          all[domain].erase(key);
      });
      send_success(s, reply_for(request));
    } else if (request == "Pair" || request == "ValidatePair" || request == "Unpair") {
      plist_t rec = plist_dict_get_item(msg.get(), "PairRecord");
      std::string host_id = dict_string(rec, "HostID");
      // HostID must be 1 to 64 characters long.
      if (host_id.empty() || host_id.size() > 64) {
        send_error(s, request, "InvalidPairRecord");
        continue;
      }
      if (request == "Unpair") {
        // Unpair does not check the lock or trust state and always reports Success.
        remove_trusted_host(phone, host_id);
        send_success(s, reply_for(request));
        continue;
      }
      // The checks run in this order, so a locked phone reports PasswordProtected even when
      // pairing is also denied.
      Json dev = phone.device();
      if (dev.value("locked", false)) {
        send_error(s, request, "PasswordProtected");
      } else if (dev.value("pairing_denied", false)) {
        send_error(s, request, "UserDeniedPairing");
      } else if (!phone.trusted()) {
        send_error(s, request, "PairingDialogResponsePending");
      } else if (request == "ValidatePair") {
        if (trusted_host(phone, host_id))
          send_success(s, reply_for(request));
        else
          send_error(s, request, "InvalidHostID");
      } else {
        auto cert = dict_data(rec, "DeviceCertificate");
        if (!cert || cert->empty()) {
          send_error(s, request, "InvalidPairRecord");
          continue;
        }
        // add_trusted_host returns the escrow bag sent back as EscrowBag, which StartService later
        // compares byte for byte.
        std::string bag = add_trusted_host(phone, host_id, *cert);
        phone.log_event("pair " + host_id);
        Plist r = reply_for(request);
        plist_dict_set_item(r.get(), "EscrowBag", plist_new_data(bag.data(), bag.size()));
        send_success(s, std::move(r));
      }
    } else if (request == "StartSession") {
      std::string host_id = dict_string(msg.get(), "HostID");
      // A locked phone does as the direct back-end: nothing until it is unlocked.
      if (phone.device().value("locked", false)) {
        send_error(s, request, "PasswordProtected");
        continue;
      }
      // An untrusted phone is handled like an unknown host and answers InvalidHostID.
      auto host = phone.trusted() ? trusted_host(phone, host_id) : std::nullopt;
      if (!host) {
        send_error(s, request, "InvalidHostID");
        continue;
      }
      // Only one session may exist per connection. This check comes after host validation, so an
      // unknown host gets InvalidHostID even while a session is active.
      if (session.active) {
        send_error(s, request, "SessionActive");
        continue;
      }
      // HostID "ABC" gives the session ID "ABC-session".
      std::string id = dict_string(msg.get(), "HostID") + "-session";
      Plist r = reply_for(request);
      plist_dict_set_item(r.get(), "SessionID", plist_new_string(id.c_str()));
      plist_dict_set_item(r.get(), "EnableSessionSSL", plist_new_bool(1));
      // The reply is written in plain text before start_tls, so the host reads it before the TLS
      // handshake begins.
      send_success(s, std::move(r));
      // The session keeps the device certificate stored for that host together with the device's
      // private key.
      session = {true, host_id, host->device_certificate, device_private_key(phone)};
      s.start_tls(session.cert, session.key);
    } else if (request == "StopSession") {
      // The Success reply still travels over TLS; only after it is written does the stream drop
      // back to plain text.
      send_success(s, reply_for(request));
      session.active = false;
      s.stop_tls();
    } else if (request == "StartService") {
      std::string name = dict_string(msg.get(), "Service");
      if (!session.active) {
        send_error(s, request, "SessionInactive");
        continue;
      }
      const ServiceInfo* service = find_service(name);
      if (!service) {
        send_error(s, request, "InvalidService");
        continue;
      }
      if (service->needs_escrow) {
        auto bag = dict_data(msg.get(), "EscrowBag");
        auto host = trusted_host(phone, session.host_id);
        // The bag sent in the request must equal the one stored for the session's host; a missing
        // bag or a host that is no longer trusted gives EscrowLocked.
        if (!bag || !host || *bag != host->escrow_bag) {
          send_error(s, request, "EscrowLocked");
          continue;
        }
      }
      int port = open_port(*service, session.cert, session.key);
      Plist r = reply_for(request);
      plist_dict_set_item(r.get(), "Service", plist_new_string(name.c_str()));
      plist_dict_set_item(r.get(), "Port", plist_new_uint(static_cast<uint64_t>(port)));
      // EnableServiceSSL is sent only for services flagged ssl, telling the host to wrap the new
      // port in TLS.
      if (service->ssl) plist_dict_set_item(r.get(), "EnableServiceSSL", plist_new_bool(1));
      send_success(s, std::move(r));
    } else if (request == "EnterRecovery") {
      // Phones of the iOS versions libimobiledevice 1.3.0 was made for take it without a session.
      // The mode changes before the answer goes out, so a host that has its answer finds
      // the phone gone, as a real one is by the time the host looks again.
      phone.set_mode("Recovery");
      phone.log_event("enter-recovery");
      send_success(s, reply_for(request));
      return;
    } else if (request == "Goodbye") {
      send_success(s, reply_for(request));
      return;
    } else {
      send_error(s, request, "UnknownRequest");
      // The UnknownRequest reply is sent before the throw ends the connection.
      throw WireError("lockdown: unknown request " + request.substr(0, 80));
    }
  }
}

}  // namespace kelvarn::device::sim::wire
