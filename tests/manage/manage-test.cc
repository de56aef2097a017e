// Manage end to end on a generated phone's encrypted backup: the session's counts against
// the phone's own databases read by sqlite3, previews read back by libvips, originals
// byte for byte, the service's routes with Range and the cache's life, and the save tool
// read back with independent readers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include "backupdata/backup-writer.h"
#include "backupdata/manage-session.h"
#include "core/json-io.h"
#include "core/process.h"
#include "service/service.h"
#include "tests/exports/export-fixtures.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

const std::string JOB = "MJ1";
const std::string PASSWORD = "shop-test-pw";

using testing::SMS_KEPT;
using testing::WA_KEPT;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long long sqlite_count(const fs::path& db, const std::string& sql) {
  RunResult r = run_capture({"sqlite3", "-readonly", db.string(), sql});
  EXPECT_EQ(r.status, 0) << r.output;
  return std::stoll(r.output);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool empty_or_missing(const fs::path& p) {
  std::error_code ec;
  return !fs::exists(p, ec) || fs::is_empty(p, ec);
}

class Manage : public ::testing::Test {
 protected:
  static inline TempDir* world = nullptr;
  static inline fs::path phone, bdir;
  static inline std::map<std::string, fs::path> media;  // relative path "Media/DCIM/..." -> phone file

  static void SetUpTestSuite() {
    world = new TempDir("manage");
    phone = world->path() / "phones" / "p1";
    auto made = run_capture({(testing::build_dir() / "kelvarn-sim").string(), "make", phone.string(), "--seed", "11",
                             "--photos", "16", "--messages", "640", "--contacts", "12", "--chats", "3"});
    ASSERT_EQ(made.status, 0) << made.output;
    bdir = testing::test_home() / "backups" / (JOB + "_20240101_0900") / "00008110-000A1B2C3D4E5F60";
    backup::BackupDevice dev;
    dev.udid = "00008110-000A1B2C3D4E5F60";
    dev.device_name = "Test iPhone";
    backup::WriterOptions opt;
    opt.password = PASSWORD;
    opt.dp_iterations = 100;
    opt.iterations = 10;
    backup::BackupWriter w(bdir, dev, opt);
    for (const auto& e : fs::recursive_directory_iterator(phone / "media")) {
      if (!e.is_regular_file()) continue;
      std::string rel = "Media/" + e.path().lexically_relative(phone / "media").generic_string();
      w.add_file("CameraRollDomain", rel, e.path(), 1700000000);
      media[rel] = e.path();
    }
    for (const auto& d : fs::directory_iterator(phone / "domains"))
      for (const auto& e : fs::recursive_directory_iterator(d.path()))
        if (e.is_regular_file())
          w.add_file(d.path().filename().string(), e.path().lexically_relative(d.path()).generic_string(), e.path(),
                     1700000000);
    // A photo whose bytes are not a picture: it is listed, gives no preview, and the
    // rest still load.
    fs::path corrupt = world->path() / "IMG_9999.JPG";
    testing::write_text(corrupt, "this is not a JPEG at all");
    w.add_file("CameraRollDomain", "Media/DCIM/100APPLE/IMG_9999.JPG", corrupt, 1700000000);
    media["Media/DCIM/100APPLE/IMG_9999.JPG"] = corrupt;
    w.finish();
  }
  static void TearDownTestSuite() {
    manage::close_session();
    delete world;
    world = nullptr;
  }

  static std::shared_ptr<manage::Session> ready_session() {
    auto s = manage::open_session(JOB, PASSWORD, std::nullopt);
    for (int i = 0; i < 600 && s->status() == "loading"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s->status(), "ready") << s->summary().dump();
    return s;
  }

  void CountsEqualThePhonesDatabases();
  void ConversationPagesOf150();
  void PreviewsAtBothSizesAndOriginalsByteForByte();
  void ACorruptPhotoGivesNoThumbnailAndTheRestLoad();
  void WrongPasswordAndMissingBackupFail();
  void ReopeningAtOnceLoadsWhatOneOpenLoads();
  void ClosingRemovesPreviewsStillBeingMade();

  // The first listed photo record whose extension is `ext`.
  static Json photo_with(const manage::Session& s, const std::string& ext) {
    for (const auto& p : s.photos())
      if (p["ext"] == ext) return p;
    ADD_FAILURE() << "no " << ext << " in the roll";
    return Json::object();
  }
};

void Manage::CountsEqualThePhonesDatabases() {
  auto s = ready_session();
  Json sum = s->summary();
  // Photos and videos: the camera roll's files outside hidden folders, by extension.
  long long photos = 0, videos = 0;
  for (const auto& [rel, path] : media) {
    if (rel.rfind("Media/DCIM/", 0) != 0 || rel.find("/.") != std::string::npos) continue;
    std::string ext = lower(fs::path(rel).extension().string());
    photos += manage::is_photo_ext(ext);
    videos += manage::is_video_ext(ext);
  }
  ASSERT_GT(photos, 0);
  ASSERT_GT(videos, 0);
  const Json& c = sum["counts"];
  EXPECT_EQ(c["photos"], photos);
  EXPECT_EQ(c["videos"], videos);
  const fs::path d = phone / "domains";
  EXPECT_EQ(c["contacts"], sqlite_count(d / "HomeDomain/Library/AddressBook/AddressBook.sqlitedb", "SELECT count(*) FROM ABPerson"));
  EXPECT_EQ(c["chats"], sqlite_count(d / "HomeDomain/Library/SMS/sms.db", "SELECT count(DISTINCT j.chat_id)" + SMS_KEPT));
  long long wa_chats = 0;
  for (const char* app : {"WhatsApp", "WhatsAppSMB"}) {
    fs::path wa = d / ("AppDomainGroup-group.net.whatsapp." + std::string(app) + ".shared") / "ChatStorage.sqlite";
    if (fs::exists(wa)) wa_chats += sqlite_count(wa, "SELECT count(DISTINCT ZCHATSESSION)" + WA_KEPT + " AND ZCHATSESSION IS NOT NULL");
  }
  EXPECT_EQ(c["whatsapp"], wa_chats);
  EXPECT_EQ(sum["info"]["device"], "Test iPhone");
  EXPECT_EQ(sum["info"]["encrypted"], true);
  EXPECT_EQ(sum["info"]["folder"], bdir.string());
  EXPECT_EQ(sum["custom_backup"], false);
  // Recently Deleted and hidden photos, as the phone's Photos library says.
  const fs::path lib = phone / "media" / "PhotoData" / "Photos.sqlite";
  EXPECT_EQ(c["deleted_photos"], sqlite_count(lib, "SELECT count(*) FROM ZASSET WHERE ZTRASHEDSTATE<>0 AND ZLOCALRESOURCESSTATE=1"));
  EXPECT_EQ(c["hidden_photos"], sqlite_count(lib, "SELECT count(*) FROM ZASSET WHERE ZHIDDEN<>0 AND ZLOCALRESOURCESSTATE=1"));
  EXPECT_GT(c["deleted_photos"].get<int>(), 0);
  // Every further kind, and the messages in Recently Deleted, against the phone's own
  // databases (what each reader keeps, as sqlite3 counts it).
  std::vector<fs::path> reminder_stores;
  for (const auto& e : fs::directory_iterator(d / "AppDomainGroup-group.com.apple.reminders/Container_v1/Stores"))
    if (e.path().filename().string().rfind("Data-", 0) == 0 && e.path().extension() == ".sqlite")
      reminder_stores.push_back(e.path());
  ASSERT_EQ(reminder_stores.size(), 2u);
  struct Kind {
    std::string kind;
    std::vector<fs::path> dbs;
    std::string sql;
  };
  const std::vector<Kind> kinds = {
      {"notes", {d / "AppDomainGroup-group.com.apple.notes/NoteStore.sqlite"},
       "SELECT count(*) FROM ZICCLOUDSYNCINGOBJECT WHERE ZNOTEDATA IS NOT NULL"},
      {"calls", {d / "HomeDomain/Library/CallHistoryDB/CallHistory.storedata"}, "SELECT count(*) FROM ZCALLRECORD"},
      {"voicemail", {d / "HomeDomain/Library/Voicemail/voicemail.db"}, "SELECT count(*) FROM voicemail"},
      {"memos", {d / "AppDomainGroup-group.com.apple.VoiceMemos.shared/Recordings/CloudRecordings.db"},
       "SELECT count(*) FROM ZCLOUDRECORDING WHERE ZPATH IS NOT NULL"},
      {"calendar", {d / "HomeDomain/Library/Calendar/Calendar.sqlitedb"},
       "SELECT count(*) FROM CalendarItem WHERE summary IS NOT NULL"},
      {"reminders", reminder_stores, "SELECT count(*) FROM ZREMCDREMINDER WHERE ZTITLE IS NOT NULL"},
      {"bookmarks", {d / "HomeDomain/Library/Safari/Bookmarks.db"},
       "SELECT count(*) FROM bookmarks WHERE type=0 AND coalesce(url,'')<>'' AND url NOT LIKE 'javascript:%' "
       "AND url NOT LIKE 'about:%'"},
      {"history", {d / "AppDomain-com.apple.mobilesafari/Library/Safari/History.db"},
       "SELECT min(3000, count(*)) FROM history_visits v JOIN history_items i ON i.id=v.history_item"},
      {"deleted_messages", {d / "HomeDomain/Library/SMS/sms.db"},
       "SELECT count(*) FROM chat_recoverable_message_join j JOIN message m ON m.ROWID=j.message_id"}};
  for (const auto& k : kinds) {
    long long want = 0;
    for (const auto& db : k.dbs) want += sqlite_count(db, k.sql);
    EXPECT_GT(want, 0) << k.kind;  // the phone has some of each, so a reader that finds none fails
    const Json& got = k.kind == "deleted_messages" ? c[k.kind] : c["extras"][k.kind];
    EXPECT_EQ(got, want) << k.kind;
    if (k.kind != "deleted_messages") {
      EXPECT_EQ(s->extra_list(k.kind)->size(), static_cast<std::size_t>(want)) << k.kind;
    }
  }
  EXPECT_FALSE(s->extra_list("nope"));
  // Fragments: the search is a heuristic that also brings up glued live columns, but
  // every text and contact detail the phone maker left in the databases' free pages and
  // journals must be among them (a fragment may carry a stray byte of its row).
  const Json truth = read_json_file(phone / "deleted-ground-truth.json");
  const Json frag = s->recovered()["fragments"];
  std::size_t planted_texts = 0, planted_contacts = 0;
  for (const auto& p : truth["planted"]) {
    const std::string value = p["value"];
    bool found = false;
    if (p["kind"] == "text_fragment") {
      ++planted_texts;
      for (const auto& t : frag["messages"]) found = found || t.get<std::string>().find(value) != std::string::npos;
    } else if (p["kind"] == "contact_fragment") {
      ++planted_contacts;
      for (const auto& f : frag["contacts"]) found = found || (f["type"] == p["type"] && f["value"] == value);
    } else {
      continue;
    }
    EXPECT_TRUE(found) << p.dump();
  }
  EXPECT_GT(planted_texts, 0u);
  EXPECT_GT(planted_contacts, 0u);
  EXPECT_EQ(c["fragments"], frag["messages"].size() + frag["contacts"].size() + frag["whatsapp"].size());

  // Every conversation's messages add up to the database's, page by page.
  long long total = 0;
  for (const auto& chat : s->chats()) {
    Json page = s->conversation(chat["id"].get<std::int64_t>(), std::nullopt);
    EXPECT_EQ(page["total"], chat["count"]);
    total += page["total"].get<long long>();
  }
  EXPECT_EQ(total, sqlite_count(d / "HomeDomain/Library/SMS/sms.db", "SELECT count(*)" + SMS_KEPT));

  // The list hides dot folders, and is newest first.
  for (const auto& p : s->photos()) EXPECT_EQ(p["rel"].get<std::string>().find("/."), std::string::npos);
  Json list = s->photos();
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1]["date"], list[i]["date"]);

  // Same inputs: the same session; an unknown id gives an empty page.
  EXPECT_EQ(manage::open_session(JOB, PASSWORD, std::nullopt), s);
  EXPECT_EQ(s->conversation(987654, std::nullopt)["total"], 0);
}

