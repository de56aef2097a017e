// Message bodies in the form Messages stores them in sms.db's attributedBody: an
// NSAttributedString archived by NSArchiver ("streamtyped"), as iOS writes it for a
// plain text message.
#pragma once

#include <string_view>

#include "phonesim/demo-phone/demo-sqlite.h"

namespace kelvarn::demo {

Bytes attributed_body(std::string_view utf8_text);

}  // namespace kelvarn::demo
