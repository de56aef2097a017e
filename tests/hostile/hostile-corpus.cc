// The hostile-backup corpus (see hostile-corpus.h).
#include "tests/hostile/hostile-corpus.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "backupdata/backup-crypto.h"
#include "backupdata/backup-writer.h"
#include "backupdata/keybag.h"
#include "backupdata/plist-util.h"

namespace kelvarn::testing {
namespace fs = std::filesystem;
using namespace kelvarn::backup;

namespace {

// Backup-relative paths of the four files each good backup holds; the cases find their target by
// domain plus one of these paths, so the SQL below must name the same paths (the attachment row in
// SMS_SQL carries PHOTO behind a leading ~/).
const std::string AB = "Library/AddressBook/AddressBook.sqlitedb";
const std::string SMS = "Library/SMS/sms.db";
const std::string PHOTO = "Library/SMS/Attachments/aa/01/A/IMG_4002.jpeg";
// WhatsApp's database lives in its own domain, so file_id and stored_path take WA_DOMAIN, not
// HomeDomain, together with WA.
const std::string WA_DOMAIN = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
const std::string WA = "ChatStorage.sqlite";

// Opens db, which SQLite creates when absent, and runs every statement of sql in one sqlite3_exec
// call. The handle is closed before any throw, so a failed statement leaves no open handle. The
// message quotes at most the first 80 characters of sql.
void exec(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) throw std::runtime_error("cannot open " + db.string());
  char* err = nullptr;
  int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  // err is copied before sqlite3_free releases it, because the exception text is built only after
  // the close.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + msg + " in " + sql.substr(0, 80));
}

// Reads the whole file as binary; a missing or unreadable file gives an empty string, not an
// error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's content with bytes, creating the file if needed; write errors are not
// reported.
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Builds a fresh SQLite file at scratch from sql and returns its raw bytes. The file is removed
// first so sql runs on an empty database, and again afterwards so the next call starts clean; all
// three databases go through one scratch path this way.
std::string db_bytes(const fs::path& scratch, const std::string& sql) {
  fs::remove(scratch);
  exec(scratch, sql);
  std::string bytes = slurp(scratch);
  fs::remove(scratch);
  return bytes;
}

// One contact whose phone number is the same one the SMS handle and the WhatsApp JID below use.
// make_good_backups reuses this script for the local address book, with the first name changed to
// CANARY.
const char* BOOK = R"SQL(
CREATE TABLE ABPerson(ROWID INTEGER PRIMARY KEY, Prefix TEXT, First TEXT, Middle TEXT, Last TEXT, Suffix TEXT,
  Nickname TEXT, Organization TEXT, Department TEXT, JobTitle TEXT, Birthday TEXT, Note TEXT);
CREATE TABLE ABMultiValue(UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER, identifier INTEGER, label INTEGER, value TEXT);
INSERT INTO ABPerson(ROWID, First, Last) VALUES(1,'Anna','Bell');
INSERT INTO ABMultiValue VALUES(1,1,3,0,NULL,'+44 7700 900123');
)SQL";

// One chat of two messages: the first is received and carries the attachment whose filename points
// at PHOTO under ~/, the second is sent (is_from_me 1, handle_id 0).
const char* SMS_SQL = R"SQL(
CREATE TABLE handle(ROWID INTEGER PRIMARY KEY, id TEXT);
CREATE TABLE chat(ROWID INTEGER PRIMARY KEY, chat_identifier TEXT, display_name TEXT, service_name TEXT);
CREATE TABLE chat_handle_join(chat_id INTEGER, handle_id INTEGER);
CREATE TABLE message(ROWID INTEGER PRIMARY KEY, text TEXT, date INTEGER, is_from_me INTEGER, handle_id INTEGER,
  attributedBody BLOB, associated_message_type INTEGER, cache_has_attachments INTEGER, service TEXT);