void Manage::ConversationPagesOf150() {
  auto s = ready_session();
  Json biggest;
  for (const auto& c : s->chats())
    if (biggest.is_null() || c["count"] > biggest["count"]) biggest = c;
  ASSERT_FALSE(biggest.is_null());
  const std::int64_t id = biggest["id"], n = biggest["count"];
  ASSERT_GE(n, 400);  // so that a page in the middle is a whole one
  struct Case {
    std::optional<std::int64_t> before;
    std::int64_t start, count;
  };
  std::vector<Case> cases = {{std::nullopt, n - 150, 150}, {250, 100, 150}, {50, 0, 50}, {-5, 0, 0}, {n + 100, n - 150, 150}};
  for (const auto& c : cases) {
    Json page = s->conversation(id, c.before);
    EXPECT_EQ(page["start"], c.start) << (c.before ? *c.before : -1);
    EXPECT_EQ(page["messages"].size(), static_cast<std::size_t>(c.count));
    EXPECT_EQ(page["total"], n);
  }
  Json last = s->conversation(id, std::nullopt)["messages"].back();
  for (const char* key : {"t", "me", "who", "text", "atts"}) EXPECT_TRUE(last.contains(key)) << key;

  // Every chat of both kinds read back page by page, each page's start being the next
  // one's end, as the page asks for them; every attachment id is resolved as the page
  // resolves it. The phone maker leaves some attachment files off the phone, so exactly
  // the attachments without a file are missing.
  std::map<std::string, fs::path> files;  // file id -> the phone's file
  for (const auto& dom : fs::directory_iterator(phone / "domains"))
    for (const auto& e : fs::recursive_directory_iterator(dom.path()))
      if (e.is_regular_file())
        files[manage::file_id(dom.path().filename().string(), e.path().lexically_relative(dom.path()).generic_string())] =
            e.path();
  struct Atts {
    long long listed = 0, resolved = 0;
  };
  std::map<std::string, Atts> atts;  // "sms" or "wa"
  auto walk = [&](const std::string& kind, const Json& chat, const std::function<Json(std::optional<std::int64_t>)>& page_at) {
    std::optional<std::int64_t> before;
    std::int64_t seen = 0;
    for (int guard = 0; guard < 100; ++guard) {
      Json page = page_at(before);
      const std::int64_t end = before ? *before : page["total"].get<std::int64_t>();
      EXPECT_EQ(page["messages"].size(), static_cast<std::size_t>(end - page["start"].get<std::int64_t>()));
      for (const auto& m : page["messages"]) {
        for (const auto& a : m["atts"]) {
          Atts& t = atts[kind];
          ++t.listed;
          auto it = files.find(a["id"].get<std::string>());
          auto orig = s->original(a["id"].get<std::string>());
          if (it == files.end()) {
            EXPECT_FALSE(orig) << a.dump();
            continue;
          }
          ++t.resolved;
          ASSERT_TRUE(orig) << a.dump();
          EXPECT_EQ(slurp(*orig), slurp(it->second)) << a.dump();
        }
      }
      seen += static_cast<std::int64_t>(page["messages"].size());
      if (page["start"] == 0) break;
      before = page["start"].get<std::int64_t>();
    }
    EXPECT_EQ(seen, chat["count"]) << chat.dump();
  };
  for (const auto& c : s->chats())
    walk("sms", c, [&](std::optional<std::int64_t> b) { return s->conversation(c["id"].get<std::int64_t>(), b); });
  for (const auto& w : s->wa()) walk("wa", w, [&](std::optional<std::int64_t> b) { return s->wa_chat(w["id"], b); });

  // What the phone's databases list, and the files the phone holds for them.
  const fs::path d = phone / "domains";
  auto count_files = [](const fs::path& dir) {
    long long k = 0;
    if (fs::exists(dir))
      for (const auto& e : fs::recursive_directory_iterator(dir)) k += e.is_regular_file();
    return k;
  };
  long long wa_listed = 0, wa_files = 0;
  for (const char* app : {"WhatsApp", "WhatsAppSMB"}) {
    const fs::path dom = d / ("AppDomainGroup-group.net.whatsapp." + std::string(app) + ".shared");
    wa_listed += sqlite_count(dom / "ChatStorage.sqlite",
                              "SELECT count(*) FROM ZWAMEDIAITEM i JOIN ZWAMESSAGE m ON m.Z_PK=i.ZMESSAGE WHERE "
                              "coalesce(i.ZMEDIALOCALPATH,'')<>'' AND m.ZCHATSESSION IS NOT NULL");
    wa_files += count_files(dom / "Message" / "Media");
  }
  const long long sms_listed = sqlite_count(d / "HomeDomain/Library/SMS/sms.db",
                                            "SELECT count(*) FROM message_attachment_join a JOIN attachment t ON "
                                            "t.ROWID=a.attachment_id JOIN chat_message_join j ON j.message_id=a.message_id "
                                            "WHERE coalesce(t.filename,'')<>''");
  const long long sms_files = count_files(d / "MediaDomain/Library/SMS/Attachments");
  for (const auto& [kind, listed, held] : {std::tuple{"sms", sms_listed, sms_files}, std::tuple{"wa", wa_listed, wa_files}}) {
    const Atts& t = atts[kind];
    EXPECT_EQ(t.listed, listed) << kind;
    EXPECT_EQ(t.resolved, held) << kind;
    EXPECT_GT(held, 0) << kind;
    EXPECT_GT(listed, held) << kind;  // the maker's left-out files are really left out
  }
}

