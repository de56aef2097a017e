// Entry point of the demo phone's content: writes every part in a fixed order.
#include "phonesim/demo-phone/demo-content.h"

#include <stdexcept>

#include "phonesim/demo-phone/demo-world.h"

namespace kelvarn::demo {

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
}

}  // namespace kelvarn::demo
