// Entry point of the demo phone's content: writes every part in a fixed order.
#include "phonesim/demo-phone/demo-content.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "phonesim/demo-phone/demo-world.h"

namespace kelvarn::demo {
namespace {

void write_ground_truth(const World& w) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& p : w.planted) {
    nlohmann::ordered_json j{{"kind", p.kind}, {"db", p.db}, {"value", p.value}};
    if (!p.type.empty()) j["type"] = p.type;
    if (p.kind == "recently_deleted_message") j["chat"] = p.chat, j["message"] = p.message;
    items.push_back(std::move(j));
  }
  nlohmann::ordered_json doc{{"seed", w.size.seed}, {"planted", std::move(items)}};
  write_file(w.phone_dir / GROUND_TRUTH_FILE, doc.dump(2) + "\n");
}

}  // namespace

void write_demo_content(const std::filesystem::path& phone_dir, const DemoSize& size) {
  if (size.photos < 0 || size.messages < 0 || size.contacts < 0 || size.chats < 0)
    throw std::runtime_error("demo phone sizes must not be negative");
  World w;
  w.phone_dir = phone_dir;
  w.size = size;
  // "Now" on the demo phone: a day in 2024 that follows from the seed, never the clock.
  w.now = 738892800.0 + static_cast<double>(size.seed % 200) * 86400.0 + 9.5 * 3600;
  w.people = make_people(size);
  const SqliteSeed fixed_salts(size.seed);
  write_address_book(w);
  write_messages(w);
  write_camera_roll(w);
  write_whatsapp(w);
  write_notes(w);
  write_phone_apps(w);
  write_ground_truth(w);
}

}  // namespace kelvarn::demo
