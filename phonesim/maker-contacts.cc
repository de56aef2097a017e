// The phone maker's contact sync records, as the sync service hands them out for
// com.apple.Contacts: contacts, with their phone numbers and e-mail addresses as child
// records pointing back at them, and the duplicates real address books collect (the
// same number written three ways, chains joined through a number and an address, and
// look-alikes that are not duplicates).
#include <algorithm>
#include <cctype>
#include <set>

#include "phonesim/maker-parts.h"

namespace kelvarn::device::sim {
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> FIRST = {
    "Oliver", "Amelia", "Harry", "Isla", "Jack", "Ava", "George", "Mia", "Noah", "Ivy", "Leo", "Freya",
    "Oscar", "Lily", "Arthur", "Sophie", "Muhammad", "Grace", "Henry", "Evie", "Theo", "Poppy", "Alfie", "Ella",
    "Jacob", "Zara", "Finley", "Ruby", "Ethan", "Maya", "Daniel", "Chloe", "Samuel", "Emily", "Adam", "Hannah"};
const std::vector<std::string> LAST = {
    "Smith", "Jones", "Taylor", "Brown", "Williams", "Wilson", "Johnson", "Davies", "Patel", "Robinson", "Wright",
    "Thompson", "Evans", "Walker", "White", "Roberts", "Green", "Hall", "Wood", "Jackson", "Clarke", "Khan",
    "Lewis", "Hughes", "Edwards", "Turner", "Hill", "Moore", "Cooper", "Ward", "Morris", "King", "Baker", "Harris"};
const std::vector<std::string> COMPANIES = {"Fixit Phones Ltd", "Brighton Dental Care", "Harbour Plumbing",
                                            "Oakwood Primary School", "Northwind Logistics Ltd", "City Taxis"};
const std::vector<std::string> JOBS = {"Manager", "Engineer", "Receptionist", "Teacher", "Driver", "Accountant"};
const std::vector<std::string> MAIL_HOSTS = {"gmail.com", "outlook.com", "icloud.com", "yahoo.co.uk", "btinternet.com"};

const std::string CONTACT = "com.apple.contacts.Contact";
const std::string PHONE = "com.apple.contacts.Phone Number";
const std::string EMAIL = "com.apple.contacts.Email Address";
const std::string ENTITY = "com.apple.syncservices.RecordEntityName";

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

class Records {
 public:
  std::string contact(Json fields) {
    std::string id = next_id();
    fields[ENTITY] = CONTACT;
    all_[id] = std::move(fields);
    return id;
  }
  void phone(const std::string& contact_id, const std::string& value, const std::string& type = "mobile") {
    all_[next_id()] = {{ENTITY, PHONE}, {"value", value}, {"type", type}, {"contact", Json::array({contact_id})}};
  }
  void email(const std::string& contact_id, const std::string& value, const std::string& type = "home") {
    all_[next_id()] = {{ENTITY, EMAIL}, {"value", value}, {"type", type}, {"contact", Json::array({contact_id})}};
  }
  Json& json() { return all_; }

 private:
  std::string next_id() { return std::to_string(++last_); }
  Json all_ = Json::object();
  int last_ = 0;
};

Json person(const std::string& first, const std::string& last) {
  Json j = Json::object();
  if (!first.empty()) j["first name"] = first;
  if (!last.empty()) j["last name"] = last;
  return j;
}

}  // namespace