void Manage::PreviewsAtBothSizesAndOriginalsByteForByte() {
  auto s = ready_session();
  ASSERT_TRUE(manage::heif_ok());
  for (const std::string ext : {".heic", ".jpg", ".png", ".mov"}) {
    Json p = photo_with(*s, ext);
    if (p.empty()) continue;
    const std::string id = p["id"];
    auto orig = s->original(id);
    ASSERT_TRUE(orig) << ext;
    EXPECT_EQ(slurp(*orig), slurp(media.at(p["rel"]))) << ext;
    for (int size : {360, 1600}) {
      auto img = s->image(id, size);
      ASSERT_TRUE(img) << ext << " " << size;
      EXPECT_TRUE(img->string().find(size <= 400 ? "/thumbs/" : "/large/") != std::string::npos);
      vips::VImage back = vips::VImage::new_from_file(img->c_str());
      EXPECT_EQ(vips_foreign_find_load(img->c_str()), std::string("VipsForeignLoadJpegFile"));
      EXPECT_EQ(back.bands(), 3);
      // The generated pictures are smaller than both sizes: never enlarged, proportions kept.
      int ow = 0, oh = 0;
      if (ext == ".mov") {
        ow = 160, oh = 120;
      } else {
        vips::VImage src = vips::VImage::new_from_file(media.at(p["rel"]).c_str());
        ow = src.width(), oh = src.height();
      }
      EXPECT_LE(std::max(back.width(), back.height()), size);
      EXPECT_EQ(back.width(), std::min(ow, ow * size / std::max(ow, oh))) << ext;
      EXPECT_EQ(back.height(), std::min(oh, oh * size / std::max(ow, oh))) << ext;
    }
  }
  // Refused ids: upper case, malformed, unknown, and a real file outside the preview domains.
  std::string jpg = photo_with(*s, ".jpg")["id"];
  std::string upper = jpg;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& bad : {upper, jpg.substr(1), std::string(40, 'f'), std::string("../../etc/passwd"),
                                 manage::file_id("HomeDomain", "Library/SMS/sms.db")}) {
    EXPECT_FALSE(s->image(bad, 360)) << bad;
    EXPECT_FALSE(s->original(bad)) << bad;
  }
  // The id is the SHA-1 of domain, hyphen and path, as Python's hashlib makes it.
  RunResult sha = run_capture({"/usr/bin/python3", "-c",
                               "import hashlib; print(hashlib.sha1(b'CameraRollDomain-Media/DCIM/100APPLE/IMG_0001.HEIC').hexdigest())"});
  EXPECT_EQ(manage::file_id("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.HEIC") + "\n", sha.output);
}

