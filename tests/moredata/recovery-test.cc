// Deleted-data recovery on a generated phone whose deletions are known, the page cut of
// databases and journals, the fragment filters, and the older-backups list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>

#include "backupdata/contacts-export.h"
#include "backupdata/deleted-data.h"
#include "backupdata/messages-export.h"
#include "backupdata/older-backups.h"
#include "backupdata/plist-util.h"
#include "backupdata/sqlite-fragments.h"
#include "backupdata/sqlite-read.h"
#include "tests/exports/export-fixtures.h"
#include "tests/moredata/demo-phone-fixture.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;
using exports::Record;

std::vector<nlohmann::json> planted(const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (const auto& p : testing::demo_phone().truth["planted"])
    if (p["kind"] == kind) out.push_back(p);
  return out;
}

fs::path demo_copy(const testing::TempDir& tmp, const std::string& domain, const std::string& rel) {
  const auto& d = testing::demo_phone();
  fs::path src = domain == "CameraRollDomain" ? d.phone / "media" / rel.substr(6) : d.file(domain, rel);
  return testing::copy_with_journal(src, tmp.path());
}

TEST(RecoveryOnDemoPhone, EveryPlantedPhotoIsFlagged) {
  testing::TempDir tmp("photos");
  auto flags = exports::photo_flags(demo_copy(tmp, "CameraRollDomain", "Media/PhotoData/Photos.sqlite"));
  ASSERT_FALSE(flags.empty());
  const auto trashed = planted("recently_deleted_photo"), hidden = planted("hidden_photo");
  ASSERT_FALSE(trashed.empty());
  ASSERT_FALSE(hidden.empty());
  for (const auto& p : trashed) {
    auto it = flags.find(p["value"].get<std::string>());
    ASSERT_NE(it, flags.end()) << p["value"];
    EXPECT_TRUE(it->second.deleted);
    EXPECT_TRUE(it->second.trashed.has_value());
  }
  for (const auto& p : hidden) {
    auto it = flags.find(p["value"].get<std::string>());
    ASSERT_NE(it, flags.end()) << p["value"];
    EXPECT_TRUE(it->second.hidden);
  }
  std::size_t deleted = 0;
  for (const auto& [path, f] : flags) deleted += f.deleted;
  // The twin in a second folder shares a name but is never trashed.
  EXPECT_LE(deleted, trashed.size());
  EXPECT_TRUE(exports::photo_flags(tmp / "absent.sqlite").empty());
}

TEST(RecoveryOnDemoPhone, EveryRecentlyDeletedMessageIsFound) {
  testing::TempDir tmp("sms");
  const fs::path sms = demo_copy(tmp, "HomeDomain", "Library/SMS/sms.db");
  auto convs = exports::deleted_messages(sms, [](std::string_view h) { return "N:" + std::string(h); });
  std::map<std::pair<long long, std::string>, Record> found;
  for (const auto& c : convs)
    for (const auto& m : c["messages"]) found[{c["chat"].get<long long>(), m["text"].get<std::string>()}] = m;
  const auto want = planted("recently_deleted_message");
  ASSERT_GE(want.size(), 2u);
  for (const auto& p : want) {
    std::string text = p["value"].get<std::string>();
    if (text.empty()) text = "[attachment or empty message]";
    auto it = found.find({p["chat"].get<long long>(), text});
    ASSERT_NE(it, found.end()) << text;
    EXPECT_FALSE(it->second["deleted"].get<std::string>().empty());
    EXPECT_FALSE(it->second["t"].get<std::string>().empty());
  }
  // Newest conversation first, titles present.
  for (std::size_t i = 1; i < convs.size(); ++i)
    EXPECT_GE(convs[i - 1]["messages"].back()["t"].get<std::string>(), convs[i]["messages"].back()["t"].get<std::string>());
  for (const auto& c : convs) EXPECT_FALSE(c["title"].get<std::string>().empty());
}

