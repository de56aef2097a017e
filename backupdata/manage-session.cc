// The Manage session: loading, the lists, conversation pages and the module's one
// current session. Previews are in manage-previews.cc.
#include "backupdata/manage-session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <future>
#include <system_error>
#include <thread>

#include "backupdata/backup-crypto.h"
#include "backupdata/backup-discovery.h"
#include "backupdata/audio-convert.h"
#include "backupdata/contacts-export.h"
#include "backupdata/deleted-data.h"
#include "backupdata/more-data.h"
#include "backupdata/sqlite-fragments.h"
#include "core/parallel.h"
#include "core/time-stamps.h"
#include "launcher/data-folder.h"
#include "launcher/save-locations.h"

namespace kelvarn::manage {
namespace fs = std::filesystem;

namespace {

// ASCII lowercasing through unsigned char, as tolower requires.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Returns the lowercased extension of the last path element, dot included. For example, "a/b.JPG"
// gives ".jpg", while "a/.hidden" and "a/b" give "".
std::string lower_ext(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return lower(std::string(name.substr(dot)));
}

// The text after the last slash, or the whole path when it has no slash.
std::string last_element(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Every character other than a letter, digit, '_' or '-' becomes '_', e.g. "job 7/a" gives
// "job_7_a". An empty job gives "_", so the folder always has a name.
std::string safe_dir_name(std::string_view job) {
  std::string out(job);
  for (char& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
  return out.empty() ? "_" : out;
}

// The readers open their copy read-write so that SQLite can use its journal, and closing
// it folds the journal into the file: what deleted rows left in the journal's frames and
// in pages reused by the fold would be gone before the fragment search looks. The search
// reads an untouched twin of the copy instead.
fs::path untouched_twin(const fs::path& db) {
  const fs::path twin = db.parent_path() / "untouched";
  fs::create_directories(twin);
  // The empty suffix copies the database itself, then the journal if there is one. Existing copies
  // are overwritten, so a reload starts from the new extraction.
  for (const char* suffix : {"", "-wal"}) {
    fs::path from = db;
    from += suffix;
    if (fs::exists(from)) fs::copy_file(from, twin / from.filename(), fs::copy_options::overwrite_existing);
  }
  return twin / db.filename();
}

// At most `limit` characters (code points) of UTF-8 text.
std::string cut_utf8(const std::string& s, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == limit) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

// An absent time gives "", and a present one gives local ISO text with its fraction.
std::string time_text(const std::optional<exports::LocalTime>& t) {
  return t ? iso_offset(t->unix, true) : std::string();
}

// Thrown for the loading failures worded for the technician.
struct NotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Always the same message, whether the password was wrong or missing.
struct WrongPassword : std::runtime_error {
  WrongPassword() : std::runtime_error("Wrong or missing backup password.") {}
};
// Ends the load of a session that was closed or replaced. Not a std::exception, so the
// steps that swallow their own failures let it through.
struct Closed {};

// Each session's own cache folder: a replaced session's load may still be running, and
// must not touch its successor's copies and previews of the same job.
std::string session_folder_name(std::string_view job) {
  // The counter is shared by all jobs and atomic, so sessions opened one after another for job "a"
  // get folders such as a.1 and a.2, and never share one.
  static std::atomic<unsigned> sessions{0};
  return safe_dir_name(job) + "." + std::to_string(++sessions);
}

// Returns up to PAGE items ending just before `before`, or ending at the last item when `before`
// is absent. `before` is clamped into [0, total]. For example, with before = 10 and PAGE larger
// than 10, items 0 to 9 come back with start 0, which tells the caller that nothing earlier
// remains.
Json page_of(std::size_t total, std::optional<std::int64_t> before,
             const std::function<Json(std::size_t)>& render) {
  std::int64_t end = static_cast<std::int64_t>(total);
  if (before) end = std::clamp<std::int64_t>(*before, 0, static_cast<std::int64_t>(total));
  std::int64_t start = std::max<std::int64_t>(0, end - PAGE);
  Json messages = Json::array();
  for (std::int64_t i = start; i < end; ++i) messages.push_back(render(static_cast<std::size_t>(i)));
  return Json{{"start", start}, {"total", total}, {"messages", std::move(messages)}};
}

}  // namespace

fs::path cache_dir() { return here() / "cache" / "manage"; }

// Refuses any path outside the cache: the relative path is empty or begins with "..". The cache's
// parent is made with default permissions; the cache and every level below it down to p are made
// one by one, e.g. cache, cache/x, cache/x/thumbs for cache/x/thumbs.
void make_private_dir(const fs::path& p) {
  const fs::path cache = cache_dir();
  const fs::path inside = p.lexically_relative(cache);
  if (inside.empty() || *inside.begin() == "..") throw std::invalid_argument(p.string() + " is not inside the Manage cache");
  fs::create_directories(cache.parent_path());
  std::vector<fs::path> levels{cache};
  for (const auto& part : inside)
    if (!part.empty() && part != ".") levels.push_back(levels.back() / part);
  // Each folder is made owner-only from the start, so no other user opens one in between.
  for (const auto& d : levels) {
    // An existing folder is accepted and also set to 0700, which narrows one that was made earlier
    // with wider permissions.
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "cannot create " + d.string());
    ::chmod(d.c_str(), 0700);
  }
}

// SHA-1 in hex of "domain-relative_path". This is the id passed to entry_by_id, so attachment and
// audio ids can be made from a domain and a path.
std::string file_id(std::string_view domain, std::string_view relative_path) {
  std::string text(domain);
  text += '-';
  text += relative_path;
  return backup::sha1_hex(text);
}

// Exactly 40 lowercase hex digits. Uppercase letters are rejected.
bool valid_file_id(std::string_view id) {
  if (id.size() != 40) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Matched against a lowercase extension with its dot, which is the form lower_ext returns.
bool is_photo_ext(std::string_view e) {
  for (std::string_view x : {".dng", ".gif", ".jpg", ".png", ".tif", ".heic", ".heif", ".jpeg", ".tiff", ".webp"})
    if (e == x) return true;
  return false;
}

bool is_video_ext(std::string_view e) {
  for (std::string_view x : {".m4v", ".mov", ".mp4", ".hevc"})
    if (e == x) return true;
  return false;
}

// An entry that is not tied to a backup cannot be read and throws at once.
fs::path extract_entry(const backup::Entry& entry, const fs::path& destination) {
  if (!entry.backup) throw backup::BackupError("entry has no backup");
  // The reader streams the stored file through the cipher in 4 MiB pieces into
  // "<destination>.part", cuts the padding by the recorded size and renames it.
  entry.backup->extract(entry, destination);
  return destination;
}

// Removes the whole Manage cache, including the folders of earlier sessions. Errors are ignored.
void clear_cache() {
  std::error_code ec;
  fs::remove_all(cache_dir(), ec);
}

// Formats local time as ISO 8601 with its UTC offset. The fraction is trimmed of trailing zeros:
// 1.5 gives ".5". A fraction that rounds to ".000000", such as 0.9999999, leaves only "." and is
// dropped.
std::string iso_offset(double unix, bool fraction) {
  double whole = std::floor(unix);
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  local_tm(t, tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  double frac = unix - whole;
  if (fraction && frac > 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%.6f", frac);
    std::string digits = std::string(f).substr(1);  // ".123456"
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    if (digits.size() > 1) out += digits;
  }
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);  // +0100
  std::string z = zone;
  // A five-character offset such as +0100 becomes +01:00. Any other form is kept as strftime wrote
  // it.
  if (z.size() == 5) z.insert(3, ":");
  return out + z;
}

// ---- Session ----

Session::Session(std::string job_, std::string password_, std::optional<fs::path> backup_dir_)
    : job(std::move(job_)),
      password(std::move(password_)),
      backup_dir(std::move(backup_dir_)),
      dir(cache_dir() / session_folder_name(job)) {
  // Every further kind and every recovered list starts empty, so summary and extra_list answer
  // before loading has finished.
  for (auto kind : EXTRA_KINDS) extras_[std::string(kind)] = Json::array();
  recovered_ = Json{{"messages", Json::array()},
                    {"fragments", {{"messages", Json::array()}, {"contacts", Json::array()}, {"whatsapp", Json::array()}}}};
}

Session::~Session() = default;

std::string Session::status() const {
  std::lock_guard l(state_lock_);
  return status_;
}

fs::path Session::bdir() const {
  std::lock_guard l(state_lock_);
  return bdir_;
}

void Session::stop_if_closed() const {
  // Closed is not a std::exception, so it passes through the steps' catch blocks up to load().
  if (closed) throw Closed{};
}

void Session::fail(const std::string& error) {
  std::lock_guard l(state_lock_);
  status_ = "error";
  error_ = error;
}

// Runs on its own thread. The status becomes "ready" only when every step finished, a closed
// session keeps its status, and any other failure is recorded as "error" with its message.
void Session::load() {
  try {
    load_steps();
    std::lock_guard l(state_lock_);
    status_ = "ready";
  } catch (const Closed&) {
    // closed or replaced: nobody reads this session any more
  } catch (const std::exception& e) {
    fail(exports::error_kind(e) + ": " + e.what());
  }
  // The folder is this session's alone; closing already deleted it once, but a step
  // that was running then may have written into it again.
  std::error_code ec;
  // An open session keeps its previews and originals and loses only the database copies. A closed
  // one loses the whole folder.
  fs::remove_all(closed ? dir : dir / "db", ec);
}

void Session::load_steps() {
  // 1. The backup folder.
  fs::path folder;
  // A given backup folder must hold Manifest.plist itself.
  if (backup_dir) {
    if (!fs::is_regular_file(*backup_dir / "Manifest.plist"))
      throw NotFound("No backup for job " + job + " yet - make a Full backup first.");
    folder = *backup_dir;
  } else {
    // The last match is used. When none is found, a cloud.json marker tells the technician that
    // the backup is in the cloud rather than missing.
    auto hits = find_job("backups", job, {}, "*/Manifest.plist");
    if (hits.empty()) {
      if (!find_job("backups", job, {}, "cloud.json").empty())
        throw NotFound("Job " + job + "'s backup is in the cloud - download it first (Storage).");
      throw NotFound("No backup for job " + job + " yet - make a Full backup first.");
    }
    folder = hits.back().parent_path();
  }
  // 2. Open it.
  std::shared_ptr<backup::Backup> bk;
  try {
    // Both password errors become the same message for the technician.
    bk = backup::Backup::open(folder, password);
  } catch (const backup::WrongPassword&) {
    throw WrongPassword();
  } catch (const backup::PasswordRequired&) {
    throw WrongPassword();
  }
  {
    // Published as soon as the backup opens, so bdir() and the preview calls can use it while the
    // lists are still loading.
    std::lock_guard l(state_lock_);
    bdir_ = folder;
    bk_ = bk;
  }
  // 3. A fresh cache folder for this session.
  stop_if_closed();
  std::error_code ec;
  // Any leftover folder of this name is removed before it is made again as owner-only.
  fs::remove_all(dir, ec);
  make_private_dir(dir);
  auto files = exports::backup_files(bk);
  const fs::path db = dir / "db";
  make_private_dir(db);

  // 4-10. Four strands at once, each on its own thread: photos, then contacts and
  // messages, WhatsApp and the further types (these two wait only for the contacts, whose
  // names they show). The step shown is the first unfinished strand's, so the technician
  // sees the steps in their usual order.
  begin_strands();
  // Photos need nothing from the contacts, so they start first. WhatsApp and the further kinds
  // start only after load_contacts returns their lookup, and messages run on this thread.
  auto photos = std::async(std::launch::async, [&] { load_photos(*bk, *files, db); });
  std::future<void> whatsapp, extras;
  exports::ContactLookup lookup;  // outlive the strands that use them
  exports::Lookup named;
  try {
    lookup = load_contacts(*files, db);
    named = exports::lookup_of(lookup);
    whatsapp = std::async(std::launch::async, [&] { load_whatsapp(*files, db, lookup); });
    extras = std::async(std::launch::async, [&] { load_extras(*bk, db, named); });
    // Runs on the calling thread as the fourth strand, after the other two have been started.
    load_messages(*files, db, lookup, named);
  } catch (...) {
    // The other strands see `closed` or end on their own; the failure waits for them,
    // as they use this function's locals.
    for (auto* f : {&photos, &whatsapp, &extras})
      if (f->valid()) f->wait();
    throw;
  }
  // Each strand's failure is the load's; all have ended before the first is rethrown.
  std::exception_ptr failed;
  // get is called on each future in turn, so every strand has ended before anything is rethrown.
  // Only the first failure is kept.
  for (auto* f : {&photos, &whatsapp, &extras}) {
    try {
      f->get();
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);

  // 11. Info.
  stop_if_closed();
  // The database copies are removed once every strand has ended.
  fs::remove_all(db, ec);
  const auto& di = bk->info();
  std::string date;
  // An unknown backup date gives an empty string.
  if (di.last_backup_date) date = iso_offset(static_cast<double>(*di.last_backup_date));
  std::lock_guard l(state_lock_);
  info_ = Json{{"folder", folder.string()}, {"device", di.device_name}, {"model", di.product_type},
               {"ios", di.product_version}, {"date", date}, {"encrypted", bk->encrypted()}};
}

// Each strand starts with its first step text and not done, and the photos text is shown.
void Session::begin_strands() {
  std::lock_guard l(state_lock_);
  strand_step_ = {"Reading photos & videos…", "Reading contacts…", "Reading WhatsApp…", "Reading notes…"};
  strand_done_ = {};
  step_ = strand_step_[PHOTOS];
}

// Also checks for closing, so a strand stops at its next change of step.
void Session::set_step(Strand strand, std::string step) {
  stop_if_closed();
  std::lock_guard l(state_lock_);
  strand_step_[strand] = std::move(step);
  show_first_step();
}

void Session::end_strand(Strand strand) {
  std::lock_guard l(state_lock_);
  strand_done_[strand] = true;
  show_first_step();
}

// Shows the step of the first unfinished strand in strand order. For example, while photos are
// still being read, only their step is shown, even if WhatsApp is further along. When all are
// done, step_ keeps the last text it had.
void Session::show_first_step() {
  for (std::size_t i = 0; i < STRANDS; ++i)
    if (!strand_done_[i]) {
      step_ = strand_step_[i];
      return;
    }
}

void Session::load_photos(const backup::Backup& bk, const exports::BackupFiles& files, const fs::path& db) {
  // 5, started first. Recently deleted and hidden photos: the Photos library's flags,
  // read while the manifest is listed; without the library the photos carry no flags.
  auto flags = std::async(std::launch::async, [&] {
    try {
      return exports::photo_flags(
          exports::extract_sqlite(files, exports::PHOTOS_DB_DOMAIN, exports::PHOTOS_DB_PATH, db / "photos"));
    } catch (const std::exception&) {
      // Any failure gives an empty map, so the photos are listed without flags.
      return std::map<std::string, exports::PhotoFlags>{};  // no library, or one that cannot be read
    }
  });
  // 4. Photos and videos, listed on several threads, each reading its own share of the
  // rows on its own manifest connection. The shares are ranges of row ids that hold equal
  // numbers of camera-roll rows.
  struct Photo {
    std::string id, rel, ext, date;
    std::int64_t size = 0, modified = 0;
    bool video = false;
    const exports::PhotoFlags* flags = nullptr;
  };
  // Camera-roll rows under Media/DCIM whose flags column is 1. Both queries use this clause, so
  // the id list and the shares cover the same rows.
  static constexpr const char* ROLL = "FROM Files WHERE domain = ? AND relativePath LIKE 'Media/DCIM/%' AND flags = 1";
  const std::vector<backup::SqlParam> roll_domain{std::string("CameraRollDomain")};
  std::vector<std::int64_t> ids;
  try {
    for (const auto& row : bk.query(std::string("SELECT rowid AS id ") + ROLL, roll_domain)) ids.push_back(row.integer("id"));
  } catch (...) {
    flags.wait();
    throw;
  }
  std::sort(ids.begin(), ids.end());
  const std::size_t shares = share_count(ids.size(), 2000);
  std::vector<std::vector<Photo>> listed(shares);
  try {
    for_each_share(ids.size(), shares, [&](std::size_t share, std::size_t from, std::size_t to) {
      // An empty share issues no query.
      if (from == to) return;
      auto params = roll_domain;
      // The ids are sorted and the query repeats the same filter, so rowid BETWEEN the share's
      // first and last id selects exactly that share's rows.
      params.emplace_back(ids[from]);
      params.emplace_back(ids[to - 1]);
      const auto rows = bk.query(std::string("SELECT fileID, domain, relativePath, flags, file ") + ROLL +
                                     " AND rowid BETWEEN ? AND ? ORDER BY rowid",
                                 params);
      std::vector<Photo> mine;  // put in place at the end: the shares' vectors share cache lines
      for (const auto& row : rows) {
        Photo p;
        p.rel = row.text("relativePath");
        // Paths with any element starting with a dot are skipped, e.g. Media/DCIM/.MISC/x.jpg.
        if (p.rel.find("/.") != std::string::npos) continue;
        p.ext = lower_ext(p.rel);
        p.video = is_video_ext(p.ext);
        // Files that are neither a known video nor a known photo extension are left out.
        if (!p.video && !is_photo_ext(p.ext)) continue;
        backup::Entry e = bk.row_to_entry(row);
        p.id = std::move(e.file_id);
        p.size = e.size;
        p.modified = e.last_modified;
        mine.push_back(std::move(p));
      }
      // Each share writes only its own slot, so no lock is needed.
      listed[share] = std::move(mine);
    });
  } catch (...) {
    flags.wait();
    throw;
  }
  set_step(PHOTOS, "Looking for recently deleted photos…");
  const auto flag_map = flags.get();
  std::vector<Photo*> all;
  for (auto& part : listed)
    for (auto& p : part) all.push_back(&p);
  // The dates: the library's creation date where it has one, else the manifest's time.
  for_each_share(all.size(), share_count(all.size(), 2000), [&](std::size_t, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      Photo& p = *all[i];
      if (auto f = flag_map.find(p.rel); f != flag_map.end()) p.flags = &f->second;
      // The library's date is used when the flags carry one; otherwise the manifest's modification
      // time is formatted as local ISO text.
      p.date = p.flags && p.flags->date ? *p.flags->date : iso_offset(static_cast<double>(p.modified));
    }
  });
  // Newest first; photos of the same time in manifest order.
  std::stable_sort(all.begin(), all.end(), [](const Photo* a, const Photo* b) { return a->date > b->date; });
  // The records, made on several threads into their places.
  Json sorted = Json::array();
  auto& records = sorted.get_ref<Json::array_t&>();
  // Sized first so each share can move its records into its own positions.
  records.resize(all.size());
  for_each_share(all.size(), share_count(all.size(), 2000), [&](std::size_t, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const Photo& p = *all[i];
      const auto slash = p.rel.rfind('/');
      // The parent folder's name, e.g. "100APPLE" for "Media/DCIM/100APPLE/IMG.JPG". A path with
      // no slash has an empty parent.
      const std::string parent = p.rel.substr(0, slash == std::string::npos ? 0 : slash);
      Json r{{"id", p.id},
             {"rel", p.rel},
             {"name", last_element(p.rel)},
             {"folder", last_element(parent)},
             {"size", p.size},
             {"kind", p.video ? "video" : "photo"},
             {"ext", p.ext},
             {"date", p.date}};
      // The deleted and hidden keys are present only for photos the library knows, and trashed
      // only when the library gives it.
      if (p.flags) {
        r["deleted"] = p.flags->deleted;
        r["hidden"] = p.flags->hidden;
        if (p.flags->trashed) r["trashed"] = *p.flags->trashed;
      }
      records[i] = std::move(r);
    }
  });
  // Counted once here: the page asks for the summary again and again.
  PhotoCounts counts;
  // Maps each file id to its position in the sorted list.
  std::unordered_map<std::string, std::size_t> ix;
  ix.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Photo& p = *all[i];
    ix.emplace(p.id, i);
    (p.video ? counts.videos : counts.photos) += 1;
    counts.bytes += p.size;
    // The bool adds 0 or 1.
    counts.deleted += p.flags && p.flags->deleted;
    counts.hidden += p.flags && p.flags->hidden;
  }
  {
    // All three fields are swapped in under one lock, so summary never sees the list and its
    // counts out of step.
    std::lock_guard l(state_lock_);
    photos_ = std::move(sorted);
    photo_ix_ = std::move(ix);
    photo_counts_ = counts;
  }
  end_strand(PHOTOS);
}

// Returns the lookup the other strands use to name people. Any failure, including one in the
// fragment search, leaves no contacts and no contact fragments.
exports::ContactLookup Session::load_contacts(const exports::BackupFiles& files, const fs::path& db) {
  // 6. Contacts.
  set_step(MESSAGES, "Reading contacts…");
  std::vector<exports::Contact> contacts;
  Json contact_fragments = Json::array();
  try {
    fs::path ab = exports::extract_sqlite(files, exports::AB_DOMAIN, exports::AB_PATH, db / "ab");
    // The twin is made before read_contacts opens the copy, for the reason given at
    // untouched_twin.
    const fs::path ab_twin = untouched_twin(ab);
    contacts = exports::read_contacts(ab);
    // Every number and email of the readable contacts is passed to the fragment search.
    std::vector<std::string> numbers, emails;
    for (const auto& c : contacts) {
      for (const auto& [label, v] : c.phones) numbers.push_back(v);
      for (const auto& [label, v] : c.emails) emails.push_back(v);
    }
    for (const auto& f : exports::contact_fragments(ab_twin, numbers, emails))
      contact_fragments.push_back({{"type", f.type}, {"value", f.value}});
  } catch (const std::exception&) {
    contacts.clear();
  }
  Json clist = Json::array();
  for (const auto& c : contacts) {
    Json phones = Json::array(), emails = Json::array();
    for (const auto& [label, v] : c.phones) phones.push_back(v);
    for (const auto& [label, v] : c.emails) emails.push_back(v);
    clist.push_back({{"id", c.id}, {"name", c.display}, {"org", c.field("Organization")}, {"phones", phones},
                     {"emails", emails}});
  }
  // Built even when no contacts were read, so the strands waiting on it always get a lookup.
  exports::ContactLookup lookup = exports::contact_lookup(contacts);
  std::lock_guard l(state_lock_);
  contacts_ = std::move(clist);
  lookup_ = lookup;
  recovered_["fragments"]["contacts"] = std::move(contact_fragments);
  return lookup;
}

void Session::load_messages(const exports::BackupFiles& files, const fs::path& db,
                            const exports::ContactLookup& lookup, const exports::Lookup& named) {
  // 7-8. Messages. The recently deleted messages are read at the same time.
  set_step(MESSAGES, "Reading messages…");
  try {
    fs::path sms = exports::extract_sqlite(files, exports::SMS_DOMAIN, exports::SMS_PATH, db / "sms");
    const fs::path sms_twin = untouched_twin(sms);
    // Deleted messages are read from the same copy on another thread. The wait in the catch below
    // keeps a failure from leaving the task running while sms goes out of scope.
    auto recently_deleted = std::async(std::launch::async, [&] { return exports::deleted_messages(sms, named); });
    exports::MessagesData data;
    try {
      data = exports::read_messages(sms);
    } catch (...) {
      recently_deleted.wait();
      throw;
    }
    set_step(MESSAGES, "Looking for deleted messages…");
    Json deleted = Json::array();
    for (auto& conv : recently_deleted.get()) deleted.push_back(std::move(conv));
    {
      std::lock_guard l(state_lock_);
      recovered_["messages"] = deleted;
    }
    // Views of the texts, which stay in place until the search is done.
    std::vector<std::string_view> live;
    for (const auto& [chat_id, messages] : data.messages)
      for (const auto& m : messages)
        if (!m.text.empty()) live.push_back(m.text);
    for (const auto& conv : deleted)
      if (const auto it = conv.find("messages"); it != conv.end() && it->is_array())
        for (const auto& m : *it)
          if (const auto t = m.find("text"); t != m.end() && t->is_string()) live.push_back(t->get_ref<const std::string&>());
    Json message_fragments = Json::array();
    for (auto& t : exports::text_fragments_from_views(sms_twin, live)) message_fragments.push_back(std::move(t));
    {
      std::lock_guard l(state_lock_);
      recovered_["fragments"]["messages"] = std::move(message_fragments);
    }
    Json list = Json::array();
    std::unordered_map<std::int64_t, ChatMessages> msgs;
    static const std::vector<std::string> no_members;
    for (auto& [chat_id, messages] : data.messages) {
      if (messages.empty()) continue;
      auto chat_it = data.chats.find(chat_id);
      // A chat missing from the chat table gets a blank entry with its id, so its messages still
      // appear.
      exports::ChatInfo chat = chat_it == data.chats.end() ? exports::ChatInfo{chat_id, {}, {}, {}} : chat_it->second;
      auto mem_it = data.members.find(chat_id);
      const auto& members = mem_it == data.members.end() ? no_members : mem_it->second;
      std::string title = chat.display_name;
      // With no display name, the title is the looked-up names of the members, joined with ", ".
      // With no members, it is the chat identifier looked up.
      if (title.empty()) {
        std::vector<std::string> people;
        for (const auto& h : members)
          if (!h.empty()) people.push_back(lookup(h));
        if (people.empty()) people.push_back(lookup(chat.chat_identifier));
        for (std::size_t i = 0; i < people.size(); ++i) title += (i ? ", " : "") + people[i];
      }
      const auto& last = messages.back();
      std::string snippet = last.text;
      // A message with only attachments gets a placeholder snippet.
      if (snippet.empty() && !last.attachments.empty()) snippet = "📎 Attachment";
      list.push_back({{"id", chat_id},
                      {"title", title},
                      {"count", messages.size()},
                      {"group", members.size() > 1},
                      {"last", time_text(last.time)},
                      {"snippet", cut_utf8(snippet, 90)}});
      // Moved only after the title and snippet have been taken from it.
      msgs[chat_id].messages = std::move(messages);
    }
    // Newest last message first, by comparing the time texts. A chat whose last message has no
    // time has "", which sorts last.
    std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
      return a["last"].get_ref<const std::string&>() > b["last"].get_ref<const std::string&>();
    });
    std::lock_guard l(state_lock_);
    chats_ = std::move(list);
    chat_msgs_ = std::move(msgs);
  } catch (const std::exception&) {
    // no messages database, or one that cannot be read: no conversations
  }
  end_strand(MESSAGES);
}

