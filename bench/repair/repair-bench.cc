// Prints the iOS download throughput of system repair's downloader (libcurl, 4 MiB
// blocks, progress lines) from a loopback HTTPS server next to `curl -o` of the same file
// from the same server, and its SHA-256 check next to sha256sum of the same file, in
// interleaved runs of the same process: medians and the ratio ours / reference.
//
//   repair_bench [--mb N (1024)] [--runs N (5)] [--work DIR]
//
// The server is the repair tests' firmware server (Debian's python3, stdlib), with a
// certificate from a CA made for this run and trusted through the firmware setting.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json-io.h"
#include "core/process.h"
#include "tools/device/firmware.h"
#include "bench/bench-stats.h"

namespace fs = std::filesystem;
using namespace kelvarn;
using Clock = std::chrono::steady_clock;

using kelvarn::bench::median;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Throws with the tool's output; `main` catches nothing, so a failing `openssl` or `curl` ends the
// bench.
void must_run(const std::vector<std::string>& argv) {
  RunResult r = run_capture(argv);
  if (r.status != 0) throw std::runtime_error(argv.front() + " failed: " + r.output);
}

// Binary mode writes the text byte for byte.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Incompressible bytes, written once and reused by later runs.
void make_file(const fs::path& p, std::uint64_t bytes) {
  // The file is reused when its size matches; the fixed seed 11 gives the same bytes on every
  // write anyway.
  if (fs::exists(p) && fs::file_size(p) == bytes) return;
  std::mt19937_64 rng(11);
  // 2^17 words of 8 bytes make 1 MiB blocks; for 1,000,000,000 bytes that is 953 full blocks
  // (999,292,928 bytes) and a last one of 707,072.
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(p, std::ios::binary);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : block) w = rng();
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() * 8, bytes - done));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(take));
    done += take;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mb = 1024;
  int runs = 5;
  fs::path work = fs::temp_directory_path() / "kelvarn-repair-bench";
  // Options are read in pairs; an unknown option is skipped with its value, and a trailing option
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mb") mb = std::stoull(argv[i + 1]);
    else if (a == "--runs") runs = std::stoi(argv[i + 1]);
    else if (a == "--work") work = argv[i + 1];
  }
  fs::create_directories(work);
  const std::string name = "iPhone14,2_18.3_22D60_Restore.ipsw";
  const fs::path file = work / name;
  std::cout << "Writing a " << mb << " MB test file..." << std::endl;
  // Decimal megabytes: `--mb 1024` writes 1,024,000,000 bytes.
  make_file(file, mb * 1000000);

  // The server's authority and certificate.
  const std::string ec = "ec", curve = "ec_paramgen_curve:prime256v1";
  // A P-256 authority valid for two days, marked as a CA that may sign certificates.
  must_run({"openssl", "req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", (work / "ca.key").string(),
            "-out", (work / "ca.pem").string(), "-days", "2", "-subj", "/CN=Kelvarn bench CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // The server's key and signing request for the loopback address.
  must_run({"openssl", "req", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", (work / "server.key").string(),
            "-out", (work / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
  // The address in the URL must appear in `subjectAltName` for the clients' host check to accept
  // the certificate.
  write_text(work / "ext.cnf", "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  must_run({"openssl", "x509", "-req", "-in", (work / "server.csr").string(), "-CA", (work / "ca.pem").string(), "-CAkey",
            (work / "ca.key").string(), "-CAcreateserial", "-out", (work / "server.pem").string(), "-days", "2",
            "-extfile", (work / "ext.cnf").string()});
  // The server's config lists one file, under its ipsw name, with the path to serve it from.
  write_text(work / "config.json",
             dump_json(Json{{"files", {{name, {{"path", file.string()}, {"mode", "range"}}}}}}));
  // A stale port file is removed first, so the wait below sees only this server's.
  fs::remove(work / "port");
  ChildProcess server({"/usr/bin/python3", std::string(KELVARN_SOURCE_DIR) + "/tests/repair/firmware-server.py",
                       (work / "config.json").string(), (work / "requests.log").string(), (work / "server.pem").string(),
                       (work / "server.key").string(), (work / "port").string()});
  // Waits up to 200 × 25 ms, that is 5 s, for the server to write its port.
  for (int i = 0; i < 200 && !fs::exists(work / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  int port = 0;
  // If the file never appears or holds no number, `port` stays 0 and the bench stops.
  std::ifstream(work / "port") >> port;
  if (port <= 0) {
    std::cerr << "the server did not start" << std::endl;
    return 1;
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/fw/" + name;

  // The catalogue and CA file point the downloader at this server and this run's authority.
  device::FirmwareSettings settings;
  settings.catalogue = "https://127.0.0.1:" + std::to_string(port);
  settings.ca_file = (work / "ca.pem").string();
  device::FirmwareEntry entry{"18.3", "22D60", url, fs::file_size(file), true, "", ""};
  const fs::path ours_dir = work / "ours", curl_out = work / "curl.ipsw";

  std::vector<double> ours, theirs, hash_ours, hash_theirs;
  for (int run = 0; run < runs; ++run) {
    // Output is cleared each run, so neither tool can find an earlier copy.
    fs::remove_all(ours_dir);
    auto t = Clock::now();
    // Progress lines are discarded.
    auto got = device::download_firmware(settings, entry, ours_dir, [](const std::string&) {});
    ours.push_back(seconds_since(t));
    // The size check keeps a short download from passing as a fast one.
    if (!got || fs::file_size(*got) != fs::file_size(file)) {
      std::cerr << "our download failed" << std::endl;
      return 1;
    }
    fs::remove(curl_out);
    t = Clock::now();
    // `--fail` makes an HTTP error exit non-zero, so `must_run` throws.
    must_run({"curl", "-sS", "--fail", "--cacert", (work / "ca.pem").string(), "-o", curl_out.string(), url});
    theirs.push_back(seconds_since(t));

    t = Clock::now();
    // Our copy is hashed by our check and curl's copy by `sha256sum`, so equal digests confirm
    // both downloads match each other.
    std::string a = device::file_digest(*got, "sha256");
    hash_ours.push_back(seconds_since(t));
    t = Clock::now();
    RunResult r = run_capture({"sha256sum", curl_out.string()});
    hash_theirs.push_back(seconds_since(t));
    // `sha256sum` prints the 64 hex digits first, then the file name.
    if (r.status != 0 || r.output.substr(0, 64) != a) {
      std::cerr << "the digests differ" << std::endl;
      return 1;
    }
  }
  server.kill();
  (void)server.wait();

  const double bytes = static_cast<double>(fs::file_size(file));
  // For example, 1,024,000,000 bytes in 2.0 s gives 512.0 MB/s; a zero time prints 0.
  auto mbs = [&](double s) { return s > 0 ? bytes / s / 1e6 : 0.0; };
  std::printf("Download of %.0f MB over loopback HTTPS, %d interleaved runs (median):\n", bytes / 1e6, runs);
  std::printf("  system repair downloader : %8.1f MB/s\n", mbs(median(ours)));
  std::printf("  curl -o                  : %8.1f MB/s\n", mbs(median(theirs)));
  // The reference's time over ours equals our throughput over theirs, so above 1 means ours is
  // faster.
  std::printf("  ratio ours / curl        : %8.2f\n", median(theirs) / median(ours));
  std::printf("SHA-256 of the same file (median):\n");
  std::printf("  system repair check      : %8.1f MB/s\n", mbs(median(hash_ours)));
  std::printf("  sha256sum                : %8.1f MB/s\n", mbs(median(hash_theirs)));
  std::printf("  ratio ours / sha256sum   : %8.2f\n", median(hash_theirs) / median(hash_ours));
  return 0;
}
