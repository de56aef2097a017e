// Prints figures for the backup reader:
//   (a) decryption throughput of one 1 GB entry, next to a reference that runs the same
//       OpenSSL cipher (EVP AES-256-CBC) over the same stored bytes with the same 4 MiB
//       reads and nothing else; five interleaved pairs, medians and the median ratio
//       (`openssl enc` is no anchor: its 4 KiB writes, not decryption, set its pace);
//   (b) peak memory of a process that decrypts a 2 GB entry;
//   (c) the time of the password derivation with iOS's real counts, next to `openssl kdf`
//       running the same two PBKDF2 stages (three interleaved pairs, the keys compared);
//   (d) how many derivations opening a backup costs: the full backup's check opens its
//       new backup twice in one process, and each of three exports opens it in a process
//       of its own (timed against one derivation at a count that dwarfs the rest).
// The entries are written to the temporary folder and removed afterwards.
// Usage: backupdata_bench [size of the first entry in MB (1000)] [second (2000)]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "backupdata/backup-crypto.h"
#include "core/process.h"
#include "backupdata/backup-reader.h"
#include "backupdata/backup-writer.h"
#include "backupdata/keybag.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>
#include "bench/bench-stats.h"

namespace fs = std::filesystem;
using namespace kelvarn::backup;
using Seconds = std::chrono::duration<double>;

using kelvarn::bench::median;

namespace {

// A plain file of `mb` megabytes (10^6 bytes) from a repeated random block.
void write_plain(const fs::path& p, std::uint64_t mb) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + p.string());
  std::string block = random_bytes(1u << 20);
  std::uint64_t left = mb * 1'000'000;
  while (left) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    std::fwrite(block.data(), 1, n, f);
    left -= n;
  }
  std::fclose(f);
}

fs::path make_backup(const fs::path& dir, std::uint64_t mb) {
  fs::create_directories(dir);
  fs::path plain = dir / "plain.bin";
  write_plain(plain, mb);
  fs::path folder = dir / "udid";
  WriterOptions opt;
  opt.password = "bench";
  opt.dp_iterations = 1000;  // the derivation has its own figure below
  opt.iterations = 1000;
  BackupWriter w(folder, BackupDevice{}, opt);
  w.add_file("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.MOV", plain, 1700000000);
  w.finish();
  fs::remove(plain);
  return folder;
}

double time_reader(const Entry& e, std::uint64_t& bytes) {
  bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  e.read_stream([&](std::string_view p) { bytes += p.size(); });
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

// The anchor: the same cipher over the same file with the same read size.
double time_reference(const fs::path& stored, const std::string& key) {
  auto t0 = std::chrono::steady_clock::now();
  std::FILE* f = std::fopen(stored.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + stored.string());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[16] = {};
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<unsigned char> buf(DECRYPT_PIECE);
  std::uint64_t sum = 0;
  for (;;) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    int out = 0;
    EVP_DecryptUpdate(ctx, buf.data(), &out, buf.data(), static_cast<int>(n));
    sum += buf[0];
  }
  EVP_CIPHER_CTX_free(ctx);
  std::fclose(f);
  double s = Seconds(std::chrono::steady_clock::now() - t0).count();
  if (sum == 1) std::printf(" ");  // keeps the loop's work observable
  return s;
}

