// The phone maker's installed apps as the app service lists them: App Store apps with
// their sizes, Apple's system apps, apps installed with developer and company
// certificates, and jailbreak and sideloading tools; each with a home-screen icon.
#include "phonesim/maker-parts.h"

namespace kelvarn::device::sim {
namespace fs = std::filesystem;

namespace {

// One catalogue entry; the two typical sizes are scaled at random by values() into byte counts.
struct App {
  std::string bundle, name, version;
  std::int64_t app_mb;   // typical size of the app itself, MB
  std::int64_t data_mb;  // typical size of its documents and data, MB
};

const std::vector<App> STORE_APPS = {
    {"net.whatsapp.WhatsApp", "WhatsApp", "24.10.74", 260, 3800},
    {"net.whatsapp.WhatsAppSMB", "WhatsApp Business", "24.10.74", 255, 640},
    {"com.burbn.instagram", "Instagram", "331.0", 430, 1200},
    {"com.spotify.client", "Spotify", "8.9.40", 180, 2400},
    {"com.google.Maps", "Google Maps", "6.115.1", 320, 210},
    {"com.netflix.Netflix", "Netflix", "16.26.0", 140, 900},
    {"com.zhiliaoapp.musically", "TikTok", "34.8.0", 480, 1600},
    {"com.ubercab.UberClient", "Uber", "3.612.10", 390, 120},
    {"com.facebook.Facebook", "Facebook", "466.0", 310, 780},
    {"com.facebook.Messenger", "Messenger", "455.0", 220, 350},
    {"com.google.ios.youtube", "YouTube", "19.20.2", 290, 540},
    {"com.toyopagroup.picaboo", "Snapchat", "13.39.0", 350, 980},
    {"com.amazon.Amazon", "Amazon Shopping", "24.9.2", 260, 180},
    {"com.google.Gmail", "Gmail", "6.0.240506", 250, 420},
    {"com.microsoft.Office.Outlook", "Microsoft Outlook", "4.2419.0", 330, 610},
    {"com.duolingo.DuolingoMobile", "Duolingo", "7.27.0", 400, 90},
    {"uk.co.bbc.iPlayer", "BBC iPlayer", "5.12.0", 110, 1400},
    {"com.midasplayer.apps.candycrushsaga", "Candy Crush Saga", "1.276.0", 360, 150},
};

// All entries share one version string, but write_apps_and_icons replaces it with the phone's own
// product version.
const std::vector<App> SYSTEM_APPS = {
    {"com.apple.mobilesafari", "Safari", "17.5", 20, 310},      {"com.apple.MobileSMS", "Messages", "17.5", 12, 2900},
    {"com.apple.mobilephone", "Phone", "17.5", 9, 40},          {"com.apple.camera", "Camera", "17.5", 14, 5},
    {"com.apple.mobileslideshow", "Photos", "17.5", 30, 150},   {"com.apple.Preferences", "Settings", "17.5", 25, 8},
    {"com.apple.AppStore", "App Store", "17.5", 18, 60},        {"com.apple.mobilemail", "Mail", "17.5", 16, 850},
    {"com.apple.mobilecal", "Calendar", "17.5", 8, 30},         {"com.apple.MobileAddressBook", "Contacts", "17.5", 6, 20},
    {"com.apple.mobilenotes", "Notes", "17.5", 11, 120},        {"com.apple.reminders", "Reminders", "17.5", 7, 15},
    {"com.apple.Health", "Health", "17.5", 22, 400},            {"com.apple.Maps", "Maps", "17.5", 40, 220},
    {"com.apple.weather", "Weather", "17.5", 9, 25},            {"com.apple.findmy", "Find My", "17.5", 10, 12},
};

// Odd seeds pick two neighbouring entries from this list, wrapping at the end.
const std::vector<App> JAILBREAK_TOOLS = {
    {"com.palera1n.palera1nLoader", "palera1n", "1.4.2", 12, 3},
    {"com.tigisoftware.Filza", "Filza", "4.0.1", 28, 6},
    {"com.SideStore.SideStore", "SideStore", "0.5.9", 45, 20},
    {"science.xnu.undecimus", "unc0ver", "8.0.2", 60, 2},
    {"com.electrateam.chimera", "Chimera", "1.6.2", 35, 1},
};

// 64-bit FNV-1a hash (standard offset basis and prime), which gives each bundle ID a fixed icon
// seed.
std::uint64_t fnv(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ULL;
  return h;
}

// Makes five draws from r, so the values of every later app depend on which apps were drawn before
// it.
Json values(const App& a, const std::string& type, MakerRng& r) {
  // Decimal megabytes, for example 260 MB at a factor of 100 gives 260,000,000 bytes plus up to
  // 999,999 bytes.
  std::int64_t mb = 1'000'000;
  std::int64_t app_bytes = (a.app_mb * mb * r.between(85, 115)) / 100 + r.between(0, 999'999);
  // Data size varies far more than app size, from 20% to 180% of the typical figure.
  std::int64_t data_bytes = (a.data_mb * mb * r.between(20, 180)) / 100 + r.between(0, 999'999);
  Json v = {{"ApplicationType", type},
            {"CFBundleDisplayName", a.name},
            {"CFBundleExecutable", a.name.substr(0, a.name.find(' '))},
            {"CFBundleIdentifier", a.bundle},
            {"CFBundleName", a.name},
            {"CFBundleShortVersionString", a.version},
            {"CFBundleVersion", std::to_string(r.between(100, 99999))},
            {"DynamicDiskUsage", data_bytes},
            {"MinimumOSVersion", "15.0"},
            {"StaticDiskUsage", app_bytes}};
  return v;
}

}  // namespace

void write_apps_and_icons(const MakerContext& c) {
  // Every app draws from the single "apps" stream, in the fixed order below.
  MakerRng r = c.rng("apps");
  Json apps = Json::object();
  std::vector<std::pair<std::string, std::string>> icons;  // bundle, label

  for (const auto& a : SYSTEM_APPS) {
    Json v = values(a, "System", r);
    v["CFBundleShortVersionString"] = c.product_version;
    v["SignerIdentity"] = "Apple iPhone OS Application Signing";
    apps[a.bundle] = v;
    icons.emplace_back(a.bundle, a.name);
  }
  for (const auto& a : STORE_APPS) {
    // Most phones have most of these; seed 1 has them all.
    if (c.size.seed != 1 && !r.chance(0.7)) continue;
    Json v = values(a, "User", r);
    v["SignerIdentity"] = "Apple iPhone OS Application Signing";
    v["ProfileValidated"] = false;
    apps[a.bundle] = v;
    icons.emplace_back(a.bundle, a.name);
  }
  // Installed with a company certificate and with a developer's.
  Json work = values({"com.northwind.fieldservice", "Northwind Field", "3.2.0", 55, 140}, "User", r);
  work["SignerIdentity"] = "iPhone Distribution: Northwind Logistics Ltd";
  work["ProfileValidated"] = true;
  apps["com.northwind.fieldservice"] = work;
  icons.emplace_back("com.northwind.fieldservice", "Northwind Field");
  // Odd seeds add a developer-signed app and two jailbreak tools.
  if (c.size.seed % 2 == 1) {
    Json dev = values({"com.example.retroemu", "RetroEmu", "1.9", 70, 900}, "User", r);
    dev["SignerIdentity"] = "Apple Development: Developer (7Q2XK4LM9B)";
    dev["ProfileValidated"] = true;
    apps["com.example.retroemu"] = dev;
    icons.emplace_back("com.example.retroemu", "RetroEmu");
    // A jailbroken-looking phone: two tools on the home screen.
    for (size_t i = 0; i < 2; ++i) {
      // Seed 1 takes tools 0 and 1, seed 3 takes tools 1 and 2, and seed 9 takes tools 4 and 0.
      const App& a = JAILBREAK_TOOLS[(c.size.seed / 2 + i) % JAILBREAK_TOOLS.size()];
      Json v = values(a, "User", r);
      v["SignerIdentity"] = "iPhone Developer: Jailbreak Team (" + r.hex_upper(10) + ")";
      v["ProfileValidated"] = true;
      apps[a.bundle] = v;
      icons.emplace_back(a.bundle, a.name);
    }
  }
  // apps.json is keyed by bundle ID, so each app appears once.
  write_json_file(c.dir / "apps.json", apps);
  // Each icon seed mixes the phone seed with the bundle hash; unsigned overflow simply wraps.
  for (const auto& [bundle, label] : icons)
    write_bytes(c.dir / "icons" / (bundle + ".png"), icon_png(label, c.size.seed * 131 + fnv(bundle)));
}

// The lock screen and the full wallpaper share the seed seed * 7 + 1, while the home screen uses
// seed * 7 + 2.
void write_wallpapers(const MakerContext& c) {
  // Previews are screen-sized thumbnails; the wallpaper itself is larger.
  write_bytes(c.dir / "wallpaper" / "lockscreen.png", wallpaper_png(390, 844, c.size.seed * 7 + 1));
  write_bytes(c.dir / "wallpaper" / "homescreen.png", wallpaper_png(390, 844, c.size.seed * 7 + 2));
  // The full wallpaper is 1.5 times the preview size in each dimension (585 × 1266 against 390 ×
  // 844).
  write_bytes(c.dir / "wallpaper" / "wallpaper.png", wallpaper_png(585, 1266, c.size.seed * 7 + 1));
}

}  // namespace kelvarn::device::sim
