// The HTTP face of the Manage session, and its neighbours: saving the recovered texts,
// sending the last saved selection to an iPhone, the newest finished deep-scan copy and
// the job's WhatsApp transfer record.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "backupdata/csv-writer.h"
#include "backupdata/plist-util.h"
#include "backupdata/manage-session.h"
#include "backupdata/older-backups.h"
#include "core/files.h"
#include "core/job-number.h"
#include "core/text.h"
#include "core/time-stamps.h"
#include "launcher/save-locations.h"
#include "service/http-answers.h"
#include "service/outside-components.h"
#include "service/service.h"
#include "service/share-hook.h"

namespace kelvarn::service {
namespace fs = std::filesystem;

namespace {

using manage::Session;

// The same map and lookup serve every call; the extension is lower-cased first, and any extension
// not listed is sent as application/octet-stream.
std::string content_type(const fs::path& p) {
  std::string e = p.extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::map<std::string, std::string> TYPES = {
      {".jpg", "image/jpeg"},   {".jpeg", "image/jpeg"},      {".png", "image/png"},     {".gif", "image/gif"},
      {".heic", "image/heic"},  {".heif", "image/heif"},      {".webp", "image/webp"},   {".tif", "image/tiff"},
      {".tiff", "image/tiff"},  {".dng", "image/x-adobe-dng"}, {".mov", "video/quicktime"}, {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"},  {".hevc", "video/mp4"},       {".m4a", "audio/mp4"},     {".amr", "audio/amr"},
      {".mp3", "audio/mpeg"},   {".wav", "audio/x-wav"},      {".caf", "audio/x-caf"},   {".aac", "audio/aac"},
      {".opus", "audio/ogg"},   {".pdf", "application/pdf"},  {".txt", "text/plain"},    {".vcf", "text/vcard"}};
  auto it = TYPES.find(e);
  return it == TYPES.end() ? "application/octet-stream" : it->second;
}

// The file streamed in pieces; the HTTP library answers Range requests from it.
void send_file(httplib::Response& res, const fs::path& path, const std::string& type) {
  // The size is taken once, up front, so a missing file answers 404 before any content is set.
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) {
    send_detail(res, 404, "Not Found");
    return;
  }
  // The HTTP library calls this provider with an offset and length while it sends. Each call
  // reopens the file, seeks and writes at most 1 MiB, so a 3 MiB file takes at least three calls.
  // Returning false ends the transfer.
  res.set_content_provider(static_cast<size_t>(size), type,
                           [path](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::ifstream in(path, std::ios::binary);
                             if (!in) return false;
                             in.seekg(static_cast<std::streamoff>(offset));
                             std::vector<char> buf(std::min<size_t>(length, size_t{1} << 20));
                             in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
                             auto got = static_cast<size_t>(in.gcount());
                             // Nothing read means the file is shorter than the size taken earlier;
                             // false stops the transfer instead of retrying the same offset.
                             if (got == 0) return false;
                             return sink.write(buf.data(), got);
                           });
}

// On null the 409 answer is already written, so every caller simply returns.
std::shared_ptr<Session> ready_session(httplib::Response& res) {
  auto s = manage::current();
  if (!s || !s->ready()) {
    send_detail(res, 409, "Open a backup first.");
    return nullptr;
  }
  return s;
}

// Absent gives nullopt; present but not a whole number throws BadQuery from query_int, which is
// answered with 422.
std::optional<std::int64_t> optional_int(const httplib::Request& req, const std::string& name) {
  if (!req.has_param(name)) return std::nullopt;
  return query_int(req, name, 0);
}

// ---- saving recovered items ----

Json narrowed(const Json& all, const Json& pick) {
  // No pick, or an empty object, saves the whole recovered set unchanged.
  if (!pick.is_object() || pick.empty()) return all;
  // Keeps only wanted entries that are also held, in the order they were asked for, so a pick can
  // narrow the set but never add to it. A wanted value that is not an array gives an empty list.
  auto among = [](const Json& held, const Json& wanted) {
    Json out = Json::array();
    if (!wanted.is_array()) return out;
    for (const auto& w : wanted)
      if (std::find(held.begin(), held.end(), w) != held.end()) out.push_back(w);
    return out;
  };
  const Json& frag = all["fragments"];
  // The pick names message fragments "message_fragments", to keep them apart from the deleted
  // conversations under "messages".
  return Json{{"messages", among(all["messages"], pick.value("messages", Json::array()))},
              {"fragments",
               {{"messages", among(frag["messages"], pick.value("message_fragments", Json::array()))},
                {"contacts", among(frag["contacts"], pick.value("contacts", Json::array()))},
                {"whatsapp", among(frag["whatsapp"], pick.value("whatsapp", Json::array()))}}}};
}

// Any non-string value, a missing one included, becomes an empty cell, so one odd field does not
// stop the export.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

fs::path save_recovered(const Session& s, const Json& pick, const fs::path& data_dir) {
  Json set = narrowed(s.recovered(), pick);
  auto now = Clock::now();
  // The folder is named <job>_recovered_<stamp to the second> under data_dir/exports.
  fs::path folder = data_dir / "exports" / (s.job + "_recovered_" + stamp_second(now));
  fs::create_directories(folder);
  std::vector<std::vector<std::string>> rows;  // Type, Chat, When, From, Text, Deleted on
  std::int64_t deleted_messages = 0, fragments = 0;
  for (const auto& conv : set["messages"]) {
    for (const auto& m : conv.value("messages", Json::array())) {
      // One row per deleted message, with the conversation's title in the Chat column and the
      // message's own t, who, text and deleted fields.
      rows.push_back({"Recently deleted message", text_of(conv.value("title", Json())), text_of(m.value("t", Json())),
                      text_of(m.value("who", Json())), text_of(m.value("text", Json())),
                      text_of(m.value("deleted", Json()))});
      ++deleted_messages;
    }
  }
  for (const auto& t : set["fragments"]["messages"]) rows.push_back({"Message fragment", "", "", "", text_of(t), ""});
  for (const auto& t : set["fragments"]["whatsapp"]) rows.push_back({"WhatsApp fragment", "", "", "", text_of(t), ""});
  for (const auto& c : set["fragments"]["contacts"])
    rows.push_back({"Deleted contact " + text_of(c.value("type", Json())), "", "", "", text_of(c.value("value", Json())), ""});
  // Counts the entries of every fragment list (messages, contacts, WhatsApp); deleted messages are
  // counted separately above.
  for (const auto& [k, v] : set["fragments"].items()) fragments += static_cast<std::int64_t>(v.size());

  // The CSV keeps all six columns. The HTML table below leaves out "Deleted on".
  exports::CsvWriter csv(folder / "recovered.csv", {"Type", "Chat", "When", "From", "Text", "Deleted on"});
  for (const auto& r : rows) csv.row(r);
  csv.close();

  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Recovered</title><style>"
      "body{font:14px -apple-system,system-ui,'Segoe UI',sans-serif;margin:24px}"
      "table{width:100%;border-collapse:collapse}th,td{border:1px solid #E2E8F0;padding:6px 8px;text-align:left;"
      "vertical-align:top}th{background:#F8FAFC}</style></head><body>\n<h1>Recovered items - job " +
      html_escape(s.job) +
      "</h1>\n<p>Fragments are pieces of deleted text still inside the phone's databases; they can be "
      "incomplete.</p>\n<table><tr><th>Type</th><th>Chat</th><th>When</th><th>From</th><th>Text</th></tr>\n";
  for (const auto& r : rows) {
    // The When column is cut to its first 16 characters in the HTML only; a 19-character stamp
    // loses its last three, while the CSV keeps it whole.
    html += "<tr><td>" + html_escape(r[0]) + "</td><td>" + html_escape(r[1]) + "</td><td>" +
            html_escape(r[2].substr(0, 16)) + "</td><td>" + html_escape(r[3]) + "</td><td>" + html_escape(r[4]) +
            "</td></tr>\n";
  }
  html += "</table>\n</body></html>\n";
  write_file_atomic(folder / "recovered.html", html);

  std::int64_t deleted_photos = 0;
  // Counts over all of the session's photos, not only the pick; the boolean adds 1 for each
  // deleted photo.
  for (const auto& p : s.photos()) deleted_photos += p.value("deleted", false);
  write_json_file(folder / "recovered.json", Json{{"job", s.job},
                                                  {"date", iso_local(now)},
                                                  {"deleted_messages", deleted_messages},
                                                  {"fragments", fragments},
                                                  {"deleted_photos", deleted_photos}});
  return folder;
}

// ---- sending to an iPhone ----

// A fresh ZIP of `dir` whose entries start with the folder's own name. Throws when any
// part of it cannot be written (a full or removed drive), so a cut archive is never sent.
void zip_folder(const fs::path& dir, const fs::path& zip) {
  // Everything goes to "<zip>.part", which is renamed to the real name only after the archive
  // closes without error.
  fs::path part = zip;
  part += ".part";
  archive* a = archive_write_new();
  // Adds libarchive's message when it has one, frees the handle, removes the part file and throws;
  // because it always throws, code after any fail call never runs with a failed archive.
  auto fail = [&](std::string what) {
    if (archive_error_string(a)) what += std::string(": ") + archive_error_string(a);
    archive_write_free(a);
    std::error_code ec;
    fs::remove(part, ec);
    throw std::runtime_error(what);
  };
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, part.c_str()) != ARCHIVE_OK) fail("cannot write " + part.string());
  std::vector<fs::path> files;
  // Sorted so the same folder always gives the same entry order.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<char> buf(1 << 20);
  for (const auto& f : files) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    // An entry name starts with the folder's own name: for dir ".../Messages" and file
    // ".../Messages/a/b.txt" it is "Messages/a/b.txt", with forward slashes.
    std::string name = (dir.filename() / f.lexically_relative(dir)).generic_string();
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(fs::file_size(f)));
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // Warnings from libarchive are accepted; anything worse stops the archive.
    if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) fail("cannot write " + name + " into " + zip.string());
    std::ifstream in(f, std::ios::binary);
    if (!in) fail("cannot read " + f.string());
    // The last short read sets the stream's fail state but still has gcount() > 0, so it is
    // written too; the loop ends when a read returns nothing. A 2.5 MiB file is written as 1, 1
    // and 0.5 MiB.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      if (archive_write_data(a, buf.data(), static_cast<size_t>(in.gcount())) != in.gcount())
        fail("cannot write " + name + " into " + zip.string());
    // bad() separates a real read error from the normal end of the file.
    if (in.bad()) fail("cannot read " + f.string());
  }
  if (archive_write_close(a) != ARCHIVE_OK) fail("cannot finish " + zip.string());
  archive_write_free(a);
  fs::rename(part, zip);
}

