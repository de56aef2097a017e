// The parsers that read what a backup or a request hands us, one target each, chosen at
// build time by KELVARN_FUZZ_TARGET: keybag, plist, file_record, attributed_body,
// json_body. Each input must end in a result or an exception, never a crash or a hang.
#include <httplib.h>

#include <map>
#include <stdexcept>

#include "backupdata/attributed-body.h"
#include "backupdata/backup-crypto.h"
#include "backupdata/file-record.h"
#include "backupdata/keybag.h"
#include "backupdata/plist-util.h"
#include "bench/fuzz/fuzz-target.h"
#include "service/http-answers.h"

using namespace kelvarn;

namespace {

// Views the fuzzer's bytes as text without copying them; each helper is marked maybe-unused
// because only one target is compiled in, so the other helpers would otherwise draw
// unused-function warnings.
[[maybe_unused]] std::string_view bytes(const std::uint8_t* d, std::size_t n) { return {reinterpret_cast<const char*>(d), n}; }

[[maybe_unused]] std::string keybag_seed() {
  std::map<int, std::string> keys;
  // An empty class-key map gives a minimal keybag, and its serialised bytes seed the keybag and
  // plist targets.
  return backup::Keybag::create("pw", keys, 1, 1).serialise();
}

[[maybe_unused]] std::string record_seed() {
  backup::FileRecord r;
  r.size = 12345;
  r.mode = 0100644;
  r.last_modified = 1700000000;
  r.protection_class = 3;
  // The explicit length 4 keeps the three zero bytes of the prefix, so the key field is 4 + 40 =
  // 44 bytes.
  r.encryption_key = std::string("\x03\0\0\0", 4) + std::string(40, 'k');
  return backup::build_file_record(r);
}

// An archived NSAttributedString as Messages stores it (typedstream), text "Hello".
[[maybe_unused]] std::string attributed_seed() {
  // The explicit length keeps the embedded zero bytes that a plain C-string constructor would stop
  // at.
  return std::string("\x04\x0bstreamtyped\x81\xe8\x03\x84\x01\x40\x84\x84\x84\x12NSAttributedString\x00\x84\x84\x08"
                     "NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01\x2b\x05Hello\x86\x84\x02iI\x01\x05"
                     "\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x00\x86\x86",
                     100);
}

}  // namespace

#if KELVARN_FUZZ_KEYBAG
const char* kelvarn_fuzz_name() { return "fuzz_keybag"; }
std::vector<std::string> kelvarn_fuzz_seeds() { return {keybag_seed()}; }
// A thrown std::exception counts as a handled bad input; only crashes and hangs are failures, and
// 0 is returned either way.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  try {
    auto bag = backup::Keybag::parse(bytes(d, n));
    // Validation, re-serialisation and unlocking run only on a bag that parsed, so each later
    // stage is reached with structurally accepted input.
    bag.validate();
    (void)bag.serialise();
    // Unlocking with a fixed key exercises the unwrap of every class key.
    (void)bag.unlock(std::string(32, 'k'));
  } catch (const std::exception&) {
  }
  return 0;
}
#elif KELVARN_FUZZ_PLIST
const char* kelvarn_fuzz_name() { return "fuzz_plist"; }
std::vector<std::string> kelvarn_fuzz_seeds() {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "IsEncrypted", plist_new_bool(1));
  plist_dict_set_item(dict, "BackupKeyBag", backup::new_data(keybag_seed()));
  plist_dict_set_item(dict, "Version", plist_new_string("10.0"));
  // The dict is converted to binary before it is freed, and a second XML seed follows, so mutation
  // starts from both plist encodings.
  std::string bin = backup::plist_to_binary(dict);
  plist_free(dict);
  return {bin, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><integer>1</integer></dict></plist>"};
}
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  try {
    backup::Plist p = backup::parse_plist(bytes(d, n));
    // A parse that yields no plist skips the lookups; "Last Backup Date" is absent from the seed,
    // so the missing-key path is also exercised.
    if (p) {
      (void)backup::as_data(backup::dict_item(p.get(), "BackupKeyBag"));
      (void)backup::as_bool(backup::dict_item(p.get(), "IsEncrypted"));
      (void)backup::as_unix_date(backup::dict_item(p.get(), "Last Backup Date"));
    }
  } catch (const std::exception&) {
  }
  return 0;
}
#elif KELVARN_FUZZ_FILE_RECORD
const char* kelvarn_fuzz_name() { return "fuzz_file_record"; }
std::vector<std::string> kelvarn_fuzz_seeds() { return {record_seed()}; }
// The record seed carries size, mode, date, protection class and key, so mutations reach every
// field the parser reads.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  try {
    (void)backup::parse_file_record(bytes(d, n));
  } catch (const std::exception&) {
  }
  return 0;
}
#elif KELVARN_FUZZ_ATTRIBUTED_BODY
const char* kelvarn_fuzz_name() { return "fuzz_attributed_body"; }
std::vector<std::string> kelvarn_fuzz_seeds() { return {attributed_seed()}; }
// The decoder gets the raw bytes directly, as it would get a message's stored body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  try {
    (void)exports::decode_attributed_body(bytes(d, n));
  } catch (const std::exception&) {
  }
  return 0;
}
#elif KELVARN_FUZZ_JSON_BODY
const char* kelvarn_fuzz_name() { return "fuzz_json_body"; }
std::vector<std::string> kelvarn_fuzz_seeds() {
  // The seeds cover a nested selection, an empty string value and a bare text body, matching the
  // shapes the routes read.
  return {R"({"action":"backup","job":"J1","password":"pw","dest":"","selection":{"photos":["a"],"extras":{"notes":[1]}}})",
          R"({"text":"123456"})", R"({"action":"managedl","job":"J_2","selection":{"whatsapp":["0:12"]}})"};
}
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
  httplib::Request req;
  // The body is the only request field set, since json_body is given just the request.
  req.body.assign(reinterpret_cast<const char*>(d), n);
  try {
    // Each listed key is dumped when present so that values of any type are walked, not only
    // parsed.
    Json j = service::json_body(req);
    // What the routes read from a body: strings, lists and objects of any shape.
    if (j.is_object())
      for (const char* key : {"action", "job", "password", "dest", "text", "selection", "confirm"})
        if (j.contains(key)) (void)j[key].dump();
  } catch (const std::exception&) {
  }
  return 0;
}
#endif
