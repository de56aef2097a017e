// The one HTML document the service serves at "/", with "__BRV_TOKEN__" where the
// per-launch token goes.
#pragma once

#include <string>

namespace kelvarn {

// The built-in document, or the sources from KELVARN_PAGE_DIR when that is set, so a page
// change needs no rebuild during development (then a broken source folder throws
// std::runtime_error naming the file). Cheap enough to call for every request.
[[nodiscard]] std::string page_document();

}  // namespace kelvarn