std::string trim(std::string s) {
  // Strips whitespace at both ends; text made only of whitespace becomes "".
  auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && ws(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// ---- finished copies ----

bool finished(const fs::path& udid_dir) {
  try {
    // A missing or unreadable Status.plist counts as not finished.
    backup::Plist status = backup::read_plist_file(udid_dir / "Status.plist");
    // Finished only when SnapshotState is exactly "finished"; a missing key reads as "" and gives
    // false.
    return status && backup::as_string(backup::dict_item(status.get(), "SnapshotState")).value_or("") == "finished";
  } catch (const std::exception&) {
    return false;
  }
}

Json newest_finished(const std::vector<fs::path>& manifests) {
  // Walks from the last manifest back to the first and returns the first folder whose copy is
  // finished, as a JSON string; null when none is.
  for (auto it = manifests.rbegin(); it != manifests.rend(); ++it)
    if (finished(it->parent_path())) return it->parent_path().string();
  return nullptr;
}

// ---- WhatsApp transfer record ----

fs::path wat_file(const fs::path& data_dir, const std::string& job) {
  return data_dir / "transfers" / (job + "_whatsapp.json");
}

// A missing, unreadable or non-object file gives a fresh record holding only the job, so callers
// always get an object to change.
Json wat_load(const fs::path& data_dir, const std::string& job) {
  try {
    Json j = read_json_file(wat_file(data_dir, job));
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return Json{{"job", job}};
}

std::optional<std::int64_t> count_of(const Json& v) {
  // A JSON number is read as a whole number; anything else gives nothing, which b() below turns
  // into 0.
  if (v.is_number()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

void install_manage_routes(Service& service) {
  auto& http = service.http();
  const fs::path data_dir = service.data_dir();

  http.Post("/api/manage/open", [](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    std::string job = body.is_object() && body.contains("job") && body["job"].is_string() ? body["job"].get<std::string>() : "";
    // The job is checked before anything else is read, so an invalid job answers 400 without
    // looking at the password or backup.
    if (!valid_job(job)) return send_error(res, 400, "Enter a job number first.");
    std::string password = body.contains("password") && body["password"].is_string() ? body["password"].get<std::string>() : "";
    std::optional<fs::path> folder;
    // The requested path is accepted only when it matches one of older_backup_paths exactly, so a
    // request can open only a listed backup; with no backup given, folder stays empty.
    if (body.contains("backup") && body["backup"].is_string() && !body["backup"].get<std::string>().empty()) {
      std::string wanted = body["backup"].get<std::string>();
      auto offered = older_backup_paths();
      if (std::find(offered.begin(), offered.end(), wanted) == offered.end())
        return send_error(res, 400, "That backup isn't available any more.");
      folder = fs::path(wanted);
    }
    send_json(res, manage::open_session(job, password, folder)->summary());
  });

  http.Get("/api/manage/status", [](const httplib::Request&, httplib::Response& res) {
    auto s = manage::current();
    // With no session open the answer is {"status": "closed"}.
    send_json(res, s ? s->summary() : Json{{"status", "closed"}});
  });

  http.Post("/api/manage/close", [](const httplib::Request&, httplib::Response& res) {
    manage::close_session();
    send_json(res, Json{{"ok", true}});
  });

  http.Get("/api/manage/backups", [](const httplib::Request&, httplib::Response& res) {
    exports::OtherBackups found = exports::other_backups();
    Json list = Json::array();
    for (const auto& b : found.backups)
      list.push_back({{"path", b.path}, {"source", b.source}, {"device", b.device}, {"model", b.model},
                      {"ios", b.ios}, {"encrypted", b.encrypted}, {"date", b.date}});
    send_json(res, Json{{"backups", list}, {"finder_blocked", found.finder_blocked}});
  });

  // Registers a GET that calls the given Session member on the ready session. Only the member
  // pointer is copied into the handler, so the captured reference to http is used only during
  // registration.
  auto list_route = [&http](const char* path, Json (Session::*list)() const) {
    http.Get(path, [list](const httplib::Request&, httplib::Response& res) {
      if (auto s = ready_session(res)) send_json(res, ((*s).*list)());
    });
  };
  list_route("/api/manage/photos", &Session::photos);
  list_route("/api/manage/contacts", &Session::contact_list);
  list_route("/api/manage/chats", &Session::chats);
  list_route("/api/manage/wa", &Session::wa);
  list_route("/api/manage/recovered", &Session::recovered);

  http.Get("/api/manage/chat", [](const httplib::Request& req, httplib::Response& res) {
    auto s = ready_session(res);
    if (!s) return;
    // Checked here because query_int would fall back to 0 when id is absent.
    if (!req.has_param("id")) throw BadQuery("query parameter 'id': field required");
    send_json(res, s->conversation(query_int(req, "id", 0), optional_int(req, "before")));
  });

  http.Get("/api/manage/wachat", [](const httplib::Request& req, httplib::Response& res) {
    auto s = ready_session(res);
    if (!s) return;
    std::string id = query_text(req, "id");
    send_json(res, s->wa_chat(id, optional_int(req, "before")));
  });

  http.Get("/api/manage/extras", [](const httplib::Request& req, httplib::Response& res) {
    auto s = ready_session(res);
    if (!s) return;
    // A kind that extra_list does not know, or no kind at all, gives no list and a 400.
    auto list = s->extra_list(req.has_param("kind") ? req.get_param_value("kind") : "");
    if (!list) return send_detail(res, 400, "Unknown type");
    send_json(res, *list);
  });

  http.Get("/api/manage/audio", [](const httplib::Request& req, httplib::Response& res) {
    auto s = ready_session(res);
    if (!s) return;
    std::string kind = req.has_param("kind") ? req.get_param_value("kind") : "";
    // Only voicemail and memos are served; any other kind answers 400 before the session is asked.
    if (kind != "voicemail" && kind != "memos") return send_detail(res, 400, "Unknown type");
    // The id must be a whole number (otherwise 422) and is passed on as its decimal text, for
    // example id=12 becomes "12"; an absent id becomes "-1".
    long long id = query_int(req, "id", -1);
    auto file = s->audio(kind, std::to_string(id));
    if (!file) return send_detail(res, 404, "This recording isn't in the backup.");
    send_file(res, *file, file->extension() == ".m4a" ? "audio/mp4" : content_type(*file));
  });

  // Registers two routes: /api/manage/thumb/<id> at 360 px and /api/manage/large/<id> at 1600 px.
  // px is a copy, so each handler keeps its own size.
  for (auto [prefix, size] : {std::pair{"thumb", 360}, std::pair{"large", 1600}}) {
    int px = size;
    http.Get(std::string("/api/manage/") + prefix + "/([^/]+)", [px](const httplib::Request& req, httplib::Response& res) {
      auto s = ready_session(res);
      if (!s) return;
      auto file = s->image(req.matches[1].str(), px);
      if (!file) return send_detail(res, 404, "Not Found");
      // The browser may keep the image for an hour, but shared caches may not.
      res.set_header("Cache-Control", "private, max-age=3600");
      send_file(res, *file, "image/jpeg");
    });
  }

  http.Get("/api/manage/file/([^/]+)", [](const httplib::Request& req, httplib::Response& res) {
    auto s = ready_session(res);
    if (!s) return;
    auto file = s->original(req.matches[1].str());
    if (!file) return send_detail(res, 404, "Not Found");
    send_file(res, *file, content_type(*file));
  });

  http.Post("/api/manage/save_recovered", [data_dir](const httplib::Request& req, httplib::Response& res) {
    auto s = ready_session(res);
    if (!s) return;
    Json pick = Json::object();
    try {
      // An empty pick falls through narrowed() unchanged, so a body that is empty or not JSON
      // saves everything recovered.
      pick = json_body(req);
    } catch (const std::exception&) {
      pick = Json::object();  // a body that is not JSON is an empty pick
    }
    send_json(res, Json{{"folder", save_recovered(*s, pick, data_dir).string()}});
  });

  http.Post("/api/manage/airdrop", [](const httplib::Request&, httplib::Response& res) {
    fs::path folder;
    try {
      // The cache file holds the path of the last saved folder; if reading it throws, the answer
      // is "Nothing saved yet."
      folder = trim(read_file(manage::cache_dir() / "last_selected.txt"));
    } catch (const std::exception&) {
      return send_detail(res, 404, "Nothing saved yet.");
    }
    std::error_code ec;
    // The folder must be non-empty, exist as a directory and lie inside the roots before any of
    // its files are offered.
    if (folder.empty() || !fs::is_directory(folder, ec) || !inside_roots(folder))
      return send_detail(res, 404, "Nothing saved yet.");
    std::vector<fs::path> files;
    // Lists only the top level of sub, keeping files whose extension matches exactly (or all files
    // when ext is empty), sorted by path. The error_code overload makes a missing sub list
    // nothing.
    auto direct = [&](const fs::path& sub, const std::string& ext) {
      std::vector<fs::path> found;
      for (const auto& e : fs::directory_iterator(sub, ec))
        if (e.is_regular_file() && (ext.empty() || e.path().extension() == ext)) found.push_back(e.path());
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    };
    direct(folder / "Photos", "");
    direct(folder / "Contacts", ".vcf");
    for (const char* sub : {"Messages", "WhatsApp"}) {
      if (fs::is_directory(folder / sub, ec)) {
        // The ZIP is placed beside the sub-folder, not inside it, so it never archives itself; it
        // is rebuilt on each request, and a failed zip_folder throws out of the handler.
        fs::path zip = folder / (std::string(sub) + "_chats.zip");
        zip_folder(folder / sub, zip);
        files.push_back(zip);
      }
    }
    if (files.empty()) return send_detail(res, 404, "Nothing to send.");
    send_json(res, Json{{"ok", true}, {"message", share_by_airdrop(folder, files)}});
  });

  http.Get("/api/recovery/latest", [](const httplib::Request& req, httplib::Response& res) {
    std::string job = req.has_param("job") ? req.get_param_value("job") : "";
    if (!valid_job(job)) return send_json(res, Json::object());
    // The deep-scan copies live under "<job>-scan"; each key is null when no finished copy exists.
    send_json(res, Json{{"scan", newest_finished(find_job("backups", job + "-scan", {}, "*/Manifest.plist"))},
                        {"job", newest_finished(find_job("backups", job, {}, "*/Manifest.plist"))}});
  });

  http.Get("/api/wat", [data_dir](const httplib::Request& req, httplib::Response& res) {
    std::string job = req.has_param("job") ? req.get_param_value("job") : "";
    // A missing or invalid job gets an empty object rather than an error.
    if (!valid_job(job)) return send_json(res, Json::object());
    send_json(res, wat_load(data_dir, job));
  });

  http.Post("/api/wat/settings", [data_dir](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    std::string job = body.is_object() && body.contains("job") && body["job"].is_string() ? body["job"].get<std::string>() : "";
    if (!valid_job(job)) return send_error(res, 400, "Enter a job number first.");
    Json rec = wat_load(data_dir, job);
    std::string direction = body.contains("direction") && body["direction"].is_string() ? body["direction"].get<std::string>() : "";
    // Setting a direction drops the earlier check, so a check made for the other direction is not
    // kept. Any other value leaves the direction as it was.
    if (direction == "ios" || direction == "android") {
      rec["direction"] = direction;
      rec.erase("check");
    }
    std::string app = body.contains("app") && body["app"].is_string() ? body["app"].get<std::string>() : "";
    // Only the two app names are taken; any other value is ignored.
    if (app == "WhatsApp" || app == "WhatsApp Business") rec["app"] = app;
    // Written even when nothing changed, so the first call creates the record file.
    write_json_file(wat_file(data_dir, job), rec);
    send_json(res, rec);
  });

  http.Post("/api/wat/android", [data_dir](const httplib::Request& req, httplib::Response& res) {
    Json body = json_body(req);
    std::string job = body.is_object() && body.contains("job") && body["job"].is_string() ? body["job"].get<std::string>() : "";
    if (!valid_job(job)) return send_error(res, 400, "Enter a job number first.");
    Json rec = wat_load(data_dir, job);
    // Falls back to "WhatsApp" when the record names no app.
    std::string app = rec.contains("app") && rec["app"].is_string() ? rec["app"].get<std::string>() : "WhatsApp";
    Json before;
    // before is this app's counts recorded earlier under before.apps; when any part of that path
    // is missing, before stays null.
    if (rec.contains("before") && rec["before"].is_object() && rec["before"].contains("apps") &&
        rec["before"]["apps"].is_object() && rec["before"]["apps"].contains(app))
      before = rec["before"]["apps"][app];
    std::int64_t chats = 0;
    // Negative counts are clamped to 0; a missing or non-number value counts as 0.
    if (body.contains("chats") && body["chats"].is_number()) chats = std::max<std::int64_t>(0, body["chats"].get<std::int64_t>());
    bool media_ok = body.contains("media_ok") && body["media_ok"].is_boolean() && body["media_ok"].get<bool>();
    // b(key) is the recorded count for key, or 0 when there is no before record or the value is
    // not a number.
    auto b = [&](const char* key) { return before.is_object() ? count_of(before.value(key, Json())).value_or(0) : 0; };
    // ok needs media_ok and, when counts were recorded, at least as many chats as before: with 40
    // chats recorded before and 38 reported, ok is false. Without a before record, ok equals
    // media_ok.
    bool ok = media_ok && (!before.is_object() || chats >= b("chats"));
    // Each pair is [before, after]. Messages and media were not counted on the phone, so their
    // after value repeats the before count when ok and is 0 otherwise.
    rec["check"] = Json{{"date", iso_local()},
                        {"method", "checked by hand on the Android phone"},
                        {"android_chats", chats},
                        {"media_ok", media_ok},
                        {"ok", ok},
                        {"apps", Json::array({Json{{"app", app},
                                                   {"ok", ok},
                                                   {"chats", {b("chats"), chats}},
                                                   {"messages", {b("messages"), ok ? b("messages") : 0}},
                                                   {"media", {b("media"), ok ? b("media") : 0}}}})}};
    write_json_file(wat_file(data_dir, job), rec);
    send_json(res, rec);
  });
}

}  // namespace kelvarn::service
