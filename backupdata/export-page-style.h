// The look of the conversation and index pages of the messages and WhatsApp exports,
// and the HTML frame they share. Pages are plain UTF-8 files that open in any browser,
// without scripts and without anything fetched from the network.
#pragma once

#include <string>
#include <string_view>

namespace kelvarn::exports {

// Messages: navy header bar, blue own bubbles, green own SMS bubbles.
extern const std::string_view CSS;
// Added after CSS on WhatsApp pages: dark teal header bar, green own bubbles.
extern const std::string_view WA_CSS;

// From the doctype to the opening of the content column. `title` and `subtitle` are
// plain text (escaped here); `extra_css` is appended to CSS.
[[nodiscard]] std::string page_start(std::string_view title, std::string_view subtitle,
                                     std::string_view extra_css = {}, std::string_view body_class = {});
[[nodiscard]] std::string page_end();

}  // namespace kelvarn::exports