void Manage::ACorruptPhotoGivesNoThumbnailAndTheRestLoad() {
  auto s = ready_session();
  const std::string bad = manage::file_id("CameraRollDomain", "Media/DCIM/100APPLE/IMG_9999.JPG");
  bool listed = false;
  for (const auto& p : s->photos()) listed = listed || p["id"] == bad;
  EXPECT_TRUE(listed);
  EXPECT_FALSE(s->image(bad, 360));
  EXPECT_FALSE(s->image(bad, 1600));
  // A thumbnail asked for by several threads at once is made once: every making ends by
  // renaming its finished file into place, so the folder sees exactly one such rename.
  std::string fresh;  // a photo with no thumbnail yet
  for (const auto& p : s->photos())
    if (p["kind"] == "photo" && p["id"] != bad && !fs::exists(s->dir / "thumbs" / (p["id"].get<std::string>() + ".jpg")))
      fresh = p["id"];
  ASSERT_FALSE(fresh.empty());
  manage::make_private_dir(s->dir / "thumbs");
  const int watch = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (s->dir / "thumbs").c_str(), IN_MOVED_TO | IN_CREATE), 0);
  std::atomic<bool> go{false};
  std::vector<std::optional<fs::path>> got(6);
  std::vector<std::thread> askers;
  for (auto& g : got)
    askers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      g = s->image(fresh, 360);
    });
  go = true;
  for (auto& t : askers) t.join();
  ASSERT_TRUE(s->image(fresh, 360));  // and once more from the cache
  const std::string name = fresh + ".jpg";
  int renamed = 0;
  alignas(inotify_event) char buf[16384];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* at = buf; at < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(at);
      renamed += (ev->mask & IN_MOVED_TO) && ev->len && name == ev->name;
      at += sizeof(inotify_event) + ev->len;
    }
  ::close(watch);
  EXPECT_EQ(renamed, 1);
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, s->dir / "thumbs" / name);
  }
}

void Manage::ReopeningAtOnceLoadsWhatOneOpenLoads() {
  auto first = ready_session();
  const Json want = first->summary()["counts"];
  // The page re-opens the same job with and without its backup's folder; each open
  // replaces the loading session at once, whose load then runs on beside the new one.
  std::vector<std::weak_ptr<manage::Session>> replaced{first};
  first.reset();
  std::shared_ptr<manage::Session> s;
  for (int i = 0; i < 6; ++i) {
    if (s) replaced.push_back(s);
    s = manage::open_session(JOB, PASSWORD, i % 2 ? std::optional<fs::path>(bdir) : std::nullopt);
  }
  for (int i = 0; i < 600 && s->status() == "loading"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(s->status(), "ready") << s->summary().dump();
  EXPECT_EQ(s->summary()["counts"], want);
  // Once the replaced loads have ended, the cache holds the current session's folder
  // alone and its previews are still made.
  auto all_ended = [&] {
    return std::all_of(replaced.begin(), replaced.end(), [](const auto& w) { return w.expired(); });
  };
  for (int i = 0; i < 600 && !all_ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(all_ended());
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(manage::cache_dir())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{s->dir});
  auto thumb = s->image(photo_with(*s, ".jpg")["id"].get<std::string>(), 360);
  ASSERT_TRUE(thumb);
  EXPECT_TRUE(fs::is_regular_file(*thumb));
  EXPECT_EQ(s->summary()["counts"], want);
}

void Manage::ClosingRemovesPreviewsStillBeingMade() {
  auto s = ready_session();
  std::vector<std::string> ids;
  for (const auto& p : s->photos()) ids.push_back(p["id"]);
  // Many previews and originals asked for at once, as a scrolling page does; the session
  // is closed as soon as the first one is there, while the others are still being made.
  std::atomic<bool> go{false};
  std::vector<std::thread> makers;
  for (std::size_t t = 0; t < 8; ++t)
    makers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string& id = ids[(i + 5 * t) % ids.size()];
        (void)s->image(id, 360);
        (void)s->image(id, 1600);
        try {
          (void)s->original(id);
        } catch (const std::exception&) {
        }
      }
    });
  const fs::path cache = manage::cache_dir();
  auto any_file = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cache, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) return true;
    return false;
  };
  go = true;
  for (int i = 0; i < 10000 && !any_file(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  manage::close_session();
  for (auto& t : makers) t.join();
  // Nothing decrypted is left, and whatever folder was made on the way is the owner's.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(cache, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    if (!S_ISDIR(st.st_mode)) {
      ADD_FAILURE() << "left after closing: " << it->path();
      continue;
    }
    EXPECT_EQ(st.st_mode & 0777, 0700u) << it->path();
  }
}

