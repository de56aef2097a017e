// com.apple.mobilesync for Contacts: the phone's side of the SyncServices exchange over
// DeviceLink 400, as phones since iOS 14 speak it. Records come from and go to the phone
// folder through the simulated back-end's sync service, so both ways see one address book.
#include <optional>
#include <utility>

#include "phonesim/wire/device-link.h"
#include "phonesim/wire/service-util.h"
#include "phonesim/wire/services.h"

namespace kelvarn::device::sim::wire {

namespace {

constexpr std::size_t BATCH = 100;
// How long the phone takes to get ready for the host's changes after their last batch.
// A host must wait for it to say so; one that talks in the meantime is refused.
constexpr int GETTING_READY_MS = 300;

// Phones sync a data class with a computer only when its tethered sync is enabled, which
// a host does by setting com.apple.mobile.tethered_sync <class>.DisableTethered false.
bool tethered_sync_enabled(const PhoneFolder& folder, const std::string& data_class) {
  Json domains = folder.read_json("lockdown-domains.json");
  std::string key = data_class.rfind("com.apple.", 0) == 0 ? data_class.substr(10) : data_class;
  const Json* v = domains.is_object() && domains.contains("com.apple.mobile.tethered_sync") ? &domains["com.apple.mobile.tethered_sync"] : nullptr;
  if (!v || !v->is_object() || !v->contains(key) || !(*v)[key].is_object()) return false;
  const Json& cls = (*v)[key];
  return cls.contains("DisableTethered") && cls["DisableTethered"].is_boolean() && !cls["DisableTethered"].get<bool>();
}

std::string item_string(plist_t array, uint32_t index) {
  plist_t item = plist_array_get_size(array) > index ? plist_array_get_item(array, index) : nullptr;
  if (!item || plist_get_node_type(item) != PLIST_STRING) return {};
  char* v = nullptr;
  plist_get_string_val(item, &v);
  std::string out = v ? v : "";
  free(v);
  return out;
}

void send(WireStream& s, std::initializer_list<plist_t> items) {
  Plist a(plist_new_array());
  for (plist_t item : items) plist_array_append_item(a.get(), item);
  s.write_plist(a.get(), false);
}

plist_t str(const std::string& v) { return plist_new_string(v.c_str()); }

// The next batch of the records the host pulls (taken from `pending`); the last one says so.
void send_batch(WireStream& s, const std::string& data_class, Json& pending) {
  Json batch = Json::object();
  while (!pending.empty() && batch.size() < BATCH) {
    auto it = pending.begin();
    batch[it.key()] = it.value();
    pending.erase(it.key());
  }
  bool more = !pending.empty();
  plist_t actions = plist_new_dict();
  plist_t names = plist_new_array();
  plist_array_append_item(names, plist_new_string("com.apple.contacts.Contact"));
  plist_dict_set_item(actions, "SyncDeviceLinkEntityNamesKey", names);
  plist_dict_set_item(actions, "SyncDeviceLinkAllRecordsOfPulledEntityTypeSentKey", plist_new_bool(more ? 0 : 1));
  send(s, {str("SDMessageProcessChanges"), str(data_class), json_to_plist(batch), plist_new_bool(more ? 1 : 0), actions});
}

}  // namespace

void run_mobilesync(WireStream& s, const PhoneFolder& folder) {
  auto phone = sim_phone(folder);
  dl_version_exchange(s, 400, 100);
  std::string data_class;
  std::optional<Json> pending;  // records a host is pulling, in batches
  Json changes = Json::object();
  std::optional<std::pair<std::string, Plist>> early;  // a message read ahead, handled next
  for (;;) {
    std::string name;
    Plist msg;
    if (early) {
      name = std::move(early->first);
      msg = std::move(early->second);
      early.reset();
    } else {
      msg = dl_receive(s, name, true);
    }
    if (name == "DLMessageDisconnect") return;
    if (name == "DLMessagePing") continue;
    std::string dc = item_string(msg.get(), 1);
    if (name == "SDMessageSyncDataClassWithDevice") {
      data_class = dc;
      if (data_class != CONTACTS_DATA_CLASS) {
        send(s, {str("SDMessageRefuseToSyncDataClassWithComputer"), str(dc), str("Unknown data class")});
        continue;
      }
      if (!tethered_sync_enabled(folder, data_class)) {
        send(s, {str("SDMessageRefuseToSyncDataClassWithComputer"), str(dc), str("Tethered sync is disabled for " + dc)});
        continue;
      }
      if (folder.device().value("icloud_contacts", false)) {
        send(s, {str("SDMessageRefuseToSyncDataClassWithComputer"), str(dc),
                 str("Contacts are synced with iCloud on this iPhone")});
        continue;
      }
      send(s, {str("SDMessageSyncDataClassWithComputer"), str(dc), str("---"), str("kelvarn-sim-anchor"),
               str("SDSyncTypeSlow"), plist_new_uint(106)});
    } else if (name == "SDMessageGetAllRecordsFromDevice" || name == "SDMessageGetChangesFromDevice") {
      if (dc != data_class || data_class.empty()) throw WireError("mobilesync: records asked before the sync began");
      pending = phone->sync()->all_records(data_class);
      if (!pending->is_object()) pending = Json::object();
      send_batch(s, data_class, *pending);
    } else if (name == "SDMessageAcknowledgeChangesFromDevice") {
      if (!pending) throw WireError("mobilesync: an acknowledgement of nothing");
      if (pending->empty()) {
        pending.reset();
        // A host that finishes without changes need not wait; one that pings to say its
        // changes are coming before the phone is ready is refused.
        if (s.readable_within(GETTING_READY_MS)) {
          std::string early_name;
          Plist early_msg = dl_receive(s, early_name, true);
          if (early_name == "DLMessagePing") {
            send(s, {str("SDMessageCancelSession"), str(data_class), str("The computer did not wait for the device to get ready")});
            // The session is over; the link stays until the host lets go of it.
            for (;;) {
              std::string rest;
              (void)dl_receive(s, rest, true);
              if (rest == "DLMessageDisconnect") return;
            }
          }
          early.emplace(std::move(early_name), std::move(early_msg));
        }
        send(s, {str("SDMessageDeviceReadyToReceiveChanges")});
      } else {
        send_batch(s, data_class, *pending);
      }
    } else if (name == "SDMessageProcessChanges") {
      plist_t entities = plist_array_get_size(msg.get()) > 2 ? plist_array_get_item(msg.get(), 2) : nullptr;
      if (!entities || plist_get_node_type(entities) != PLIST_DICT) throw WireError("mobilesync: changes without records");
      Json got = plist_to_json(entities);
      for (auto& [id, record] : got.items()) changes[id] = record.is_string() && record == DL_EMPTY ? Json(nullptr) : record;
      plist_t more = plist_array_get_size(msg.get()) > 3 ? plist_array_get_item(msg.get(), 3) : nullptr;
      uint8_t more_coming = 0;
      if (more && plist_get_node_type(more) == PLIST_BOOLEAN) plist_get_bool_val(more, &more_coming);
      if (!more_coming) {
        phone->sync()->push_changes(data_class, changes);
        changes = Json::object();
        // The phone keeps the host's record ids; nothing to remap.
        send(s, {str("SDMessageRemapRecordIdentifiers"), str(data_class), str(DL_EMPTY)});
      }
      continue;
    } else if (name == "SDMessageClearAllRecordsOnDevice") {
      Json all = phone->sync()->all_records(dc);
      Json gone = Json::object();
      for (auto& [id, record] : all.items()) gone[id] = nullptr;
      phone->sync()->push_changes(dc, gone);
      send(s, {str("SDMessageDeviceWillClearAllRecords"), str(dc)});
      continue;
    } else if (name == "SDMessageFinishSessionOnDevice") {
      send(s, {str("SDMessageDeviceFinishedSession"), str(dc)});
      continue;
    } else if (name == "SDMessageCancelSession") {
      return;
    } else {
      throw WireError("mobilesync: unexpected " + name.substr(0, 80));
    }
  }
}

}  // namespace kelvarn::device::sim::wire
