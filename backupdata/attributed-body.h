// The text of a message's archived attributed string (`message.attributedBody`), read
// straight out of the archive bytes: newer phones leave `message.text` empty and keep the
// text only there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvarn::exports {

// The string that follows the first "NSString" class name; nothing when the blob holds
// none. Invalid UTF-8 is replaced.
[[nodiscard]] std::optional<std::string> decode_attributed_body(std::string_view blob);

}  // namespace kelvarn::exports
