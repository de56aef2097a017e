// Cleaning and writing the Manage selection file.
#include "service/selection-file.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "service/random-ids.h"

namespace kelvarn::service {
namespace {

constexpr std::array<std::string_view, 8> EXTRA_KINDS = {"notes",    "calls",     "voicemail", "memos",
                                                         "calendar", "reminders", "bookmarks", "history"};

// Exactly 40 lower-case hexadecimal digits; an upper-case digit refuses the id.
bool file_id(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "0:" or "1:" followed by at least one digit, such as "1:42"; "1:" alone fails the size check.
bool chat_key(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() < 3 || (s[0] != '0' && s[0] != '1') || s[1] != ':') return false;
  for (size_t i = 2; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Integers only: true and false are not ids.
bool integer(const Json& v) { return v.is_number_integer(); }

// Copies, in order, the elements of selection[key] that keep accepts, stopping once limit have
// been kept; a non-object selection, a missing key or a non-array value gives [], so each result
// is always an array. Duplicates are kept.
template <typename Keep>
Json kept(const Json& selection, const char* key, Keep keep, size_t limit = SIZE_MAX) {
  Json out = Json::array();
  if (!selection.is_object()) return out;
  auto it = selection.find(key);
  if (it == selection.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // The limit counts kept items, not scanned ones.
    if (out.size() >= limit) break;
    if (keep(v)) out.push_back(v);
  }
  return out;
}

}  // namespace

Json clean_selection(const Json& selection) {
  Json out;
  out["photos"] = kept(selection, "photos", file_id);
  out["contacts"] = kept(selection, "contacts", integer);
  out["messages"] = kept(selection, "messages", integer);
  out["whatsapp"] = kept(selection, "whatsapp", chat_key);
  Json extras = Json::object();
  // Only the eight kinds in EXTRA_KINDS are read, each capped at MAX_EXTRAS_PER_KIND; other keys
  // are dropped, and a kind that is absent or not an array is left out rather than set to [].
  if (selection.is_object() && selection.contains("extras") && selection["extras"].is_object()) {
    const Json& given = selection["extras"];
    for (auto kind : EXTRA_KINDS) {
      std::string k(kind);
      if (given.contains(k) && given[k].is_array()) extras[k] = kept(given, k.c_str(), integer, MAX_EXTRAS_PER_KIND);
    }
  }
  out["extras"] = extras;
  return out;
}

std::variant<std::filesystem::path, std::string> write_selection(const Json& selection,
                                                                 const std::filesystem::path& data_dir) {
  Json clean = clean_selection(selection);
  bool any = !clean["photos"].empty() || !clean["contacts"].empty() || !clean["messages"].empty() ||
             !clean["whatsapp"].empty();
  // Any non-empty extras kind also counts as a selection.
  for (const auto& [kind, ids] : clean["extras"].items()) any = any || !ids.empty();
  // Nothing is written for an empty selection; the refusal sentence is returned instead.
  if (!any) return std::string("Tick some items first.");
  auto file = data_dir / "cache" / "manage" / ("selection_" + random_hex(8) + ".json");
  write_json_file(file, clean);
  return file;
}

}  // namespace kelvarn::service
