// The address book (HomeDomain Library/AddressBook/AddressBook.sqlitedb): people with
// labelled phones, e-mails, postal addresses and web pages, company cards, duplicates
// entered twice in different forms, a contact deleted recently enough that its number
// is still in the file's free space, and the newest card still in the -wal.
#include <cstdio>
#include <map>
#include <string>

#include "phonesim/demo-phone/demo-world.h"
#include "phonesim/demo-phone/ios-schemas.h"

namespace kelvarn::demo {
namespace {

// Values written to ABMultiValue.property, one for each kind of multi-value that add() writes.
constexpr int PROP_PHONE = 3, PROP_EMAIL = 4, PROP_ADDRESS = 5, PROP_URL = 22;

// Each non-empty field becomes one ABMultiValueEntry row under its own key name. Empty fields are
// skipped.
struct Address {
  std::string label, street, city, zip, country_code, country;
};

// One ABPerson row plus its multi-values. Empty strings are written as NULL, through opt().
struct Card {
  std::string first, last, middle, prefix, suffix, nickname, organization, department, job_title, note;
  int kind = 0;  // 1: a company card
  std::optional<double> birthday;
  std::vector<std::pair<std::string, std::string>> phones, emails, urls;  // label, value
  std::vector<Address> addresses;
};

// National form of a UK number: +44 7700 900123 -> 07700 900123.
std::string national(const std::string& pretty) {
  // rfind at position 0 is a starts-with test. Numbers without "+44 " come back unchanged.
  if (pretty.rfind("+44 ", 0) != 0) return pretty;
  std::string out(1, '0');
  out.append(pretty, 4, std::string::npos);
  return out;
}

// Prepares its statements once and reuses them for every card. It caches label and key row ids, so
// each distinct label or key string is inserted only once for each Writer.
class Writer {
 public:
  // ?15 fills both CreationDate and ModificationDate, and ?20 fills both sort sections.
  Writer(Db& db, Rng& rng, double now)
      : db_(db), rng_(rng), now_(now),
        person_(db.prepare(R"SQL(INSERT INTO ABPerson (First, Last, Middle, Organization, Department, Note, Kind,
            Birthday, JobTitle, Nickname, Prefix, Suffix, FirstSort, LastSort, CreationDate, ModificationDate,
            CompositeNameFallback, StoreID, DisplayName, ExternalUUID, guid, FirstSortSection, LastSortSection,
            FirstSortLanguageIndex, LastSortLanguageIndex, PersonLink, IsPreferredName)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?15, ?16, 0, ?17, ?18, ?19,
                    ?20, ?20, 0, 0, -1, 1))SQL")),
        value_(db.prepare("INSERT INTO ABMultiValue (record_id, property, identifier, label, value, guid) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")),
        entry_(db.prepare("INSERT INTO ABMultiValueEntry (parent_id, key, value) VALUES (?1, ?2, ?3)")),
        last_four_(db.prepare("INSERT INTO ABPhoneLastFour (multivalue_id, value) VALUES (?1, ?2)")),
        label_(db.prepare("INSERT INTO ABMultiValueLabel (value) VALUES (?1)")),
        key_(db.prepare("INSERT INTO ABMultiValueEntryKey (value) VALUES (?1)")) {}

  // Returns the new ABPerson rowid. Phones, e-mails, addresses and URLs share one identifier
  // counter for each card, numbered from 0 in that order.
  long long add(const Card& c) {
    // Company cards sort by organization and people by "last first". A person's sort text always
    // contains the space, so only a company card with no organization gets "#".
    std::string sort = c.kind == 1 ? c.organization : c.last + " " + c.first;
    std::string section = sort.empty() ? "#" : sort.substr(0, 1);
    std::optional<std::string> bday;
    if (c.birthday) {
      char buf[32];
      // Stored as text with six decimals. For the birthday of fussy below, -5334940800.0 becomes
      // "-5334940800.000000".
      std::snprintf(buf, sizeof buf, "%.6f", *c.birthday);
      bday = buf;
    }
    // Creation time is between(30, 2000) whole days before now, truncated to whole seconds.
    const long long created = static_cast<long long>(now_ - 86400.0 * static_cast<double>(rng_.between(30, 2000)));
    // FirstSort is "first last". CompositeNameFallback holds the organization only on company
    // cards. DisplayName is NULL.
    person_.run(opt(c.first), opt(c.last), opt(c.middle), opt(c.organization), opt(c.department), opt(c.note),
                c.kind, bday, opt(c.job_title), opt(c.nickname), opt(c.prefix), opt(c.suffix),
                c.first + " " + c.last, c.last + " " + c.first, created,
                c.kind == 1 ? opt(c.organization) : std::nullopt, NUL, rng_.uuid() + ":ABPerson", rng_.uuid(),
                section);
    // Read at once: label_id and later inserts move last_rowid.
    const long long id = db_.last_rowid();
    int ident = 0;
    for (const auto& [label, v] : c.phones) {
      // label_id may insert a label row while the arguments are evaluated, before this insert
      // runs. The last_rowid on the next lines is therefore this ABMultiValue row.
      value_.run(id, PROP_PHONE, ident++, label_id(label), v, rng_.uuid());
      std::string digits;
      for (char ch : v)
        if (ch >= '0' && ch <= '9') digits += ch;
      // Keeps the last four digits. "+44 7700 900123" gives digits "447700900123" and stores
      // "0123". Numbers with four digits or fewer keep them all.
      last_four_.run(db_.last_rowid(), digits.size() > 4 ? digits.substr(digits.size() - 4) : digits);
    }
    for (const auto& [label, v] : c.emails) value_.run(id, PROP_EMAIL, ident++, label_id(label), v, rng_.uuid());
    for (const auto& a : c.addresses) {
      value_.run(id, PROP_ADDRESS, ident++, label_id(a.label), NUL, rng_.uuid());
      // Captured before key_id below can insert key rows and change last_rowid.
      const long long uid = db_.last_rowid();
      // Entries are written in this order: street, ZIP, city, country code, country.
      const std::pair<const char*, const std::string*> parts[] = {{"Street", &a.street}, {"ZIP", &a.zip},
                                                                  {"City", &a.city},     {"CountryCode", &a.country_code},
                                                                  {"Country", &a.country}};
      for (const auto& [k, v] : parts)
        if (!v->empty()) entry_.run(uid, key_id(k), *v);
    }
    for (const auto& [label, v] : c.urls) value_.run(id, PROP_URL, ident++, label_id(label), v, rng_.uuid());
    return id;
  }