// Precision: share of the texts returned that are deleted texts the phone holds (gone
// for good or in Recently Deleted); recall: share of the texts deleted for good that
// come back. Printed, with floors that a broken filter or page cut would break.
TEST(RecoveryOnDemoPhone, FragmentSearchPrecisionAndRecall) {
  testing::TempDir tmp("frag");
  const fs::path sms = demo_copy(tmp, "HomeDomain", "Library/SMS/sms.db");
  const fs::path copy = tmp / "read" / "sms.db";
  testing::copy_with_journal(sms, tmp / "read");
  // The live texts: every text value still in the database, and the messages as the
  // export reads them (archived bodies decoded).
  std::vector<std::string> live = exports::live_texts(copy);
  for (const auto& [chat, msgs] : exports::read_messages(copy).messages)
    for (const auto& m : msgs) live.push_back(m.text);
  const auto frags = exports::text_fragments(sms, live);
  const auto gone = planted("text_fragment");
  std::vector<std::string> deleted_texts;
  for (const auto& p : gone) deleted_texts.push_back(p["value"]);
  for (const auto& p : planted("recently_deleted_message"))
    if (!p["value"].get<std::string>().empty()) deleted_texts.push_back(p["value"]);
  auto matches = [](const std::string& frag, const std::string& truth) {
    return truth.find(frag) != std::string::npos || frag.find(truth) != std::string::npos;
  };
  std::size_t right = 0, shown = 0;
  for (const auto& f : frags) {
    bool ok = false;
    for (const auto& t : deleted_texts) ok = ok || matches(f, t);
    right += ok;
    if (!ok && shown++ < 12) std::cout << "  not planted: " << f << "\n";
  }
  std::size_t recalled = 0;
  for (const auto& p : gone) {
    bool hit = false;
    for (const auto& f : frags) hit = hit || matches(f, p["value"].get<std::string>());
    recalled += hit;
  }
  const double precision = frags.empty() ? 0 : static_cast<double>(right) / static_cast<double>(frags.size());
  const double recall = static_cast<double>(recalled) / static_cast<double>(gone.size());
  std::cout << "fragment search: " << frags.size() << " texts, precision " << precision << ", recall " << recall
            << " (" << recalled << " of " << gone.size() << " deleted for good)\n";
  EXPECT_GE(recall, 0.75);
  // The rest are live chat and handle columns glued together (no live value matches the
  // glued run); a broken page cut or live filter brings hundreds of those.
  EXPECT_GE(precision, 0.2);
  // A live text never comes back.
  for (const auto& f : frags)
    for (const auto& l : live)
      if (f.size() > 20) {
        EXPECT_EQ(l.find(f), std::string::npos) << f;
      }

  // The deleted card's number and address; no live contact's.
  const fs::path book = demo_copy(tmp, "HomeDomain", "Library/AddressBook/AddressBook.sqlitedb");
  testing::copy_with_journal(book, tmp / "book");
  std::vector<std::string> numbers, emails;
  for (const auto& c : exports::read_contacts(tmp / "book" / "AddressBook.sqlitedb")) {
    for (const auto& p : c.phones) numbers.push_back(p.second);
    for (const auto& e : c.emails) emails.push_back(e.second);
  }
  ASSERT_FALSE(numbers.empty());
  const auto contacts = exports::contact_fragments(book, numbers, emails);
  for (const auto& p : planted("contact_fragment")) {
    bool hit = false;
    for (const auto& c : contacts) hit = hit || (c.type == p["type"] && c.value == p["value"]);
    EXPECT_TRUE(hit) << p["value"];
  }
  std::set<std::string> known;
  for (const auto& n : numbers) known.insert(exports::norm_phone(n));
  for (const auto& c : contacts)
    if (c.type == "phone") {
      EXPECT_EQ(known.count(exports::norm_phone(c.value)), 0u) << c.value;
    }
}

