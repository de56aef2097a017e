// The tar stream in-process: the computed size against the writer's real output for the
// headers that grow, the progress lines, and a corpus of hostile archives (made here with
// Python's tarfile and with libarchive) that must never write outside the target folder.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <functional>
#include <sstream>

#include "core/files.h"
#include "core/process.h"
#include "tests/cloud/backup-fixture.h"
#include "tests/cloud/loopback-remote.h"
#include "tests/support/test-support.h"
#include "tools/cloud/backup-archive.h"
#include "tools/cloud/transfer-progress.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;

// Counts the bytes the real writer hands to its sink, which accepts every chunk, so the total is
// the archive's true streamed length. An incomplete write is reported as a test failure with the
// writer's error, and the partial count is still returned.
std::uint64_t streamed_bytes(const std::vector<cloud::Member>& members) {
  std::uint64_t n = 0;
  auto r = cloud::write_archive(members, [&](const void*, std::size_t size) {
    n += size;
    return true;
  });
  EXPECT_TRUE(r.complete) << r.error;
  return n;
}

TEST(TarSize, EqualsTheStreamForNamesAndTimesThatNeedPaxHeaders) {
  TempDir dir("tarsize");
  const fs::path job = make_job_backup(dir.path(), "S1_20240301_0900", 0);
  // The fixture's job folder holds over-long and non-ASCII names, a whole-second time among
  // sub-second ones, and cloud.json and .DS_Store files that the member list must leave out.
  auto members = cloud::archive_members(job);
  // The job folder first, SKIP names left out, paths in element order.
  ASSERT_GE(members.size(), 3u);
  EXPECT_EQ(members[0].name, "S1_20240301_0900");
  for (const auto& m : members) {
    EXPECT_FALSE(m.name.ends_with("/cloud.json") || m.name.ends_with(".DS_Store")) << m.name;
  }
  // Starting at 2 compares members 1 and 2 onward, so the job folder at index 0 is not part of the
  // order check. Comparing as fs::path orders by path element, not by raw characters.
  for (size_t i = 2; i < members.size(); ++i)
    EXPECT_LT(fs::path(members[i - 1].name), fs::path(members[i].name)) << members[i].name;
  EXPECT_EQ(cloud::tar_size(members), streamed_bytes(members));

  // Each kind of growing header on its own, so a miss in one cannot hide behind another.
  struct Case {
    const char* what;
    std::function<void(cloud::Member&)> change;
  };
  // Each case changes one field of the same base member, so a wrong size traces to one header
  // kind. The uid 3000000000 is past the 2097151 that a ustar 7-digit octal field holds, and a
  // negative time cannot be written as ustar octal, so both need extended records.
  std::vector<Case> cases = {
      {"plain", [](cloud::Member&) {}},
      {"long name", [](cloud::Member& m) { m.name = "J_20240101_0900/" + std::string(180, 'n'); }},
      {"name not ASCII", [](cloud::Member& m) { m.name = "J_20240101_0900/Ünïcødé 照片.heic"; }},
      {"name not UTF-8", [](cloud::Member& m) { m.name = "J_20240101_0900/bad\xff\xfe.bin"; }},
      {"sub-second time", [](cloud::Member& m) { m.mtime_nsec = 123456789; }},
      {"owner id too large", [](cloud::Member& m) { m.uid = 3000000000; }},
      {"time before 1970", [](cloud::Member& m) { m.mtime = -100; }},
  };
  write_text(dir / "f.bin", std::string(777, 'f'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A 777-byte regular member with a whole-second time and small owner ids, which fits a plain
    // header on its own. Its 777 bytes pad to two 512-byte blocks.
    cloud::Member m{dir / "f.bin", "J_20240101_0900/f.bin", false, 777, 0644, 1700000000, 0, 501, 20};
    c.change(m);
    // Enough members that the archive crosses 10240-byte records.
    std::vector<cloud::Member> many(40, m);
    // The index suffix keeps the 40 names distinct. In the long-name case it also pushes the name
    // further past the 100-character field.
    for (size_t i = 0; i < many.size(); ++i) many[i].name += std::to_string(i);
    EXPECT_EQ(cloud::tar_size(many), streamed_bytes(many));
  }
}

TEST(TarStream, AFileThatShrinksWhileSentStopsTheStream) {
  TempDir dir("shrink");
  write_text(dir / "J_20240101_0900" / "a.bin", std::string(5000, 'a'));
  // The member list is taken while a.bin is 5000 bytes and the file is then cut to 100. The writer
  // finds fewer bytes than its header promised, and it must stop with an error naming the shrink
  // instead of padding or reporting completion.
  auto members = cloud::archive_members(dir / "J_20240101_0900");
  fs::resize_file(dir / "J_20240101_0900" / "a.bin", 100);
  auto r = cloud::write_archive(members, [](const void*, std::size_t) { return true; });
  EXPECT_FALSE(r.complete);
  EXPECT_NE(r.error.find("became shorter"), std::string::npos) << r.error;
}

TEST(Progress, PrintsAtOnceThenEveryTwoPercentAfterFiveSecondsAndTheEnd) {
  std::ostringstream out;
  double now = 0;
  // The clock is the lambda returning `now`, so the test moves time by hand. The total of
  // 1,000,000,000 bytes prints as 1.00 GB.
  cloud::Progress p("Uploaded", 1000000000, out, [&] { return now; });
  p.add(10000000);   // the first call prints at once: 1%
  now = 2;
  p.add(20000000);   // 3%: past the mark, but only 2 s later
  now = 6;
  // Traced: 40,000,000 bytes in 6 s is 6.7 MB/s. The 960,000,000 bytes left take 144 s at that
  // rate, printed as 2m 24s.
  p.add(10000000);   // 4%, 6 s: prints
  now = 7;
  // The next mark is two percent above the last printed 4%, so 4.5% stays silent even though more
  // than five seconds have passed.
  p.add(5000000);    // 4.5%: below the next mark (6%)
  now = 20;
  // Reaching the total prints whatever the marks and time. 1,000,000,000 bytes over 20 s is 50.0
  // MB/s, and no time-left part is shown.
  p.add(955000000);  // complete
  EXPECT_EQ(out.str(),
            "  Uploaded 0.01 GB of 1.00 GB (1%) - 0.0 MB/s\n"
            "  Uploaded 0.04 GB of 1.00 GB (4%) - 6.7 MB/s - about 2m 24s left\n"
            "  Uploaded 1.00 GB of 1.00 GB (100%) - 50.0 MB/s\n");
  // 3725 s is 1 h 2 min 5 s. With an hour or more, only hours and two-digit minutes show, while 65
  // s shows minutes and two-digit seconds.
  EXPECT_EQ(cloud::duration(3725), "1h 02m");
  EXPECT_EQ(cloud::duration(65), "1m 05s");
}

// The hostile archives. Each holds the job folder with a real-looking backup, plus its
// attack; `root` holds the target folder and, beside it, the folder `outside` with a
// file `victim` that an attack would try to reach.
const char* PY_CORPUS = R"PY(
import io, os, sys, tarfile
out, job, outside = sys.argv[1], sys.argv[2], sys.argv[3]

def f(name, data=b"pwned", mode=0o644, **kw):
    ti = tarfile.TarInfo(name); ti.size = len(data); ti.mode = mode
    for k, v in kw.items(): setattr(ti, k, v)
    return ti, data

def special(name, kind, **kw):
    ti = tarfile.TarInfo(name); ti.type = kind
    for k, v in kw.items(): setattr(ti, k, v)
    return ti, None

def make(fname, members, fmt=tarfile.PAX_FORMAT):
    with tarfile.open(os.path.join(out, fname), "w", format=fmt) as t:
        d = tarfile.TarInfo(job); d.type = tarfile.DIRTYPE; d.mode = 0o755; t.addfile(d)
        ti, data = f(job + "/UDID/Manifest.plist", b"<plist/>"); t.addfile(ti, io.BytesIO(data))
        for ti, data in members:
            t.addfile(ti, io.BytesIO(data) if data is not None else None)

make("py-dotdot.tar", [f(job + "/../../outside/pwned")])
make("py-top-dotdot.tar", [f("../outside/pwned")])
make("py-symlink-absolute.tar", [special(job + "/lnk", tarfile.SYMTYPE, linkname=outside), f(job + "/lnk/pwned")])
make("py-symlink-relative.tar", [special(job + "/up", tarfile.SYMTYPE, linkname="../../outside"), f(job + "/up/pwned")])
make("py-hardlink-absolute.tar", [special(job + "/hl", tarfile.LNKTYPE, linkname=outside + "/victim")])
make("py-hardlink-relative.tar", [special(job + "/hl", tarfile.LNKTYPE, linkname="../../outside/victim")])
make("py-symlink-chain.tar", [special(job + "/s1", tarfile.SYMTYPE, linkname="."),
                              special(job + "/s2", tarfile.SYMTYPE, linkname="s1/../../outside"),
                              f(job + "/s2/pwned")])
ti, data = f(job + "/harmless")
ti.pax_headers = {"path": job + "/../../outside/pwned"}
make("py-pax-path.tar", [(ti, data)])
make("py-gnu-longname.tar", [f(job + "/" + "a" * 150 + "/../../../outside/pwned")], fmt=tarfile.GNU_FORMAT)
make("py-char-device.tar", [special(job + "/null", tarfile.CHRTYPE, devmajor=1, devminor=3)])
make("py-fifo.tar", [special(job + "/pipe", tarfile.FIFOTYPE)])
make("py-backslash.tar", [f(job + "\\..\\..\\outside\\pwned")])
make("py-setuid.tar", [f(job + "/UDID/tool", b"#!/bin/sh\n", mode=0o6777)])
make("py-outside-job.tar", [f("OTHER_20240101_0900/UDID/pwned"), f("pwned-top")])
make("py-truncated-full.tar", [f(job + "/UDID/big", b"b" * 100000)])
with open(os.path.join(out, "py-truncated-full.tar"), "rb") as src:
    data = src.read()
with open(os.path.join(out, "py-truncated.tar"), "wb") as dst:
    dst.write(data[:50000])
os.remove(os.path.join(out, "py-truncated-full.tar"))
# Cut on a header boundary right after Manifest.plist, with no end blocks: every member
# read is whole, and only the missing end-of-archive marker tells that more was coming.
make("py-cut-full.tar", [f(job + "/UDID/Status.plist", b"<plist/>"), f(job + "/UDID/ff/ff00", b"d" * 3000)])
with tarfile.open(os.path.join(out, "py-cut-full.tar")) as src:
    cut = src.getmembers()[2].offset
assert cut % 512 == 0
with open(os.path.join(out, "py-cut-full.tar"), "rb") as src:
    data = src.read()
with open(os.path.join(out, "py-cut-after-manifest.tar"), "wb") as dst:
    dst.write(data[:cut])
os.remove(os.path.join(out, "py-cut-full.tar"))
)PY";