void Manage::WrongPasswordAndMissingBackupFail() {
  struct Case {
    std::string job, password, ends;
  };
  testing::write_text(testing::test_home() / "backups" / "CLOUDJ_20240101_0900" / "cloud.json", "{}");
  for (const auto& c : std::vector<Case>{{JOB, "wrong", "Wrong or missing backup password."},
                                         {JOB, "", "Wrong or missing backup password."},
                                         {"NOPE1", "", "No backup for job NOPE1 yet - make a Full backup first."},
                                         {"CLOUDJ", "", "Job CLOUDJ's backup is in the cloud - download it first (Storage)."}}) {
    auto s = manage::open_session(c.job, c.password, std::nullopt);
    for (int i = 0; i < 400 && s->status() == "loading"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    Json sum = s->summary();
    EXPECT_EQ(sum["status"], "error");
    std::string err = sum["error"].is_string() ? sum["error"].get<std::string>() : "";
    EXPECT_TRUE(err.size() >= c.ends.size() && err.compare(err.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
        << err;
    // A failed session is replaced by the next open with the same inputs.
    EXPECT_NE(manage::open_session(c.job, c.password, std::nullopt), s);
  }
  manage::close_session();
}

// One test program run per case would make the phone and its backup again each time;
// the session's cases share one.
TEST_F(Manage, SessionOnAGeneratedPhonesEncryptedBackup) {
  CountsEqualThePhonesDatabases();
  ConversationPagesOf150();
  PreviewsAtBothSizesAndOriginalsByteForByte();
  ACorruptPhotoGivesNoThumbnailAndTheRestLoad();
  ReopeningAtOnceLoadsWhatOneOpenLoads();
  ClosingRemovesPreviewsStillBeingMade();
  WrongPasswordAndMissingBackupFail();
}

// ---- the service ----

class ManageService : public Manage {
 protected:
  void SetUp() override {
    manage::close_session();
    svc = std::make_unique<service::Service>();
    port = svc->start(0);
    cli = std::make_unique<httplib::Client>("127.0.0.1", port);
    cli->set_read_timeout(60);
  }
  void TearDown() override {
    svc->stop();
    manage::close_session();
  }
  httplib::Headers token() { return {{"X-BRV-Token", svc->token()}}; }
  Json post(const std::string& path, const Json& body, int expect = 200) {
    auto r = cli->Post(path, token(), body.dump(), "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, expect) << path << " " << r->body;
    return Json::parse(r->body);
  }
  Json get(const std::string& path, int expect = 200) {
    auto r = cli->Get(path);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, expect) << path << " " << r->body;
    return Json::parse(r->body, nullptr, false);
  }
  void open_ready() {
    Json first = post("/api/manage/open", {{"job", JOB}, {"password", PASSWORD}});
    EXPECT_EQ(first["status"], "loading");
    for (int i = 0; i < 600; ++i) {
      if (get("/api/manage/status")["status"] != "loading") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(get("/api/manage/status")["status"], "ready");
  }
  std::unique_ptr<service::Service> svc;
  std::unique_ptr<httplib::Client> cli;
  int port = 0;
  void routes_answer_from_the_open_session();
  void recovered_saves_and_the_neighbours();
};

void ManageService::routes_answer_from_the_open_session() {
  EXPECT_EQ(get("/api/manage/status")["status"], "closed");
  EXPECT_EQ(get("/api/manage/photos", 409)["detail"], "Open a backup first.");
  EXPECT_EQ(post("/api/manage/open", {{"job", "bad job!"}}, 400)["error"], "Enter a job number first.");
  EXPECT_EQ(post("/api/manage/open", {{"job", JOB}, {"backup", "/somewhere/else"}}, 400)["error"],
            "That backup isn't available any more.");
  // While the backup loads, its lists are refused. The photos are asked for before the
  // status, so a status still "loading" means the photos were asked for during the load.
  bool refused_while_loading = false;
  for (int i = 0; i < 5 && !refused_while_loading; ++i) {
    manage::close_session();
    EXPECT_EQ(post("/api/manage/open", {{"job", JOB}, {"password", PASSWORD}})["status"], "loading");
    auto during = cli->Get("/api/manage/photos");
    ASSERT_TRUE(during);
    if (get("/api/manage/status")["status"] != "loading") continue;  // it loaded in between: again
    refused_while_loading = true;
    EXPECT_EQ(during->status, 409);
    EXPECT_EQ(Json::parse(during->body)["detail"], "Open a backup first.");
  }
  EXPECT_TRUE(refused_while_loading);
  manage::close_session();
  open_ready();
  const fs::path cache = testing::test_home() / "cache" / "manage";
  struct stat st{};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Json photos = get("/api/manage/photos");
  ASSERT_FALSE(photos.empty());
  EXPECT_EQ(get("/api/manage/contacts").size(), get("/api/manage/status")["counts"]["contacts"].get<std::size_t>());
  Json chats = get("/api/manage/chats");
  ASSERT_FALSE(chats.empty());
  EXPECT_EQ(get("/api/manage/chat?id=" + chats[0]["id"].dump())["total"], chats[0]["count"]);
  EXPECT_EQ(get("/api/manage/extras?kind=nope", 400)["detail"], "Unknown type");
  EXPECT_TRUE(get("/api/manage/extras?kind=notes").is_array());
  EXPECT_EQ(get("/api/manage/audio?kind=nope&id=1", 400)["detail"], "Unknown type");
  EXPECT_EQ(get("/api/manage/audio?kind=voicemail&id=999999", 404)["detail"], "This recording isn't in the backup.");
  // A voicemail recording (AMR in the backup) is played as M4A.
  std::string vm;
  for (const auto& v : get("/api/manage/extras?kind=voicemail")) {
    EXPECT_FALSE(v.contains("file"));
    if (v.value("audio", false) && vm.empty()) vm = v["id"].dump();
  }
  ASSERT_FALSE(vm.empty());
  auto audio = cli->Get("/api/manage/audio?kind=voicemail&id=" + vm);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->status, 200);
  EXPECT_EQ(audio->get_header_value("Content-Type"), "audio/mp4");
  EXPECT_EQ(audio->body.substr(4, 4), "ftyp");
  // The Recently Deleted messages the phone maker put in, by their texts.
  std::multiset<std::string> deleted_texts;
  const Json recovered = get("/api/manage/recovered");
  for (const auto& conv : recovered["messages"])
    for (const auto& m : conv["messages"]) deleted_texts.insert(m["text"].get<std::string>());
  const Json truth = read_json_file(phone / "deleted-ground-truth.json");
  std::multiset<std::string> planted;
  for (const auto& p : truth["planted"])
    if (p["kind"] == "recently_deleted_message")
      planted.insert(p["value"] == "" ? "[attachment or empty message]" : p["value"].get<std::string>());
  ASSERT_FALSE(planted.empty());
  EXPECT_EQ(deleted_texts, planted);
  Json older = get("/api/manage/backups");
  ASSERT_EQ(older["backups"].size(), 1u);
  EXPECT_EQ(older["backups"][0]["path"], bdir.string());

  // Thumbnails with the cache header; a video streamed with Range.
  std::string jpg, mov;
  for (const auto& p : photos) {
    if (p["ext"] == ".jpg" && jpg.empty()) jpg = p["id"];
    if (p["ext"] == ".mov" && mov.empty()) mov = p["id"];
  }
  auto thumb = cli->Get("/api/manage/thumb/" + jpg);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 200);
  EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(thumb->get_header_value("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(cli->Get("/api/manage/thumb/" + std::string(40, '0'))->status, 404);
  EXPECT_EQ(cli->Get("/api/manage/file/" + manage::file_id("HomeDomain", "Library/SMS/sms.db"))->status, 404);

  std::string rel;
  for (const auto& p : photos)
    if (p["id"] == mov) rel = p["rel"];
  const std::string whole = slurp(media.at(rel));
  auto full = cli->Get("/api/manage/file/" + mov);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->get_header_value("Content-Type"), "video/quicktime");
  EXPECT_EQ(full->body, whole);
  auto part = cli->Get("/api/manage/file/" + mov, {{"Range", "bytes=100-1099"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, whole.substr(100, 1000));

  // Nothing decrypted in the data folder outside the cache.
  for (const auto& e : fs::recursive_directory_iterator(testing::test_home())) {
    if (!e.is_regular_file()) continue;
    std::string p = e.path().string();
    if (p.rfind(cache.string(), 0) == 0 || p.rfind(bdir.parent_path().parent_path().string(), 0) == 0) continue;
    EXPECT_NE(slurp(e.path()), whole) << p;
  }

  EXPECT_EQ(post("/api/manage/close", Json::object())["ok"], true);
  EXPECT_TRUE(empty_or_missing(cache));
  EXPECT_EQ(get("/api/manage/status")["status"], "closed");

  // A service restart empties a cache left behind.
  open_ready();
  ASSERT_TRUE(cli->Get("/api/manage/thumb/" + jpg));
  EXPECT_FALSE(empty_or_missing(cache));
  svc->stop();
  svc = std::make_unique<service::Service>();
  EXPECT_TRUE(empty_or_missing(cache));
}

void ManageService::recovered_saves_and_the_neighbours() {
  open_ready();
  const Json all = get("/api/manage/recovered");
  const Json& frag = all["fragments"];
  ASSERT_FALSE(all["messages"].empty());
  ASSERT_FALSE(frag["messages"].empty());
  ASSERT_FALSE(frag["contacts"].empty());
  const long long deleted_photos =
      sqlite_count(phone / "media" / "PhotoData" / "Photos.sqlite",
                   "SELECT count(*) FROM ZASSET WHERE ZTRASHEDSTATE<>0 AND ZLOCALRESOURCESSTATE=1");
  ASSERT_GT(deleted_photos, 0);
  // The CSV's Type column, read by Python's csv module.
  auto csv_types = [](const fs::path& folder) {
    RunResult r = run_capture({"/usr/bin/python3", "-c",
                               "import csv,sys; rows=list(csv.reader(open(sys.argv[1], encoding='utf-8-sig')));"
                               "print(rows[0]); [print(r[0]) for r in rows[1:]]",
                               (folder / "recovered.csv").string()});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  };
  auto types_of = [](const Json& convs, std::size_t message_frags, std::size_t wa_frags, const Json& contacts) {
    std::string out = "['Type', 'Chat', 'When', 'From', 'Text', 'Deleted on']\n";
    for (const auto& c : convs)
      for (std::size_t i = 0; i < c["messages"].size(); ++i) out += "Recently deleted message\n";
    for (std::size_t i = 0; i < message_frags; ++i) out += "Message fragment\n";
    for (std::size_t i = 0; i < wa_frags; ++i) out += "WhatsApp fragment\n";
    for (const auto& c : contacts) out += "Deleted contact " + c["type"].get<std::string>() + "\n";
    return out;
  };

  // An empty pick saves everything recovered.
  fs::path folder = post("/api/manage/save_recovered", Json::object())["folder"].get<std::string>();
  Json rec = read_json_file(folder / "recovered.json");
  EXPECT_EQ(rec["job"], JOB);
  std::size_t deleted_messages = 0;
  for (const auto& c : all["messages"]) deleted_messages += c["messages"].size();
  EXPECT_EQ(rec["deleted_messages"], deleted_messages);
  EXPECT_EQ(rec["fragments"], frag["messages"].size() + frag["contacts"].size() + frag["whatsapp"].size());
  EXPECT_EQ(rec["deleted_photos"], deleted_photos);
  EXPECT_EQ(slurp(folder / "recovered.csv").substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(csv_types(folder), types_of(all["messages"], frag["messages"].size(), frag["whatsapp"].size(), frag["contacts"]));
  EXPECT_NE(slurp(folder / "recovered.html").find("Recovered items - job " + JOB), std::string::npos);
  fs::remove_all(folder);  // a save in the same second writes the same folder

  // A pick keeps only what the session really holds: a conversation changed in one field,
  // a text and a contact detail it never found, and keys it does not know are left out;
  // the deleted photos are counted whatever was picked.
  const Json conv = all["messages"][0];
  Json changed = conv;
  changed["title"] = "Someone else";
  const Json pick{{"messages", Json::array({conv, changed})},
                  {"message_fragments", Json::array({frag["messages"][0], "never on this phone"})},
                  {"contacts", Json::array({frag["contacts"][0], {{"type", "phone"}, {"value", "+1 555 0100 999"}}})},
                  {"whatsapp", Json::array({"not a fragment either"})},
                  {"photos", Json::array({"ignored"})}};
  fs::path narrow = post("/api/manage/save_recovered", pick)["folder"].get<std::string>();
  Json nrec = read_json_file(narrow / "recovered.json");
  EXPECT_EQ(nrec["deleted_messages"], conv["messages"].size());
  EXPECT_EQ(nrec["fragments"], 2);
  EXPECT_EQ(nrec["deleted_photos"], deleted_photos);
  EXPECT_EQ(csv_types(narrow), types_of(Json::array({conv}), 1, 0, Json::array({frag["contacts"][0]})));

  // Sending: nothing saved yet, then a saved folder with only Messages/ sends one ZIP.
  EXPECT_EQ(post("/api/manage/airdrop", Json::object(), 404)["detail"], "Nothing saved yet.");
  fs::path sel = testing::test_home() / "exports" / (JOB + "_selected_20240101_090000");
  testing::write_text(sel / "Messages" / "index.html", "<p>hi</p>");
  testing::write_text(testing::test_home() / "cache" / "manage" / "last_selected.txt", sel.string() + "\n");
  Json sent = post("/api/manage/airdrop", Json::object());
  EXPECT_EQ(sent["ok"], true);
  EXPECT_NE(sent["message"].get<std::string>().find("AirDrop isn't available on this computer"), std::string::npos);
  RunResult unzip = run_capture({"/usr/bin/python3", "-c",
                                 "import zipfile,sys; print(zipfile.ZipFile(sys.argv[1]).namelist())",
                                 (sel / "Messages_chats.zip").string()});
  EXPECT_EQ(unzip.output, "['Messages/index.html']\n");
  // A ZIP that cannot be written whole (here a full disk: its part file leads to
  // /dev/full) is an error, not a file to offer.
  std::mt19937 noise(7);
  for (const std::size_t size : {std::size_t{200}, std::size_t{3000000}}) {  // fails at closing, and while writing
    fs::remove(sel / "Messages_chats.zip");
    std::string bytes(size, '\0');  // does not shrink when compressed
    for (auto& b : bytes) b = static_cast<char>(noise());
    testing::write_text(sel / "Messages" / "index.html", bytes);
    fs::create_symlink("/dev/full", sel / "Messages_chats.zip.part");
    auto full = cli->Post("/api/manage/airdrop", token(), "{}", "application/json");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 500) << size << " " << full->body;
    EXPECT_FALSE(fs::exists(sel / "Messages_chats.zip")) << size;
    EXPECT_FALSE(fs::is_symlink(sel / "Messages_chats.zip.part")) << size;
  }
  fs::remove_all(sel);
  EXPECT_EQ(post("/api/manage/airdrop", Json::object(), 404)["detail"], "Nothing saved yet.");

  // The newest finished deep scan, skipping a newer unfinished one.
  auto scan = [&](const std::string& stamp, const std::string& state) {
    fs::path d = testing::test_home() / "backups" / (JOB + "-scan_" + stamp) / "UDID1";
    testing::write_text(d / "Manifest.plist", "<plist/>");
    testing::write_text(d / "Status.plist",
                        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>SnapshotState</key><string>" +
                            state + "</string></dict></plist>");
    return d;
  };
  fs::path done = scan("20240102_0900", "finished");
  scan("20240103_0900", "uploading");
  Json latest = get("/api/recovery/latest?job=" + JOB);
  EXPECT_EQ(latest["scan"], done.string());
  EXPECT_EQ(latest["job"], bdir.string());
  EXPECT_EQ(get("/api/recovery/latest?job=../x"), Json::object());

  // The WhatsApp transfer record.
  fs::create_directories(testing::test_home() / "transfers");
  write_json_file(testing::test_home() / "transfers" / "W1_whatsapp.json",
                  Json{{"job", "W1"}, {"before", {{"apps", {{"WhatsApp", {{"chats", 42}, {"messages", 900}, {"media", 30}}}}}}}});
  Json a = post("/api/wat/android", {{"job", "W1"}, {"chats", 40}, {"media_ok", true}});
  EXPECT_EQ(a["check"]["ok"], false);
  EXPECT_EQ(a["check"]["apps"][0]["messages"], Json::array({900, 0}));
  Json b = post("/api/wat/settings", {{"job", "W1"}, {"direction", "android"}, {"app", "Other"}});
  EXPECT_FALSE(b.contains("check"));
  EXPECT_EQ(b["direction"], "android");
  EXPECT_FALSE(b.contains("app"));
  EXPECT_EQ(get("/api/wat?job=NEW1"), Json({{"job", "NEW1"}}));
}

TEST_F(ManageService, RoutesRecoveredItemsAndNeighbours) {
  routes_answer_from_the_open_session();
  manage::close_session();
  svc = std::make_unique<service::Service>();
  port = svc->start(0);
  cli = std::make_unique<httplib::Client>("127.0.0.1", port);
  cli->set_read_timeout(60);
  recovered_saves_and_the_neighbours();
}

// ---- the save tool ----

TEST_F(Manage, SaveToolWritesExactlyTheTickedItems) {
  ASSERT_TRUE(manage::heif_ok());  // also starts libvips for the read-back below
  auto s = ready_session();
  // Two photos of the same name from different folders, a HEIC, two contacts, one chat
  // and one WhatsApp chat.
  Json photos = Json::array();
  std::map<std::string, int> names;
  for (const auto& p : s->photos()) names[p["name"]]++;
  std::string twin;
  for (const auto& [n, k] : names)
    if (k > 1) twin = n;
  ASSERT_FALSE(twin.empty());
  std::vector<std::string> twin_rels;
  for (const auto& p : s->photos())
    if (p["name"] == twin) {
      photos.push_back(p["id"]);
      twin_rels.push_back(p["rel"]);
    }
  Json heic = photo_with(*s, ".heic");
  photos.push_back(heic["id"]);
  Json contacts = Json::array({s->contact_list()[0]["id"], s->contact_list()[1]["id"]});
  Json chat = s->chats()[0];
  Json wa = s->wa()[0];
  Json note = (*s->extra_list("notes"))[0];
  Json selection{{"photos", photos}, {"contacts", contacts}, {"messages", Json::array({chat["id"]})},
                 {"whatsapp", Json::array({wa["id"]})}, {"extras", {{"notes", Json::array({note["id"]})}}}};
  fs::path file = testing::test_home() / "cache" / "manage" / "selection_test.json";
  write_json_file(file, selection);
  RunResult r = testing::run_kelvarn({"--run", "manage_export", "--job", JOB, "--selection", file.string(), "--heic-jpg"},
                                     {{"BRV_TICKET", "0123456789"}, {"BRV_BACKUP_PASSWORD", PASSWORD}});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(fs::exists(file));
  fs::path out;
  for (const auto& e : fs::directory_iterator(testing::test_home() / "exports"))
    if (e.path().filename().string().rfind(JOB + "_selected_2", 0) == 0) out = e.path();
  ASSERT_FALSE(out.empty()) << r.output;

  // Photos: originals byte for byte under their phone names, the second twin with "_1".
  std::string stem = fs::path(twin).stem().string(), ext = fs::path(twin).extension().string();
  EXPECT_EQ(slurp(out / "Photos" / twin), slurp(media.at(twin_rels[0])));
  EXPECT_EQ(slurp(out / "Photos" / (stem + "_1" + ext)), slurp(media.at(twin_rels[1])));
  fs::path heic_out = out / "Photos" / heic["name"].get<std::string>();
  EXPECT_EQ(slurp(heic_out), slurp(media.at(heic["rel"])));
  fs::path jpg_copy = heic_out;
  jpg_copy += ".jpg";
  ASSERT_TRUE(fs::exists(jpg_copy));
  EXPECT_EQ(vips_foreign_find_load(jpg_copy.c_str()), std::string("VipsForeignLoadJpegFile"));
  EXPECT_EQ(fs::last_write_time(jpg_copy), fs::last_write_time(heic_out));

  // Contacts through vobject, messages and WhatsApp through Python's csv.
  RunResult cards = run_capture({"/usr/bin/python3", "-c", "import vobject,sys; print(len(list(vobject.readComponents(open(sys.argv[1]).read()))))",
                                 (out / "Contacts" / "contacts.vcf").string()});
  EXPECT_EQ(cards.output, "2\n") << cards.output;
  const char* csv_chats =
      "import csv,sys,glob; rows=list(csv.reader(open(glob.glob(sys.argv[1])[0], encoding='utf-8-sig')));"
      "print(len(set(r[0] for r in rows[1:])), len(rows)-1)";
  RunResult m = run_capture({"/usr/bin/python3", "-c", csv_chats, (out / "Messages" / "*.csv").string()});
  EXPECT_EQ(m.output, "1 " + chat["count"].dump() + "\n") << m.output;
  RunResult w = run_capture({"/usr/bin/python3", "-c", csv_chats, (out / "WhatsApp" / "*" / "whatsapp.csv").string()});
  EXPECT_EQ(w.output.substr(0, 2), "1 ") << w.output;

  Json rec = read_json_file(out / "selected.json");
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"job", "date", "folder", "photos", "contacts", "messages", "whatsapp", "notes"}));
  EXPECT_EQ(rec["notes"], 1);
  RunResult notes = run_capture({"/usr/bin/python3", "-c",
                                 "import csv,sys; rows=list(csv.reader(open(sys.argv[1], encoding='utf-8-sig'))); print(len(rows)-1, rows[1][0])",
                                 (out / "Notes" / "notes.csv").string()});
  EXPECT_EQ(notes.output, "1 " + note["title"].get<std::string>() + "\n");
  EXPECT_EQ(rec["photos"]["saved"], photos.size());
  EXPECT_EQ(rec["photos"]["failed"], 0);
  EXPECT_EQ(slurp(testing::test_home() / "cache" / "manage" / "last_selected.txt"), out.string());

  // The ticked contacts added to the connected phone through its sync service; with
  // iCloud Contacts on the phone refuses and the run fails with the hint.
  auto phone_contacts = [] {
    long long n = 0;
    const Json all = read_json_file(phone / "sync" / "com.apple.Contacts.json");
    for (auto it = all.begin(); it != all.end(); ++it)
      n += it->is_object() && it->value("com.apple.syncservices.RecordEntityName", std::string()) == "com.apple.contacts.Contact";
    return n;
  };
  const long long before = phone_contacts();
  auto to_phone = [&] {
    write_json_file(file, Json{{"contacts", contacts}});
    return testing::run_kelvarn({"--run", "manage_export", "--job", JOB, "--selection", file.string(), "--to-phone", "contacts"},
                                {{"BRV_TICKET", "0123456789"}, {"BRV_BACKUP_PASSWORD", PASSWORD},
                                 {"KELVARN_SIM_PHONES", (world->path() / "phones").string()}});
  };
  RunResult pushed = to_phone();
  EXPECT_EQ(pushed.status, 0) << pushed.output;
  EXPECT_NE(pushed.output.find("  ✔ 2 contact(s) added to the iPhone - check the Contacts app."), std::string::npos)
      << pushed.output;
  EXPECT_EQ(phone_contacts(), before + 2);
  Json device = read_json_file(phone / "device.json");
  device["icloud_contacts"] = true;
  write_json_file(phone / "device.json", device);
  RunResult refused = to_phone();
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.output.find("Usually iCloud Contacts is ON"), std::string::npos) << refused.output;
  EXPECT_EQ(phone_contacts(), before + 2);

  // Nothing ticked: status 2.
  write_json_file(file, Json::object());
  RunResult none = testing::run_kelvarn({"--run", "manage_export", "--job", JOB, "--selection", file.string()},
                                        {{"BRV_TICKET", "0123456789"}, {"BRV_BACKUP_PASSWORD", PASSWORD}});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.output.find("Nothing is ticked."), std::string::npos);
}

}  // namespace
}  // namespace kelvarn