void Session::load_whatsapp(const exports::BackupFiles& files, const fs::path& db,
                            const exports::ContactLookup& lookup) {
  // 9. WhatsApp, app by app.
  set_step(WHATSAPP, "Reading WhatsApp…");
  Json walist = Json::array();
  Json wa_fragments = Json::array();
  std::unordered_map<std::string, WaMessages> wamsgs;
  // Each app in WA_APPS is read from its own domain into its own copy folder, wa0, wa1 and so on.
  for (std::size_t app = 0; app < exports::WA_APPS.size(); ++app) {
    const auto& a = exports::WA_APPS[app];
    try {
      fs::path wadb = exports::extract_sqlite(files, a.domain, exports::WA_DB, db / ("wa" + std::to_string(app)));
      const fs::path wa_twin = untouched_twin(wadb);
      exports::WhatsAppData data = exports::read_whatsapp(wadb);
      std::vector<std::string> live;
      for (const auto& [pk, chat] : data.chats)
        if (!chat.partner_name.empty()) live.push_back(chat.partner_name);
      for (const auto& [pk, messages] : data.messages)
        for (const auto& m : messages)
          if (!m.text.empty()) live.push_back(m.text);
      for (auto& t : exports::text_fragments(wa_twin, live)) wa_fragments.push_back(std::move(t));
      for (auto& [pk, messages] : data.messages) {
        if (messages.empty()) continue;
        auto chat_it = data.chats.find(pk);
        exports::WaChat chat = chat_it == data.chats.end() ? exports::WaChat{pk, {}, {}, 0} : chat_it->second;
        const std::string_view suffix = exports::WA_GROUP_SUFFIX;
        // A chat is a group when its JID ends with WA_GROUP_SUFFIX.
        bool group = chat.contact_jid.size() >= suffix.size() &&
                     chat.contact_jid.compare(chat.contact_jid.size() - suffix.size(), suffix.size(), suffix) == 0;
        std::string title = chat.partner_name;
        // With no partner name, the title is the contact looked up by the JID's phone, or
        // "Unknown" when there is no JID.
        if (title.empty()) title = chat.contact_jid.empty() ? "Unknown" : lookup(exports::jid_phone(chat.contact_jid));
        const auto& last = messages.back();
        std::string snippet = last.text;
        if (snippet.empty() && last.media) snippet = "📎 " + (last.title && !last.title->empty() ? *last.title : "Media");
        // Keys such as "1:42" join the app index and the chat key, so chats of two apps never
        // collide.
        std::string key = std::to_string(app) + ":" + std::to_string(pk);
        walist.push_back({{"id", key},
                          {"app", a.name},
                          {"title", title},
                          {"count", messages.size()},
                          {"group", group},
                          {"last", time_text(last.time)},
                          {"snippet", cut_utf8(snippet, 90)}});
        // The domain is kept so that wa_chat builds attachment ids in the right app's domain.
        wamsgs[key] = WaMessages{std::move(messages), std::string(a.domain)};
      }
    } catch (const std::exception&) {
      // this app is not on the phone, or its database cannot be read
    }
  }
  std::stable_sort(walist.begin(), walist.end(), [](const Json& a, const Json& b) {
    return a["last"].get_ref<const std::string&>() > b["last"].get_ref<const std::string&>();
  });
  {
    std::lock_guard l(state_lock_);
    wa_ = std::move(walist);
    wa_msgs_ = std::move(wamsgs);
    recovered_["fragments"]["whatsapp"] = std::move(wa_fragments);
  }
  end_strand(WHATSAPP);
}