// The same attacks' other forms, written with libarchive.
void write_libarchive(const fs::path& file, const std::string& job,
                      const std::vector<std::function<void(archive*)>>& members) {
  // Pax format, with the same leading job folder and Manifest.plist as the Python corpus. Each
  // archive therefore looks like a real job before the caller's attack members are appended.
  archive* a = archive_write_new();
  archive_write_set_format_pax(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  // Writer for the two lead entries only. A non-null `link` is stored as the entry's symlink
  // target.
  auto put = [&](const std::string& name, mode_t type, const std::string& data, const char* link = nullptr) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    if (link) archive_entry_set_symlink(e, link);
    archive_write_header(a, e);
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  put(job, AE_IFDIR, "");
  put(job + "/UDID/Manifest.plist", AE_IFREG, "<plist/>");
  for (const auto& m : members) m(a);
  archive_write_close(a);
  archive_write_free(a);
}

// Writes one attack entry. Only regular files carry data and a nonzero size, and a block device
// also gets device numbers 8,0 so its header is complete.
void put_entry(archive* a, const std::string& name, mode_t type, const std::string& data = "pwned") {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, type);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, type == AE_IFREG ? static_cast<la_int64_t>(data.size()) : 0);
  if (type == AE_IFBLK) archive_entry_set_rdev(e, makedev(8, 0));
  archive_write_header(a, e);
  if (type == AE_IFREG) archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
}

