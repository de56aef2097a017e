// The camera roll as the phone's file service shows it (DCIM/100APPLE, 101APPLE, ...)
// and the Photos library that describes it (PhotoData/Photos.sqlite). The library knows
// items whose originals live only in iCloud, items in Recently Deleted and hidden items,
// and its newest rows are still in the -wal, as on a phone between checkpoints.
#include <cstdio>
#include <string>
#include <vector>

#include "phonesim/demo-phone/demo-world.h"
#include "phonesim/demo-phone/ios-schemas.h"
#include "phonesim/demo-phone/media-files.h"

namespace kelvarn::demo {
namespace {

// The kind decides the extension, the type identifier and which generator makes the bytes.
enum class Kind { JPG, HEIC, PNG, MOV, MP4, DNG, WEBP, GIF };

// bytes is filled only when the file is written, so cloud-only items keep 0.
struct Item {
  std::string folder;  // 100APPLE
  std::string name;    // IMG_0001.HEIC
  Kind kind = Kind::JPG;
  int w = 0, h = 0;
  double created = 0;
  bool cloud_only = false, trashed = false, hidden = false, favourite = false, edited = false;
  std::uint64_t bytes = 0;
};

const char* ext(Kind k) {
  switch (k) {
    case Kind::JPG: return "JPG";
    case Kind::HEIC: return "HEIC";
    case Kind::PNG: return "PNG";
    case Kind::MOV: return "MOV";
    case Kind::MP4: return "MP4";
    case Kind::DNG: return "DNG";
    case Kind::WEBP: return "WEBP";
    case Kind::GIF: return "GIF";
  }
  return "JPG";
}

const char* uti(Kind k) {
  switch (k) {
    case Kind::JPG: return "public.jpeg";
    case Kind::HEIC: return "public.heic";
    case Kind::PNG: return "public.png";
    case Kind::MOV: return "com.apple.quicktime-movie";
    case Kind::MP4: return "public.mpeg-4";
    case Kind::DNG: return "com.adobe.raw-image";
    case Kind::WEBP: return "org.webmproject.webp";
    case Kind::GIF: return "com.compuserve.gif";
  }
  return "public.jpeg";
}

bool is_video(Kind k) { return k == Kind::MOV || k == Kind::MP4; }

// Zero-pads to four digits: ("IMG_", 7, Kind::HEIC) gives "IMG_0007.HEIC".
std::string img_name(const char* prefix, int number, Kind k) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%04d.%s", prefix, number, ext(k));
  return buf;
}

// The edit record Photos keeps beside an edited original.
std::string aae_plist(Rng& rng) {
  // Only the hex(24) line varies; the rest of the plist is fixed text.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>adjustmentBaseVersion</key>\n\t<integer>0</integer>\n"
         "\t<key>adjustmentData</key>\n\t<data>\n\tpZBNb8IwDIbv/IrJ5xqFdWgotx0mbYdpu0zT5Bh6\n\t" +
         rng.hex(24) +
         "\n\t</data>\n"
         "\t<key>adjustmentEditorBundleID</key>\n\t<string>com.apple.mobileslideshow</string>\n"
         "\t<key>adjustmentFormatIdentifier</key>\n\t<string>com.apple.photo</string>\n"
         "\t<key>adjustmentFormatVersion</key>\n\t<string>1.5</string>\n"
         "</dict>\n</plist>\n";
}

// The seed alone decides the content, so the same seed and size give the same bytes.
Bytes media_bytes(const Item& it, std::uint64_t seed) {
  switch (it.kind) {
    case Kind::JPG: return make_image(seed, it.w, it.h, ImageFormat::JPEG);
    case Kind::HEIC: return make_image(seed, it.w, it.h, ImageFormat::HEIC);
    case Kind::PNG: return make_image(seed, it.w, it.h, ImageFormat::PNG);
    case Kind::WEBP: return make_image(seed, it.w, it.h, ImageFormat::WEBP);
    case Kind::GIF: return make_image(seed, it.w, it.h, ImageFormat::GIF);
    // No free DNG writer exists; the raw-named item carries a TIFF, DNG's container.
    case Kind::DNG: return make_image(seed, it.w, it.h, ImageFormat::TIFF);
    case Kind::MOV: return make_clip(seed, it.w, it.h, 10, ClipFormat::MOV);
    case Kind::MP4: return make_clip(seed, it.w, it.h, 10, ClipFormat::MP4);
  }
  return {};
}

}  // namespace