namespace kelvarn {
namespace {

// A camera roll large enough to be listed on several threads: the photos come newest
// first, those of the same time in the manifest's order, hidden folders and other files
// left out, and the library's flags and creation dates land on their own photos.
TEST(ManageRoll, ThousandsOfPhotosListNewestFirstInManifestOrder) {
  manage::close_session();
  TempDir dir("manage-roll");
  const std::string job = "ROLL1";
  const fs::path bdir = testing::test_home() / "backups" / (job + "_20240101_0900") / "ROLL00000000000000000000000000000000000";
  fs::path tiny = dir / "tiny.jpg";
  testing::write_text(tiny, "not looked at while listing");
  fs::path photos_db = dir / "Photos.sqlite";
  // 2001-01-01 + 800000000 s is 2026-05-09; the photos' own times are in 2023.
  RunResult made = run_capture({"sqlite3", photos_db.string(),
                   "CREATE TABLE ZASSET(Z_PK INTEGER PRIMARY KEY, ZDIRECTORY TEXT, ZFILENAME TEXT, ZTRASHEDSTATE INTEGER,"
                   " ZTRASHEDDATE REAL, ZHIDDEN INTEGER, ZDATECREATED REAL);"
                   "INSERT INTO ZASSET VALUES(1,'DCIM/104APPLE','IMG_4321.JPG',1,800000100,0,800000000),"
                   "(2,'DCIM/100APPLE','IMG_0007.JPG',0,NULL,1,NULL);"});
  ASSERT_EQ(made.status, 0) << made.output;
  backup::BackupDevice dev;
  dev.udid = bdir.filename().string();
  std::map<std::string, std::int64_t> modified;
  {
    backup::BackupWriter w(bdir, dev, backup::WriterOptions{});
    for (int i = 0; i < 6000; ++i) {
      char rel[64];
      std::snprintf(rel, sizeof rel, "Media/DCIM/%03dAPPLE/IMG_%04d.%s", 100 + i / 1000, i, i % 10 == 3 ? "MOV" : "JPG");
      const std::int64_t t = 1690000000 + (i * 7 % 1500) * 60;  // four photos to each minute
      w.add_file("CameraRollDomain", rel, tiny, t);
      modified[rel] = t;
    }
    w.add_file("CameraRollDomain", "Media/DCIM/.hidden/IMG_0001.JPG", tiny, 1800000000);
    w.add_file("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.AAE", tiny, 1800000000);
    w.add_file("CameraRollDomain", "Media/PhotoData/Photos.sqlite", photos_db, 1700000000);
    w.finish();
  }
  // The manifest's order, read by sqlite3; then newest first, equal times in that order.
  RunResult order = run_capture({"sqlite3", "-readonly", (bdir / "Manifest.db").string(),
                                 "SELECT relativePath FROM Files WHERE domain = 'CameraRollDomain' ORDER BY rowid"});
  ASSERT_EQ(order.status, 0) << order.output;
  std::vector<std::pair<std::string, std::string>> want;  // rel, date
  std::istringstream lines(order.output);
  for (std::string rel; std::getline(lines, rel);)
    if (modified.count(rel))
      want.emplace_back(rel, rel == "Media/DCIM/104APPLE/IMG_4321.JPG" ? manage::iso_offset(978307200.0 + 800000000)
                                                                        : manage::iso_offset(modified[rel]));
  ASSERT_EQ(want.size(), 6000u);
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  auto s = manage::open_session(job, "", std::nullopt);
  for (int i = 0; i < 600 && s->status() == "loading"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(s->status(), "ready") << s->summary().dump();
  const Json photos = s->photos();
  ASSERT_EQ(photos.size(), want.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (photos[i]["rel"] != want[i].first || photos[i]["date"] != want[i].second) ++wrong;
  EXPECT_EQ(wrong, 0u) << "first: " << photos[0].dump() << " wanted " << want[0].first;
  const Json counts = s->summary()["counts"];
  EXPECT_EQ(counts["photos"], 5400);
  EXPECT_EQ(counts["videos"], 600);
  EXPECT_EQ(counts["deleted_photos"], 1);
  EXPECT_EQ(counts["hidden_photos"], 1);
  EXPECT_EQ(photos[0]["rel"], "Media/DCIM/104APPLE/IMG_4321.JPG");  // its library date is the newest
  EXPECT_EQ(photos[0]["deleted"], true);
  EXPECT_TRUE(photos[0].contains("trashed"));
  for (const auto& p : photos)
    if (p["rel"] == "Media/DCIM/100APPLE/IMG_0007.JPG") {
      EXPECT_EQ(p["hidden"], true);
    }
  // Every record is found again by its id, as the previews look it up.
  const auto sample = photos[4321];
  EXPECT_EQ(sample["id"], manage::file_id("CameraRollDomain", sample["rel"].get<std::string>()));
  manage::close_session();
}

}  // namespace
}  // namespace kelvarn
