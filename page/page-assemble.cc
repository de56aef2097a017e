// Inlines the page's style sheets and scripts into its document.
#include "page/page-assemble.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "core/files.h"

namespace kelvarn {
namespace {

namespace fs = std::filesystem;

// Resolves a name taken from index.html against the page folder and returns that file's text. It
// rejects empty, absolute and drive-style names, and any name with a ".." component, even
// "js/../app.js", which would stay inside the folder.
std::string read_source(const fs::path& dir, std::string_view name) {
  const fs::path rel(name);
  if (rel.empty() || rel.is_absolute() || rel.has_root_name()) {
    throw std::runtime_error("page source '" + std::string(name) + "' must be a relative path");
  }
  for (const auto& part : rel) {
    if (part == "..") throw std::runtime_error("page source '" + std::string(name) + "' leaves the page folder");
  }
  const fs::path file = dir / rel;
  if (!fs::is_regular_file(file)) throw std::runtime_error("page source missing: " + file.string());
  return read_file(file);
}

// The browser ends an inline element at the first "</style" or "</script", whatever its case.
void refuse_early_end(const std::string& text, std::string_view closing, std::string_view name) {
  // Only ASCII A–Z are folded. The closing constants are lowercase, so "</SCRIPT>" inside a script
  // is caught.
  std::string lower(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (lower.find(closing) != std::string::npos) {
    throw std::runtime_error("page source '" + std::string(name) + "' contains " + std::string(closing) +
                             ", which would end its inline element");
  }
}

// One reference form: the exact text around the file name, the element written inline, and the
// lowercase closing text that refuse_early_end looks for.
struct TagForm {
  std::string_view open;   // text up to the file name
  std::string_view close;  // text after the file name
  std::string_view element;
  std::string_view closing;
};

// Only these exact spellings match. A link with other attributes, another order or single quotes
// is copied through unchanged.
constexpr TagForm STYLE_TAG{R"(<link rel="stylesheet" href=")", R"(">)", "style", "</style"};
constexpr TagForm SCRIPT_TAG{R"(<script src=")", R"("></script>)", "script", "</script"};

}  // namespace

std::string assemble_page(const fs::path& dir) {
  const std::string doc = read_source(dir, "index.html");
  std::string out;
  out.reserve(doc.size() * 8);
  size_t pos = 0;
  while (pos < doc.size()) {
    const size_t at_style = doc.find(STYLE_TAG.open, pos);
    const size_t at_script = doc.find(SCRIPT_TAG.open, pos);
    // npos is the largest size_t, so the minimum picks whichever form comes first. Both are npos
    // only when neither form remains.
    const size_t at = std::min(at_style, at_script);
    if (at == std::string::npos) {
      out.append(doc, pos, std::string::npos);
      break;
    }
    const TagForm& tag = at == at_style ? STYLE_TAG : SCRIPT_TAG;
    const size_t name_at = at + tag.open.size();
    const size_t name_end = doc.find(tag.close, name_at);
    // The name must end on the line where it starts, so a stray opening cannot swallow the
    // document up to a later quote.
    if (name_end == std::string::npos || doc.find('\n', name_at) < name_end) {
      throw std::runtime_error("index.html: unfinished " + std::string(tag.element) + " reference");
    }
    const std::string name = doc.substr(name_at, name_end - name_at);
    const std::string text = read_source(dir, name);
    refuse_early_end(text, tag.closing, name);
    out.append(doc, pos, at - pos);
    out += "<" + std::string(tag.element) + ">\n";
    out += text;
    // Keeps the closing tag on its own line. An empty source gives "<style>\n</style>".
    if (!text.empty() && text.back() != '\n') out += '\n';
    out += "</" + std::string(tag.element) + ">";
    // Resumes after the reference's closing text, such as "></script>", so the whole original tag
    // is dropped.
    pos = name_end + tag.close.size();
  }
  return out;
}

}  // namespace kelvarn