// The progress callback is set_step, which throws Closed after closing. load_all's read only
// catches std::exception, so the throw ends the whole strand.
void Session::load_extras(const backup::Backup& bk, const fs::path& db, const exports::Lookup& named) {
  // 10. The further data types; their reader tells the step of each group.
  exports::LoadResult more =
      exports::load_all(bk, db / "extras", named, {}, [this](const std::string& step) { set_step(EXTRAS, step); });
  std::map<std::string, Json> extras;
  // Only the kinds in EXTRA_KINDS are kept. Any other kind load_all returns is dropped.
  for (auto kind : EXTRA_KINDS) {
    Json list = Json::array();
    auto it = more.kinds.find(std::string(kind));
    if (it != more.kinds.end())
      for (auto& r : it->second) list.push_back(std::move(r));
    extras[std::string(kind)] = std::move(list);
  }
  {
    std::lock_guard l(state_lock_);
    extras_ = std::move(extras);
  }
  end_strand(EXTRAS);
}

// Built under the state lock from whatever has been published so far, so the counts grow while the
// strands load.
Json Session::summary() const {
  std::lock_guard l(state_lock_);
  const auto& [photos, videos, bytes, deleted, hidden] = photo_counts_;
  std::int64_t deleted_messages = 0;
  // Counts the messages of every recovered conversation.
  for (const auto& c : recovered_["messages"]) deleted_messages += static_cast<std::int64_t>(c["messages"].size());
  std::int64_t fragments = 0;
  for (const auto& [k, v] : recovered_["fragments"].items()) fragments += static_cast<std::int64_t>(v.size());
  Json extras = Json::object();
  std::int64_t deleted_extras = 0;
  for (const auto& [kind, records] : extras_) {
    extras[kind] = records.size();
    // Counts the records whose "deleted" is true. A missing key counts as false.
    for (const auto& r : records) deleted_extras += r.is_object() && r.value("deleted", false);
  }
  Json counts{{"photos", photos},
              {"videos", videos},
              {"media_bytes", bytes},
              {"contacts", contacts_.size()},
              {"chats", chats_.size()},
              {"whatsapp", wa_.size()},
              {"deleted_photos", deleted},
              {"hidden_photos", hidden},
              {"deleted_messages", deleted_messages},
              {"fragments", fragments},
              {"extras", extras},
              {"deleted_extras", deleted_extras}};
  return Json{{"status", status_},
              {"error", error_.empty() ? Json(nullptr) : Json(error_)},
              {"step", step_},
              {"job", job},
              {"info", info_},
              {"counts", counts},
              {"custom_backup", backup_dir.has_value()},
              {"heif", heif_ok()}};
}

