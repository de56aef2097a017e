// Duplicate contacts: keys from phone numbers and e-mail addresses, contacts joined by
// shared keys (union-find), members ranked so the most complete one is kept.
#include "tools/device/duplicate-contacts.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <numeric>
#include <stdexcept>

#include "core/regex.h"
#include "core/text.h"
#include "tools/device/device-services.h"

namespace kelvarn::device {
namespace {

// A missing or non-string entity gives "", which matches none of the entity constants, so such
// records are skipped by every loop below.
std::string entity_of(const Json& record) {
  auto it = record.find(RECORD_ENTITY_KEY);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A non-string value becomes its JSON text (the number 42 gives "42"), so an unexpected type still
// yields text rather than throwing.
std::string text_field(const Json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The contacts a phone or e-mail record belongs to: one id or a list of them.
std::vector<std::string> owners_of(const Json& child) {
  // A missing "contact" field and non-string array elements give no owners, so the record attaches
  // to no contact.
  std::vector<std::string> out;
  auto it = child.find("contact");
  if (it == child.end()) return out;
  if (it->is_string()) out.push_back(it->get<std::string>());
  else if (it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Python's truthiness of a record value: the fields a contact has filled in.
bool non_empty(const Json& v) {
  if (v.is_null()) return false;
  // Json::empty() is false for every string, so texts are measured themselves.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  if (v.is_boolean()) return v.get<bool>();
  // A zero number counts as empty, so a 0 field adds nothing to a contact's completeness.
  if (v.is_number()) return v.get<double>() != 0;
  return true;
}

const Regex& white_space() {
  static const Regex re(R"(\s+)");
  return re;
}

std::string strip(const std::string& s) {
  static const Regex edges(R"(^\s+|\s+$)", {.dollar_end_only = true});
  return edges.replace_all(s, "");
}

// Invalid UTF-8 is replaced first. If utf8proc_map still fails (negative n), the validated text
// comes back unfolded. compat adds compatibility decomposition. The buffer utf8proc allocates is
// released with free.
std::string casefold(const std::string& s, bool compat) {
  int options = UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD;
  if (compat) options |= UTF8PROC_COMPAT;
  utf8proc_uint8_t* out = nullptr;
  std::string valid = utf8_replace_invalid(s);
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                        static_cast<utf8proc_ssize_t>(valid.size()), &out, static_cast<utf8proc_option_t>(options));
  if (n < 0) return valid;
  std::string result(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return result;
}

}  // namespace

// For example, "  Anna\tSMITH " folds to "anna  smith" after trimming, and the run of spaces then
// collapses to "anna smith".
std::string normal_text(std::string_view text) {
  // NFKC and case folding in one pass, then the white space.
  std::string folded = casefold(std::string(text), true);
  return white_space().replace_all(strip(folded), " ");
}

// Each part is trimmed on its own, and empty parts are skipped so no double spaces appear. The
// company is used only when all five name parts are empty.
std::string display_name(const Json& contact) {
  std::string name;
  for (std::string_view key : {"prefix", "first name", "middle name", "last name", "suffix"}) {
    std::string part = strip(text_field(contact, key));
    if (part.empty()) continue;
    if (!name.empty()) name += ' ';
    name += part;
  }
  if (name.empty()) name = strip(text_field(contact, "company name"));
  return name.empty() ? "Unnamed contact" : name;
}

// Only ASCII digits are kept, and fewer than seven gives no key. The "00" prefix is dropped after
// the length check, so "+44 1234 567890" and "0044 1234 567890" both become "tel:441234567890".
std::string phone_key(std::string_view value) {
  std::string digits;
  for (char c : value)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() < 7) return {};
  if (digits.starts_with("00")) digits.erase(0, 2);
  return "tel:" + digits;
}

std::string email_key(std::string_view value) {
  std::string address = normal_text(value);
  auto at = address.find_last_of('@');
  if (at == std::string::npos || address.find('.', at) == std::string::npos) return {};
  return "email:" + address;
}

Json read_records() {
  auto phone = make_device_services()->open_phone();
  return phone->sync()->all_records(DATA_CLASS);
}

// The first pass indexes every contact so the second can attach phone and e-mail records wherever
// they sit in the record order.
Json find_groups(const Json& records) {
  if (!records.is_object()) return Json::array();
  std::vector<std::string> ids;                    // contacts in record order
  std::map<std::string, std::size_t> index;        // contact id -> position
  std::vector<std::vector<std::string>> keys;      // signature keys per contact
  std::vector<std::vector<std::string>> phones, emails;
  for (const auto& [id, rec] : records.items()) {
    if (!rec.is_object() || entity_of(rec) != CONTACT_ENTITY) continue;
    index[id] = ids.size();
    ids.push_back(id);
  }
  keys.resize(ids.size());
  phones.resize(ids.size());
  emails.resize(ids.size());
  for (const auto& [id, rec] : records.items()) {
    if (!rec.is_object()) continue;
    std::string kind = entity_of(rec);
    bool is_phone = kind == PHONE_ENTITY;
    if (!is_phone && kind != EMAIL_ENTITY) continue;
    std::string value = text_field(rec, "value");
    std::string key = is_phone ? phone_key(value) : email_key(value);
    for (const auto& owner : owners_of(rec)) {
      auto it = index.find(owner);
      if (it == index.end()) continue;
      (is_phone ? phones : emails)[it->second].push_back(value);
      // Each key is stored once per contact, so the same number entered twice counts as one key
      // when ranking.
      if (!key.empty() && std::find(keys[it->second].begin(), keys[it->second].end(), key) == keys[it->second].end())
        keys[it->second].push_back(key);
    }
  }

  std::vector<std::size_t> parent(ids.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](std::size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];  // path halving
      x = parent[x];
    }
    return x;
  };
  // The first contact holding a key owns it, and each later holder is joined to that owner. For
  // example, A has tel:1, B has tel:1 and email:x, and C has email:x, so all three form one group
  // although A and C share nothing directly.
  std::map<std::string, std::size_t> owner_of_key;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (const auto& key : keys[i]) {
      auto [it, inserted] = owner_of_key.emplace(key, i);
      if (inserted) continue;
      std::size_t a = find(it->second), b = find(i);
      if (a != b) parent[b] = a;
    }
  }