 private:
  static std::optional<std::string> opt(const std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(s);
  }
  // An empty label gives a NULL label column and no label row. Otherwise the first use inserts a
  // row and later uses reuse the cached id.
  std::optional<long long> label_id(const std::string& label) {
    if (label.empty()) return std::nullopt;
    auto it = labels_.find(label);
    if (it != labels_.end()) return it->second;
    label_.run(label);
    return labels_[label] = db_.last_rowid();
  }
  long long key_id(const std::string& key) {
    auto it = keys_.find(key);
    if (it != keys_.end()) return it->second;
    key_.run(key);
    return keys_[key] = db_.last_rowid();
  }

  Db& db_;
  Rng& rng_;
  double now_;
  Stmt person_, value_, entry_, last_four_, label_, key_;
  std::map<std::string, long long> labels_, keys_;
};

// Label strings stored verbatim. Cards may also carry labels typed by the user, such as "Boat".
const char* MOBILE = "_$!<Mobile>!$_";
const char* HOME = "_$!<Home>!$_";
const char* WORK = "_$!<Work>!$_";

// Each person gets a mobile number: in 30% of cases it is labelled "iPhone", and in a separate 30%
// it is in national form. Every other part is optional and chosen at random.
Card card_for(const Person& p, Rng& rng) {
  static const std::vector<std::string> STREETS = {"12 Mill Lane", "4 Station Road", "Flat 3, 88 High Street",
                                                   "27 Church Walk", "1 The Crescent"};
  static const std::vector<std::string> CITIES = {"Bristol", "Leeds", "Cardiff", "Bath", "Manchester"};
  Card c;
  c.first = p.first;
  c.last = p.last;
  c.organization = p.organization;
  if (!p.organization.empty() && rng.chance(0.5)) c.job_title = "Manager";
  c.phones.push_back({rng.chance(0.3) ? "iPhone" : MOBILE, rng.chance(0.3) ? national(p.phone) : p.phone});
  // 100 + index % 900 runs from 100 to 999, so the numbers run from "+44 117 496 0100" to "+44 117
  // 496 0999".
  if (rng.chance(0.15)) c.phones.push_back({HOME, "+44 117 496 0" + std::to_string(100 + p.index % 900)});
  if (!p.email.empty()) c.emails.push_back({rng.chance(0.5) ? HOME : WORK, p.email});
  if (rng.chance(0.2)) {
    Address a;
    a.label = HOME;
    a.street = rng.pick(STREETS);
    a.city = rng.pick(CITIES);
    // Gives codes such as "BS7 3AB".
    a.zip = "BS" + std::to_string(rng.between(1, 16)) + " " + std::to_string(rng.between(1, 9)) + "AB";
    a.country_code = "gb";
    a.country = "United Kingdom";
    c.addresses.push_back(a);
  }
  // 31536000 is 365 days of seconds. The result is a negative offset of 1 to 40 such years, plus
  // up to 364 days.
  if (rng.chance(0.1)) c.birthday = -31536000.0 * rng.between(1, 40) + 86400.0 * rng.between(0, 364);
  return c;
}

}  // namespace