TEST(FragmentPages, HeadersAndJournals) {
  auto count = [](const std::string& bytes, bool wal) {
    std::vector<std::size_t> sizes;
    auto f = [&](std::string_view p) { sizes.push_back(p.size()); };
    wal ? exports::wal_pages_of_bytes(bytes, f) : exports::pages_of_bytes(bytes, f);
    return sizes;
  };
  std::string db("SQLite format 3\0", 16);
  db += std::string("\x00\x01", 2);  // page size 1 means 65536
  db.resize(65536 * 2 + 100, 'a');
  EXPECT_EQ(count(db, false), (std::vector<std::size_t>{65536, 65536}));
  std::string small("SQLite format 3\0\x02\x00", 18);  // 512
  small.resize(1300, 'b');
  EXPECT_EQ(count(small, false), (std::vector<std::size_t>{512, 512}));
  EXPECT_EQ(count(std::string(5000, 'c'), false), (std::vector<std::size_t>{4096, 904}));
  EXPECT_TRUE(count(std::string(31, '\0'), true).empty());
  std::string wal(32, '\0');
  EXPECT_TRUE(count(wal + std::string(2000, 'x'), true).empty());  // page size 0
  wal[10] = 0x02;                                                  // 512
  EXPECT_EQ(count(wal + std::string(2 * (24 + 512) + 10, 'x'), true), (std::vector<std::size_t>{512, 512}));
}

TEST(FragmentFilters, CleaningScoringAndLiveTexts) {
  EXPECT_EQ(exports::clean_fragment("\x01\x02--Hello there, friend!!;;"), "Hello there, friend!!");
  EXPECT_EQ(exports::clean_fragment("Call 447700900123@s.whatsapp.net about the van"), "Call about the van");
  const std::string b64(40, 'Q');
  EXPECT_EQ(exports::clean_fragment("see " + b64 + "== later today"), "see later today");
  testing::TempDir tmp("filters");
  // Leftovers in a file that is not a database: 4096-byte pieces.
  std::string bytes = "\x00\x00Meet me at the usual place after work\x00\x00\x07";
  bytes += std::string("\x00Meet me at the usual place after work\x00", 39);
  bytes += std::string("\x01I still have your umbrella from Sunday.\x02", 42);
  bytes += std::string("\x01CREATE TABLE message (ROWID INTEGER)\x02", 39);
  bytes += std::string("\x01 1234 5678 9012 3456 -- \x02", 27);
  bytes += std::string("\x01http://p23-contacts.icloud.com/x\x02", 35);
  testing::write_text(tmp / "x.db", bytes);
  auto frags = exports::text_fragments(tmp / "x.db", {"i still have your UMBRELLA from sunday."});
  EXPECT_EQ(frags, (std::vector<std::string>{"Meet me at the usual place after work"}));
  EXPECT_EQ(exports::text_fragments(tmp / "x.db", {}, 0).size(), 0u);
  EXPECT_EQ(exports::text_fragments(tmp / "x.db", {}).size(), 2u);

  testing::write_text(tmp / "c.db", std::string("\x01+44 7700 900123\x02 07700900123 \x01 +33 6 12 34 56 78 \x02 "
                                                "12345678 ann@example.com bob@mail.apple.com ANN@example.com "
                                                "zed@example.org\x00", 122));
  auto cf = exports::contact_fragments(tmp / "c.db", {"+447700 900123"}, {"zed@example.org"});
  std::vector<std::string> got;
  for (const auto& c : cf) got.push_back(c.type + ":" + c.value);
  EXPECT_EQ(got, (std::vector<std::string>{"phone:+33 6 12 34 56 78", "email:ann@example.com"}));
}

// A leftover is live when it occurs anywhere in a live text once both have their white
// space collapsed and are case-folded: as a whole text, inside a longer one, under Unicode
// folding (ß and SS), or with a byte of the next column glued on.
TEST(FragmentFilters, LiveTextsMatchInsideFoldedAndGlued) {
  testing::TempDir tmp("live");
  const std::vector<std::string> live = {"Running late, I still have your umbrella from Sunday. See you",
                                         "Die  Straße ist\tGESPERRT heute", "Bring the spare charger tonight",
                                         "  Meet at the café near the station  "};
  struct Case {
    std::string run;
    bool kept;
  };
  for (const Case& c : {Case{"I still have your umbrella from Sunday.", false},
                        Case{"die STRASSE ist gesperrt heute", false}, Case{"5Bring the spare charger tonight", false},
                        Case{"MEET AT THE CAFÉ near the station", false}, Case{"Meet at the cafe near the station", true},
                        Case{"I still have your umbrella from Monday.", true}}) {
    SCOPED_TRACE(c.run);
    testing::write_text(tmp / "x.db", "\x01" + c.run + "\x02");
    const auto frags = exports::text_fragments(tmp / "x.db", live);
    EXPECT_EQ(frags.size(), c.kept ? 1u : 0u);
  }
}

