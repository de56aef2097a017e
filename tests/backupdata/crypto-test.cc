// Key derivation, key wrap and streamed decryption against published vectors and edge
// sizes.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>

#include "backupdata/backup-crypto.h"
#include "backupdata/keybag.h"
#include "tests/support/test-support.h"

namespace kelvarn::backup {
namespace {

TEST(KeyDerivation, PublishedVectorUnwrapsOnlyWithTheRightPassword) {
  // The public example hash of an iOS 10+ backup (password "hashcat").
  const std::string wpky = from_hex("8b715f516ff8e64442c478c2d9abb046fc6979ab079007d3dbcef3ddd84217f4c3db01362d88fa68");
  const std::string salt = from_hex("2353363784073608264337337723324886300850");
  const std::string dpsl = from_hex("425b4bb4e200b5fd4c66979c9caca31716052063");
  std::string kek = derive_keybag_key("hashcat", salt, 10000, dpsl, 10'000'000);
  auto key = aes_unwrap(kek, wpky);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);
  EXPECT_FALSE(aes_unwrap(derive_keybag_key("hashcaT", salt, 10000, dpsl, 10'000'000), wpky).has_value());
}

TEST(KeyDerivation, AgreesWithOpenSslAcrossKeySaltAndLengthEdges) {
  // The derivation keeps its own HMAC states; OpenSSL's PBKDF2 is the independent answer.
  // Passwords around the hash block (64 bytes), salts empty to long, one to a few
  // iterations, and outputs that end inside, on and past a digest's length.
  auto openssl = [](const EVP_MD* md, const std::string& pw, const std::string& salt, int iter, std::size_t len) {
    std::string out(len, '\0');
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()),
                                reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                iter, md, static_cast<int>(len), reinterpret_cast<unsigned char*>(out.data())),
              1);
    return out;
  };
  for (std::size_t pw_len : {0, 1, 32, 63, 64, 65, 200})
    for (std::size_t salt_len : {0, 20, 61, 100})
      for (int iter : {1, 2, 3, 1000})
        for (std::size_t len : {1, 20, 32, 33, 64, 100}) {
          std::string pw(pw_len, '\0'), salt(salt_len, '\0');
          for (std::size_t i = 0; i < pw_len; ++i) pw[i] = static_cast<char>(i * 7 + 1);
          for (std::size_t i = 0; i < salt_len; ++i) salt[i] = static_cast<char>(255 - i);
          SCOPED_TRACE(::testing::Message() << "password " << pw_len << ", salt " << salt_len << ", " << iter
                                          << " iterations, " << len << " bytes");
          EXPECT_EQ(to_hex(pbkdf2_sha256(pw, salt, iter, len)), to_hex(openssl(EVP_sha256(), pw, salt, iter, len)));
          EXPECT_EQ(to_hex(pbkdf2_sha1(pw, salt, iter, len)), to_hex(openssl(EVP_sha1(), pw, salt, iter, len)));
        }
  // RFC 6070's SHA-1 vectors, so that both cannot be wrong together.
  EXPECT_EQ(to_hex(pbkdf2_sha1("password", "salt", 4096, 20)), "4b007901b765489abead49d926f721d065a429c1");
  EXPECT_EQ(to_hex(pbkdf2_sha1("passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25)),
            "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
  EXPECT_THROW(pbkdf2_sha256("pw", "salt", 0), std::invalid_argument);
}

TEST(KeyWrap, Rfc3394VectorAndTamperDetection) {
  // RFC 3394 4.6: 256 bits of key data with a 256-bit KEK.
  std::string kek = from_hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  std::string data = from_hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
  std::string wrapped = aes_wrap(kek, data);
  EXPECT_EQ(to_hex(wrapped), "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
  EXPECT_EQ(aes_unwrap(kek, wrapped), data);
  wrapped[5] ^= 1;
  EXPECT_FALSE(aes_unwrap(kek, wrapped).has_value());
  EXPECT_FALSE(aes_unwrap(kek, "short").has_value());
}

TEST(Keybag, SerialisedKeybagParsesBackAndUnlocks) {
  std::map<int, std::string> keys;
  Keybag kb = Keybag::create("pw", keys, 10, 10);
  Keybag back = Keybag::parse(kb.serialise());
  EXPECT_EQ(back.salt, kb.salt);
  EXPECT_EQ(back.dp_salt, kb.dp_salt);
  EXPECT_EQ(back.dp_iterations, 10u);
  ASSERT_EQ(back.classes.size(), 11u);
  auto unlocked = back.unlock(back.derive_key("pw"));
  ASSERT_TRUE(unlocked);
  // Every class carrying the password layer comes back with its own key.
  for (const auto& [cls, key] : *unlocked) EXPECT_EQ(key, keys.at(cls)) << cls;
  EXPECT_FALSE(back.unlock(back.derive_key("wrong")));
  EXPECT_THROW(Keybag::parse(std::string("VERS\0\0\0\x10", 8)), std::runtime_error);
}

TEST(StreamDecrypt, PaddingGivesThePlainLengthAtEverySizeAroundBlocksAndPieces) {
  testing::TempDir dir("crypto");
  std::string key = random_bytes(32);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                           DECRYPT_PIECE - 1, DECRYPT_PIECE, DECRYPT_PIECE + 1}) {
    std::string plain = random_bytes(size);
    auto in = dir / "plain";
    auto enc = dir / "enc";
    testing::write_text(in, plain);
    EXPECT_EQ(encrypt_cbc_file(in, enc, key), size);
    EXPECT_EQ(std::filesystem::file_size(enc), (size / 16 + 1) * 16);
    std::string out;
    std::size_t pieces = 0;
    // A wrong record size must not cut a file whose padding is valid.
    auto n = decrypt_cbc_file(enc, key, size / 2, [&](std::string_view p) {
      EXPECT_LE(p.size(), DECRYPT_PIECE);
      out.append(p);
      ++pieces;
    });
    EXPECT_EQ(n, size);
    EXPECT_TRUE(out == plain) << "size " << size;
  }
}

TEST(StreamDecrypt, UnpaddedDataIsCutToTheRecordedSizeAndBadLengthsFail) {
  testing::TempDir dir("crypto");
  std::string key = random_bytes(32);
  // 32 plain bytes ending in 0x00 encrypted without padding: no valid PKCS#7 tail.
  std::string plain(32, 'a');
  plain[31] = '\0';
  std::string enc = encrypt_cbc(key, plain).substr(0, 32);
  testing::write_text(dir / "enc", enc);
  std::string out;
  decrypt_cbc_file(dir / "enc", key, 20, [&](std::string_view p) { out.append(p); });
  EXPECT_EQ(out, plain.substr(0, 20));
  testing::write_text(dir / "odd", std::string(17, 'x'));
  EXPECT_THROW(decrypt_cbc_file(dir / "odd", key, std::nullopt, [](std::string_view) {}), std::runtime_error);
}

}  // namespace
}  // namespace kelvarn::backup
