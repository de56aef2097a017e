// Manage: one job's backup opened inside the service and browsed like a phone. The
// session reads the lists once on its own thread, then answers pages of conversations,
// decrypted originals and JPEG previews, each made once and kept in the owner-only Manage
// cache, which is emptied when the session closes and when the service starts. Nothing in
// the backup is ever changed.
//
// Also here: the backup file id and the one per-file decryption every tool uses.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backupdata/backup-reader.h"
#include "backupdata/messages-export.h"
#include "backupdata/more-data.h"
#include "backupdata/whatsapp-export.h"
#include "core/json-io.h"

namespace kelvarn::manage {

inline constexpr std::size_t CHUNK = 4194304;  // read size of the decryption loop
inline constexpr int PAGE = 150;               // messages per conversation page
inline constexpr std::int64_t IN_MEMORY_MAX = 40000000;   // larger originals are previewed from the cache
inline constexpr std::int64_t VIDEO_MAX = 600000000;      // larger videos get no thumbnail

// The domain prefixes whose files may be previewed or handed out.
inline constexpr std::string_view PREVIEW_DOMAINS[] = {"CameraRollDomain", "MediaDomain",
                                                       "AppDomainGroup-group.net.whatsapp."};
// The further data types, in the order the page and the save tool show them.
inline constexpr std::string_view EXTRA_KINDS[] = {"notes",    "calls",     "voicemail", "memos",
                                                   "calendar", "reminders", "bookmarks", "history"};

// <data folder>/cache/manage.
[[nodiscard]] std::filesystem::path cache_dir();

// Lower-case hex SHA-1 of "<domain>-<relative path>".
[[nodiscard]] std::string file_id(std::string_view domain, std::string_view relative_path);
// Exactly 40 characters of 0-9 and a-f.
[[nodiscard]] bool valid_file_id(std::string_view id);
[[nodiscard]] bool is_photo_ext(std::string_view lower_ext);
[[nodiscard]] bool is_video_ext(std::string_view lower_ext);

// The plain file of `entry` at `destination`, streamed through "<destination>.part" and
// renamed into place, so a half-written file never carries the final name. Returns the
// destination. Throws on an unreadable or undecryptable entry (no .part is left).
std::filesystem::path extract_entry(const backup::Entry& entry, const std::filesystem::path& destination);

// Makes `folder`, inside the cache, and every folder between them owner-only: decrypted
// files go there.
void make_private_dir(const std::filesystem::path& folder);

// Deletes the whole Manage cache, errors ignored.
void clear_cache();

// Whether HEIC/HEIF photos can be decoded here.
[[nodiscard]] bool heif_ok();

// "2024-02-05T09:07:03+01:00" in the computer's zone, fractional seconds when `unix`
// has them (and `fraction` is asked for).
[[nodiscard]] std::string iso_offset(double unix, bool fraction = false);

class Session {
 public:
  Session(std::string job, std::string password, std::optional<std::filesystem::path> backup_dir);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string job, password;
  const std::optional<std::filesystem::path> backup_dir;
  // CACHE/<job with unsafe characters as "_">.<session number>: the session's own folder.
  const std::filesystem::path dir;
  // Set when the session is closed or replaced; a load still running then stops at its
  // next step and removes its folder.
  std::atomic<bool> closed{false};

  [[nodiscard]] std::string status() const;
  [[nodiscard]] bool ready() const { return status() == "ready"; }
  // The folder that was opened (empty until found).
  [[nodiscard]] std::filesystem::path bdir() const;

  [[nodiscard]] Json summary() const;
  [[nodiscard]] Json photos() const;
  [[nodiscard]] Json contact_list() const;
  [[nodiscard]] Json chats() const;
  [[nodiscard]] Json wa() const;
  // A page of at most PAGE messages ending at `before` (clamped) or at the end.
  [[nodiscard]] Json conversation(std::int64_t chat_id, std::optional<std::int64_t> before) const;
  [[nodiscard]] Json wa_chat(const std::string& key, std::optional<std::int64_t> before) const;
  // nullopt for a kind that does not exist.
  [[nodiscard]] std::optional<Json> extra_list(std::string_view kind) const;
  [[nodiscard]] Json recovered() const;
  // The raw records of the further kinds (with their "file"), for the save tool.
  [[nodiscard]] const std::map<std::string, Json>& extras() const { return extras_; }