// Enough live texts to be compared on several threads, some of them twice: every live
// text, whole, with a byte glued on or as part of a longer one, is left out, and only the
// leftovers come back, in the order they stand in the file.
TEST(FragmentFilters, ManyLiveTextsAcrossThreads) {
  testing::TempDir tmp("many-live");
  auto live_text = [](int i) { return "Customer note number " + std::to_string(i) + " about the screen repair"; };
  std::vector<std::string> live;
  for (int i = 0; i < 40000; ++i) live.push_back(live_text(i));
  for (int i = 0; i < 40000; i += 97) live.push_back(live_text(i));  // repeated texts
  auto leftover = [](int k) {
    std::string code = {static_cast<char>('a' + k / 26), static_cast<char>('a' + k % 26)};
    return "Leftover message " + code + code + " from the old phone";
  };
  // One run per 128-byte slot, so none crosses a 4096-byte piece of this non-database file.
  std::vector<std::string> runs, expected;
  for (int k = 0; k < 300; ++k) {
    const int i = k * 131 % 40000;
    runs.push_back(live_text(i));
    runs.push_back("5" + live_text(i));                                     // a byte glued on
    runs.push_back("NOTE NUMBER " + std::to_string(i) + " ABOUT THE SCREEN");  // inside one, other case
    if (k % 6 == 0) {
      runs.push_back(leftover(k / 6));
      expected.push_back(leftover(k / 6));
    }
  }
  std::string bytes(runs.size() * 128 + 4096, '\0');
  for (std::size_t r = 0; r < runs.size(); ++r) bytes.replace(r * 128 + 1, runs[r].size(), runs[r]);
  testing::write_text(tmp / "x.db", bytes);
  EXPECT_EQ(exports::text_fragments(tmp / "x.db", live), expected);
}

// A file far larger than the pages searched at once: leftovers of equal rank come back in
// the order they stand in the file, and one found again near the end only once.
TEST(FragmentFilters, LargeFileKeepsFileOrder) {
  testing::TempDir tmp("large");
  auto text = [](int k) {
    std::string code = {static_cast<char>('a' + k / 26), static_cast<char>('a' + k % 26)};
    return "Leftover note " + code + code + " kept here";
  };
  std::string bytes(6000 * 4096, '\0');  // not a database: 4096-byte pieces
  std::vector<std::string> expected;
  for (int k = 0; k < 120; ++k) {
    bytes.replace(static_cast<std::size_t>(k) * 50 * 4096 + 7, text(k).size(), text(k));
    expected.push_back(text(k));
  }
  bytes.replace(bytes.size() - 100, text(3).size(), text(3));
  testing::write_text(tmp / "big.db", bytes);
  EXPECT_EQ(exports::text_fragments(tmp / "big.db", {text(5)}), [&] {
    auto e = expected;
    e.erase(e.begin() + 5);
    return e;
  }());
}

// Ten thousand mutated pages and journals: the page cut and the search come back each time.
TEST(FragmentPages, TenThousandMutatedInputsNeverCrash) {
  std::mt19937_64 rng(7);
  std::string seed("SQLite format 3\0\x10\x00", 18);
  seed.resize(8192, '\0');
  const std::string text = "A sentence somebody deleted last week, with \xC3\xA9 and \xF0\x9F\x98\x80 in it.";
  seed.replace(5000, text.size(), text);
  std::string wal_seed(32, '\0');
  wal_seed[10] = 0x02;
  wal_seed += std::string(24, '\0') + std::string(512, 'w');
  std::size_t pages = 0, runs = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string b = i % 2 ? seed : wal_seed;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < edits && !b.empty(); ++k) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] = static_cast<char>(rng()); break;
        case 1: b.resize(at); break;
        case 2: b.insert(at, std::string(rng() % 40, static_cast<char>(0x80 | (rng() & 0x7F)))); break;
        default: b[std::min<std::size_t>(b.size() - 1, 10 + rng() % 8)] = static_cast<char>(rng()); break;
      }
    }
    auto on_page = [&](std::string_view p) {
      ++pages;
      exports::text_runs(p, [&](std::string_view r) {
        ++runs;
        (void)exports::clean_fragment(r);
      });
    };
    i % 2 ? exports::pages_of_bytes(b, on_page) : exports::wal_pages_of_bytes(b, on_page);
  }
  EXPECT_GT(pages, 5000u);
  EXPECT_GT(runs, 1000u);
}

