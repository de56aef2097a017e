// NSKeyedArchiver decoding and encoding of MBFile records.
#include "backupdata/file-record.h"

#include <stdexcept>

#include "backupdata/plist-util.h"

namespace kelvarn::backup {
namespace {

// Follows UID references through $objects (a chain is allowed, a loop is not).
plist_t resolve(plist_t objects, plist_t node) {
  // Gives up after 8 hops. A self-referencing UID, or a longer loop, ends as nullptr instead of
  // spinning forever. A null node skips the loop and also yields nullptr. A node that is not a
  // reference is returned as it is.
  for (int hops = 0; node && hops < 8; ++hops) {
    auto uid = as_uid(node);
    if (!uid) {
      // XML archives spell references as {CF$UID: n}.
      plist_t cf = dict_item(node, "CF$UID");
      // The XML form counts as a reference only when CF$UID is the dict's single key and holds an
      // unsigned integer. Any other dict is a real object.
      if (cf && plist_dict_get_size(node) == 1 && as_uint(cf)) uid = as_uint(cf);
    }
    if (!uid) return node;
    // A UID past the end of $objects yields nullptr, not an out-of-range read.
    if (*uid >= plist_array_get_size(objects)) return nullptr;
    node = plist_array_get_item(objects, static_cast<std::uint32_t>(*uid));
  }
  return nullptr;
}

// Accepts an unsigned integer, then a real truncated toward zero (a Size of 12.9 gives 12), then a
// date as Unix seconds. A missing or other value gives 0.
std::int64_t int_of(plist_t objects, plist_t dict, const char* key) {
  plist_t v = resolve(objects, dict_item(dict, key));
  if (auto x = as_uint(v)) return static_cast<std::int64_t>(*x);
  if (v && plist_get_node_type(v) == PLIST_REAL) {
    double d = 0;
    plist_get_real_val(v, &d);
    return static_cast<std::int64_t>(d);
  }
  if (auto d = as_unix_date(v)) return *d;
  return 0;
}

plist_t uid(std::uint64_t n) { return plist_new_uid(n); }

plist_t class_descriptor(const char* name, std::initializer_list<const char*> classes) {
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "$classname", plist_new_string(name));
  plist_t a = plist_new_array();
  for (const char* c : classes) plist_array_append_item(a, plist_new_string(c));
  plist_dict_set_item(d, "$classes", a);
  return d;
}

}  // namespace

// Throws only when the root plist, the $objects array or the root dict is missing. Every other
// field may be absent. Missing numbers come back as 0 from int_of, so a record without UserID or
// GroupID gets 0 rather than the struct's default of 501.
FileRecord parse_file_record(std::string_view archive) {
  Plist root = parse_plist(archive);
  if (!root) throw std::runtime_error("file record is not a property list");
  plist_t objects = dict_item(root.get(), "$objects");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY)
    throw std::runtime_error("file record has no archived objects");
  plist_t top = dict_item(root.get(), "$top");
  plist_t file = resolve(objects, dict_item(top, "root"));
  if (!file || plist_get_node_type(file) != PLIST_DICT) throw std::runtime_error("file record has no root object");

  FileRecord r;
  if (auto s = as_string(resolve(objects, dict_item(file, "RelativePath")))) r.relative_path = *s;
  r.size = int_of(objects, file, "Size");
  r.mode = int_of(objects, file, "Mode");
  r.last_modified = int_of(objects, file, "LastModified");
  r.last_status_change = int_of(objects, file, "LastStatusChange");
  r.birth = int_of(objects, file, "Birth");
  r.inode = int_of(objects, file, "InodeNumber");
  r.user_id = int_of(objects, file, "UserID");
  r.group_id = int_of(objects, file, "GroupID");
  r.protection_class = static_cast<int>(int_of(objects, file, "ProtectionClass"));
  if (auto s = as_string(resolve(objects, dict_item(file, "Target")))) r.target = *s;

  // The key may be raw data or an NSData-style dict whose NS.data is itself possibly a reference.
  // Anything else leaves encryption_key empty.
  plist_t key = resolve(objects, dict_item(file, "EncryptionKey"));
  if (auto raw = as_data(key)) {
    r.encryption_key = *raw;
  } else if (key && plist_get_node_type(key) == PLIST_DICT) {
    if (auto d = as_data(resolve(objects, dict_item(key, "NS.data")))) r.encryption_key = *d;
  }
  return r;
}

// UIDs are indices into $objects, so the append order fixes every reference. Index 0 is "$null", 1
// is the file dict (pointed to by $top root) and 2 is the path.
std::string build_file_record(const FileRecord& r) {
  plist_t objects = plist_new_array();
  plist_array_append_item(objects, plist_new_string("$null"));
  plist_t file = plist_new_dict();
  plist_array_append_item(objects, file);  // 1
  plist_array_append_item(objects, plist_new_string(r.relative_path.c_str()));  // 2
  plist_dict_set_item(file, "RelativePath", uid(2));
  auto put = [&](const char* k, std::int64_t v) { plist_dict_set_item(file, k, plist_new_uint(static_cast<std::uint64_t>(v))); };
  put("LastModified", r.last_modified);
  put("Flags", 0);
  put("GroupID", r.group_id);
  // A zero status-change or birth time is written as last_modified instead.
  put("LastStatusChange", r.last_status_change ? r.last_status_change : r.last_modified);
  put("Birth", r.birth ? r.birth : r.last_modified);
  put("Size", r.size);
  put("Mode", r.mode);
  put("UserID", r.user_id);
  put("InodeNumber", r.inode);
  put("ProtectionClass", r.protection_class);
  if (r.encryption_key) {
    // The data dict goes at index `at` and its class descriptor at `at + 1`. That is why $class
    // can name `at + 1` before the descriptor is appended. With no earlier extras, `at` is 3.
    std::uint64_t at = plist_array_get_size(objects);
    plist_t data = plist_new_dict();
    plist_dict_set_item(data, "NS.data", new_data(*r.encryption_key));
    plist_dict_set_item(data, "$class", uid(at + 1));
    plist_array_append_item(objects, data);
    plist_array_append_item(objects, class_descriptor("NSMutableData", {"NSMutableData", "NSData", "NSObject"}));
    plist_dict_set_item(file, "EncryptionKey", uid(at));
  }
  if (!r.target.empty()) {
    // The UID is the array size taken before appending, which is the index the string then
    // receives.
    plist_dict_set_item(file, "Target", uid(plist_array_get_size(objects)));
    plist_array_append_item(objects, plist_new_string(r.target.c_str()));
  }
  // The MBFile descriptor always comes last. With a key and a target the indices are: 3 data, 4
  // NSMutableData, 5 target, 6 MBFile.
  plist_dict_set_item(file, "$class", uid(plist_array_get_size(objects)));
  plist_array_append_item(objects, class_descriptor("MBFile", {"MBFile", "NSObject"}));

  Plist root(plist_new_dict());
  plist_dict_set_item(root.get(), "$version", plist_new_uint(100000));
  plist_dict_set_item(root.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_t top = plist_new_dict();
  plist_dict_set_item(top, "root", uid(1));
  plist_dict_set_item(root.get(), "$top", top);
  // The dicts and arrays given to plist_dict_set_item become owned by their parent, so only root
  // needs to be released.
  plist_dict_set_item(root.get(), "$objects", objects);
  return plist_to_binary(root.get());
}

}  // namespace kelvarn::backup
