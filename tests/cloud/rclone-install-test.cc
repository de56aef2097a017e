// Fetching rclone on first use, from an HTTPS site served here with its own certificate:
// installed when the archive matches the published sum, nothing written when it does not
// or when the site's certificate is not trusted.
#include <gtest/gtest.h>
#include <httplib.h>
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <thread>

#include "core/files.h"
#include "core/text.h"
#include "core/process.h"
#include "tests/support/test-support.h"
#include "tools/cloud/rclone-install.h"

namespace kelvarn::testing {
namespace {

namespace fs = std::filesystem;

// Builds a zip in memory with two entries: a fixed README under rclone-v1.99.0/ and the named file
// with the given data, both mode 0755. The archive is written into a 64 KiB buffer, and `used`
// then holds the real size, which the buffer is cut to.
std::string zip_with(const std::string& name, const std::string& data) {
  std::string out(1 << 16, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [n, d] : std::vector<std::pair<std::string, std::string>>{{"rclone-v1.99.0/README.txt", "read me"},
                                                                             {name, data}}) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, n.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(d.size()));
    archive_write_header(a, e);
    archive_write_data(a, d.data(), d.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Digest of the whole string, turned into hex by to_hex, in the same form as the lines of the
// SHA256SUMS file served below.
std::string sha256_hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

TEST(InstallRclone, OnlyAnArchiveMatchingThePublishedSumFromATrustedSiteIsInstalled) {
  TempDir dir("install");
  const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  RunResult made = run_capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
                                "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                "subjectAltName=IP:127.0.0.1"});
  // Without a certificate the HTTPS server below cannot start, so the test stops here.
  ASSERT_EQ(made.status, 0) << made.output;

  const std::string program = "#!/bin/sh\necho 'rclone v1.99.0'\n";
  const std::string platform = cloud::rclone_platform();
  const std::string zip = zip_with("rclone-v1.99.0-" + platform + "/rclone", program);
  std::string sums = sha256_hex(zip) + "  rclone-v1.99.0-" + platform + ".zip\n";
  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Get("/version.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("rclone v1.99.0\n", "text/plain");
  });
  // The handler captures `sums` by reference, so reassigning it further down changes what the site
  // serves without restarting the server.
  server.Get("/v1.99.0/SHA256SUMS", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(sums, "text/plain");
  });
  server.Get("/rclone-current-" + platform + ".zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip, "application/zip");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // Waits up to 400 × 5 ms, two seconds, for the serving thread to start listening.
  for (int i = 0; i < 400 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const fs::path home = dir / "home";
  // Points the installer at the local site instead of its default download site.
  write_text(home / "settings" / "cloud.json", "{\"rclone_site\": \"https://127.0.0.1:" + std::to_string(port) + "/\"}");
  const fs::path bin = home / "bin" / "rclone";
  // Runs the installer while capturing standard output, so each step can check both the result and
  // the messages printed.
  auto install = [&](std::string* output) {
    ::testing::internal::CaptureStdout();
    auto r = cloud::install_rclone(home);
    *output = ::testing::internal::GetCapturedStdout();
    return r;
  };
  std::string out;

  // The site's certificate is not trusted yet: nothing is fetched.
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(install(&out)) << out;
  EXPECT_NE(out.find("Could not download the cloud helper"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(bin));

  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  // The site is now trusted, but the published sum is 64 'a' characters, which the digest of the
  // served zip does not equal.
  sums = std::string(64, 'a') + "  rclone-v1.99.0-" + platform + ".zip\n";
  EXPECT_FALSE(install(&out)) << out;
  EXPECT_NE(out.find("does not match the checksum"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(bin));
  // Not even the bin folder may be created when the check fails.
  EXPECT_FALSE(fs::exists(home / "bin"));

  // Restores the true sum, so only now should the install succeed.
  sums = sha256_hex(zip) + "  rclone-v1.99.0-" + platform + ".zip\n";
  auto installed = install(&out);
  ASSERT_TRUE(installed) << out;
  EXPECT_EQ(*installed, bin);
  // The whole output is compared exactly, including the port in the download URL.
  EXPECT_EQ(out, "Downloading the cloud helper (rclone) from https://127.0.0.1:" + std::to_string(port) +
                     "/rclone-current-" + platform + ".zip ...\nCloud helper installed ✔\n");
  EXPECT_EQ(read_file(bin), program);
  // The extracted program must be executable, with mode exactly 0755.
  EXPECT_EQ(fs::status(bin).permissions(), fs::perms(0755));
  ::unsetenv("SSL_CERT_FILE");
  // Stops the server before joining, since listen_after_bind returns only once the server is
  // stopped.
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace kelvarn::testing
