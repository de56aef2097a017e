// The action catalogue as the page receives it, and the arguments each action builds.
#include <gtest/gtest.h>

#include <set>

#include "launcher/tool-registry.h"
#include "service/actions.h"
#include "tests/service/live-service.h"

namespace kelvarn::service {
namespace {

using testing::LiveService;
using Args = std::vector<std::string>;

const std::vector<std::string> ORDER = {
    "device",       "photos",       "backup",        "restore",   "bkpassword", "contacts",  "messages",
    "whatsapp",     "report",       "cloudup",       "clouddown", "cloudconnect", "managedl", "watbefore",
    "watafter",     "recoveryscan", "icloudphotos",  "finderrestore", "uninstall", "clearlogs", "panics",
    "seccheck",     "sysexit",      "sysrepair",     "syserase",  "sysenter",   "syspower",  "sysclean"};

// Every key a served action may carry. A key outside this set fails the catalogue test, so a new
// card field has to be added here as well.
const std::set<std::string> ALLOWED_FIELDS = {"id",          "view",          "label",         "icon",
                                              "color",       "script",        "desc",          "needs_job",
                                              "needs_device", "needs_backup", "uses_password", "interactive",
                                              "confirm",     "button",        "danger",        "confirm_title",
                                              "confirm_text", "options"};

// Scans every action whose id matches and returns the first option with the given name, in the
// order the options are served.
Json find_option(const Json& list, const std::string& id, const std::string& name) {
  for (const auto& a : list) {
    if (a["id"] == id) {
      for (const auto& o : a["options"]) {
        if (o["name"] == name) return o;
      }
    }
  }
  // ADD_FAILURE records a non-fatal failure, so the caller's comparison against the default Json
  // returned below also fails, and the test goes on to its other checks.
  ADD_FAILURE() << "no option " << name << " on " << id;
  return {};
}

// Checks the whole served list against ORDER, then the key rules each entry must keep, then three
// entries compared field for field.
TEST(ActionCatalogue, ServedInOrderWithExactlyTheCardFields) {
  LiveService live;
  auto r = live.get("/api/actions");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  Json list = LiveService::json(r);
  // An assert, not an expect, so list[i] below never indexes past the end of a shorter list.
  ASSERT_EQ(list.size(), ORDER.size());
  for (size_t i = 0; i < ORDER.size(); ++i) {
    const Json& a = list[i];
    EXPECT_EQ(a["id"], ORDER[i]);
    // The id has to be the first key the object iterates over, not merely present.
    EXPECT_EQ(a.begin().key(), "id");
    for (const auto& [key, value] : a.items()) EXPECT_TRUE(ALLOWED_FIELDS.count(key)) << ORDER[i] << " has " << key;
    // These nine keys appear on every action, even when it takes no options.
    for (const char* always : {"view", "label", "icon", "color", "script", "desc", "needs_job", "needs_device", "options"})
      EXPECT_TRUE(a.contains(always)) << ORDER[i] << " lacks " << always;
    // These three flags are either left out or true; an entry that sends one of them as false
    // fails here.
    for (const char* only_true : {"needs_backup", "uses_password", "interactive"}) {
      if (a.contains(only_true)) {
        EXPECT_EQ(a[only_true], true) << ORDER[i] << " " << only_true;
      }
    }
    // The script has to be a name that is_tool_name accepts.
    EXPECT_TRUE(is_tool_name(a["script"].get<std::string>())) << ORDER[i];
    EXPECT_TRUE(a["options"].is_array());
  }
  // A few entries in full, to catch a slipped field.
  EXPECT_EQ(list[3], Json::parse(R"J({"id":"restore","view":"backup","label":"Restore to this iPhone","icon":"restore",
    "color":"#DC2626","script":"restore_phone",
    "desc":"Put the job's backup onto the connected (new) iPhone. Replaces its contents.",
    "needs_job":true,"needs_device":true,"needs_backup":true,"uses_password":true,"confirm":"WIPE",
    "options":[{"name":"mode","type":"select","label":"Transfer","choices":[
      ["full","Full - incl. Apple account, apps & settings"],["data","Data only - new phone keeps its own Apple ID"]]}]})J"));
  // sysrepair is a tools-view card. It carries the confirmation dialog fields (button, danger,
  // confirm_title, confirm_text), sends needs_job and needs_device as false, and has an empty
  // options array.
  EXPECT_EQ(list[23], Json::parse(R"J({"id":"sysrepair","view":"tools","label":"Repair iOS (keep data)","icon":"wrench",
    "color":"#2563EB","script":"system_repair",
    "desc":"Reinstalls iOS from Apple and keeps photos, apps and data - for boot loops, Apple-logo freezes and Recovery mode that won't exit.",
    "needs_job":false,"needs_device":false,"confirm":"REPAIR","button":"Repair…","danger":false,
    "confirm_title":"Reinstall iOS on this iPhone?",
    "confirm_text":"iOS (about 11 GB) is downloaded from Apple and reinstalled. Photos, apps and data are kept, like Finder's Update - but make a backup first if the phone can still be backed up. Keep it plugged in for the whole time (10-30 minutes).",
    "options":[]})J"));
  // icloudphotos is interactive; its second option is a password input whose label promises the
  // value is not stored.
  EXPECT_EQ(list[16]["interactive"], true);
  EXPECT_EQ(list[16]["options"][1], Json::parse(R"J({"name":"icloud_password","type":"password",
    "label":"Apple ID password - not saved anywhere"})J"));
}

// Cloud selects list the connected accounts. The backup upload select always keeps a leading ""
// choice for no upload, while the cloud copy target has none.
TEST(ActionCatalogue, CloudSelectsFilledFromTheConnectedAccounts) {
  // No accounts: the build's own cloud component.
  LiveService none;
  Json empty = LiveService::json(none.get("/api/actions"));
  // With no accounts, upload still offers its none choice, and empty is true because no account
  // can be picked.
  EXPECT_EQ(find_option(empty, "backup", "upload"), Json::parse(R"J({"name":"upload","type":"select",
    "label":"Then copy to cloud","choices_from":"remotes","none":"No - keep it on the computer / drive",
    "choices":[["","No - keep it on the computer / drive"]],"empty":true})J"));
  // The remote select has no none entry, so with no accounts its choices are an empty array.
  EXPECT_EQ(find_option(empty, "cloudup", "remote"), Json::parse(R"J({"name":"remote","type":"select",
    "label":"Copy to","choices_from":"remotes","choices":[],"empty":true})J"));

  // The hook's accounts become [id, label] pairs in the order it returns them.
  ServiceOptions two;
  two.hooks.cloud_accounts = [] {
    return std::vector<CloudAccount>{{"gdrive", "Google Drive"}, {"dropbox", "Dropbox"}};
  };
  LiveService live(std::move(two));
  Json list = LiveService::json(live.get("/api/actions"));
  Json down = find_option(list, "clouddown", "remote");
  EXPECT_EQ(down["choices"], Json::parse(R"J([["gdrive","Google Drive"],["dropbox","Dropbox"]])J"));
  // empty turns false as soon as any account exists.
  EXPECT_EQ(down["empty"], false);
  EXPECT_EQ(down["choices_from"], "remotes");
  // The none pair stays first and the accounts follow it: two accounts give three choices.
  EXPECT_EQ(find_option(list, "backup", "upload")["choices"],
            Json::parse(R"J([["","No - keep it on the computer / drive"],["gdrive","Google Drive"],["dropbox","Dropbox"]])J"));
}

// Looks up the action by id and returns the argument vector it builds from params. Every id passed
// must exist in the catalogue.
Args built(const std::string& id, const Json& params) { return find_action(id)->args(params); }

// One case per behaviour of each action's argument builder, including how it trims, drops or
// defaults each parameter.
TEST(ActionArguments, EachActionBuildsItsCommandLine) {
  struct Case {
    std::string id;
    const char* params;
    Args args;
  };
  // Rules traced by these cases: dest and apple_id are trimmed, and a dest that is only spaces is
  // dropped; backup passes --remove-local only when upload is non-empty; restore's empty mode
  // becomes full, and --yes is always added; recoveryscan appends -scan to the job and forces
  // --data-only; icloudphotos never puts its password in the arguments; uninstall keeps only
  // bundles that pass bundle_ok, and an invalid job or non-array bundles leave just "uninstall";
  // syspower maps reboot or a missing value to restart.
  const std::vector<Case> cases = {
      {"device", R"J({"job":"J1","dest":"/x"})J", {}},
      {"photos", R"J({"job":"J1","dest":"  /media/d/Kelvarn  "})J", {"--job", "J1", "--dest", "/media/d/Kelvarn"}},
      {"photos", R"J({"job":"J1","dest":"   "})J", {"--job", "J1"}},
      {"backup", R"J({"job":"J1","data_only":true,"upload":"gdrive","remove_local":true})J",
       {"--job", "J1", "--data-only", "--upload", "gdrive", "--remove-local"}},
      {"backup", R"J({"job":"J1","upload":"","remove_local":true})J", {"--job", "J1"}},
      {"restore", R"J({"job":"J1","mode":""})J", {"--job", "J1", "--mode", "full", "--yes"}},
      {"restore", R"J({"job":"J1","mode":"data"})J", {"--job", "J1", "--mode", "data", "--yes"}},
      {"bkpassword", R"J({})J", {"--off"}},
      {"contacts", R"J({"job":"J1","dest":"/d"})J", {"--job", "J1", "--dest", "/d"}},
      {"messages", R"J({"job":"J1","no_attachments":true})J", {"--job", "J1", "--no-attachments"}},
      {"whatsapp", R"J({"job":"J1","no_attachments":false})J", {"--job", "J1"}},
      {"report", R"J({"job":"J1","customer":"Ann Lee","tech":""})J", {"--job", "J1", "--customer", "Ann Lee"}},
      {"cloudup", R"J({"job":"J1","remote":"gdrive","remove_local":true})J",
       {"upload", "--job", "J1", "--remote", "gdrive", "--remove-local"}},
      {"cloudup", R"J({"job":"J1"})J", {"upload", "--job", "J1", "--remote", ""}},
      {"clouddown", R"J({"job":"J1","remote":"dropbox","dest":"/d"})J",
       {"download", "--job", "J1", "--remote", "dropbox", "--dest", "/d"}},
      {"cloudconnect", R"J({})J", {"connect", "--provider", "gdrive"}},
      {"cloudconnect", R"J({"provider":"onedrive"})J", {"connect", "--provider", "onedrive"}},
      {"managedl", R"J({"job":"J1","_selection":"/s.json","_backup":"/b","to_phone":"contacts","heic_jpg":true})J",
       {"--job", "J1", "--selection", "/s.json", "--backup", "/b", "--to-phone", "contacts", "--heic-jpg"}},
      {"managedl", R"J({"job":"J1","_selection":"/s.json","to_phone":"photos","dest":"/d"})J",
       {"--job", "J1", "--selection", "/s.json", "--dest", "/d"}},
      {"watbefore", R"J({"job":"J1"})J", {"count", "--stage", "before", "--job", "J1"}},
      {"watafter", R"J({"job":"J1"})J", {"count", "--stage", "after", "--job", "J1"}},
      {"recoveryscan", R"J({"job":"J1","dest":"/d"})J", {"--job", "J1-scan", "--data-only", "--dest", "/d"}},
      {"icloudphotos", R"J({"job":"J1","apple_id":"  a@b.com ","skip_videos":true,"icloud_password":"pw"})J",
       {"--job", "J1", "--apple-id", "a@b.com", "--skip-videos"}},
      {"finderrestore", R"J({"job":"J1","backup_path":"/old/x"})J",
       {"--job", "J1", "--backup", "/old/x", "--mode", "full", "--yes"}},
      {"finderrestore", R"J({"job":"J1"})J", {"--job", "J1", "--backup", "", "--mode", "full", "--yes"}},
      {"uninstall", R"J({"bundles":["net.whatsapp.WhatsApp","../x",7,"a","b1"],"job":"J1"})J",
       {"uninstall", "--job", "J1", "--bundle", "net.whatsapp.WhatsApp", "--bundle", "b1"}},
      {"uninstall", R"J({"bundles":"net.whatsapp.WhatsApp","job":"bad job!"})J", {"uninstall"}},
      {"clearlogs", R"J({"job":""})J", {"clear-logs"}},
      {"panics", R"J({"job":"J1","clear":true})J", {"--job", "J1", "--clear"}},
      {"seccheck", R"J({"job":"J-2_x","dest":"/d"})J", {"--job", "J-2_x", "--dest", "/d"}},
      {"sysexit", R"J({"job":"J1"})J", {"exit-recovery"}},
      {"sysrepair", R"J({"job":"J1","dest":"/d"})J", {"repair", "--yes", "--job", "J1", "--dest", "/d"}},
      {"syserase", R"J({})J", {"erase", "--yes"}},
      {"sysenter", R"J({})J", {"enter-recovery"}},
      {"syspower", R"J({"power":"shutdown"})J", {"power", "--action", "shutdown"}},
      {"syspower", R"J({"power":"reboot"})J", {"power", "--action", "restart"}},
      {"syspower", R"J({})J", {"power", "--action", "restart"}},
      {"sysclean", R"J({"dest":"/d"})J", {"clean", "--dest", "/d"}},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    EXPECT_EQ(built(c.id, Json::parse(c.params)), c.args) << c.id << " " << c.params;
    covered.insert(c.id);
  }
  for (const auto& id : ORDER) EXPECT_TRUE(covered.count(id)) << id << " has no case";
}

// Bundle ids are at least two and at most 201 characters. They start with a letter or digit, with
// no slash or space, and must be JSON strings: 7 and null are refused.
TEST(ActionArguments, BundleIdRule) {
  // 201 characters is the longest accepted length; max + "a" (202) is refused.
  const std::string max(201, 'a');
  struct Case {
    Json value;
    bool ok;
  } cases[] = {{"ab", true},      {"a", false},       {"com.apple.Pages", true}, {"9x-y_z", true},
               {".hidden", false}, {"-x", false},     {"a/b", false},            {"a b", false},
               {max, true},       {max + "a", false}, {7, false},                {nullptr, false}};
  for (const auto& c : cases) EXPECT_EQ(bundle_ok(c.value), c.ok) << c.value.dump();
}

// Every action is given every parameter any of them reads, with the password under both password
// keys. No built argument may contain it.
TEST(ActionArguments, NoArgumentListEverHoldsThePassword) {
  const std::string secret = "Sh0p-Secret-77";
  // The flags are set true, so branches that add optional arguments run too, and the password
  // would show up if any of them used it.
  Json request = {{"job", "J1"},          {"dest", "/d"},           {"password", secret},  {"icloud_password", secret},
                  {"apple_id", "a@b.co"}, {"customer", "C"},        {"tech", "T"},         {"upload", "gdrive"},
                  {"remote", "gdrive"},   {"_selection", "/s.json"}, {"backup_path", "/b"}, {"bundles", {"com.x.y"}},
                  {"mode", "full"},       {"power", "restart"},     {"provider", "gdrive"}, {"data_only", true},
                  {"remove_local", true}, {"no_attachments", true}, {"clear", true},       {"skip_videos", true}};
  for (const auto& a : actions()) {
    for (const auto& arg : a.args(request)) EXPECT_EQ(arg.find(secret), std::string::npos) << a.id;
  }
  // The iCloud password travels in the environment only.
  auto env = find_action("icloudphotos")->env(request);
  // icloudphotos hands over exactly one environment variable, and it holds the iCloud password.
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"ICLOUD_PASSWORD", secret}}));
  // operator[] on the returned map gives "" both when the key is present but empty and when it is
  // absent, so this line accepts either.
  EXPECT_EQ(find_action("icloudphotos")->env(Json::object())["ICLOUD_PASSWORD"], "");
}

}  // namespace
}  // namespace kelvarn::service
