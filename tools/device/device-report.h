// The device check: `collect` reads the connected iPhone (lockdown values, disk usage,
// battery) and `summarise` turns the readings into the labelled summary that the Home
// view, the customer report and every tool's header show. Also the tool device_report.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/job-number.h"
#include "core/json-io.h"

namespace kelvarn::device {

// Product type -> marketing name.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 26> MODEL_NAMES = {{
    {"iPhone12,1", "iPhone 11"},           {"iPhone12,3", "iPhone 11 Pro"},
    {"iPhone12,5", "iPhone 11 Pro Max"},   {"iPhone12,8", "iPhone SE (2nd gen)"},
    {"iPhone13,1", "iPhone 12 mini"},      {"iPhone13,2", "iPhone 12"},
    {"iPhone13,3", "iPhone 12 Pro"},       {"iPhone13,4", "iPhone 12 Pro Max"},
    {"iPhone14,4", "iPhone 13 mini"},      {"iPhone14,5", "iPhone 13"},
    {"iPhone14,2", "iPhone 13 Pro"},       {"iPhone14,3", "iPhone 13 Pro Max"},
    {"iPhone14,6", "iPhone SE (3rd gen)"}, {"iPhone14,7", "iPhone 14"},
    {"iPhone14,8", "iPhone 14 Plus"},      {"iPhone15,2", "iPhone 14 Pro"},
    {"iPhone15,3", "iPhone 14 Pro Max"},   {"iPhone15,4", "iPhone 15"},
    {"iPhone15,5", "iPhone 15 Plus"},      {"iPhone16,1", "iPhone 15 Pro"},
    {"iPhone16,2", "iPhone 15 Pro Max"},   {"iPhone17,3", "iPhone 16"},
    {"iPhone17,4", "iPhone 16 Plus"},      {"iPhone17,1", "iPhone 16 Pro"},
    {"iPhone17,2", "iPhone 16 Pro Max"},   {"iPhone17,5", "iPhone 16e"},
}};

inline constexpr std::array<int, 8> MARKETED_SIZES_GB = {16, 32, 64, 128, 256, 512, 1024, 2048};

// The shop's name in the report heading (the shop profile's name).
inline constexpr std::string_view SHOP_NAME = "Brevane";

// The marketing name, or nullopt for a product type the table does not know.
[[nodiscard]] std::optional<std::string_view> model_name(std::string_view product_type);

// What `collect` read. A map that could not be read is null; `errors` maps the source
// ("api", "info", "disk", "battery") to "<error kind>: <message>".
struct Readings {
  Json info;
  Json disk;
  Json battery;
  Json errors = Json::object();
};

// Never throws: every failure lands in `errors`.
[[nodiscard]] Readings collect();

// The ordered label -> value table. Pure; null maps count as empty.
[[nodiscard]] Json summarise(const Readings& readings);

// A device value as text: null stays nullopt; {"$hex": "..."} (bytes) is decoded as
// UTF-8 with bad sequences replaced and NULs stripped from both ends; strings as they
// are; anything else its JSON text.
[[nodiscard]] std::optional<std::string> nv_text(const Json& value);

// Marketed storage size for a disk capacity in bytes ("128 GB").
[[nodiscard]] std::string storage_text(double capacity_bytes);

// Runs the device command line (`Kelvarn --pmd <args>`) and parses its standard output
// as JSON. Throws DeviceCliError on a non-zero exit or output that is not JSON.
[[nodiscard]] Json run_cli(const std::vector<std::string>& args);

// The readings as they are saved: bytes as lower-case hex text.
[[nodiscard]] Json readings_json(const Readings& readings);

// The tool's entry (no options).
int run_device_report(const std::vector<std::string>& args);

}  // namespace kelvarn::device

namespace kelvarn::device {

using kelvarn::valid_job;  // core/job-number.h

// A phone text (serial, product type) made safe as part of a file name: every character
// other than a letter, a digit, "-" or "_" becomes "_".
[[nodiscard]] std::string file_label(std::string_view text);

// The summary's value under `label` as text ("" when absent).
[[nodiscard]] std::string summary_text(const Json& summary, std::string_view label);

// "<error kind>: <message>" for a device error, "Error: <message>" for anything else.
[[nodiscard]] std::string describe_error(const std::exception& e);

}  // namespace kelvarn::device
