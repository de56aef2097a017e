// What the parts of the demo phone share: the seeded random source, the phone's clock,
// the people the phone knows (so messages, chats and calls name real contacts), and
// where each file goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "phonesim/demo-phone/demo-content.h"
#include "phonesim/demo-phone/demo-sqlite.h"

namespace kelvarn::demo {

// splitmix64 seeded from the demo seed and a stream name, so that adding items to one
// part of the phone never changes what another part draws.
class Rng {
 public:
  Rng(std::uint64_t seed, std::string_view stream);
  std::uint64_t next();
  // 0 <= result < n (n > 0).
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  int between(int lo, int hi) { return lo + static_cast<int>(below(static_cast<std::uint64_t>(hi - lo + 1))); }
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
  // An upper-case UUID text, as Apple writes them.
  std::string uuid();
  std::string hex(int n);

 private:
  std::uint64_t state_;
};

// Someone in the phone's address book (or a stranger who writes to it).
struct Person {
  int index = 0;
  std::string first, last, organization;
  std::string phone;         // international form, +44 7700 900123
  std::string phone_e164;    // +447700900123, as Messages and calls store it
  std::string email;         // may be empty
  bool in_contacts = true;
  std::string display() const;
};

// Something the customer deleted that a backup still holds, kept so that the recovery
// search can be scored: "recently_deleted_photo", "hidden_photo",
// "recently_deleted_message", "recently_deleted_note", "text_fragment" (a deleted text in
// free pages or the journal) and "contact_fragment" (a deleted number or address).
struct Planted {
  std::string kind;
  std::string db;     // "<domain>/<relative path>" of the database that holds it
  std::string value;  // the text, path, number or address
  std::string type;   // contact fragments: "phone" or "email"
  long long chat = 0, message = 0;  // recently deleted messages
};

// Beside media/ and domains/ in the phone folder; not part of what the phone backs up.
inline constexpr std::string_view GROUND_TRUTH_FILE = "deleted-ground-truth.json";

struct World {
  std::filesystem::path phone_dir;
  std::vector<Planted> planted;
  DemoSize size;
  // The phone's "now", in seconds since 2001-01-01 UTC; every stored time is before it.
  double now = 0;
  std::vector<Person> people;  // the first size.contacts are contacts, then strangers

  Rng rng(std::string_view stream) const { return Rng(size.seed, stream); }
  // <phone_dir>/domains/<domain>/<relative>
  std::filesystem::path domain_file(std::string_view domain, std::string_view relative) const;
  // <phone_dir>/media/<relative>
  std::filesystem::path media_file(std::string_view relative) const;
};

void write_file(const std::filesystem::path& path, const Bytes& data);
void write_file(const std::filesystem::path& path, std::string_view data);

std::vector<Person> make_people(const DemoSize& size);
// Sentences for messages and notes; `i` picks deterministically.
std::string chat_line(Rng& rng);

// Apple time in nanoseconds, as sms.db stores it since iOS 11.
inline long long apple_ns(double seconds) { return static_cast<long long>(seconds * 1e9); }

// The parts of the phone.
void write_address_book(World& w);
void write_messages(World& w);
void write_camera_roll(World& w);
void write_whatsapp(World& w);
void write_notes(World& w);
void write_phone_apps(World& w);  // calls, voicemail, voice memos, calendar, reminders, Safari

}  // namespace kelvarn::demo