  // Paths inside the cache, or nothing when the id or item gives none.
  [[nodiscard]] std::optional<std::filesystem::path> audio(std::string_view kind, std::string_view id);
  // Throws when the decryption fails (the caller answers that as an error).
  [[nodiscard]] std::optional<std::filesystem::path> original(std::string_view fid);
  [[nodiscard]] std::optional<std::filesystem::path> image(std::string_view fid, int size);

  // Runs the whole load (the background thread calls it).
  void load();

 private:
  friend void close_session();  // takes `life_` alone

  struct ChatMessages {
    std::vector<exports::Message> messages;
  };
  struct WaMessages {
    std::vector<exports::WaMessage> messages;
    std::string domain;
  };

  // The load's strands, in the order their steps are shown.
  enum Strand : std::size_t { PHOTOS, MESSAGES, WHATSAPP, EXTRAS, STRANDS };

  void stop_if_closed() const;
  void begin_strands();
  // Also stops the load when the session was closed.
  void set_step(Strand strand, std::string step);
  void end_strand(Strand strand);
  void show_first_step();  // with state_lock_ held
  void fail(const std::string& error);
  void load_steps();
  void load_photos(const backup::Backup& bk, const exports::BackupFiles& files, const std::filesystem::path& db);
  exports::ContactLookup load_contacts(const exports::BackupFiles& files, const std::filesystem::path& db);
  void load_messages(const exports::BackupFiles& files, const std::filesystem::path& db,
                     const exports::ContactLookup& lookup, const exports::Lookup& named);
  void load_whatsapp(const exports::BackupFiles& files, const std::filesystem::path& db,
                     const exports::ContactLookup& lookup);
  void load_extras(const backup::Backup& bk, const std::filesystem::path& db, const exports::Lookup& named);
  std::optional<backup::Entry> preview_entry(std::string_view fid) const;
  std::shared_ptr<std::mutex> lock_for(const std::string& key);
  // original() for callers that already hold `life_`.
  std::optional<std::filesystem::path> make_original(std::string_view fid);
  std::optional<std::filesystem::path> video_frame(const backup::Entry& entry, const std::string& fid, int size,
                                                   const std::filesystem::path& out);

  mutable std::mutex state_lock_;  // status, error, step, and each list as it is put in place
  std::string status_ = "loading";
  std::string error_;
  std::string step_ = "Opening the backup…";
  std::array<std::string, STRANDS> strand_step_;
  std::array<bool, STRANDS> strand_done_{};
  std::filesystem::path bdir_;
  std::shared_ptr<backup::Backup> bk_;
  Json info_ = Json::object();

  Json photos_ = Json::array();
  struct PhotoCounts {
    std::int64_t photos = 0, videos = 0, bytes = 0, deleted = 0, hidden = 0;
  } photo_counts_;
  std::unordered_map<std::string, std::size_t> photo_ix_;
  Json contacts_ = Json::array();
  Json chats_ = Json::array();
  std::unordered_map<std::int64_t, ChatMessages> chat_msgs_;
  Json wa_ = Json::array();
  std::unordered_map<std::string, WaMessages> wa_msgs_;
  exports::ContactLookup lookup_;
  std::map<std::string, Json> extras_;
  Json recovered_;

  // Held shared by whatever writes a preview, an original or a recording into `dir`, and
  // alone by closing, so that nothing decrypted is written after the cache was deleted.
  // Closing waits for a file being decrypted; new requests see `closed` and make nothing.
  std::shared_mutex life_;
  std::mutex lock_;     // guards locks_
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
  mutable std::mutex db_lock_;  // around manifest look-ups by id
};

// The session for these inputs: the current one when job, password and folder are the
// same and it has not failed; otherwise the current one is closed and a new one starts
// loading on its own thread.
std::shared_ptr<Session> open_session(const std::string& job, const std::string& password,
                                      const std::optional<std::filesystem::path>& backup_dir);
[[nodiscard]] std::shared_ptr<Session> current();
// Forgets the current session and deletes the whole cache.
void close_session();

}  // namespace kelvarn::manage
