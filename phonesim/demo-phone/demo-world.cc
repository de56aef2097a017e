// Seeded random source, the demo phone's people and sentences, and file placement.
#include "phonesim/demo-phone/demo-world.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace kelvarn::demo {
namespace fs = std::filesystem;

// The seed is multiplied by a fixed odd constant, and then each byte of the stream name is folded
// into the state. Streams that share a seed therefore start from different states. The closing
// next() advances the state once before the first value is handed out, so the same seed and name
// always give the same sequence.
Rng::Rng(std::uint64_t seed, std::string_view stream) : state_(seed * 0x9E3779B97F4A7C15ULL) {
  for (char c : stream) state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
  next();
}

// The state moves by a fixed step on each call and the returned value is a mix of that state, so
// every output depends only on the starting state and on how many calls came before it.
std::uint64_t Rng::next() {
  state_ += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::string Rng::hex(int n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < n; ++i) s += digits[below(16)];
  return s;
}

// Gives 8-4-4-4-12 groups of upper-case hex, 36 characters in all. The third group always starts
// with 4 and the fourth with A, so each call takes 30 draws of below(16).
std::string Rng::uuid() { return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-A" + hex(3) + "-" + hex(12); }

// Falls back in this order: first and last name joined by a space (either one alone if the other
// is empty), then organization, then phone, then email. A Person with all of these empty gives an
// empty string.
std::string Person::display() const {
  std::string full = first;
  if (!last.empty()) full += (full.empty() ? "" : " ") + last;
  if (!full.empty()) return full;
  if (!organization.empty()) return organization;
  return phone.empty() ? email : phone;
}

fs::path World::domain_file(std::string_view domain, std::string_view relative) const {
  return phone_dir / "domains" / std::string(domain) / std::string(relative);
}

fs::path World::media_file(std::string_view relative) const { return phone_dir / "media" / std::string(relative); }

// Creates any missing parent folders and replaces an existing file. The stream check after the
// write also catches a file that could not be opened, so every failure throws with the path.
void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const fs::path& path, const Bytes& data) {
  write_file(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

namespace {

const std::vector<std::string> FIRST = {
    "Olivia", "Amelia", "Isla",   "Ava",     "Mia",    "Ivy",     "Lily",   "Freya",  "Grace",  "Sophia",
    "Noah",   "Oliver", "George", "Leo",     "Arthur", "Muhammad", "Harry", "Oscar",  "Jack",   "Theo",
    "Zoë",    "José",   "Łukasz", "Siobhán", "Aoife",  "Priya",   "Chen",   "Yusuf",  "Fatima", "Björn",
    "Mateo",  "Chloé",  "Ngozi",  "Kwame",   "Sakura", "Anya",    "Dmitri", "Leila",  "Tomás",  "Ines"};
const std::vector<std::string> LAST = {
    "Smith",  "Jones",   "Taylor", "Brown",  "Williams", "Wilson",  "Johnson", "Davies", "Patel",   "Robinson",
    "Wright", "Thompson", "Evans", "Walker", "White",    "Roberts", "Green",   "Hall",   "Wood",    "Jackson",
    "O'Neill", "Nowak",  "García", "Müller", "Kowalski", "Nguyen",  "Okafor",  "Haddad", "Fernández", "Singh"};
const std::vector<std::string> COMPANIES = {
    "Riverside Dental", "Northgate Motors", "Café Lumière", "Hartley & Sons Plumbing", "City Vets",
    "Bluebell Nursery", "Apex Fitness", "Greenway Taxis", "St Anne's Surgery", "Marlow Lettings"};
const std::vector<std::string> DOMAINS = {"gmail.com", "outlook.com", "icloud.com", "yahoo.co.uk", "btinternet.com"};

// Keeps ASCII letters (lower-cased) and digits and drops every other byte, including the bytes of
// non-ASCII letters and apostrophes. So "Zoë" gives "zo" and "O'Neill" gives "oneill". If nothing
// is left, the result is "user".
std::string ascii_lower(std::string s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 'A' && c <= 'Z') out += static_cast<char>(c + 32);
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
  }
  return out.empty() ? "user" : out;
}

// Numbers from the ranges Ofcom keeps for drama (07700 900xxx, 01632 96xxxx), so no
// demo number rings a real phone; past those the mobile range goes on.
void number_for(int i, std::string& pretty, std::string& e164) {
  // Worked cases: i = 5 gives "+44 7700 900005" and "+447700900005", and i = 1500 gives "+44 1632
  // 960500". Both snprintf calls share buf, so e164 takes what the second call wrote.
  char buf[64];
  if (i < 1000) {
    std::snprintf(buf, sizeof buf, "+44 7700 900%03d", i);
    pretty = buf;
    std::snprintf(buf, sizeof buf, "+447700900%03d", i);
  } else if (i < 3000) {
    std::snprintf(buf, sizeof buf, "+44 1632 96%04d", i - 1000);
    pretty = buf;
    std::snprintf(buf, sizeof buf, "+44163296%04d", i - 1000);
  } else {
    std::snprintf(buf, sizeof buf, "+44 7700 9%05d", i);
    pretty = buf;
    std::snprintf(buf, sizeof buf, "+4477009%05d", i);
  }
  e164 = buf;
}

}  // namespace

// Each person draws in a fixed order: first name, last name, organization chance, email chance,
// and a domain only when that chance holds. Changing a list or this order shifts every later
// person. With size.contacts = 30 there are 5 strangers and 35 people; with 0 contacts there are
// still 4 strangers. Numbers come from index + 1.
std::vector<Person> make_people(const DemoSize& size) {
  Rng rng(size.seed, "people");
  const int contacts = std::max(0, size.contacts);
  // Strangers: numbers that write or call but are not saved.
  const int strangers = std::max(4, contacts / 6);
  std::vector<Person> people;
  people.reserve(static_cast<std::size_t>(contacts + strangers));
  for (int i = 0; i < contacts + strangers; ++i) {
    Person p;
    p.index = i;
    p.in_contacts = i < contacts;
    p.first = rng.pick(FIRST);
    p.last = rng.pick(LAST);
    if (rng.chance(0.15)) p.organization = rng.pick(COMPANIES);
    number_for(i + 1, p.phone, p.phone_e164);
    // Appending the index keeps addresses distinct when two people draw the same names.
    if (rng.chance(0.55))
      p.email = ascii_lower(p.first) + "." + ascii_lower(p.last) + std::to_string(i) + "@" + rng.pick(DOMAINS);
    people.push_back(std::move(p));
  }
  return people;
}

// Each call draws three times: an opener, an ending, and a 20% chance of an added "Love you!". The
// chance is drawn whether or not it holds.
std::string chat_line(Rng& rng) {
  static const std::vector<std::string> OPENERS = {
      "Are you free", "Can you pick up the kids", "Running ten minutes late", "Did you see the match",
      "Don't forget the dentist", "Just landed", "Happy birthday", "Thanks for yesterday",
      "Shall we book the table", "The parcel came", "Call me when you can", "Is the car back from the garage"};
  static const std::vector<std::string> ENDINGS = {
      "tonight?", "on Saturday?", "after work", "😊", "👍", "at half six", "tomorrow morning", "x",
      "before the weekend", "🎉🎂", "when you get a sec", "— no rush"};
  std::string s = rng.pick(OPENERS);
  s += " " + rng.pick(ENDINGS);
  if (rng.chance(0.2)) s += " Love you!";
  return s;
}

}  // namespace kelvarn::demo