// Seconds of `work` in a child process of its own (a fresh process, as a tool is).
double in_child(const std::function<void()>& work) {
  std::fflush(stdout);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    work();
    std::_Exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mb_a = argc > 1 ? std::stoull(argv[1]) : 1000;
  std::uint64_t mb_b = argc > 2 ? std::stoull(argv[2]) : 2000;
  fs::path dir = fs::temp_directory_path() / ("kelvarn-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int status = 0;
  try {
    // (a)
    {
      fs::path folder = make_backup(dir / "a", mb_a);
      auto b = Backup::open(folder, "bench");
      Entry e = b->entries({}, true).at(0);
      std::string key = b->file_key(e);
      std::uint64_t bytes = 0;
      time_reader(e, bytes);  // warm the page cache for both
      std::vector<double> ours, refs, ratios;
      for (int run = 0; run < 5; ++run) {
        double a = 0, r = 0;
        if (run % 2) {
          r = time_reference(e.stored_file(), key);
          a = time_reader(e, bytes);
        } else {
          a = time_reader(e, bytes);
          r = time_reference(e.stored_file(), key);
        }
        ours.push_back(a);
        refs.push_back(r);
        ratios.push_back(r / a);
      }
      double mbs = static_cast<double>(bytes) / 1e6;
      std::printf("(a) decrypt %.0f MB entry, 5 interleaved pairs: reader median %.2f s (%.0f MB/s), same cipher "
                  "and reads (EVP, 4 MiB) median %.2f s (%.0f MB/s); median throughput ratio reader/reference %.2f\n",
                  mbs, median(ours), mbs / median(ours), median(refs), mbs / median(refs), median(ratios));
      fs::remove_all(dir / "a");
    }
    // (b) in a child of its own, so its peak is the decryption's alone.
    {
      fs::path folder = make_backup(dir / "b", mb_b);
      std::fflush(stdout);
      pid_t pid = ::fork();
      if (pid == 0) {
        auto b = Backup::open(folder, "bench");
        Entry e = b->entries({}, true).at(0);
        std::uint64_t bytes = 0;
        time_reader(e, bytes);
        std::_Exit(bytes == mb_b * 1'000'000 ? 0 : 1);
      }
      int st = 0;
      struct rusage ru {};
      ::wait4(pid, &st, 0, &ru);
      std::printf("(b) peak memory decrypting a %llu MB entry: %.1f MB resident (child exit %d)\n",
                  static_cast<unsigned long long>(mb_b), static_cast<double>(ru.ru_maxrss) / 1024.0,
                  WIFEXITED(st) ? WEXITSTATUS(st) : -1);
      fs::remove_all(dir / "b");
    }
    // (c) next to the openssl program running the same two PBKDF2 stages.
    {
      const std::string password = "a backup password";
      std::string salt = random_bytes(20), dpsl = random_bytes(20);
      const std::string script =
          "s1=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:$0 -kdfopt hexsalt:$1 -kdfopt iter:$2 "
          "PBKDF2 | tr -d ':\\n') && openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:$s1 "
          "-kdfopt hexsalt:$3 -kdfopt iter:$4 PBKDF2 | tr -d ':\\n'";
      const std::vector<std::string> reference = {"sh", "-c", script, kelvarn::to_hex(password), kelvarn::to_hex(dpsl),
                                                  std::to_string(IOS_DPIC), kelvarn::to_hex(salt), std::to_string(IOS_ITER)};
      std::vector<double> ours, refs;
      for (int run = 0; run < 3; ++run) {
        std::string kek, theirs;
        auto ours_once = [&] {
          auto t0 = std::chrono::steady_clock::now();
          kek = derive_keybag_key(password, salt, IOS_ITER, dpsl, IOS_DPIC);
          ours.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
        };
        auto reference_once = [&] {
          auto t0 = std::chrono::steady_clock::now();
          kelvarn::RunResult r = kelvarn::run_capture(reference);
          refs.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
          if (r.status != 0) throw std::runtime_error("openssl kdf failed: " + r.output);
          theirs = r.output;
        };
        if (run % 2) {
          reference_once();
          ours_once();
        } else {
          ours_once();
          reference_once();
        }
        for (char& c : theirs) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (theirs != kelvarn::to_hex(kek)) throw std::runtime_error("openssl kdf gave another key: " + theirs);
      }
      std::printf("(c) password derivation at %u + %u iterations, 3 interleaved pairs: ours median %.2f s, "
                  "openssl kdf (same two PBKDF2 stages) median %.2f s; ratio ours/openssl %.2f\n",
                  IOS_DPIC, IOS_ITER, median(ours), median(refs), median(ours) / median(refs));
    }
    // (d)
    {
      const std::uint32_t dpic = 2'000'000;
      fs::create_directories(dir / "d");
      WriterOptions opt;
      opt.password = "bench";
      opt.dp_iterations = dpic;
      opt.iterations = 10;
      fs::path folder = dir / "d" / "udid";
      {
        BackupWriter w(folder, BackupDevice{}, opt);
        w.add_bytes("HomeDomain", "Library/SMS/sms.db", "x", 1700000000);
        w.finish();
      }
      std::string salt = random_bytes(20), dpsl = random_bytes(20);
      std::vector<double> one;
      for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        (void)derive_keybag_key("bench", salt, 10, dpsl, dpic);
        one.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
      }
      double d = median(one);
      double check = in_child([&] {
        (void)Backup::open(folder, "bench");
        (void)Backup::open(folder, "bench");
      });
      double exports = 0;
      for (int i = 0; i < 3; ++i) exports += in_child([&] { (void)Backup::open(folder, "bench"); });
      std::printf("(d) derivations (one = %.2f s at %u rounds): backup check opening twice %.1f, three exports %.1f, "
                  "backup plus three exports %.1f\n",
                  d, dpic, check / d, exports / d, (check + exports) / d);
    }
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "benchmark failed: %s\n", ex.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