CREATE TABLE chat_message_join(chat_id INTEGER, message_id INTEGER);
CREATE TABLE attachment(ROWID INTEGER PRIMARY KEY, filename TEXT, mime_type TEXT, transfer_name TEXT);
CREATE TABLE message_attachment_join(message_id INTEGER, attachment_id INTEGER);
INSERT INTO handle VALUES(1,'+44 7700 900123');
INSERT INTO chat VALUES(1,'+447700900123','','iMessage');
INSERT INTO chat_handle_join VALUES(1,1);
INSERT INTO message VALUES(1,'Photo of the screen',600000000,0,1,NULL,0,1,'iMessage'),(2,'Thanks',600000100,1,0,NULL,0,0,'iMessage');
INSERT INTO chat_message_join VALUES(1,1),(1,2);
INSERT INTO attachment VALUES(1,'~/Library/SMS/Attachments/aa/01/A/IMG_4002.jpeg','image/jpeg','IMG_4002.jpeg');
INSERT INTO message_attachment_join VALUES(1,1);
)SQL";

// One chat session holding one received message; ZWAMEDIAITEM stays empty.
const char* WA_SQL = R"SQL(
CREATE TABLE ZWACHATSESSION(Z_PK INTEGER PRIMARY KEY, ZCONTACTJID TEXT, ZPARTNERNAME TEXT, ZSESSIONTYPE INTEGER);
CREATE TABLE ZWAMEDIAITEM(Z_PK INTEGER PRIMARY KEY, ZMESSAGE INTEGER, ZMEDIALOCALPATH TEXT, ZTITLE TEXT);
CREATE TABLE ZWAMESSAGE(Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZISFROMME INTEGER, ZFROMJID TEXT, ZTEXT TEXT,
  ZMESSAGEDATE REAL, ZMESSAGETYPE INTEGER, ZGROUPMEMBER INTEGER);
INSERT INTO ZWACHATSESSION VALUES(1,'447700900123@s.whatsapp.net','Anna',0);
INSERT INTO ZWAMESSAGE VALUES(1,1,0,'447700900123@s.whatsapp.net','See you at 5',600000000,0,NULL);
)SQL";

// Writes one good backup to folder: the three databases built through scratch plus a 3012-byte
// attachment (3000 'J's and the 12 characters of "-photo-bytes"), each under its domain, then
// finish() completes it. Encrypted, it takes CORPUS_PASSWORD and both iteration counts set to 10,
// which keeps every key derivation on the corpus cheap.
void write_backup(const fs::path& folder, bool encrypted, const fs::path& scratch) {
  BackupDevice device;
  device.udid = "00008110-HOSTILE0001";
  WriterOptions options;
  if (encrypted) {
    options.password = CORPUS_PASSWORD;
    options.dp_iterations = 10;
    options.iterations = 10;
  }
  BackupWriter w(folder, device, options);
  w.add_bytes("HomeDomain", AB, db_bytes(scratch, BOOK), 1700000000);
  w.add_bytes("HomeDomain", SMS, db_bytes(scratch, SMS_SQL), 1700000000);
  // The attachment's bytes hold no canary text, so any canary found in an export came from outside
  // the backup.
  w.add_bytes("MediaDomain", PHOTO, std::string(3000, 'J') + "-photo-bytes", 1700000000);
  w.add_bytes(WA_DOMAIN, WA, db_bytes(scratch, WA_SQL), 1700000000);
  w.finish();
}

// A stored file's id is the hex SHA-1 of domain, "-" and path joined; e.g. HomeDomain and
// Library/SMS/sms.db hash the text "HomeDomain-Library/SMS/sms.db".
std::string file_id(const std::string& domain, const std::string& path) { return sha1_hex(domain + "-" + path); }

