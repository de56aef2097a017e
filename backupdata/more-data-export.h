// Saving the records of one further data type (notes, calls, ...) into a folder of
// readable files: a CSV for spreadsheets and, where it helps, a page, one text file per
// note, an iCalendar file, or the audio recordings.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "backupdata/more-data.h"

namespace kelvarn::backup {
class Backup;
}

namespace kelvarn::exports {

// "<out>/<label with spaces as _>": Notes, Call_history, Voice_Memos, ...
[[nodiscard]] std::filesystem::path kind_folder(const std::filesystem::path& out, std::string_view kind);

// "YYYY-MM-DD HH:MM" of an ISO date-time; "" for none.
[[nodiscard]] std::string short_day(const Record& iso);

// `<name>_<id>.txt` of a note: the title with runs of \ / : * ? " < > | as "_", cut to
// 60 characters and trimmed, "note_<id>" when nothing is left.
[[nodiscard]] std::string note_file_name(const Record& note);

// The calendar file of events (records of read_calendar): CR LF lines, times in UTC.
[[nodiscard]] std::string calendar_ics(const Records& events);

// Writes the files of `kind` into kind_folder(out, kind) and returns the number saved:
// the number of items, except for voicemail and memos, where it is the number of audio
// files written. `backup` is needed only for voicemail and memos (nullptr lists them
// only). Progress lines go to standard output. Throws std::invalid_argument for an
// unknown kind and std::runtime_error when a file cannot be written.
int export_kind(std::string_view kind, const Records& items, const std::filesystem::path& out,
                const backup::Backup* backup);

}  // namespace kelvarn::exports
