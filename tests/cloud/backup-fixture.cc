/*
 * Builds job folders on disk for the cloud tests and compares what comes back. make_job_backup
 * writes small plist files, a pseudo-random Manifest.db, files sized around tar block edges, long
 * and non-ASCII names, files the archive must skip, and optional bulk data. All pseudo-random
 * content comes from write_random, which fills files from a seeded generator, so one seed always
 * gives the same bytes. files_below and same_bytes then let a test compare a restored copy with
 * the original by path, size and content.
 */
#include "tests/cloud/backup-fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/support/test-support.h"

namespace kelvarn::testing {
namespace fs = std::filesystem;

namespace {

// Pseudo-random bytes, fast enough for gigabytes (xorshift64*).
void write_random(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + p.string());
  // 1 << 17 eight-byte words is 1 MiB, refilled for each chunk. The last chunk writes only the
  // bytes still needed.
  std::vector<std::uint64_t> buf(1 << 17);
  // The added 1 makes seed 0 start from a nonzero state, since xorshift maps zero to zero forever.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (size > 0) {
    for (auto& w : buf) {
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      w = x * 0x2545F4914F6CDD1Dull;
    }
    std::uint64_t n = std::min<std::uint64_t>(size, buf.size() * 8);
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      throw std::runtime_error("short write " + p.string());
    }
    size -= n;
  }
  ::close(fd);
}

}  // namespace

fs::path make_job_backup(const fs::path& kelvarn_root, const std::string& folder, std::uint64_t bulk_bytes,
                         std::uint64_t seed) {
  const fs::path job = kelvarn_root / "backups" / folder;
  const fs::path b = job / FIXTURE_UDID;
  for (const char* f : {"Info.plist", "Manifest.plist", "Status.plist"})
    write_text(b / f, std::string("<?xml version=\"1.0\"?><plist><dict><key>") + f + "</key></dict></plist>\n");
  write_random(b / "Manifest.db", 40960, seed);
  // Sizes around the 512-byte blocks, an empty file and an empty folder.
  std::uint64_t n = 0;
  // Sizes 0, 1, 511, 512 and 513 straddle one 512-byte block, and 10240 and 10241 straddle one
  // 10240-byte record. The index n keeps the names apart and varies each file's seed.
  for (std::uint64_t size : {0u, 1u, 511u, 512u, 513u, 10240u, 10241u}) {
    write_random(b / "3d" / ("3d0d7e5fb2ce288813306e4d4636395e047a3d2" + std::to_string(n)), size, seed + n);
    ++n;
  }
  fs::create_directories(b / "ff");
  // A name over 100 characters and names that are not ASCII need pax headers.
  write_random(b / "Media" / (std::string(120, 'L') + ".HEIC"), 3000, seed + 20);
  write_random(b / "Media" / "Café фото 📷.jpg", 2000, seed + 21);
  write_random(b / std::string(60, 'd') / std::string(60, 'e') / "deep.bin", 700, seed + 22);
  // A whole-second time beside the usual sub-second ones.
  timespec whole[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, (b / "Info.plist").c_str(), whole, 0);
  // Never in the archive.
  write_text(job / "cloud.json", "{\"remote\": \"old\"}");
  write_text(job / ".DS_Store", "finder");
  write_text(b / "Media" / ".DS_Store", "finder");
  // The job name is the folder name up to the first underscore: "S1_20240301_0900" gives "S1".
  write_text(job / "backup.json", "{\n  \"job\": \"" + folder.substr(0, folder.find('_')) + "\",\n  \"success\": true\n}");
  // Bulk in files of at most 256 MB, as a phone's videos come.
  for (std::uint64_t i = 0, left = bulk_bytes; left > 0; ++i) {
    std::uint64_t size = std::min<std::uint64_t>(left, 256ull << 20);
    write_random(b / "bulk" / ("file" + std::to_string(i)), size, seed * 1000 + i);
    left -= size;
  }
  return job;
}

std::map<std::string, std::uintmax_t> files_below(const fs::path& dir) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = e.file_size();
  return out;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (true) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    // Different counts mean the lengths differ. Both counts being zero means both files ended
    // together after equal chunks.
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (std::memcmp(bx.data(), by.data(), static_cast<size_t>(x.gcount())) != 0) return false;
  }
}

}  // namespace kelvarn::testing
