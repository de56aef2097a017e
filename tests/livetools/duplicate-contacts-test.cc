// Duplicate contacts: keys, grouping across phone numbers and e-mail addresses, ranking
// of the members, and deleting over the sync service.
#include "tools/device/duplicate-contacts.h"

#include <gtest/gtest.h>

#include "tests/livetools/phone-fixture.h"
#include "tools/device/device-services.h"

namespace kelvarn::device {
namespace {
using testing::SimPhones;

// Marks the given fields as a contact by setting the entity key, which is the kind of record
// find_groups groups and delete_contacts deletes.
Json contact(const Json& fields) {
  Json c = fields;
  c[RECORD_ENTITY_KEY] = CONTACT_ENTITY;
  return c;
}
// A phone or e-mail record points at its owners through "contact", which may be a single id or an
// array of ids.
Json phone(const std::string& value, const Json& owners) {
  return Json{{RECORD_ENTITY_KEY, PHONE_ENTITY}, {"value", value}, {"contact", owners}};
}
Json email(const std::string& value, const Json& owners) {
  return Json{{RECORD_ENTITY_KEY, EMAIL_ENTITY}, {"value", value}, {"contact", owners}};
}

// Flattens the groups to their member ids in ranked order, checking on the way that each group's
// keep id is its first member.
std::vector<std::vector<std::string>> member_ids(const Json& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) {
    std::vector<std::string> ids;
    for (const auto& c : g["contacts"]) ids.push_back(c["id"]);
    EXPECT_EQ(g["keep"], ids.front());
    out.push_back(ids);
  }
  return out;
}

TEST(DuplicateKeys, PhoneAndEmailNormalisation) {
  // Only digits are kept, and a leading 00 is treated like + so both forms give the same key; a
  // number starting with a single 0 keeps that 0.
  EXPECT_EQ(phone_key("+44 7700 900123"), "tel:447700900123");
  EXPECT_EQ(phone_key("0044 7700 900123"), "tel:447700900123");
  EXPECT_EQ(phone_key("07700 900123"), "tel:07700900123");  // no national-prefix rewriting
  // Fewer than seven digits gives an empty key, so such numbers never join contacts; seven digits
  // is enough.
  EXPECT_EQ(phone_key("123-456"), "");                       // six digits
  EXPECT_EQ(phone_key("1234567"), "tel:1234567");
  // Addresses are trimmed, normalised with NFKC and fully case-folded, so full-width letters and ß
  // match their plain forms.
  EXPECT_EQ(email_key("  Jane.Doe@Example.COM "), "email:jane.doe@example.com");
  EXPECT_EQ(email_key("ｊａｎｅ@ｅｘａｍｐｌｅ.com"), "email:jane@example.com");  // NFKC
  EXPECT_EQ(email_key("STRASSE@x.de"), "email:strasse@x.de");
  EXPECT_EQ(email_key("straße@x.de"), "email:strasse@x.de");  // full case folding
  // An address whose domain has no dot, or that has no @ at all, yields no key.
  EXPECT_EQ(email_key("jane@localhost"), "");
  EXPECT_EQ(email_key("jane.doe.example.com"), "");
  // display_name trims the prefix, first and last name and joins them with single spaces. It falls
  // back to the company when they are all blank, and then to a fixed text.
  EXPECT_EQ(display_name(contact({{"prefix", " Dr "}, {"first name", "Ann"}, {"last name", "Lee"}})), "Dr Ann Lee");
  EXPECT_EQ(display_name(contact({{"first name", "  "}, {"company name", "Acme"}})), "Acme");
  EXPECT_EQ(display_name(contact(Json::object())), "Unnamed contact");
}

TEST(FindGroups, JoinsByNumberAndAddressAcrossContacts) {
  // Records map an id to an object; phone and email records point at contacts, and some entries
  // are there only to be skipped.
  Json r = Json::object();
  r["1"] = contact({{"first name", "Ann"}});
  r["2"] = contact({{"first name", "Ann"}, {"last name", "Smith"}});
  r["3"] = contact({{"first name", "Ann"}});
  r["4"] = contact({{"first name", "Ben"}});
  r["5"] = contact({{"first name", "Cara"}});
  r["6"] = contact({{"first name", "Cara"}});  // same name, nothing shared
  r["7"] = contact({{"first name", "Dee"}});
  r["8"] = contact({{"first name", "Eve"}});
  r["p1"] = phone("+44 7700 900123", "1");
  r["p2"] = phone("0044 7700 900123", "2");
  // A national number starting with 0 gives a different key from the +44 form, so contact 3 stays
  // out of Ann's group.
  r["p3"] = phone("07700 900123", "3");
  // Ben shares a number with Dee, and Dee an address with Eve: one group of three.
  r["p4"] = phone("+1 (555) 010-9999", Json::array({"4", "7"}));
  r["e7"] = email("Dee@Example.org", "7");
  r["e8"] = email("dee@example.ORG", "8");
  r["p9"] = phone("123456", Json::array({"5", "6"}));  // six digits: no key
  r["e9"] = email("cara@nowhere", Json::array({"5", "6"}));
  // A record whose owner id has no contact adds nothing, and the non-object entry below is skipped
  // without an error.
  r["px"] = phone("+44 7700 900123", "missing-contact");
  r["junk"] = "not a record";

  // Groups form transitively: 4 and 7 share a number and 7 and 8 share an address, so all three
  // join even though 4 and 8 share nothing. Contacts 5 and 6 share only values that have no key,
  // so they form no group.
  Json groups = find_groups(r);
  // Within the first group, 2 ranks above 1 because it has the extra last-name field.
  EXPECT_EQ(member_ids(groups), (std::vector<std::vector<std::string>>{{"2", "1"}, {"7", "4", "8"}}));
  // Dee has two keys (number and address), so she is kept; Ben and Eve tie on keys and
  // fields, and "ben" sorts before "eve".
  EXPECT_EQ(groups[1]["contacts"][0], (Json{{"id", "7"}, {"name", "Dee"}, {"phones", {"+1 (555) 010-9999"}},
                                            {"emails", {"Dee@Example.org"}}}));
  // Each member lists its own raw values as stored, not the normalised keys.
  EXPECT_EQ(groups[0]["contacts"][1]["phones"], Json::array({"+44 7700 900123"}));
}

// Members rank by number of keys, then number of non-empty fields, then case-folded name, then id.
TEST(FindGroups, RankingTiesBreakByFoldedNameThenId) {
  Json r = Json::object();
  r["z"] = contact({{"first name", "Bob"}});
  r["y"] = contact({{"first name", "alice"}});
  r["b"] = contact({{"first name", "Alice"}});
  r["a"] = contact({{"first name", "Alice"}, {"note", ""}});  // an empty field does not count
  for (const char* id : {"z", "y", "b", "a"}) r[std::string("t") + id] = phone("+44 20 7946 0000", id);
  // All four share one number and have one field each, so the folded names decide: the three alice
  // spellings come before bob, and among them the ids order a, b, y.
  EXPECT_EQ(member_ids(find_groups(r)), (std::vector<std::vector<std::string>>{{"a", "b", "y", "z"}}));

  // x has two fields against the others' one, so it moves to the front even though its name sorts
  // last.
  r["x"] = contact({{"first name", "Zed"}, {"company name", "Big Co"}});  // more fields wins
  r["tx"] = phone("+44 20 7946 0000", "x");
  EXPECT_EQ(member_ids(find_groups(r))[0].front(), "x");
}

// Contacts 10 and 11 share a number, written in + and 00 forms, and also an address owned by both.
Json phone_book() {
  Json r = Json::object();
  r["10"] = contact({{"first name", "Ann"}});
  r["11"] = contact({{"first name", "Ann"}, {"last name", "Lee"}});
  r["20"] = phone("+44 7700 900123", "10");
  r["21"] = phone("0044 7700 900123", "11");
  r["22"] = email("ann@example.com", Json::array({"10", "11"}));
  return r;
}

TEST(DeleteContacts, OnlyCurrentContactsAndTheirChildren) {
  SimPhones phones;
  phones.minimal();
  phones.write_json("sync/com.apple.Contacts.json", phone_book());
  // read_records reads the contacts from the sync file written above.
  EXPECT_EQ(find_groups(read_records()).size(), 1u);

  // Unknown ids and ids of non-contact records are ignored; the return value counts only contacts
  // actually deleted, and with zero deleted the file is unchanged.
  EXPECT_EQ(delete_contacts({"99", "20", "nope"}), 0);  // a phone record is not a contact
  EXPECT_EQ(phones.read_json("sync/com.apple.Contacts.json"), phone_book());

  // A repeated id is deleted once and counted once.
  EXPECT_EQ(delete_contacts({"10", "10"}), 1);
  Json left = phones.read_json("sync/com.apple.Contacts.json");
  EXPECT_FALSE(left.contains("10"));
  EXPECT_FALSE(left.contains("20"));
  EXPECT_FALSE(left.contains("22"));  // it referenced a deleted contact
  EXPECT_TRUE(left.contains("11"));
  EXPECT_TRUE(left.contains("21"));
  // With 10 gone, 11 has nothing left to match, so no group remains.
  EXPECT_TRUE(find_groups(left).empty());
}

TEST(DeleteContacts, RefusedWhenICloudContactsIsOn) {
  SimPhones phones;
  phones.minimal();
  phones.write_json("sync/com.apple.Contacts.json", phone_book());
  // With this flag on, both reading and deleting throw before anything is written, as the
  // unchanged file shows.
  phones.set_device("icloud_contacts", true);
  EXPECT_THROW((void)read_records(), DeviceError);
  EXPECT_THROW((void)delete_contacts({"10"}), DeviceError);
  EXPECT_EQ(phones.read_json("sync/com.apple.Contacts.json"), phone_book());
}

}  // namespace
}  // namespace kelvarn::device
