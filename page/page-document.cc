// The page document: the copy embedded at build time, or the sources on disk when
// KELVARN_PAGE_DIR names them (development: a page change shows on reload, no rebuild).
#include "page/page-document.h"

#include <cstdlib>

#include "page/page-assemble.h"
#include "page/page-embedded.h"

namespace kelvarn {

std::string page_document() {
  if (const char* dir = std::getenv("KELVARN_PAGE_DIR"); dir != nullptr && *dir != '\0') {
    return assemble_page(dir);
  }
  return std::string(page_detail::EMBEDDED_PAGE);
}

}  // namespace kelvarn