// Writes fixed store and account rows, then all cards and the deleted card in one transaction.
// After that commit it switches to WAL and adds one last card.
void write_address_book(World& w) {
  Rng rng = w.rng("address-book");
  // The Db constructor removes any earlier file and its -wal, -shm and -journal copies.
  Db db(w.domain_file("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb"));
  db.exec_all(schema::ADDRESS_BOOK);
  db.exec("INSERT INTO _SqliteDatabaseProperties (key, value) VALUES ('__ABDataBaseVersion', '5'), "
          "('_ClientVersion', '2')");
  db.exec("INSERT INTO ABStore (ROWID, StoreInternalIdentifier, Type, Enabled, guid) "
          "VALUES (0, 'local', 0, 1, '" + rng.uuid() + "')");
  db.exec("INSERT INTO ABAccount (ROWID, AccountIdentifier, Flags, DefaultSourceID, guid) "
          "VALUES (1, '" + rng.uuid() + "', 0, 0, '" + rng.uuid() + ":ABAccount')");
  {
  // The Writer lives in this block so its statements are finalized before keep_wal_and_close,
  // which throws while statements are open.
  Writer out(db, rng, w.now);
  db.begin();
  // Cards that show what readers have to cope with, first.
  {
    Card company;
    company.organization = "Riverside Dental Practice";
    company.kind = 1;
    company.phones.push_back({"_$!<Main>!$_", "0117 496 0555"});
    company.urls.push_back({"_$!<HomePage>!$_", "https://riverside-dental.example.co.uk"});
    Address a{WORK, "22 Quay Street", "Bristol", "BS1 4DJ", "gb", "United Kingdom"};
    company.addresses.push_back(a);
    out.add(company);

    Card email_only;
    email_only.emails.push_back({HOME, "no.name.friend@example.org"});
    out.add(email_only);

    Card fussy;
    fussy.prefix = "Dr";
    fussy.first = "Ada";
    fussy.middle = "Mary";
    fussy.last = "Lovelace-Byron";
    fussy.suffix = "PhD";
    fussy.nickname = "Ada";
    fussy.organization = "Analytical Engines Ltd";
    fussy.department = "R&D";
    fussy.job_title = "Chief Engineer";
    fussy.note = "Gate code 1234; parking round the back, by the bins\nCall before visiting";
    fussy.birthday = -5364662400.0 + 86400.0 * 344;  // 10 December 1831
    fussy.phones.push_back({"Boat", "+44 7700 900999"});   // a label the customer typed
    fussy.phones.push_back({"_$!<HomeFAX>!$_", "+44 117 496 0999"});
    fussy.emails.push_back({WORK, "ada@engines.example.com"});
    out.add(fussy);
  }
  // A negative count is treated as zero. w.people must hold at least this many entries.
  const int contacts = std::max(0, w.size.contacts);
  for (int i = 0; i < contacts; ++i) {
    const Person& p = w.people[static_cast<std::size_t>(i)];
    Card c = card_for(p, rng);
    out.add(c);
    // Every twentieth person was saved twice: the same number written the other way,
    // and sometimes an extra address, as happens after merging two accounts.
    if (i % 20 == 4) {
      Card twin = c;
      // The twin keeps the original's addresses and other fields. Only the phone changes, to the
      // national form of the same number.
      twin.phones = {{MOBILE, national(p.phone)}};
      if (twin.emails.empty()) twin.emails.push_back({HOME, "second.address" + std::to_string(i) + "@example.net"});
      out.add(twin);
    }
  }
  // A card the customer deleted: its number and address stay in the file's free space.
  {
    Card gone;
    gone.first = "Old";
    gone.last = "Flatmate";
    gone.phones.push_back({MOBILE, "+44 7700 900987"});
    gone.emails.push_back({HOME, "old.flatmate.1999@example.org"});
    // The card is added and deleted inside the same transaction. Db turns secure_delete off, so
    // its bytes stay in the file.
    const long long id = out.add(gone);
    w.planted.push_back({"contact_fragment", "HomeDomain/Library/AddressBook/AddressBook.sqlitedb", "+44 7700 900987", "phone"});
    w.planted.push_back({"contact_fragment", "HomeDomain/Library/AddressBook/AddressBook.sqlitedb",
                         "old.flatmate.1999@example.org", "email"});
    const std::string where = std::to_string(id);
    // Child rows go first, found through ABMultiValue. ABMultiValue must still exist for these
    // subqueries, so it is deleted after them and ABPerson last.
    db.exec("DELETE FROM ABMultiValueEntry WHERE parent_id IN (SELECT UID FROM ABMultiValue WHERE record_id = " + where + ")");
    db.exec("DELETE FROM ABPhoneLastFour WHERE multivalue_id IN (SELECT UID FROM ABMultiValue WHERE record_id = " + where + ")");
    db.exec("DELETE FROM ABMultiValue WHERE record_id = " + where);
    db.exec("DELETE FROM ABPerson WHERE ROWID = " + where);
  }
  db.commit();
  // The card added last is still only in the journal.
  db.start_wal();
  Card fresh;
  fresh.first = "Newest";
  fresh.last = "Contact";
  fresh.phones.push_back({MOBILE, "+44 7700 900777"});
  // Added in autocommit after WAL mode with autocheckpoint off, so this row exists only in the
  // -wal.
  out.add(fresh);
  }
  db.keep_wal_and_close();
}

}  // namespace kelvarn::demo
