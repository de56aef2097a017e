/*
 * Keeps one JSON record per job under transfers/ in the data folder. load always returns an object
 * holding at least the job number: it falls back to a fresh {"job": ...} for an invalid job, a
 * missing file, a read error or a value that is not an object. save refuses an invalid job number
 * before it writes.
 */
#include "tools/report/transfer-record.h"

#include <stdexcept>
#include <string>

#include "core/job-number.h"
#include "launcher/data-folder.h"

namespace kelvarn::transfer {
namespace fs = std::filesystem;

fs::path record_path(std::string_view job) {
  return here() / "transfers" / (std::string(job) + "_whatsapp.json");
}

Json load(std::string_view job) {
  Json fresh = Json::object();
  fresh["job"] = std::string(job);
  // Checked before any path is built, so an invalid job number never reaches the file system.
  if (!valid_job(job)) return fresh;
  std::error_code ec;
  fs::path path = record_path(job);
  if (!fs::is_regular_file(path, ec)) return fresh;
  try {
    Json record = read_json_file(path);
    if (record.is_object()) return record;
  } catch (const std::exception&) {
  }
  return fresh;
}

void save(std::string_view job, const Json& record) {
  if (!valid_job(job)) throw std::invalid_argument("not a valid job number: " + std::string(job));
  write_json_file(record_path(job), record);
}

}  // namespace kelvarn::transfer
