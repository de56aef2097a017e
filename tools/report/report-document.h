// The customer test report: the results the other tools left for a job, turned into
// labelled rows, and the A4 document made of them (letterhead, title, meta line, the
// sections, signatures, footer).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json-io.h"
#include "tools/report/pdf-layout.h"
#include "tools/report/shop-profile.h"

namespace kelvarn::report {

inline constexpr pdf::Colour NAVY = pdf::Colour::hex(0x16213E);
inline constexpr pdf::Colour BLUE = pdf::Colour::hex(0x2563EB);
inline constexpr pdf::Colour GREY = pdf::Colour::hex(0x64748B);
inline constexpr pdf::Colour LINE = pdf::Colour::hex(0xE2E8F0);
inline constexpr pdf::Colour SHADE = pdf::Colour::hex(0xF8FAFC);
inline constexpr pdf::Colour GOOD = pdf::Colour::hex(0x15803D);
inline constexpr pdf::Colour WARN = pdf::Colour::hex(0xB45309);
inline constexpr pdf::Colour BAD = pdf::Colour::hex(0xB91C1C);

// Helvetica (regular or bold) at `size` points in `colour`, lines `leading` apart.
[[nodiscard]] pdf::ParagraphStyle text_style(bool bold, double size, pdf::Colour colour, double leading);

// The paragraph styles by name: title, meta, h, label, value, contact.
[[nodiscard]] const pdf::ParagraphStyle& style(std::string_view name);

// The earlier results of one job; each is absent when its file is missing or is not a
// JSON object.
struct ReportInputs {
  std::optional<Json> export_record;  // exports/<job>_<stamp>/manifest.json
  std::optional<Json> backup;         // backups/<job>_<stamp>/backup.json
  std::optional<Json> panics;         // exports/<job>_panics_<stamp>/panics.json
  std::optional<Json> repair;         // repairs/<job>_<stamp>.json
  std::vector<Json> cleanups;         // cleanups/<job>_<stamp>.json, oldest first
  std::optional<Json> security;       // reports/<job>_security_<stamp>.json
  std::optional<Json> transfer;       // transfers/<job>_whatsapp.json (local data folder)
};

// Looks the inputs up across all roots, the newest of each (the last of find_all's
// order). An empty job looks nothing up.
[[nodiscard]] ReportInputs find_inputs(const std::string& job);

// Text from the phone or a file, safe inside Pango markup.
[[nodiscard]] std::string esc(std::string_view text);
// The text escaped, in bold, in that colour.
[[nodiscard]] std::string coloured(std::string_view text, const pdf::Colour& colour);
// "2025-03-05T14:07:09" -> "05/03/2025 14:07"; a text that is no ISO date gives its first
// ten characters.
[[nodiscard]] std::string uk_date(std::string_view iso);

struct Row {
  std::string label;
  std::string value;  // markup
};

struct Section {
  std::string heading;
  std::vector<Row> rows;
};

// The sections in order: Device, Security & activation, Battery, and when their inputs
// exist Services performed, Diagnostics and Security check. A record with a missing or
// mistyped field only loses the row that needs it.
[[nodiscard]] std::vector<Section> report_sections(const Json& summary, const ReportInputs& inputs);

struct ReportMeta {
  std::string job, customer, tech;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

struct ReportWritten {
  int pages = 0;
  int unknown_glyphs = 0;               // characters no installed font has
  std::vector<std::string> warnings;    // e.g. a logo that is not an image
};

// "Device Test Report <job>", trimmed.
[[nodiscard]] std::string document_title(const std::string& job);

// Writes the PDF. Throws std::runtime_error when it cannot be written.
ReportWritten write_report(const std::string& path, const ShopProfile& shop, const std::vector<Section>& sections,
                           const ReportMeta& meta);

}  // namespace kelvarn::report
