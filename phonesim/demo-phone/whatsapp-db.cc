// WhatsApp and WhatsApp Business: ChatStorage.sqlite at the top of each app's shared
// group domain, and the media under Message/Media/... in the same domain. Chats with
// contacts and with unsaved numbers, named groups whose members are known by their
// stored names, photos, videos, Opus voice notes, documents, stickers, locations,
// group events, and media that was never downloaded.
#include <cctype>
#include <cstdio>
#include <string>

#include "phonesim/demo-phone/demo-world.h"
#include "phonesim/demo-phone/ios-schemas.h"
#include "phonesim/demo-phone/media-files.h"

namespace kelvarn::demo {
namespace {

std::string jid_of(const Person& p) { return p.phone_e164.substr(1) + "@s.whatsapp.net"; }

// A one-page PDF, written by hand because it is four objects of plain text.
std::string tiny_pdf(const std::string& line) {
  // The page's content stream draws the line once in 18-point Helvetica at (40, 100); its byte
  // length goes into the /Length of object 4.
  std::string body = "BT /F1 18 Tf 40 100 Td (" + line + ") Tj ET";
  std::string objs[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
      "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>",
      "<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream"};
  // Each object's byte offset is recorded before it is appended, because the cross-reference table
  // must give the exact position of each "N 0 obj" line.
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (int i = 0; i < 4; ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Five entries: the free object 0, then objects 1 to 4 in the order they were written.
  pdf += "xref\n0 5\n0000000000 65535 f \n";
  for (auto o : offsets) {
    char buf[32];
    // Each entry is exactly 20 bytes (a ten-digit offset, the generation number, "n", a space and
    // a newline), so an offset of 9 becomes "0000000009 00000 n \n".
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", o);
    pdf += buf;
  }
  // The value after startxref is the byte offset of the "xref" keyword, taken before the table was
  // appended.
  pdf += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Writes one app's database and media files into the given domain; each caller passes its own
// stream name to w.rng.
void write_app(World& w, const std::string& domain, const std::string& stream, int n_chats, int n_messages) {
  Rng rng = w.rng(stream);
  Db db(w.domain_file(domain, "ChatStorage.sqlite"));
  db.exec_all(schema::WHATSAPP);
  // Clamped to at least 1 so that the modulo and rng.below(contacts) never divide by zero; people
  // below this index are used as address-book entries and later ones as unsaved numbers.
  const std::size_t contacts = static_cast<std::size_t>(std::max(1, w.size.contacts));
  struct Chat {
    long long pk;
    bool group;
    std::string jid;
    std::vector<long long> members;  // ZWAGROUPMEMBER Z_PK
    std::vector<std::string> member_jids;
  };
  std::vector<Chat> chats;
  // Primary keys are handed out in sequence from 1, and their final values become Z_MAX in
  // Z_PRIMARYKEY.
  long long media_pk = 0, member_pk = 0, message_pk = 0;
  {
    // ZSESSIONTYPE is 1 for groups and 0 for one-to-one chats; the counters and the last-message
    // date start at zero or NULL and are filled in by the UPDATE after all messages exist.
    Stmt session = db.prepare(R"SQL(INSERT INTO ZWACHATSESSION (Z_PK, Z_ENT, Z_OPT, ZCONTACTJID, ZPARTNERNAME,
        ZSESSIONTYPE, ZMESSAGECOUNTER, ZUNREADCOUNT, ZARCHIVED, ZHIDDEN, ZLASTMESSAGEDATE)
        VALUES (?1, 4, 1, ?2, ?3, ?4, 0, 0, 0, 0, NULL))SQL");
    Stmt member = db.prepare(R"SQL(INSERT INTO ZWAGROUPMEMBER (Z_PK, Z_ENT, Z_OPT, ZMEMBERJID, ZCONTACTNAME,
        ZFIRSTNAME, ZCHATSESSION, ZISADMIN, ZISACTIVE) VALUES (?1, 6, 1, ?2, ?3, ?4, ?5, ?6, 1))SQL");
    // ?1 is reused for ZSORT and ?7 for both the message date and the sent date, so sort order
    // follows the insert order.
    Stmt message = db.prepare(R"SQL(INSERT INTO ZWAMESSAGE (Z_PK, Z_ENT, Z_OPT, ZCHATSESSION, ZISFROMME, ZFROMJID,
        ZTOJID, ZTEXT, ZMESSAGEDATE, ZSENTDATE, ZMESSAGETYPE, ZGROUPMEMBER, ZMEDIAITEM, ZSTANZAID, ZMESSAGESTATUS,
        ZSORT, ZPUSHNAME) VALUES (?1, 9, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9, ?10, ?11, ?12, ?1, ?13))SQL");
    Stmt media = db.prepare(R"SQL(INSERT INTO ZWAMEDIAITEM (Z_PK, Z_ENT, Z_OPT, ZMESSAGE, ZMEDIALOCALPATH, ZTITLE,
        ZFILESIZE, ZMOVIEDURATION, ZLATITUDE, ZLONGITUDE, ZVCARDSTRING) VALUES (?1, 8, 1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9))SQL");
    // A single transaction covers every insert and the Z_PRIMARYKEY rows, and is committed only at
    // the end.
    db.begin();
    static const std::vector<std::string> GROUPS = {"Cousins 🎄", "Football dads", "Street WhatsApp", "Uni mates"};
    for (int i = 0; i < n_chats; ++i) {
      Chat c;
      c.pk = i + 1;
      // Chats 1, 4, 7 and so on (every third one, starting at index 1) are groups.
      c.group = i % 3 == 1;
      if (c.group) {
        // A group JID is "120363" followed by a twelve-digit number from 100000000000 upward, then
        // "@g.us".
        c.jid = "120363" + std::to_string(100000000000ULL + rng.below(899999999999ULL)) + "@g.us";
        // Group names cycle by i / 3, so chat 1 takes the first name and chat 4 takes the second.
        session.run(c.pk, c.jid, GROUPS[static_cast<std::size_t>(i / 3) % GROUPS.size()], 1);
        const int size = rng.between(2, 5);
        for (int k = 0; k < size; ++k) {
          // One member is not in the address book: the group shows the name they chose.
          const bool stranger = k == size - 1 && w.people.size() > contacts;
          const Person& p = stranger ? w.people[contacts + rng.below(w.people.size() - contacts)] : w.people[rng.below(contacts)];
          // A stranger's stored name is "~ " plus the first name they chose, while contacts get
          // their display name; the first member (k == 0) is the admin.
          member.run(++member_pk, jid_of(p), stranger ? "~ " + p.first : p.display(), p.first, c.pk, k == 0 ? 1 : 0);
          c.members.push_back(member_pk);
          c.member_jids.push_back(jid_of(p));
        }
      } else {
        // One-to-one chats with i % 5 == 4 go to unsaved numbers, but i = 4 is a group, so chat 9
        // is the first such case; its partner name is stored as NULL.
        const bool stranger = i % 5 == 4 && w.people.size() > contacts;
        const Person& p = stranger ? w.people[contacts + static_cast<std::size_t>(i) % (w.people.size() - contacts)]
                                   : w.people[static_cast<std::size_t>(i * 7) % contacts];
        c.jid = jid_of(p);
        session.run(c.pk, c.jid, stranger ? std::optional<std::string>() : p.display(), 0);
      }
      chats.push_back(std::move(c));
    }
    // Messages are spread over the 300 days that end two hours before now; for example, 100
    // messages give a step of 25,912,800 / 100 = 259,128 seconds.
    const double start = w.now - 300.0 * 86400;
    const double step = (w.now - 7200 - start) / std::max(1, n_messages);
    int media_files = 0;
    for (int m = 0; m < n_messages; ++m) {
      // The product of two uniform draws is skewed toward zero, so chats with low indexes receive
      // most of the messages.
      const Chat& c = chats[static_cast<std::size_t>(rng.unit() * rng.unit() * static_cast<double>(chats.size()))];
      // The jitter is below one step, so each message stays inside its own slot and the times rise
      // with m.
      const double t = start + step * (m + rng.unit() * 0.8);
      const bool from_me = rng.chance(0.45);
      std::optional<long long> group_member;
      std::string from = from_me ? "" : c.jid;
      // An incoming group message points at one of that chat's member rows; outgoing messages and
      // one-to-one messages have no member.
      if (c.group && !from_me) group_member = c.members[rng.below(c.members.size())];
      int type = 0;
      // Rolls 0–5 give photos, 6–7 video, 8–10 voice notes, 11 a PDF, 12 a sticker and 13 a
      // location; everything else is plain text.
      const int roll = static_cast<int>(rng.below(100));
      if (m % 97 == 13 && c.group) type = 6;  // "X added Y"
      else if (roll < 6) type = 1;
      else if (roll < 8) type = 2;
      else if (roll < 11) type = 3;
      else if (roll < 12) type = 8;
      else if (roll < 13) type = 15;
      else if (roll < 14) type = 5;
      std::optional<std::string> text;
      if (type == 0) text = chat_line(rng);
      else if (type == 1 && rng.chance(0.4)) text = "Look at this!";
      const long long mpk = ++message_pk;
      std::optional<long long> media_ref;
      if (type != 0 && type != 6) media_ref = ++media_pk;
      // An outgoing message has a NULL sender and the chat JID as its recipient; an incoming one
      // has the chat JID (the group JID in groups) as its sender and no recipient.
      message.run(mpk, c.pk, from_me ? 1 : 0, from_me ? std::optional<std::string>() : from,
                  from_me ? std::optional<std::string>(c.jid) : std::nullopt, text, t, type, group_member, media_ref,
                  "3A" + rng.hex(18), from_me ? 8 : 0, std::optional<std::string>());
      if (!media_ref) continue;
      // Media: stored path under Media/<chat jid>/<x>/<y>/<uuid>.<ext>; every seventh
      // item was never downloaded, so the path is there and the file is not.
      std::string uuid = rng.uuid();
      for (auto& ch : uuid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const char* ext = type == 1 ? "jpg" : type == 2 ? "mp4" : type == 3 ? "opus" : type == 8 ? "pdf" : type == 15 ? "webp" : "";
      if (type == 5) {
        media.run(*media_ref, mpk, NUL, "Clifton Suspension Bridge", 0, 0.0, 51.4549, -2.6278, NUL);
        continue;
      }
      const std::string rel = "Media/" + c.jid + "/" + rng.hex(1) + "/" + rng.hex(1) + "/" + uuid + "." + ext;
      // The counter counts only file media, because locations leave the loop before this line; the
      // 3rd, 10th and 17th files and so on, and every file after the 1500th, are recorded but not
      // written.
      const bool missing = ++media_files % 7 == 3 || media_files > 1500;
      Bytes data;
      // The seed depends only on the phone seed and the message key, so the same phone always gets
      // the same media bytes.
      const std::uint64_t seed = w.size.seed * 7777ULL + static_cast<std::uint64_t>(mpk);
      if (!missing) {
        if (type == 1) data = make_image(seed, 160, 120, ImageFormat::JPEG);
        else if (type == 2) data = make_clip(seed, 64, 48, 5, ClipFormat::MP4);
        else if (type == 3) data = make_audio(seed, 2.0, AudioFormat::OGG_OPUS);
        else if (type == 15) data = make_image(seed, 96, 96, ImageFormat::WEBP);
        else {
          // The only type left in this branch is 8, the PDF document.
          const std::string pdf = tiny_pdf("Invoice " + std::to_string(mpk));
          data.assign(pdf.begin(), pdf.end());
        }
        write_file(w.domain_file(domain, "Message/" + rel), data);
      }
      // Missing files are recorded as 250,000 bytes, video and voice notes have a duration of 2
      // seconds, and the last column holds the MIME type that matches the file's extension.
      media.run(*media_ref, mpk, rel, type == 8 ? std::optional<std::string>("Invoice " + std::to_string(mpk) + ".pdf") : std::nullopt,
                static_cast<long long>(missing ? 250000 : data.size()), type == 2 || type == 3 ? 2.0 : 0.0, 0.0, 0.0,
                type == 1 ? "image/jpeg" : type == 2 ? "video/mp4" : type == 3 ? "audio/ogg; codecs=opus" :
                type == 8 ? "application/pdf" : "image/webp");
    }
    // Each session's last date, message count and last message are computed from the messages
    // inserted above.
    db.exec("UPDATE ZWACHATSESSION SET ZLASTMESSAGEDATE = (SELECT MAX(ZMESSAGEDATE) FROM ZWAMESSAGE "
            "WHERE ZCHATSESSION = ZWACHATSESSION.Z_PK), ZMESSAGECOUNTER = (SELECT COUNT(*) FROM ZWAMESSAGE "
            "WHERE ZCHATSESSION = ZWACHATSESSION.Z_PK), ZLASTMESSAGE = (SELECT MAX(Z_PK) FROM ZWAMESSAGE "
            "WHERE ZCHATSESSION = ZWACHATSESSION.Z_PK)");
    // The entity numbers match the Z_ENT values used in the INSERT statements, and each row stores
    // the highest Z_PK written for that entity.
    const std::pair<int, const char*> entities[] = {{4, "WAChatSession"}, {6, "WAGroupMember"}, {8, "WAMediaItem"}, {9, "WAMessage"}};
    // Session keys run from 1 to chats.size(), so the count is also the highest key.
    const long long maxes[] = {static_cast<long long>(chats.size()), member_pk, media_pk, message_pk};
    Stmt pk = db.prepare("INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES (?1, ?2, 0, ?3)");
    for (std::size_t i = 0; i < 4; ++i) pk.run(entities[i].first, entities[i].second, maxes[i]);
    db.commit();
  }
  // The block above ends first, so the prepared statements are destroyed before the database is
  // closed.
  db.close();
}

}  // namespace

void write_whatsapp(World& w) {
  // For example, size.chats = 20 gives 12 personal chats and 4 business chats; the floors of 3 and
  // 2 chats keep both apps non-empty.
  const int chats = std::max(3, w.size.chats / 2 + 2);
  write_app(w, "AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "whatsapp", chats, std::max(10, w.size.messages / 3));
  write_app(w, "AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared", "whatsapp-business", std::max(2, chats / 3),
            std::max(6, w.size.messages / 12));
}

}  // namespace kelvarn::demo
