// The job's WhatsApp transfer record, transfers/<job>_whatsapp.json in the local data
// folder: the counts before and after the move and the check, written by the counter
// and by the service (route and app choice, the Android hand check), read by the
// customer report.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/json-io.h"

namespace kelvarn::transfer {

// The record's file; the job must be valid (valid_job).
[[nodiscard]] std::filesystem::path record_path(std::string_view job);

// The record; {"job": <job>} when there is none yet or the file is unreadable or not an
// object. An invalid job number gives that too, without touching any file.
[[nodiscard]] Json load(std::string_view job);

// Writes it (indented by two spaces, the folder created when missing). Throws
// std::invalid_argument for an invalid job number.
void save(std::string_view job, const Json& record);

}  // namespace kelvarn::transfer