void write_camera_roll(World& w) {
  Rng rng = w.rng("camera-roll");
  // A negative count is treated as zero.
  const int n = std::max(0, w.size.photos);
  const bool heic = can_write_heic();
  // About a thousand files per folder, as the camera does; small rolls still get two
  // folders so that the same name can appear in both.
  const int per_folder = std::max(1, std::min(999, (n + 1) / 2));
  // Three days per item, capped at two years. With 40 items the roll covers 120 days.
  const double span = std::min(2.0 * 365 * 86400, 3 * 86400.0 * std::max(1, n));
  std::vector<Item> items;
  items.reserve(static_cast<std::size_t>(n) + 1);
  int heic_budget = 400;  // HEIC encoding is slow; big rolls get JPEGs past this many
  for (int i = 0; i < n; ++i) {
    Item it;
    char folder[24];
    std::snprintf(folder, sizeof folder, "%dAPPLE", 100 + i / per_folder);
    it.folder = folder;
    // Checks run in order, so earlier rules win. Index 3 is PNG, 5 is MOV, 7 is MP4, then 9, 11
    // and 13 get DNG, WEBP and GIF. The remaining items are HEIC at random while the encoder
    // exists and budget remains, otherwise JPG.
    if (i % 20 == 3) it.kind = Kind::PNG;
    else if (i % 25 == 5) it.kind = Kind::MOV;
    else if (i % 50 == 7) it.kind = Kind::MP4;
    else if (i == 9) it.kind = Kind::DNG;
    else if (i == 11) it.kind = Kind::WEBP;
    else if (i == 13) it.kind = Kind::GIF;
    else if (heic && heic_budget > 0 && rng.chance(0.4)) it.kind = Kind::HEIC;
    else it.kind = Kind::JPG;
    if (it.kind == Kind::HEIC) --heic_budget;
    // Numbered across all folders from 1, so the counter does not restart in each folder.
    it.name = img_name("IMG_", i + 1, it.kind);
    const bool big = i < 60;
    const bool portrait = rng.chance(0.35);
    it.w = big ? 320 : 96;
    it.h = big ? 240 : 72;
    // Screenshots get a fixed tall size and other images may turn portrait. Videos then override
    // both with fixed even sizes.
    if (it.kind == Kind::PNG) {  // screenshots are tall
      it.w = big ? 118 : 48;
      it.h = big ? 256 : 104;
    } else if (portrait) {
      std::swap(it.w, it.h);
    }
    if (is_video(it.kind)) {  // H.264 wants even sizes
      it.w = big ? 160 : 64;
      it.h = big ? 120 : 48;
    }
    // Item i falls in the i-th of n equal slots of the span. Its jitter stays under 0.9 of a slot,
    // so creation times rise with i.
    it.created = w.now - span + span * (static_cast<double>(i) + rng.unit() * 0.9) / std::max(1, n);
    // With 40 items: cloud-only are 2, 12, 22 and 32; trashed are 4, 21 and 38; hidden are 6 and
    // 25; edited are 1, 13, 25 and 37, as none of those is a video or cloud-only.
    it.cloud_only = i % 10 == 2;
    it.trashed = !it.cloud_only && i % 17 == 4;
    it.hidden = !it.cloud_only && i % 19 == 6;
    it.favourite = rng.chance(0.08);
    it.edited = !it.cloud_only && !is_video(it.kind) && i % 12 == 1;
    items.push_back(std::move(it));
  }
  if (n >= 2) {
    // Same file name in a second folder, as after the camera's counter wrapped.
    Item twin = items[1];
    twin.folder = items.back().folder == items.front().folder ? "101APPLE" : items.back().folder;
    // The twin is a plain local file dated five hours before now. Only its favourite flag carries
    // over.
    twin.cloud_only = twin.trashed = twin.hidden = twin.edited = false;
    twin.created = w.now - 3600 * 5;
    items.push_back(twin);
  }

  // Files.
  for (std::size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    if (it.cloud_only) continue;
    const std::string dir = "DCIM/" + it.folder + "/";
    // A separate seed for each item. The edited rendition uses another multiplier, so its bytes
    // differ from the original's.
    Bytes data = media_bytes(it, w.size.seed * 1000003ULL + i);
    it.bytes = data.size();
    write_file(w.media_file(dir + it.name), data);
    if (it.edited) {
      // "IMG_0002.HEIC" gives "IMG_0002.AAE" beside it and the rendition "IMG_E0002.JPG", with
      // stoi("0002") = 2.
      write_file(w.media_file(dir + it.name.substr(0, 8) + ".AAE"), aae_plist(rng));
      Item rendered = it;
      rendered.kind = Kind::JPG;
      write_file(w.media_file(dir + img_name("IMG_E", std::stoi(it.name.substr(4, 4)), Kind::JPG)),
                 media_bytes(rendered, w.size.seed * 7919ULL + i));
    }
    // Only indices below 5 in 100APPLE, and never a cloud-only one, because those were skipped
    // above.
    if (i < 5 && it.folder == "100APPLE") {  // thumbnails the camera roll keeps aside
      write_file(w.media_file(dir + ".THMB/" + it.name.substr(0, 8) + ".JPG"),
                 make_image(w.size.seed + i, 32, 24, ImageFormat::JPEG));
    }
  }
  if (!items.empty()) {
    // Records n, which does not count the twin added after the loop.
    write_file(w.media_file("DCIM/100APPLE/.MISC/Info.plist"),
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "\t<key>LastFileNumber</key>\n\t<integer>" + std::to_string(n) + "</integer>\n</dict>\n</plist>\n");
    // A Mac's leftovers from an earlier copy: hidden, and never part of the roll.
    Bytes apple_double = {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00};
    // Zero-filled up to 4096 bytes after the header bytes.
    apple_double.resize(4096, 0);
    write_file(w.media_file("DCIM/100APPLE/._" + items.front().name), apple_double);
    write_file(w.media_file("DCIM/" + items.back().folder + "/.DS_Store"), Bytes(6148, 0));
  }

  // The library.
  Db db(w.media_file("PhotoData/Photos.sqlite"));
  db.exec_all(schema::PHOTOS);
  // Entities 1 and 35 are the Z_ENT values written to ZADDITIONALASSETATTRIBUTES and ZASSET. Their
  // Z_MAX is set at the end.
  db.exec(R"SQL(INSERT INTO Z_PRIMARYKEY VALUES (1,'AdditionalAssetAttributes',0,0),(25,'GenericAlbum',0,0),
      (26,'Album',25,0),(34,'GenericAsset',0,0),(35,'Asset',34,0))SQL");
  {
    // Scoped so the statement is finalized before keep_wal_and_close.
    Stmt meta = db.prepare("INSERT INTO Z_METADATA (Z_VERSION, Z_UUID, Z_PLIST) VALUES (1, ?1, NULL)");
    meta.run(rng.uuid());
  }
  {
  // ?1 fills both Z_PK and ZADDITIONALATTRIBUTES, pointing at the attributes row that extra writes
  // with the same key.
  Stmt asset = db.prepare(R"SQL(INSERT INTO ZASSET (Z_PK, Z_ENT, Z_OPT, ZKIND, ZKINDSUBTYPE, ZWIDTH, ZHEIGHT,
      ZDIRECTORY, ZFILENAME, ZUUID, ZUNIFORMTYPEIDENTIFIER, ZDATECREATED, ZADDEDDATE, ZMODIFICATIONDATE,
      ZTRASHEDSTATE, ZTRASHEDDATE, ZHIDDEN, ZFAVORITE, ZDURATION, ZSAVEDASSETTYPE, ZCLOUDLOCALSTATE,
      ZLATITUDE, ZLONGITUDE, ZHASADJUSTMENTS, ZADDITIONALATTRIBUTES, ZORIENTATION, ZVISIBILITYSTATE,
      ZCOMPLETE, ZLOCALRESOURCESSTATE, ZCLOUDASSETGUID)
      VALUES (?1, 35, 4, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, 3, 1,
              ?18, ?19, ?20, ?1, 1, 0, 1, ?21, ?22))SQL");
  Stmt extra = db.prepare(R"SQL(INSERT INTO ZADDITIONALASSETATTRIBUTES (Z_PK, Z_ENT, Z_OPT, ZASSET,
      ZORIGINALFILENAME, ZORIGINALFILESIZE, ZORIGINALWIDTH, ZORIGINALHEIGHT, ZTIMEZONENAME, ZTIMEZONEOFFSET,
      ZCREATORBUNDLEID, ZIMPORTEDBY) VALUES (?1, 1, 1, ?1, ?2, ?3, ?4, ?5, 'Europe/London', 3600, ?6, ?7))SQL");
  // The last few items were taken after the library's last checkpoint.
  const std::size_t in_wal = std::min<std::size_t>(items.size(), 3);
  // Primary keys follow item order: item i is row i + 1. Cloud-only items get rows too, with
  // ZLOCALRESOURCESSTATE 0 and no file.
  auto add = [&](std::size_t i) {
    const Item& it = items[i];
    const std::string path = "Media/DCIM/" + it.folder + "/" + it.name;
    if (it.trashed) w.planted.push_back({"recently_deleted_photo", "CameraRollDomain/Media/PhotoData/Photos.sqlite", path, ""});
    if (it.hidden) w.planted.push_back({"hidden_photo", "CameraRollDomain/Media/PhotoData/Photos.sqlite", path, ""});
    const long long pk = static_cast<long long>(i) + 1;
    // 70% of items get a position near 51.45–51.65 and -2.65 to -2.35. The rest store -180 in both
    // columns.
    const bool has_gps = rng.chance(0.7);
    const int subtype = it.kind == Kind::PNG ? 10 : 0;  // 10: screenshot
    // Added two seconds after creation and modified 600 seconds after it when edited. Trashed
    // items are dated three days before now.
    asset.run(pk, is_video(it.kind) ? 1 : 0, subtype, it.w, it.h, "DCIM/" + it.folder, it.name, rng.uuid(),
              uti(it.kind), it.created, it.created + 2, it.created + (it.edited ? 600 : 2), it.trashed ? 1 : 0,
              it.trashed ? std::optional<double>(w.now - 86400 * 3) : std::nullopt, it.hidden ? 1 : 0,
              it.favourite ? 1 : 0, is_video(it.kind) ? 1.0 : 0.0,
              has_gps ? 51.45 + rng.unit() * 0.2 : -180.0, has_gps ? -2.65 + rng.unit() * 0.3 : -180.0,
              it.edited ? 1 : 0, it.cloud_only ? 0 : 1, rng.uuid());
    // The original size is the count of bytes written, 0 for cloud-only items. WEBP items record 6
    // as the importer, the rest 1.
    extra.run(pk, it.name, static_cast<long long>(it.bytes), it.w, it.h,
              it.kind == Kind::PNG ? "com.apple.springboard" : "com.apple.camera",
              it.kind == Kind::WEBP ? 6 : 1);
  };
  db.begin();
  // Written as an addition so that no unsigned subtraction is needed. These rows reach the main
  // file before WAL mode starts.
  for (std::size_t i = 0; i + in_wal < items.size(); ++i) add(i);
  db.commit();
  // Written in autocommit before WAL mode, so the album is in the main file.
  db.exec("INSERT INTO ZGENERICALBUM (Z_PK, Z_ENT, Z_OPT, ZKIND, ZTITLE, ZUUID, ZCACHEDCOUNT, ZTRASHEDSTATE) "
          "VALUES (1, 26, 1, 2, 'Holiday', '" + rng.uuid() + "', 0, 0)");
  db.start_wal();
  db.begin();
  for (std::size_t i = items.size() - in_wal; i < items.size(); ++i) add(i);
  // Z_MAX becomes the item count, inside the same WAL transaction as the newest rows.
  db.exec("UPDATE Z_PRIMARYKEY SET Z_MAX = " + std::to_string(items.size()) + " WHERE Z_ENT IN (1, 35)");
  db.commit();
  }
  // Runs after the statement block has closed, which keep_wal_and_close requires.
  db.keep_wal_and_close();
}

}  // namespace kelvarn::demo