// The manifest key of an encrypted corpus backup, from its own keybag.
std::string manifest_key(const fs::path& backup) {
  Plist manifest = read_plist_file(backup / "Manifest.plist");
  // The dereferences rely on the keybag and its entries still being intact, which holds for the
  // edit_manifest cases since none of them touches the keybag.
  Keybag bag = Keybag::parse(*as_data(dict_item(manifest.get(), "BackupKeyBag")));
  auto keys = bag.unlock(bag.derive_key(CORPUS_PASSWORD));
  std::string mkey = *as_data(dict_item(manifest.get(), "ManifestKey"));
  // Byte 0 of ManifestKey names the protection class whose key wraps it; the wrapped key starts
  // after the first four bytes, hence substr(4).
  int cls = static_cast<unsigned char>(mkey[0]);
  return *aes_unwrap(keys->at(cls), mkey.substr(4));
}

// Runs SQL on the backup's catalogue, decrypting and encrypting it again when needed.
void edit_manifest(const fs::path& backup, const std::string& sql) {
  Plist manifest = read_plist_file(backup / "Manifest.plist");
  // A Manifest.plist without IsEncrypted counts as a plain backup.
  bool encrypted = as_bool(dict_item(manifest.get(), "IsEncrypted")).value_or(false);
  if (!encrypted) {
    exec(backup / "Manifest.db", sql);
    return;
  }
  std::string key = manifest_key(backup);
  // The plaintext copy is written beside the backup folder, not inside it, and named after the
  // folder, so the plain and the encrypted backup never share one.
  fs::path plain = backup.parent_path() / (backup.filename().string() + "-manifest.db");
  std::string bytes;
  // The whole catalogue is decrypted into memory and written out for SQLite to edit. It is then
  // encrypted again with the same manifest key, so ManifestKey in Manifest.plist still opens it.
  decrypt_cbc_file(backup / "Manifest.db", key, std::nullopt, [&](std::string_view p) { bytes.append(p); });
  spit(plain, bytes);
  exec(plain, sql);
  spit(backup / "Manifest.db", encrypt_cbc(key, slurp(plain)));
  fs::remove(plain);
}

// Parses the keybag from Manifest.plist, lets change alter its fields and stores the re-serialised
// bytes back under BackupKeyBag. Only Manifest.plist is rewritten; Manifest.db and the stored
// files stay as they were.
void edit_keybag(const fs::path& backup, const std::function<void(Keybag&)>& change) {
  Plist manifest = read_plist_file(backup / "Manifest.plist");
  Keybag bag = Keybag::parse(*as_data(dict_item(manifest.get(), "BackupKeyBag")));
  change(bag);
  plist_dict_set_item(manifest.get(), "BackupKeyBag", new_data(bag.serialise()));
  write_plist_file(backup / "Manifest.plist", manifest.get());
}

// Sets key in Manifest.plist to bytes as a data value, or removes the key when bytes holds no
// value, then rewrites the file.
void set_plist_data(const fs::path& backup, const char* key, std::optional<std::string> bytes) {
  Plist manifest = read_plist_file(backup / "Manifest.plist");
  if (bytes) plist_dict_set_item(manifest.get(), key, new_data(*bytes));
  else plist_dict_remove_item(manifest.get(), key);
  write_plist_file(backup / "Manifest.plist", manifest.get());
}

// p is removed first because create_symlink fails when p already exists; target need not exist
// inside the backup and may be absolute, e.g. /dev/zero.
void replace_with_link(const fs::path& p, const fs::path& target) {
  fs::remove(p);
  fs::create_symlink(target, p);
}

// remove_all also clears a folder standing at p. A FIFO with mode 0600 then takes its place, and
// opening it for reading blocks until some writer opens it.
void replace_with_fifo(const fs::path& p) {
  fs::remove_all(p);
  if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + p.string());
}

fs::path canary(const fs::path& world) { return world / "computer" / "secret.txt"; }

// The ../ path from `from` to target; fs::relative works on weakly canonical paths, so `from` may
// be a folder that does not exist. Cases measure from b / "xx", a two-character level like the
// folders stored files sit in.
std::string relative_to(const fs::path& target, const fs::path& from) {
  return fs::relative(target, from).string();
}

// "UPDATE Files SET fileID=... WHERE relativePath=..."
std::string set_id(const std::string& rel, const std::string& id) {
  // Rows are matched by relativePath alone, not by domain.
  return "UPDATE Files SET fileID='" + id + "' WHERE relativePath='" + rel + "';";
}

}  // namespace