// Each returns a copy of its list.
Json Session::photos() const { return photos_; }
Json Session::contact_list() const { return contacts_; }
Json Session::chats() const { return chats_; }
Json Session::wa() const { return wa_; }
Json Session::recovered() const { return recovered_; }

// The [domain, path] pair is removed from each copy. A non-null pair leaves "audio": true, so the
// page knows which records can be played without seeing their paths.
std::optional<Json> Session::extra_list(std::string_view kind) const {
  auto it = extras_.find(std::string(kind));
  if (it == extras_.end()) return std::nullopt;
  Json out = Json::array();
  for (Json r : it->second) {
    if (r.is_object() && r.contains("file")) {
      bool had = !r["file"].is_null();
      r.erase("file");
      if (had) r["audio"] = true;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// An unknown chat gives an empty page.
Json Session::conversation(std::int64_t chat_id, std::optional<std::int64_t> before) const {
  auto it = chat_msgs_.find(chat_id);
  if (it == chat_msgs_.end()) return Json{{"start", 0}, {"total", 0}, {"messages", Json::array()}};
  const auto& msgs = it->second.messages;
  return page_of(msgs.size(), before, [&](std::size_t i) {
    const auto& m = msgs[i];
    Json atts = Json::array();
    for (const auto& a : m.attachments) {
      if (a.filename.empty()) continue;
      // The kind comes from the MIME type's prefix; anything else is "file".
      std::string kind = a.mime_type.rfind("image/", 0) == 0   ? "photo"
                         : a.mime_type.rfind("video/", 0) == 0 ? "video"
                                                               : "file";
      // The id is the file id of the attachment's path in the media domain, the kind of id
      // preview_entry accepts.
      atts.push_back({{"id", file_id(exports::MEDIA_DOMAIN, exports::attachment_rel(a.filename))},
                      {"name", a.transfer_name.empty() ? last_element(a.filename) : a.transfer_name},
                      {"kind", kind}});
    }
    return Json{{"t", time_text(m.time)},
                {"me", m.from_me},
                {"who", m.from_me ? std::string("Me") : lookup_(m.sender.value_or(""))},
                {"text", m.text},
                {"atts", atts}};
  });
}

// A sender is named by the contact lookup when it gives something other than the bare phone.
// Otherwise the app's own name for the sender is used, then the phone, then "Unknown".
Json Session::wa_chat(const std::string& key, std::optional<std::int64_t> before) const {
  auto it = wa_msgs_.find(key);
  if (it == wa_msgs_.end()) return Json{{"start", 0}, {"total", 0}, {"messages", Json::array()}};
  const auto& msgs = it->second.messages;
  const std::string& domain = it->second.domain;
  return page_of(msgs.size(), before, [&](std::size_t i) {
    const auto& m = msgs[i];
    std::string who;
    if (m.from_me) {
      who = "Me";
    } else {
      std::string phone = exports::jid_phone(m.jid);
      std::string name = lookup_(phone);
      if (!m.jid.empty() && name != phone) who = name;
      else if (m.wa_name && !m.wa_name->empty()) who = *m.wa_name;
      else who = m.jid.empty() ? "Unknown" : phone;
    }
    Json atts = Json::array();
    std::string text = m.text;
    if (m.media && !m.media->empty()) {
      // A leading slash is dropped before "Message/" is added, which gives the path the file id is
      // built from.
      std::string rel = "Message/" + (m.media->front() == '/' ? m.media->substr(1) : *m.media);
      std::string ext = lower_ext(rel);
      atts.push_back({{"id", file_id(domain, rel)},
                      {"name", m.title && !m.title->empty() ? *m.title : last_element(*m.media)},
                      {"kind", is_photo_ext(ext) ? "photo" : is_video_ext(ext) ? "video" : "file"}});
    } else if (text.empty()) {
      // A text-less message without media shows its type label in brackets, or stays empty if the
      // type has no label.
      std::string label(exports::type_label(m.type));
      if (!label.empty()) text = "[" + label + "]";
    }
    return Json{{"t", time_text(m.time)}, {"me", m.from_me}, {"who", who}, {"text", text}, {"atts", atts}};
  });
}

// One mutex per key, made on first use and kept for the session's life. lock_ guards only the map.
std::shared_ptr<std::mutex> Session::lock_for(const std::string& key) {
  std::lock_guard l(lock_);
  auto& m = locks_[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Accepts only a well-formed id, an opened backup, an entry in a domain starting with one of
// PREVIEW_DOMAINS, and a regular file. Manifest lookups are serialised by db_lock_.
std::optional<backup::Entry> Session::preview_entry(std::string_view fid) const {
  if (!valid_file_id(fid) || !bk_) return std::nullopt;
  std::optional<backup::Entry> e;
  try {
    std::lock_guard l(db_lock_);
    e = bk_->entry_by_id(fid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  bool allowed = false;
  for (auto prefix : PREVIEW_DOMAINS) allowed = allowed || e->domain.rfind(prefix, 0) == 0;
  if (!allowed || !e->is_file()) return std::nullopt;
  return e;
}

// Holding life_ shared makes close_session wait until this extraction ends.
std::optional<fs::path> Session::original(std::string_view fid) {
  std::shared_lock alive(life_);
  if (closed) return std::nullopt;
  return make_original(fid);
}

// Extracts the file once to full/<id><ext>. The per-id lock makes concurrent callers wait and then
// reuse the same file.
std::optional<fs::path> Session::make_original(std::string_view fid) {
  auto e = preview_entry(fid);
  if (!e) return std::nullopt;
  fs::path out = dir / "full" / (std::string(fid) + lower_ext(e->relative_path));
  auto m = lock_for("full:" + std::string(fid));
  std::lock_guard l(*m);
  if (!fs::exists(out)) {
    make_private_dir(out.parent_path());
    extract_entry(*e, out);
  }
  return out;
}

// Only voicemail and memo records can be played, and only from domains starting with one of
// AUDIO_DOMAINS. The file is extracted once per kind and id.
std::optional<fs::path> Session::audio(std::string_view kind, std::string_view id) {
  std::shared_lock alive(life_);
  if (closed) return std::nullopt;
  auto it = extras_.find(std::string(kind));
  if (it == extras_.end() || (kind != "voicemail" && kind != "memos")) return std::nullopt;
  for (const auto& r : it->second) {
    // Records whose file is null or not a pair are skipped, which covers those whose file is
    // missing from the backup.
    if (!r.is_object() || !r.contains("id") || r["file"].is_null() || !r["file"].is_array()) continue;
    std::string rid = r["id"].is_string() ? r["id"].get<std::string>() : r["id"].dump();
    if (rid != id) continue;
    std::string domain = r["file"][0].get<std::string>(), rel = r["file"][1].get<std::string>();
    bool allowed = false;
    for (std::string_view d : exports::AUDIO_DOMAINS)
      allowed = allowed || domain.rfind(d, 0) == 0;
    if (!allowed) return std::nullopt;
    fs::path out = dir / "audio" / (std::string(kind) + "_" + rid + lower_ext(rel));
    auto m = lock_for("audio:" + std::string(kind) + ":" + rid);
    std::lock_guard l(*m);
    try {
      if (!fs::exists(out)) {
        backup::Entry e;
        {
          std::lock_guard dl(db_lock_);
          e = bk_->entry_by_id(file_id(domain, rel));
        }
        make_private_dir(out.parent_path());
        extract_entry(e, out);
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // AMR audio is converted to M4A beside it. An M4A made earlier is reused.
    if (out.extension() == ".amr") {
      fs::path m4a = out;
      m4a.replace_extension(".m4a");
      if (fs::exists(m4a)) return m4a;
      return exports::to_m4a(out);
    }
    return out;
  }
  return std::nullopt;
}

// ---- the module's one session ----

namespace {
// Makes open_session calls run one at a time. current_guard only protects the pointer.
std::mutex module_lock;
std::shared_ptr<Session> current_session;
std::mutex current_guard;  // keeps the shared pointer itself consistent between threads
}  // namespace

// Returns the current session when the job, password and backup folder match and it has not
// failed, even while it is still loading. Otherwise it closes the old session, installs a new one
// and starts loading it.
std::shared_ptr<Session> open_session(const std::string& job, const std::string& password,
                                      const std::optional<fs::path>& backup_dir) {
  std::shared_ptr<Session> fresh;
  {
    std::lock_guard l(module_lock);
    auto cur = current();
    if (cur && cur->job == job && cur->password == password && cur->backup_dir == backup_dir &&
        cur->status() != "error")
      return cur;
    close_session();
    fresh = std::make_shared<Session>(job, password, backup_dir);
    std::lock_guard g(current_guard);
    current_session = fresh;
  }
  // The detached thread holds its own shared pointer, so the session outlives its replacement
  // until its load ends.
  std::thread([fresh] { fresh->load(); }).detach();
  return fresh;
}

std::shared_ptr<Session> current() {
  std::lock_guard g(current_guard);
  return current_session;
}

// Takes the session out first, so current() no longer returns it. Then it marks it closed, waits
// for previews in progress, deletes its folder and empties the whole cache.
void close_session() {
  std::shared_ptr<Session> old;
  {
    std::lock_guard g(current_guard);
    old.swap(current_session);
  }
  std::error_code ec;
  if (old) {
    old->closed = true;                  // previews asked for from now on are not made
    // The load thread is not waited for. It stops at its next closed check, and load() then
    // removes the folder again.
    std::unique_lock made(old->life_);  // and those being made are finished
    fs::remove_all(old->dir, ec);
  }
  clear_cache();
}

}  // namespace kelvarn::manage
