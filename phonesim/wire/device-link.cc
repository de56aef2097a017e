/*
 * Frames DeviceLink messages over a WireStream, where each message is a plist array whose first
 * item is a string name starting with DL. dl_send builds and writes [name, items...]. dl_receive
 * reads one plist, checks that shape and prefix, and returns both the array and its name. The
 * other helpers build on dl_receive. dl_version_exchange offers a version, expects DLVersionsOk
 * and then announces DLMessageDeviceReady. dl_receive_process and dl_receive_status pull out the
 * dict of a process message, or the code, text and payload of a status response, and throw
 * WireError on any other name.
 */
#include "phonesim/wire/device-link.h"

namespace kelvarn::device::sim::wire {

namespace {
// 16u << 20 is 16,777,216 bytes, the largest plist dl_receive asks read_plist to accept.
constexpr std::size_t DL_LIMIT = 16u << 20;  // a Manifest dict of a big phone stays far below
}

// plist_array_append_item takes ownership of each node it appends, so the caller must not free the
// items afterwards.
void dl_send(WireStream& s, const char* name, std::initializer_list<plist_t> items) {
  Plist a(plist_new_array());
  plist_array_append_item(a.get(), plist_new_string(name));
  for (plist_t item : items) plist_array_append_item(a.get(), item);
  s.write_plist(a.get(), false);
}

void dl_send_process(WireStream& s, plist_t dict) { dl_send(s, "DLMessageProcessMessage", {dict}); }

Plist dl_receive(WireStream& s, std::string& name) {
  Plist p = s.read_plist(DL_LIMIT);
  if (plist_get_node_type(p.get()) != PLIST_ARRAY || plist_array_get_size(p.get()) < 1)
    throw WireError("DeviceLink: a message that is not an array");
  plist_t first = plist_array_get_item(p.get(), 0);
  if (plist_get_node_type(first) != PLIST_STRING) throw WireError("DeviceLink: a message without a name");
  // plist_get_string_val hands back an allocated copy, which is freed once it is copied into name;
  // a null result becomes an empty name.
  char* n = nullptr;
  plist_get_string_val(first, &n);
  name = n ? n : "";
  free(n);
  // rfind with position 0 only tests the start of the string, so "DLMessagePing" passes and
  // "XDLMessage" fails.
  if (name.rfind("DL", 0) != 0) throw WireError("DeviceLink: not a DL message");
  return p;
}

void dl_version_exchange(WireStream& s, std::uint64_t major, std::uint64_t minor) {
  dl_send(s, "DLMessageVersionExchange", {plist_new_uint(major), plist_new_uint(minor)});
  std::string name;
  Plist answer = dl_receive(s, name);
  // The verdict is the second item; if it is missing or not a string, ok stays empty and the check
  // below throws.
  plist_t verdict = plist_array_get_size(answer.get()) > 1 ? plist_array_get_item(answer.get(), 1) : nullptr;
  char* v = nullptr;
  if (verdict && plist_get_node_type(verdict) == PLIST_STRING) plist_get_string_val(verdict, &v);
  std::string ok = v ? v : "";
  free(v);
  if (name != "DLMessageVersionExchange" || ok != "DLVersionsOk") throw WireError("DeviceLink: the host refused the version");
  dl_send(s, "DLMessageDeviceReady");
}

Plist dl_receive_process(WireStream& s) {
  std::string name;
  Plist p = dl_receive(s, name);
  // A disconnect becomes WireClosed rather than WireError, so callers can tell an orderly end
  // apart from a bad message.
  if (name == "DLMessageDisconnect") throw WireClosed();
  if (name != "DLMessageProcessMessage" || plist_array_get_size(p.get()) < 2 ||
      plist_get_node_type(plist_array_get_item(p.get(), 1)) != PLIST_DICT)
    throw WireError("DeviceLink: expected a process message, got " + name.substr(0, 80));
  // The dict is copied so the returned tree does not depend on p's array, which goes away at
  // return.
  return Plist(plist_copy(plist_array_get_item(p.get(), 1)));
}

DlStatus dl_receive_status(WireStream& s) {
  std::string name;
  Plist p = dl_receive(s, name);
  if (name != "DLMessageStatusResponse" || plist_array_get_size(p.get()) < 2)
    throw WireError("DeviceLink: expected a status response, got " + name.substr(0, 80));
  DlStatus st;
  plist_t code = plist_array_get_item(p.get(), 1);
  // A code that is not a uint leaves the default 0, which reads as done.
  if (plist_get_node_type(code) == PLIST_UINT) {
    uint64_t c = 0;
    plist_get_uint_val(code, &c);
    st.code = static_cast<std::int64_t>(c);
  }
  if (plist_array_get_size(p.get()) > 2) {
    plist_t t = plist_array_get_item(p.get(), 2);
    if (plist_get_node_type(t) == PLIST_STRING) {
      char* v = nullptr;
      plist_get_string_val(t, &v);
      st.text = v ? v : "";
      free(v);
    }
  }
  // The payload stays empty unless a fourth item exists.
  if (plist_array_get_size(p.get()) > 3) st.payload = Plist(plist_copy(plist_array_get_item(p.get(), 3)));
  return st;
}

}  // namespace kelvarn::device::sim::wire
