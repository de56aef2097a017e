// The page's assembly: sources written inline in order, and the faults that would break
// the served page refused at build time rather than shipped.
#include "page/page-assemble.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "page/page-document.h"
#include "tests/support/test-support.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;

// The expected text shows the rewrite: each stylesheet link becomes a style element and each
// script src becomes an inline script, with the file's text framed by newlines. A path into a
// subfolder resolves against the folder of index.html, and a "<" in script text is copied as it
// is.
TEST(PageAssemble, WritesStyleSheetsAndScriptsInlineInTheirPlaces) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "index.html",
                      "<head><link rel=\"stylesheet\" href=\"a.css\"></head>\n"
                      "<body><p>x</p>\n<script src=\"one.js\"></script>\n<script src=\"sub/two.js\"></script></body>\n");
  testing::write_text(dir.path() / "a.css", "p { color: red; }");
  testing::write_text(dir.path() / "one.js", "const a = 1;\n");
  fs::create_directories(dir.path() / "sub");
  testing::write_text(dir.path() / "sub" / "two.js", "const b = a < 2;\n");
  EXPECT_EQ(assemble_page(dir.path()),
            "<head><style>\np { color: red; }\n</style></head>\n"
            "<body><p>x</p>\n<script>\nconst a = 1;\n</script>\n<script>\nconst b = a < 2;\n</script></body>\n");
}

// Each case gets its own temporary folder, so a file written for one case can never satisfy
// another. Only a fragment of the error text is compared, so the full message wording can change
// without breaking the test.
TEST(PageAssemble, RefusesSourcesThatWouldBreakThePage) {
  struct Case {
    const char* name;
    const char* index;
    const char* file;      // written as x.js / x.css beside index.html
    const char* content;
    const char* message;   // part of the error
  };
  const Case cases[] = {
      {"missing file", "<script src=\"gone.js\"></script>", "x.js", "", "page source missing"},
      {"script closing early", "<script src=\"x.js\"></script>", "x.js", "let s = '</SCRIPT>';", "</script"},
      {"style closing early", "<link rel=\"stylesheet\" href=\"x.css\">", "x.css", "/* </style> */", "</style"},
      {"outside the folder", "<script src=\"../x.js\"></script>", "x.js", "", "leaves the page folder"},
      {"absolute path", "<script src=\"/etc/passwd\"></script>", "x.js", "", "relative path"},
      {"unfinished tag", "<script src=\"x.js\n\"></script>", "x.js", "", "unfinished"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::write_text(dir.path() / "index.html", c.index);
    // The file is written even where the tag names another path, so a refusal in those cases
    // cannot come from a missing x.js.
    testing::write_text(dir.path() / c.file, c.content);
    try {
      (void)assemble_page(dir.path());
      // Reaching this line means assemble_page returned normally, which every case in the table
      // counts as a failure.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(PageDocument, BuiltInCopyMatchesTheSourcesAndTheDevelopmentSettingReadsThemLive) {
  const fs::path src = PAGE_SOURCE_DIR;
  ::unsetenv("KELVARN_PAGE_DIR");
  const std::string built_in = page_document();
  EXPECT_EQ(built_in, assemble_page(src)) << "the embedded page is out of date";
  // No external script reference may survive in the built-in copy, and the copy must still contain
  // the __BRV_TOKEN__ text.
  EXPECT_EQ(built_in.find("<script src="), std::string::npos);
  EXPECT_NE(built_in.find("__BRV_TOKEN__"), std::string::npos);

  testing::TempDir dir;
  testing::write_text(dir.path() / "index.html", "<p>draft</p><script src=\"d.js\"></script>");
  testing::write_text(dir.path() / "d.js", "let v = 1;");
  ::setenv("KELVARN_PAGE_DIR", dir.path().c_str(), 1);
  // With the variable set, page_document assembles the named folder instead of using the built-in
  // copy.
  EXPECT_EQ(page_document(), "<p>draft</p><script>\nlet v = 1;\n</script>");
  // Rewriting d.js and calling again shows the folder is read again on each call rather than kept
  // from the first one.
  testing::write_text(dir.path() / "d.js", "let v = 2;");
  EXPECT_EQ(page_document(), "<p>draft</p><script>\nlet v = 2;\n</script>");
  ::unsetenv("KELVARN_PAGE_DIR");
}

}  // namespace
}  // namespace kelvarn