// Stored files sit in a folder named by the id's first two hex characters, e.g. an id starting
// "3d" lives at backup/3d/<id>.
fs::path stored_path(const fs::path& backup, const std::string& domain, const std::string& path) {
  std::string id = file_id(domain, path);
  return backup / id.substr(0, 2) / id;
}

// Lays out the world: computer/secret.txt holding CANARY, computer/book.sqlitedb whose contact's
// first name is CANARY, an empty computer/fake folder used by the folder-link case, and the two
// good backups.
void make_good_backups(const fs::path& world) {
  fs::create_directories(world / "computer");
  spit(canary(world), CANARY);
  // An SQLite address book of "this computer": names from it must never appear.
  exec(world / "computer" / "book.sqlitedb", std::string(BOOK) + "UPDATE ABPerson SET First='" + CANARY + "';");
  fs::create_directories(world / "computer" / "fake");
  // Both backups build their databases through the one world/scratch.db, which db_bytes deletes
  // after each use.
  write_backup(world / "good-plain", false, world / "scratch.db");
  write_backup(world / "good-encrypted", true, world / "scratch.db");
}

// Builds the table of cases. `both` adds a case twice, once for the plain and once for the
// encrypted backup, with one change function and one expected text, so each such change must work
// on either kind; catalogue edits go through edit_manifest for that reason.
std::vector<HostileCase> hostile_cases() {
  using P = const fs::path&;
  const std::string H = "HomeDomain", M = "MediaDomain";
  std::vector<HostileCase> c;
  // The " (plain)" and " (encrypted)" suffixes keep the two entries' names distinct.
  auto both = [&](const std::string& name, std::function<void(P, P)> f, const std::string& expect) {
    c.push_back({name + " (plain)", false, f, expect});
    c.push_back({name + " (encrypted)", true, f, expect});
  };

  // Reading outside the backup.
  both("attachment id is an absolute local path",
       [](P b, P w) { edit_manifest(b, set_id(PHOTO, canary(w).string())); }, "");
  both("attachment id climbs out of the backup",
       [](P b, P w) { edit_manifest(b, set_id(PHOTO, relative_to(canary(w), b / "xx"))); }, "");
  // The redirected target here is a real address book whose only contact is named CANARY; the
  // output must say the backup is damaged.
  both("address book id climbs to a local database",
       [](P b, P w) { edit_manifest(b, set_id(AB, relative_to(w / "computer" / "book.sqlitedb", b / "xx"))); },
       "damaged");
  c.push_back({"messages id is /etc/passwd", false, [](P b, P) { edit_manifest(b, set_id(SMS, "/etc/passwd")); },
               "damaged"});
  // The id matches the stored file's id in every character except letter case, and the case
  // expects "damaged".
  c.push_back({"id in upper-case hex", false,
               [](P b, P) {
                 std::string id = file_id("HomeDomain", SMS);
                 for (auto& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                 edit_manifest(b, set_id(SMS, id));
               },
               "damaged"});
  both("stored attachment is a link to a local file",
       [=](P b, P w) { replace_with_link(stored_path(b, M, PHOTO), canary(w)); }, "");
  both("stored address book is a link to a local database",
       [=](P b, P w) { replace_with_link(stored_path(b, H, AB), w / "computer" / "book.sqlitedb"); }, "damaged");
  // Copies the canary into computer/fake under the stored file's name, then swaps the whole
  // two-hex folder for a link to fake, so the stored file's path leads through the link to the
  // canary.
  c.push_back({"two-hex folder is a link to a local folder", false,
               [=](P b, P w) {
                 fs::path stored = stored_path(b, M, PHOTO);
                 fs::path fake = w / "computer" / "fake";
                 fs::copy_file(canary(w), fake / stored.filename(), fs::copy_options::overwrite_existing);
                 fs::remove_all(stored.parent_path());
                 fs::create_symlink(fake, stored.parent_path());
               },
               ""});
  // The same kind of swap expects "damaged" for databases but any clear ending for the attachment,
  // below.
  both("stored messages database is a FIFO", [=](P b, P) { replace_with_fifo(stored_path(b, H, SMS)); }, "damaged");
  c.push_back({"stored attachment is a FIFO", false, [=](P b, P) { replace_with_fifo(stored_path(b, M, PHOTO)); }, ""});
  both("stored messages database links to /dev/zero",
       [=](P b, P) { replace_with_link(stored_path(b, H, SMS), "/dev/zero"); }, "damaged");
  c.push_back({"stored WhatsApp database links to /dev/null", false,
               [=](P b, P) { replace_with_link(stored_path(b, WA_DOMAIN, WA), "/dev/null"); }, "damaged"});
  c.push_back({"stored address book is a folder", false,
               [=](P b, P) {
                 fs::remove(stored_path(b, H, AB));
                 fs::create_directory(stored_path(b, H, AB));
               },
               "damaged"});
  // Damage to Manifest.db or Manifest.plist must be reported with that file's name in the output.
  both("Manifest.db is a FIFO", [](P b, P) { replace_with_fifo(b / "Manifest.db"); }, "Manifest.db");
  both("Manifest.db links to /dev/zero", [](P b, P) { replace_with_link(b / "Manifest.db", "/dev/zero"); },
       "Manifest.db");
  c.push_back({"Manifest.db is a folder", false,
               [](P b, P) {
                 fs::remove(b / "Manifest.db");
                 fs::create_directory(b / "Manifest.db");
               },
               "Manifest.db"});
  c.push_back({"Manifest.plist is a FIFO", false, [](P b, P) { replace_with_fifo(b / "Manifest.plist"); },
               "Manifest.plist"});
  c.push_back({"Manifest.plist links to a local file", false,
               [](P b, P w) { replace_with_link(b / "Manifest.plist", canary(w)); }, "Manifest.plist"});
  c.push_back({"Info.plist is a FIFO", false, [](P b, P) { replace_with_fifo(b / "Info.plist"); }, ""});

  // Keybag values.
  auto bag = [&](const std::string& name, std::function<void(Keybag&)> f, const std::string& expect) {
    // Keybag cases run on the encrypted backup only; each alters one field of the parsed keybag
    // and edit_keybag writes it back.
    c.push_back({name, true, [f](P b, P) { edit_keybag(b, f); }, expect});
  };
  // Both iteration counts are tried at 2,000,000,000, against the corpus's 10, and the
  // second-stage count also at 0.
  bag("keybag iteration count 2,000,000,000", [](Keybag& k) { k.iterations = 2'000'000'000; }, "keybag is not valid");
  bag("keybag first-stage count 2,000,000,000", [](Keybag& k) { k.dp_iterations = 2'000'000'000; },
      "keybag is not valid");
  bag("keybag iteration count 0", [](Keybag& k) { k.iterations = 0; }, "keybag is not valid");
  bag("keybag without class keys", [](Keybag& k) { k.classes.clear(); }, "keybag is not valid");
  bag("keybag with a 20-byte wrapped key", [](Keybag& k) { k.classes[2].wrapped_key.resize(20); },
      "keybag is not valid");
  bag("keybag whose keys are not password-wrapped", [](Keybag& k) {
        for (auto& e : k.classes) e.wrap = 1;
      }, "keybag is not valid");
  // Flipping bits in byte 7 damages one wrapped key; the whole keybag is expected to be refused,
  // not just that class.
  bag("keybag with one damaged class key", [](Keybag& k) { k.classes[4].wrapped_key[7] ^= 0x5a; },
      "keybag is not valid");
  bag("keybag without salt", [](Keybag& k) { k.salt.clear(); }, "keybag is not valid");
  // The serialised keybag loses its last 7 bytes, so its final entry is cut off.
  c.push_back({"keybag bytes cut short", true,
               [](P b, P) {
                 Plist m = read_plist_file(b / "Manifest.plist");
                 std::string bytes = *as_data(dict_item(m.get(), "BackupKeyBag"));
                 set_plist_data(b, "BackupKeyBag", bytes.substr(0, bytes.size() - 7));
               },
               "keybag is not valid"});
  c.push_back({"no keybag", true, [](P b, P) { set_plist_data(b, "BackupKeyBag", std::nullopt); }, "keybag"});
  c.push_back({"no manifest key", true, [](P b, P) { set_plist_data(b, "ManifestKey", std::nullopt); },
               "manifest key"});
  // Byte 0 of ManifestKey names its protection class, as manifest_key reads it; 99 names a class
  // the keybag has no key for.
  c.push_back({"manifest key of a class without a key", true,
               [](P b, P) {
                 Plist m = read_plist_file(b / "Manifest.plist");
                 std::string k = *as_data(dict_item(m.get(), "ManifestKey"));
                 k[0] = 99;
                 set_plist_data(b, "ManifestKey", k);
               },
               "protection class"});

  // Lengths and contents.
  both("stored address book is 0 bytes", [=](P b, P) { spit(stored_path(b, H, AB), ""); }, "damaged");
  // file_size / 32 * 16 halves the size rounded down to a multiple of 16, e.g. 8208 bytes become
  // 4096, so an encrypted copy stays in whole 16-byte blocks and only the content is short.
  both("stored messages database cut in half",
       [=](P b, P) {
         fs::path p = stored_path(b, H, SMS);
         fs::resize_file(p, fs::file_size(p) / 32 * 16);
       },
       "damaged");
  // 16 extra bytes are one whole block for the encrypted copy, so only the length is wrong.
  both("stored WhatsApp database 16 bytes too long",
       [=](P b, P) { spit(stored_path(b, WA_DOMAIN, WA), slurp(stored_path(b, WA_DOMAIN, WA)) + std::string(16, 'x')); },
       "damaged");
  // The length stays the same and every byte becomes 'Z', so only the content is wrong.
  both("stored address book is not SQLite",
       [=](P b, P) {
         fs::path p = stored_path(b, H, AB);
         spit(p, std::string(fs::file_size(p), 'Z'));
       },
       "damaged");
  both("stored WhatsApp database is not SQLite",
       [=](P b, P) {
         fs::path p = stored_path(b, WA_DOMAIN, WA);
         spit(p, std::string(fs::file_size(p), 'Z'));
       },
       "damaged");
  // Removing 5 bytes leaves the encrypted file no longer a whole number of 16-byte blocks.
  c.push_back({"stored messages database of odd length", true,
               [=](P b, P) {
                 fs::path p = stored_path(b, H, SMS);
                 fs::resize_file(p, fs::file_size(p) - 5);
               },
               "damaged"});
  c.push_back({"Manifest.db cut short", false, [](P b, P) { fs::resize_file(b / "Manifest.db", 300); }, "Manifest.db"});
  both("Manifest.db is not SQLite",
       [](P b, P) { spit(b / "Manifest.db", std::string(fs::file_size(b / "Manifest.db"), 'Q')); }, "Manifest.db");
  // Plain only, since exec opens Manifest.db directly without decrypting it.
  c.push_back({"Manifest.db without a Files table", false,
               [](P b, P) { exec(b / "Manifest.db", "DROP TABLE Files;"); }, "Manifest.db"});
  // The file column of the messages database's row becomes five arbitrary bytes while its fileID
  // stays valid.
  c.push_back({"archived record of the messages database is garbage", false,
               [](P b, P) { edit_manifest(b, "UPDATE Files SET file=x'0102030405' WHERE relativePath='" + SMS + "';"); },
               ""});
  c.push_back({"attachment listed but not stored", true, [=](P b, P) { fs::remove(stored_path(b, M, PHOTO)); }, ""});
  // The backup is left unchanged; only the name and the expected text set this case apart.
  c.push_back({"wrong password", true, [](P, P) {}, "Wrong or missing backup password."});
  return c;
}

}  // namespace kelvarn::testing
