/*
 * Builds one shared demo phone the first time it is asked for. It generates seeded content into a
 * temporary folder and loads the ground-truth JSON the generator wrote there. It then adds every
 * regular file in the media tree and in each domain tree to a backup, and opens that backup.
 */
#include "tests/moredata/demo-phone-fixture.h"

#include <fstream>

#include "backupdata/backup-reader.h"
#include "backupdata/backup-writer.h"
#include "phonesim/demo-phone/demo-content.h"
#include "tests/support/test-support.h"

namespace kelvarn::testing {
namespace fs = std::filesystem;

// Only joins the parts into a path; nothing checks that the file exists.
fs::path DemoPhone::file(const std::string& domain, const std::string& rel) const {
  return phone / "domains" / domain / rel;
}

const DemoPhone& demo_phone() {
  // Declared before made, so it is destroyed after it, and the folder stays for the whole program.
  static TempDir dir("demo");
  // The lambda runs only on the first call, and C++ makes that initialization thread-safe.
  static const DemoPhone made = [] {
    DemoPhone d;
    d.phone = dir / "phone";
    demo::DemoSize size;
    size.seed = 7;
    size.photos = 40;
    size.messages = 400;
    size.contacts = 30;
    size.chats = 8;
    demo::write_demo_content(d.phone, size);
    std::ifstream in(d.phone / "deleted-ground-truth.json");
    d.truth = nlohmann::json::parse(in);
    d.backup = dir / "backup" / "DEMO-UDID";
    backup::BackupDevice device;
    device.udid = "DEMO-UDID";
    backup::BackupWriter writer(d.backup, device, backup::WriterOptions{});
    // Each regular file under root becomes an entry named prefix plus its root-relative path with
    // forward slashes, so media/a/b.jpg gives Media/a/b.jpg. All entries share one fixed time.
    auto walk = [&](const fs::path& root, const std::string& domain, const std::string& prefix) {
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
          writer.add_file(domain, prefix + e.path().lexically_relative(root).generic_string(), e.path(), 1700000000);
    };
    walk(d.phone / "media", "CameraRollDomain", "Media/");
    // Each subfolder of domains is a domain named after the folder, and its files are added with
    // no prefix.
    for (const auto& domain : fs::directory_iterator(d.phone / "domains"))
      walk(domain.path(), domain.path().filename().string(), "");
    // finish comes before open, which reads the written backup.
    writer.finish();
    d.opened = backup::Backup::open(d.backup, "");
    return d;
  }();
  return made;
}

}  // namespace kelvarn::testing