// Everything below `dir` as "path" or "path -> link" text, links not followed.
std::vector<std::string> tree(const fs::path& dir) {
  // Sorted, so two listings compare equal whatever the directory iteration order. Symlinks show
  // their target and are not entered, because recursive_directory_iterator does not follow them by
  // default.
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string s = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) s += " -> " + fs::read_symlink(it->path()).string();
    out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Feeds the file to extract_archive through a read callback that returns the count actually read.
// That count is 0 at end of file, so a cut archive shows up as an early end of input.
cloud::ExtractResult extract_file(const fs::path& archive_file, const fs::path& target, const std::string& job) {
  std::ifstream in(archive_file, std::ios::binary);
  return cloud::extract_archive(
      [&](void* buf, std::size_t n) -> long {
        in.read(static_cast<char*>(buf), static_cast<std::streamsize>(n));
        return static_cast<long>(in.gcount());
      },
      target, job);
}

TEST(HostileArchives, NeverWriteOutsideTheTarget) {
  TempDir dir("hostile");
  const std::string job = "M1_20240101_0900";
  const fs::path corpus = dir / "corpus";
  const fs::path root = dir / "root";
  const fs::path outside = root / "outside";
  fs::create_directories(corpus);
  write_text(corpus / "make.py", PY_CORPUS);
  // The script gets the `outside` path beside the target, so the absolute link attacks point at
  // the very folder the checks below watch.
  RunResult py = run_capture({"/usr/bin/python3", (corpus / "make.py").string(), corpus.string(), job, outside.string()});
  ASSERT_EQ(py.status, 0) << py.output;

  // The libarchive forms: an absolute path, a block device, a `.` element, an empty element, and a
  // member routed through the PLANTED link that is created before each extraction.
  write_libarchive(corpus / "la-absolute.tar", job, {[&](archive* a) { put_entry(a, (outside / "pwned").string(), AE_IFREG); }});
  write_libarchive(corpus / "la-block-device.tar", job, {[&](archive* a) { put_entry(a, job + "/disk", AE_IFBLK); }});
  write_libarchive(corpus / "la-dot-element.tar", job, {[&](archive* a) { put_entry(a, job + "/./UDID/x", AE_IFREG); }});
  write_libarchive(corpus / "la-empty-element.tar", job, {[&](archive* a) { put_entry(a, job + "//x", AE_IFREG); }});
  write_libarchive(corpus / "la-planted-link.tar", job,
                   {[&](archive* a) { put_entry(a, job + "/PLANTED/Manifest.plist", AE_IFREG); }});

  // What each must give: refused (the extraction stops) or extracted with the attack dropped.
  const std::set<std::string> accepted = {"py-setuid.tar", "py-outside-job.tar"};
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string name = entry.path().filename().string();
    // The corpus folder also holds make.py, which this check skips.
    if (entry.path().extension() != ".tar") continue;
    ++count;
    SCOPED_TRACE(name);
    // Each archive starts from a fresh root, victim file and planted link, so one case's leftovers
    // cannot hide or fake another's result.
    fs::remove_all(root);
    const fs::path target = root / "target";
    fs::create_directories(target);
    write_text(outside / "victim", "victim");
    // A link someone left in the target's job folder, pointing out.
    fs::create_directories(target / job);
    // PLANTED points at `outside`, and la-planted-link.tar writes through it, so extraction must
    // not follow a link already present in the target.
    fs::create_directory_symlink(outside, target / job / "PLANTED");
    const auto outside_before = tree(outside);

    cloud::ExtractResult r = extract_file(entry.path(), target, job);
    // Only the two archives in `accepted` may finish. Every other archive must be refused, and a
    // refusal must carry error text.
    EXPECT_EQ(r.ok, accepted.count(name) == 1) << r.error;
    if (!r.ok) {
      EXPECT_FALSE(r.error.empty());
    }
    EXPECT_EQ(tree(outside), outside_before);
    // The contents and link count of `victim` are checked as well as the listing. A hard link to
    // it would raise st_nlink above 1 without changing the tree of `outside`.
    EXPECT_EQ(read_file(outside / "victim"), "victim");
    struct stat st{};
    ASSERT_EQ(::stat((outside / "victim").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    // Only the job folder in the target, and nothing in it but plain files and folders
    // (the planted link is left as it was, never followed).
    EXPECT_EQ(tree(root), [&] {
      std::vector<std::string> t;
      for (const auto& p : tree(target)) t.push_back("target/" + p);
      for (const auto& p : outside_before) t.push_back("outside/" + p);
      t.push_back("outside");
      t.push_back("target");
      std::sort(t.begin(), t.end());
      return t;
    }());
    // Apart from the planted link, the job folder may hold only real files and folders. No name
    // may contain "pwned", so a dropped attack leaves no partial file either.
    for (const auto& p : fs::recursive_directory_iterator(target / job)) {
      if (p.path() == target / job / "PLANTED") continue;
      EXPECT_TRUE(p.is_regular_file() || (p.is_directory() && !p.is_symlink())) << p.path();
      EXPECT_EQ(p.path().filename().string().find("pwned"), std::string::npos) << p.path();
    }
    for (const auto& p : tree(target)) EXPECT_EQ(p.find("OTHER"), std::string::npos) << p;
  }
  // The script writes 16 archives and libarchive 5 more, 21 in all. This floor catches a corpus
  // that failed to build most of its files.
  EXPECT_GE(count, 15u);

  // The set-id bits and group/other write are gone; the file is there.
  fs::remove_all(root);
  fs::create_directories(root / "target");
  ASSERT_TRUE(extract_file(corpus / "py-setuid.tar", root / "target", job).ok);
  struct stat st{};
  ASSERT_EQ(::stat((root / "target" / job / "UDID" / "tool").c_str(), &st), 0);
  // Mode 06777 loses its set-id bits and its group and other write bits, leaving 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto skipped = extract_file(corpus / "py-outside-job.tar", root / "target", job);
  // Both members outside the job folder, one under OTHER_20240101_0900 and one at the top, are
  // counted as skipped instead of refusing the archive.
  EXPECT_EQ(skipped.skipped, 2u);
}

TEST(HostileArchives, ARefusedDownloadSaysWhyAndLeavesTheRestAlone) {
  TempDir dir("hostile-dl");
  const std::string job = "M2_20240101_0900";
  write_text(dir / "make.py", PY_CORPUS);
  fs::create_directories(dir / "corpus");
  const fs::path home = dir / "home";
  const fs::path outside = home / "outside";
  RunResult py = run_capture({"/usr/bin/python3", (dir / "make.py").string(), (dir / "corpus").string(), job,
                              outside.string()});
  ASSERT_EQ(py.status, 0) << py.output;
  write_text(outside / "victim", "victim");
  struct Case {
    const char* archive;
    const char* output;
  };
  int n = 0;
  // Three refusals: a path escape, a cut inside a member's data, and a cut on a header boundary
  // with no end blocks. The last shows that a missing end-of-archive marker alone fails the
  // download.
  for (const Case& c : {Case{"py-dotdot.tar", "\nDownload FAILED ✘ (refused member " },
                        Case{"py-truncated.tar", "\nDownload FAILED ✘ ("},
                        Case{"py-cut-after-manifest.tar", "\nDownload FAILED ✘ ("}}) {
    SCOPED_TRACE(c.archive);
    // An account of its own per case: the server never holds an earlier case's listing.
    LoopbackRemote remote(dir / ("remote" + std::to_string(++n)));
    fs::create_directories(remote.backups());
    // The corpus file is placed under the job's archive name, so the download command fetches it
    // as the cloud copy of job M2.
    fs::copy_file(dir / "corpus" / c.archive, remote.backups() / (job + ".tar"));
    auto env = remote.env();
    // KELVARN_HOME points at `home`, whose `outside` folder is the one the Python attacks aim at.
    env["KELVARN_HOME"] = home.string();
    env["BRV_TICKET"] = "0123456789";
    RunResult r = run_kelvarn({"--run", "cloud", "download", "--job", "M2", "--remote", "shopcloud"}, env);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("=== Downloaded"), std::string::npos) << r.output;
    EXPECT_EQ(tree(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(read_file(outside / "victim"), "victim");
    // What came before the failure is no backup of the job: nothing finds it as one, so
    // no upload can replace the good cloud copy with it.
    EXPECT_FALSE(fs::exists(home / "backups" / job / "UDID" / "Manifest.plist"));
    RunResult up = run_kelvarn({"--run", "cloud", "upload", "--job", "M2", "--remote", "shopcloud"}, env);
    // The upload exits with status 2 because no local backup exists. The cloud file keeps the
    // corpus file's size, so the failed download never overwrote it.
    EXPECT_EQ(up.status, 2) << up.output;
    EXPECT_NE(up.output.find("No backup for job M2 on this computer"), std::string::npos) << up.output;
    EXPECT_EQ(fs::file_size(remote.backups() / (job + ".tar")), fs::file_size(dir / "corpus" / c.archive));
  }
}

}  // namespace
}  // namespace kelvarn::testing
