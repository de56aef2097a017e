// Notes (AppDomainGroup-group.com.apple.notes NoteStore.sqlite): folders, notes whose
// bodies are gzip-compressed protocol buffers as Notes stores them (one zlib-wrapped,
// one with an inline attachment), a password-protected note whose body is ciphertext,
// and a note in Recently Deleted.
#include <zlib.h>

#include <stdexcept>
#include <string>

#include "phonesim/demo-phone/demo-world.h"
#include "phonesim/demo-phone/ios-schemas.h"

namespace kelvarn::demo {
namespace {

// Protocol-buffer writing: just the varints and length-delimited fields a note needs.
void varint(Bytes& out, std::uint64_t v) {
  // Emits the value seven bits at a time, lowest group first, setting the high bit on every byte
  // except the last; for example, 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
// The tag is the field number shifted left by three, with wire type 0 in the low bits, so field 1
// starts with the byte 0x08.
void field_varint(Bytes& out, int field, std::uint64_t v) {
  varint(out, static_cast<std::uint64_t>(field) << 3);
  varint(out, v);
}
// Wire type 2 (length-delimited) is written as the tag, then the byte count as a varint, then the
// raw bytes; field 2 therefore starts with 0x12.
void field_bytes(Bytes& out, int field, const Bytes& data) {
  varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  varint(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

// Counts UTF-16 code units from each UTF-8 lead byte: one-, two- and three-byte sequences count as
// one unit and four-byte sequences as two. For example, the 4-byte pasta emoji adds 2, so the
// attribute run's length is measured in the same units the text is.
std::size_t utf16_units(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

// NoteStoreProto { 1: 0, 2: Document { 2: version, 3: Note { 2: text, 5: AttributeRun } } }
Bytes note_proto(const std::string& text) {
  // A single attribute run whose length field covers the whole text, so the whole note has one
  // style.
  Bytes run;
  field_varint(run, 1, utf16_units(text));
  Bytes note;
  field_bytes(note, 2, Bytes(text.begin(), text.end()));
  field_bytes(note, 5, run);
  Bytes doc;
  // Both document fields are written as 0, including the version slot named in the comment above.
  field_varint(doc, 1, 0);
  field_varint(doc, 2, 0);
  field_bytes(doc, 3, note);
  Bytes top;
  field_varint(top, 1, 0);
  field_bytes(top, 2, doc);
  return top;
}

// windowBits 31 writes a gzip wrapper (with a zero time stamp, so output repeats);
// 15 writes a zlib one.
Bytes compress(const Bytes& in, int window_bits) {
  // Value-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
  // allocators.
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib failed to start");
  // Sizes the buffer from deflateBound plus slack so that one Z_FINISH call can end the stream;
  // anything short of Z_STREAM_END is thrown as an error.
  Bytes out(deflateBound(&z, in.size()) + 32);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib could not compress a note");
  // Shrinks the buffer to the bytes deflate actually wrote.
  out.resize(z.total_out);
  return out;
}

Bytes random_bytes(Rng& rng, std::size_t n) {
  Bytes b(n);
  // below(256) yields 0 to 255, so every byte value can occur.
  for (auto& x : b) x = static_cast<std::uint8_t>(rng.below(256));
  return b;
}

}  // namespace

// Builds the Notes store in one transaction. It writes an account, two folders and one note row
// plus one note-data row per entry in the list, recording the deleted ones in w.planted.
void write_notes(World& w) {
  Rng rng = w.rng("notes");
  Db db(w.domain_file("AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite"));
  db.exec_all(schema::NOTES);
  // The ICAccount and ICFolder maxima match the account row (1) and the two folders (2 and 3)
  // inserted below; the ICNote and ICNoteData maxima start at 0 and are set after the loop.
  db.exec("INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES (11, 'ICNote', 2, 0), "
          "(13, 'ICAccount', 12, 1), (14, 'ICFolder', 12, 3), (18, 'ICNoteData', 0, 0)");
  struct Note {
    std::string title, text;
    long long folder;
    // Trailing members default to false, so the aggregate initialisers below set locked, zlib and
    // marked positionally only when they need them.
    bool locked = false, zlib = false, marked = false;
  };
  std::vector<Note> notes = {
      {"Shopping list", "Shopping list\nMilk\nEggs\nSourdough\nWashing-up liquid", 2},
      {"Wi-Fi at Mum's", "Wi-Fi at Mum's\nNetwork: Harbourside-5G\nThe password is on the router", 2},
      {"Holiday packing", "Holiday packing\nPassports\nAdapters\nSun cream\n\xEF\xBF\xBC\nTickets are in the email", 2},
      {"Car service", "Car service\nBooked for the 14th at Northgate Motors, ask about the brake pads", 2, false, true},
      {"Bank details", "", 2, true},
      {"Old recipe", "Old recipe\nGran's fruit cake: 225 g butter, 225 g sugar, 4 eggs", 3},
      {"Gift ideas", "Gift ideas\nBike lights for Leo\nA pasta machine for Priya 🍝", 2, false, false, true},
  };
  {
    Stmt folder = db.prepare(R"SQL(INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, Z_ENT, Z_OPT, ZTITLE2, ZFOLDERTYPE,
        ZIDENTIFIER, ZACCOUNT3, ZMARKEDFORDELETION) VALUES (?1, 14, 1, ?2, ?3, ?4, 1, 0))SQL");
    Stmt note = db.prepare(R"SQL(INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, Z_ENT, Z_OPT, ZTITLE1, ZSNIPPET, ZFOLDER,
        ZNOTEDATA, ZIDENTIFIER, ZCREATIONDATE3, ZMODIFICATIONDATE1, ZISPASSWORDPROTECTED, ZMARKEDFORDELETION,
        ZACCOUNT7, ZCRYPTOINITIALIZATIONVECTOR, ZCRYPTOTAG, ZCRYPTOSALT, ZCRYPTOITERATIONCOUNT, ZCRYPTOWRAPPEDKEY,
        ZPASSWORDHINT) VALUES (?1, 11, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, ?11, ?12, ?13, ?14, ?15, ?16))SQL");
    Stmt data = db.prepare("INSERT INTO ZICNOTEDATA (Z_PK, Z_ENT, Z_OPT, ZNOTE, ZDATA, ZCRYPTOINITIALIZATIONVECTOR, "
                           "ZCRYPTOTAG) VALUES (?1, 18, 1, ?2, ?3, ?4, ?5)");
    db.begin();
    db.exec("INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, Z_ENT, Z_OPT, ZNAME, ZIDENTIFIER, ZACCOUNTTYPE) "
            "VALUES (1, 13, 1, 'iCloud', '" + rng.uuid() + "', 1)");
    folder.run(2, "Notes", 0, "DefaultFolder-CloudKit");
    folder.run(3, "Recently Deleted", 1, "TrashFolder-CloudKit");
    // Note keys continue after the account and folders at 4. Note-data keys are numbered
    // separately from 1.
    long long pk = 4, data_pk = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      const Note& n = notes[i];
      // Flags "Old recipe" (in folder 3, Recently Deleted) and "Gift ideas" (marked for deletion).
      if (n.folder == 3 || n.marked)
        w.planted.push_back({"recently_deleted_note", "AppDomainGroup-group.com.apple.notes/NoteStore.sqlite", n.title, ""});
      // The age grows by 11 days per note: i=0 is about 3 days old and i=1 about 14, each minus up
      // to an hour of jitter.
      const double modified = w.now - 86400.0 * static_cast<double>(3 + i * 11) - rng.below(3600);
      const long long note_pk = pk++;
      const long long dpk = ++data_pk;
      // Skips the title and its newline and keeps up to 100 bytes. For the empty locked text,
      // min(0, 13) gives an empty snippet rather than an out-of-range error.
      std::string snippet = n.text.substr(std::min(n.text.size(), n.title.size() + 1), 100);
      Bytes body;
      std::optional<Bytes> iv, tag, salt, wrapped;
      if (n.locked) {
        // Encrypted on the phone: only ciphertext and the key material are stored.
        body = random_bytes(rng, 180);
        iv = random_bytes(rng, 16), tag = random_bytes(rng, 16), salt = random_bytes(rng, 16);
        wrapped = random_bytes(rng, 24);
        snippet.clear();
      } else {
        // Only "Car service" sets zlib and gets windowBits 15; every other unlocked note is
        // gzip-wrapped.
        body = compress(note_proto(n.text), n.zlib ? 15 : 31);
      }
      // Creation is set 30 days before modification. Locked notes get a null snippet, an iteration
      // count of 20000 and a hint; other notes leave the key-material columns null.
      note.run(note_pk, n.title, n.locked ? std::optional<std::string>() : snippet, n.folder, dpk, rng.uuid(),
               modified - 86400 * 30, modified, n.locked ? 1 : 0, n.marked ? 1 : 0, iv, tag, salt,
               n.locked ? std::optional<long long>(20000) : std::nullopt, wrapped,
               n.locked ? std::optional<std::string>("usual one") : std::nullopt);
      // The IV and tag are repeated on the data row, but only for the locked note.
      data.run(dpk, note_pk, body, n.locked ? iv : std::nullopt, n.locked ? tag : std::nullopt);
    }
    // With seven notes, pk ends at 11, so ICNote's maximum becomes 10 and ICNoteData's becomes 7.
    db.exec("UPDATE Z_PRIMARYKEY SET Z_MAX = " + std::to_string(pk - 1) + " WHERE Z_ENT = 11");
    db.exec("UPDATE Z_PRIMARYKEY SET Z_MAX = " + std::to_string(data_pk) + " WHERE Z_ENT = 18");
    db.commit();
  }
  // The block above has already ended, so the prepared statements are destroyed before the
  // database closes.
  db.close();
}

}  // namespace kelvarn::demo