  std::vector<std::size_t> root_order;
  std::map<std::size_t, std::vector<std::size_t>> members;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::size_t r = find(i);
    // Roots are recorded when first met, so groups come out in the order their earliest member was
    // indexed.
    if (!members.count(r)) root_order.push_back(r);
    members[r].push_back(i);
  }

  struct Rank {
    std::size_t keys, fields;
    std::string folded_name, id;
  };
  Json groups = Json::array();
  for (std::size_t root : root_order) {
    auto& group = members[root];
    // A contact sharing no key with anyone is not a duplicate.
    if (group.size() < 2) continue;
    std::map<std::size_t, Rank> rank;
    for (std::size_t i : group) {
      const Json& rec = records[ids[i]];
      std::size_t fields = 0;
      for (const auto& [k, v] : rec.items()) fields += non_empty(v) ? 1 : 0;
      // The rank is computed once per member, so the comparator does not case-fold names on every
      // comparison.
      rank[i] = {keys[i].size(), fields, casefold(display_name(rec), false), ids[i]};
    }
    // More distinct keys wins, then more non-empty fields, then the smaller case-folded name, then
    // the smaller id. The order is therefore total and the kept contact is the same on every run.
    std::stable_sort(group.begin(), group.end(), [&](std::size_t a, std::size_t b) {
      const Rank &x = rank[a], &y = rank[b];
      if (x.keys != y.keys) return x.keys > y.keys;
      if (x.fields != y.fields) return x.fields > y.fields;
      if (x.folded_name != y.folded_name) return x.folded_name < y.folded_name;
      return x.id < y.id;
    });
    Json contacts = Json::array();
    for (std::size_t i : group) {
      contacts.push_back(Json{{"id", ids[i]},
                              {"name", display_name(records[ids[i]])},
                              {"phones", phones[i]},
                              {"emails", emails[i]}});
    }
    groups.push_back(Json{{"keep", ids[group.front()]}, {"contacts", contacts}});
  }
  return groups;
}

// The records are read fresh, so ids that are no longer contacts, and repeats in chosen, are
// dropped. When none remain, the function returns 0 without opening a second connection.
int delete_contacts(const std::vector<std::string>& chosen) {
  Json records = read_records();
  std::vector<std::string> ids;
  for (const auto& id : chosen) {
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    auto it = records.find(id);
    if (it != records.end() && it->is_object() && entity_of(*it) == CONTACT_ENTITY) ids.push_back(id);
  }
  if (ids.empty()) return 0;
  Json changes = Json::object();
  for (const auto& id : ids) changes[id] = nullptr;
  for (const auto& [rid, rec] : records.items()) {
    if (!rec.is_object()) continue;
    std::string kind = entity_of(rec);
    if (kind != PHONE_ENTITY && kind != EMAIL_ENTITY) continue;
    // A phone or e-mail record is deleted whole as soon as any of its owners is a chosen contact,
    // even if it also lists another contact.
    for (const auto& owner : owners_of(rec)) {
      if (std::find(ids.begin(), ids.end(), owner) != ids.end()) {
        changes[rid] = nullptr;
        break;
      }
    }
  }
  // A fresh connection for the change, as the phone expects one sync session per push.
  auto phone = make_device_services()->open_phone();
  phone->sync()->push_changes(DATA_CLASS, changes);
  // The count covers contacts only, not the phone and e-mail records removed with them.
  return static_cast<int>(ids.size());
}

}  // namespace kelvarn::device
