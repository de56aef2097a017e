// Every further data type of an open backup, read in the order the Manage view lists them.
#include <functional>

#include "backupdata/backup-reader.h"
#include "backupdata/more-data.h"

namespace kelvarn::exports {
namespace fs = std::filesystem;

namespace {

// Extracts the main file into dest under its own file name, then tries its -wal and -shm
// companions beside it, and returns the main file's path. A failure on the main file propagates to
// the caller, where read() takes it to mean the kind is absent.
fs::path copy_from(const backup::Backup& backup, std::string_view domain, std::string_view rel, const fs::path& dest) {
  fs::create_directories(dest);
  const std::string name = fs::path(std::string(rel)).filename().string();
  backup.extract(domain, rel, dest / name);
  // The journal holds the newest rows on many phones; a backup without one is normal.
  for (const char* suffix : {"-wal", "-shm"}) {
    // Each companion is optional. A missing one throws and is ignored, so only the main file can
    // make the copy fail.
    try {
      backup.extract(domain, std::string(rel) + suffix, dest / (name + suffix));
    } catch (const std::exception&) {
    }
  }
  return dest / name;
}

}  // namespace

// Appends each reader's records to result.kinds under its kind, and turns reader failures into
// warnings. copy defaults to extracting from this backup, and progress may be empty.
LoadResult load_all(const backup::Backup& backup, const fs::path& work, const Lookup& lookup, CopyFunction copy,
                    const ProgressFunction& progress) {
  // The default captures backup by reference, so it is only valid during this call.
  if (!copy)
    copy = [&backup](std::string_view d, std::string_view p, const fs::path& dest) { return copy_from(backup, d, p, dest); };
  LoadResult result;
  // Every kind gets a list up front, so a kind whose database is not in the backup still appears,
  // with no records.
  for (auto k : KINDS) result.kinds[std::string(k)];
  auto say = [&](const std::string& text) {
    if (progress) progress(text);
  };
  // The copy goes to a folder named after the kind and the number of records read so far. A second
  // database of the same kind, such as the older memos location or a further reminders store,
  // lands beside the first, e.g. reminders_0 and then reminders_5.
  auto read = [&](const std::string& kind, std::string_view domain, std::string_view path,
                  const std::function<Records(const fs::path&)>& reader) {
    auto& list = result.kinds[kind];
    fs::path db;
    try {
      db = copy(domain, path, work / (kind + "_" + std::to_string(list.size())));
    } catch (const std::exception&) {
      return;  // not in this backup
    }
    // The loop only starts once the reader has returned, so a reader that throws adds none of its
    // records.
    try {
      for (auto& r : reader(db)) list.push_back(std::move(r));
    } catch (const std::exception& e) {
      result.warnings.push_back(std::string(kind_label(kind)) + ": " + e.what());
    }
  };

  say("Reading notes…");
  read("notes", NOTES.domain, NOTES.path, [](const fs::path& p) { return read_notes(p); });
  say("Reading call history…");
  read("calls", CALLS.domain, CALLS.path, [&](const fs::path& p) { return read_calls(p, lookup); });
  read("voicemail", VOICEMAIL.domain, VOICEMAIL.path, [&](const fs::path& p) { return read_voicemail(p, lookup); });
  say("Reading voice memos…");
  read("memos", MEMOS_NEW.domain, MEMOS_NEW.path, [](const fs::path& p) { return read_memos(p, MEMOS_NEW.domain); });
  // The older location is read only when the newer one produced no memos.
  if (result.kinds["memos"].empty())
    read("memos", MEMOS_OLD.domain, MEMOS_OLD.path, [](const fs::path& p) { return read_memos(p, MEMOS_OLD.domain); });
  // A voicemail or memo whose "file" is a [domain, path] pair keeps it only if the backup has that
  // file; otherwise it becomes null. A malformed pair leaves the record as it is.
  for (const char* kind : {"voicemail", "memos"}) {
    for (auto& r : result.kinds[kind]) {
      try {
        if (r["file"].is_array() &&
            !backup.find(r["file"][0].get<std::string>(), r["file"][1].get<std::string>()))
          r["file"] = nullptr;
      } catch (const std::exception&) {
      }
    }
  }

  say("Reading calendar & reminders…");
  read("calendar", CALENDAR.domain, CALENDAR.path, [](const fs::path& p) { return read_calendar(p); });
  // Reminders can live in several store databases. The manifest lists them in path order, and the
  // -wal and -shm files are dropped because copy_from fetches them beside each store.
  std::vector<std::string> stores;
  try {
    for (const auto& row : backup.query(
             "SELECT fileID, domain, relativePath, flags, file FROM Files WHERE domain = ? AND relativePath LIKE ? "
             "AND flags = 1 ORDER BY relativePath",
             {std::string(REMINDERS_DOMAIN), std::string(REMINDERS_STORES)})) {
      const std::string rel = row.text("relativePath");
      const auto ends = [&](std::string_view s) { return rel.size() >= s.size() && rel.compare(rel.size() - s.size(), s.size(), s) == 0; };
      if (!ends("-wal") && !ends("-shm")) stores.push_back(rel);
    }
  } catch (const std::exception& e) {
    // A failed listing only adds a warning; no reminders are read.
    result.warnings.push_back(std::string("Reminders: ") + e.what());
  }
  for (const auto& rel : stores)
    read("reminders", REMINDERS_DOMAIN, rel, [](const fs::path& p) { return read_reminders(p); });

  say("Reading Safari…");
  read("bookmarks", BOOKMARKS.domain, BOOKMARKS.path, [](const fs::path& p) { return read_bookmarks(p); });
  read("history", HISTORY.domain, HISTORY.path, [](const fs::path& p) { return read_history(p); });
  return result;
}

}  // namespace kelvarn::exports
