// The note-body decoder: the real single bodies, both wrappers, broken protocol buffers,
// and ten thousand mutated bodies that must never crash it.
#include <gtest/gtest.h>

#include <random>

#include "backupdata/more-data.h"
#include "tests/exports/export-fixtures.h"
#include "tests/moredata/note-body-helpers.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {
namespace fs = std::filesystem;
using exports::note_text;

TEST(NoteBody, GzipAndZlibWrappersAndAttachments) {
  const std::string text = "Shopping 🛒\nmilk\n\xEF\xBF\xBC eggs";
  for (int bits : {31, 15}) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(note_text(testing::deflate_bytes(testing::note_proto(text), bits)), "Shopping 🛒\nmilk\n[attachment] eggs");
  }
  EXPECT_EQ(note_text(""), "");
  EXPECT_EQ(note_text("plain text, not compressed"), "");
  // Compressed, but not a note document.
  EXPECT_EQ(note_text(testing::deflate_bytes("\x0F\xFF", 31)), "");
}

TEST(NoteBody, ProtocolBufferFaults) {
  // Running off the end of a varint, an unknown wire type, a length past the end.
  EXPECT_THROW((void)exports::proto_field("\x12\xFF", 2), std::runtime_error);
  EXPECT_THROW((void)exports::proto_field("\x0B\x00", 2), std::runtime_error);
  auto past = exports::proto_field(std::string("\x12\x7F" "abc", 5), 2);
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, "abc");
  // An absurd length (2^63) takes what is there and allocates nothing.
  std::string huge = "\x12";
  testing::pb_varint(huge, 1ull << 62);
  huge += "xyz";
  EXPECT_EQ(exports::proto_field(huge, 2).value_or(""), "xyz");
}

TEST(NoteBody, RealBodiesDecode) {
  const fs::path dir = testing::realdata_dir() / "notes/body-blobs";
  if (!fs::exists(dir)) GTEST_SKIP() << "real note bodies not present";
  int decoded = 0, files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find("_gzipped.bin") == std::string::npos) continue;
    const std::string text = note_text(testing::slurp(e.path()));
    // Table attachments are stored as mergeable-data objects, not note documents: no
    // note text in them.
    if (name.find("table") != std::string::npos) {
      EXPECT_EQ(text, "") << name;
      continue;
    }
    ++files;
    EXPECT_FALSE(text.empty()) << name;
    decoded += !text.empty();
  }
  EXPECT_GE(files, 9);
  EXPECT_EQ(decoded, files);
  // The link's address is an attribute; the text is what the note shows.
  const std::string url = note_text(testing::slurp(dir / "url_gzipped.bin"));
  EXPECT_EQ(url.rfind("Link test\n", 0), 0u) << url;
  const std::string emoji = note_text(testing::slurp(dir / "emoji_formatting_1_gzipped.bin"));
  EXPECT_FALSE(emoji.empty());
}

// Mutations of real and generated bodies, before and after compression: flipped bits,
// cut ends, inserted bytes, huge varints. The decoder must come back each time.
TEST(NoteBody, TenThousandMutatedBodiesNeverCrash) {
  std::vector<std::string> seeds{testing::note_proto("A note with a few words in it and \xEF\xBF\xBC an image")};
  const fs::path dir = testing::realdata_dir() / "notes/body-blobs";
  if (fs::exists(dir / "simple_note_protobuf.bin")) seeds.push_back(testing::slurp(dir / "simple_note_protobuf.bin"));
  std::mt19937_64 rng(20241215);
  int nonempty = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string body = seeds[rng() % seeds.size()];
    const bool after = rng() % 2;
    if (!after) body = testing::deflate_bytes(body, rng() % 2 ? 31 : 15);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits && !body.empty(); ++k) {
      const std::size_t at = rng() % body.size();
      switch (rng() % 4) {
        case 0: body[at] = static_cast<char>(body[at] ^ (1 << (rng() % 8))); break;
        case 1: body.resize(at); break;
        case 2: body.insert(at, 1, static_cast<char>(rng())); break;
        default: body.insert(at, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"); break;
      }
    }
    if (after) body = testing::deflate_bytes(body, rng() % 2 ? 31 : 15);
    const std::string text = note_text(body);
    nonempty += !text.empty();
    EXPECT_LT(text.size(), 1u << 20);
  }
  // Many mutations leave the text in place: the decoder is not just giving up.
  EXPECT_GT(nonempty, 500);
}

}  // namespace
}  // namespace kelvarn