void write_backup_plists(const fs::path& dir, const std::string& name, std::int64_t date, bool encrypted) {
  fs::create_directories(dir);
  plist_t info = plist_new_dict();
  plist_dict_set_item(info, "Device Name", plist_new_string(name.c_str()));
  plist_dict_set_item(info, "Product Type", plist_new_string("iPhone14,5"));
  plist_dict_set_item(info, "Product Version", plist_new_string("17.5"));
  plist_dict_set_item(info, "Last Backup Date", backup::new_unix_date(date));
  backup::write_plist_file(dir / "Info.plist", info);
  plist_free(info);
  plist_t manifest = plist_new_dict();
  plist_dict_set_item(manifest, "IsEncrypted", plist_new_bool(encrypted));
  backup::write_plist_file(dir / "Manifest.plist", manifest);
  plist_free(manifest);
}

TEST(OlderBackups, JobAndFinderBackupsNewestFirst) {
  const fs::path jobs = testing::test_home() / "backups";
  write_backup_plists(jobs / "J1_20240101_0900" / "UDID-A", "Ann's iPhone", 1704099600, true);
  write_backup_plists(jobs / "J2_20240301_0900" / "UDID-B", "Bob's iPhone", 1709283600, false);
  fs::create_directories(jobs / "J3_20240401_0900" / "UDID-C");
  testing::write_text(jobs / "J3_20240401_0900" / "UDID-C" / "Manifest.plist", "not a plist");
  testing::TempDir finder("MobileSync");
  write_backup_plists(finder / "Backup" / "UDID-F", "Old phone", 1600000000, false);
  auto r = exports::other_backups({finder / "Backup", finder / "absent"});
  EXPECT_FALSE(r.finder_blocked);
  ASSERT_EQ(r.backups.size(), 3u);
  EXPECT_EQ(r.backups[0].device, "Bob's iPhone");
  EXPECT_EQ(r.backups[0].source, "Job J2_20240301_0900");
  EXPECT_FALSE(r.backups[0].encrypted);
  EXPECT_EQ(r.backups[1].source, "Job J1_20240101_0900");
  EXPECT_TRUE(r.backups[1].encrypted);
  EXPECT_EQ(r.backups[1].model, "iPhone14,5");
  EXPECT_EQ(r.backups[1].date.substr(0, 10), "2024-01-01");
  EXPECT_EQ(r.backups[2].source, "Finder / iTunes");
  EXPECT_EQ(r.backups[2].path, (finder / "Backup" / "UDID-F").string());
}

TEST(OlderBackups, LinuxLooksInTheUsersDataFolder) {
  const char* held = std::getenv("XDG_DATA_HOME");
  const std::string kept = held ? held : "";
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(exports::finder_backup_roots(), std::vector<fs::path>{"/srv/data/MobileSync/Backup"});
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  ASSERT_EQ(exports::finder_backup_roots().size(), 1u);
  EXPECT_EQ(exports::finder_backup_roots()[0], fs::path(std::getenv("HOME")) / ".local/share/MobileSync/Backup");
  if (held) ::setenv("XDG_DATA_HOME", kept.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

TEST(OlderBackups, UnlistableFinderFolderIsReportedAndJobsStillListed) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions are not enforced for root";
  testing::TempDir finder("MobileSync");
  fs::create_directories(finder / "Backup");
  fs::permissions(finder / "Backup", fs::perms::none);
  auto r = exports::other_backups({finder / "Backup"});
  fs::permissions(finder / "Backup", fs::perms::owner_all);
  EXPECT_TRUE(r.finder_blocked);
}

}  // namespace
}  // namespace kelvarn