void write_contact_records(const MakerContext& c, const std::vector<ContactPerson>* people) {
  MakerRng r = c.rng("contact-records");
  Records rec;
  std::set<std::string> used_numbers;

  if (people) {
    for (const auto& p : *people) {
      Json fields = person(p.first, p.last);
      if (!p.organization.empty()) fields["company name"] = p.organization;
      std::string id = rec.contact(fields);
      if (!p.phone.empty()) rec.phone(id, p.phone);
      if (!p.email.empty()) rec.email(id, p.email);
    }
  }
  const int n = people ? 0 : std::max(0, c.size.contacts);
  for (int i = 0; i < n; ++i) {
    std::string first = r.pick(FIRST), last = r.pick(LAST);
    Json fields = person(first, last);
    if (r.chance(0.15)) fields["company name"] = r.pick(COMPANIES);
    if (r.chance(0.1)) fields["job title"] = r.pick(JOBS);
    if (r.chance(0.1)) fields["nickname"] = first.substr(0, 3);
    std::string id = rec.contact(fields);
    std::string number;
    do {
      number = std::to_string(r.between(7300, 7999)) + " " + std::to_string(r.between(100000, 999999));
    } while (!used_numbers.insert(number).second);
    // People type numbers in different ways; each form stays as typed.
    switch (r.below(3)) {
      case 0:
        rec.phone(id, "+44 " + number);
        break;
      case 1:
        rec.phone(id, "0" + number);
        break;
      default:
        rec.phone(id, "+44" + number.substr(0, 4) + number.substr(5));
        break;
    }
    if (r.chance(0.2)) rec.phone(id, "020 7946 0" + std::to_string(r.between(100, 999)), "home");
    if (r.chance(0.6)) rec.email(id, lower(first) + "." + lower(last) + std::to_string(i) + "@" + r.pick(MAIL_HOSTS));
  }

  // One number written three ways: the first two are the same number, the national form
  // is not joined (no national-prefix rewriting).
  std::string a = rec.contact(person("Oliver", "Bennett"));
  rec.phone(a, "+44 7700 900123");
  rec.email(a, "oliver.bennett@gmail.com");
  std::string b = rec.contact(person("Oliver", "Bennett"));
  rec.phone(b, "0044 7700 900123");
  std::string cc = rec.contact(person("Ollie", ""));
  rec.phone(cc, "07700 900123");

  // A chain: Grace shares a number with "G Turner", who shares an address with Gracie.
  std::string g1 = rec.contact(person("Grace", "Turner"));
  rec.phone(g1, "+44 7700 900234");
  std::string g2 = rec.contact(person("G", "Turner"));
  rec.phone(g2, "+447700900234");
  rec.email(g2, "grace.turner@outlook.com");
  std::string g3 = rec.contact(person("Gracie", ""));
  rec.email(g3, " Grace.Turner@Outlook.com ", "work");

  // Look-alikes that are not duplicates.
  std::string w1 = rec.contact(person("James", "Wilson"));
  rec.phone(w1, "+44 7700 900345");
  std::string w2 = rec.contact(person("James", "Wilson"));
  rec.phone(w2, "+44 7700 900346");
  std::string s1 = rec.contact(person("Door", "Entry"));
  rec.phone(s1, "123456", "other");
  std::string s2 = rec.contact(person("Gate", "Code"));
  rec.phone(s2, "123456", "other");
  std::string l1 = rec.contact(person("Kim", "Lab"));
  rec.email(l1, "kim@localhost");
  std::string l2 = rec.contact(person("Kim", "Office"));
  rec.email(l2, "kim@localhost");

  // Equal in keys and fields: only the name decides, and case does not.
  std::string p1 = rec.contact(person("Ben", "Price"));
  rec.phone(p1, "+44 7700 900456");
  std::string p2 = rec.contact(person("adam", "Price"));
  rec.phone(p2, "+44 7700 900456");

  // A business card without a person's name.
  Json company = Json::object();
  company["company name"] = "Harbour Plumbing";
  std::string h1 = rec.contact(company);
  rec.phone(h1, "+44 7700 900567", "work");
  std::string h2 = rec.contact(person("Harbour", "Plumbing"));
  rec.phone(h2, "0044 7700 900567", "work");

  write_json_file(c.dir / "sync" / "com.apple.Contacts.json", rec.json());
}

}  // namespace kelvarn::device::sim
