// Style sheet and frame of the exported pages.
#include "backupdata/export-page-style.h"

#include "backupdata/export-text.h"

namespace kelvarn::exports {

// Text fonts come first, named ones included (a Linux machine may take the colour-emoji
// font as its default, and that font has digits and spaces too); the emoji fonts come last
// and only through a face limited to the emoji ranges, so digits, spaces and punctuation
// are always drawn by a text font, also next to an emoji.
const std::string_view CSS = R"CSS(
@font-face{font-family:"Page Emoji";src:local("Apple Color Emoji"),local("Segoe UI Emoji"),local("Noto Color Emoji");unicode-range:U+A9,U+AE,U+200D,U+203C,U+2049,U+2122-2BFF,U+3030,U+303D,U+3297,U+3299,U+FE0F,U+1F000-1FAFF,U+E0020-E007F}
*{box-sizing:border-box}
html{background:#f1f5f9}
body{margin:0;background:#f1f5f9;color:#0f172a;font:15px/1.42 -apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,"Helvetica Neue",Arial,"Liberation Sans","Noto Sans","DejaVu Sans",sans-serif,"Page Emoji";-webkit-text-size-adjust:100%}
header{position:sticky;top:0;z-index:2;background:#16213E;color:#fff;box-shadow:0 1px 4px rgba(15,23,42,.3)}
header .in{max-width:760px;margin:0 auto;padding:14px 18px 12px}
header h1{margin:0;font-size:18px;font-weight:600;color:#fff;overflow-wrap:anywhere}
header p{margin:3px 0 0;font-size:13px;color:#cbd5e1}
main{max-width:760px;margin:0 auto;padding:10px 14px 48px}
.day{margin:18px 0 10px;text-align:center;font-size:12px;color:#64748b}
.day span{display:inline-block;padding:3px 12px;border-radius:999px;background:#e2e8f0}
.r{display:flex;flex-direction:column;align-items:flex-start;margin:3px 0}
.r.me{align-items:flex-end}
.who{margin:8px 12px 2px;font-size:11px;color:#64748b}
.m{max-width:75%;padding:8px 12px;border-radius:16px;background:#e2e8f0;color:#0f172a;white-space:pre-wrap;overflow-wrap:anywhere;word-break:break-word;box-shadow:0 1px 1px rgba(15,23,42,.06)}
.r:not(.me) .m{border-bottom-left-radius:5px}
.r.me .m{border-bottom-right-radius:5px}
.m.me{background:#2563EB;color:#fff}
.m.me.sms{background:#16a34a}
.m img,.m video{display:block;width:100%;max-width:100%;height:auto;margin:4px 0;border-radius:10px;background:rgba(15,23,42,.08)}
.m audio{display:block;width:260px;max-width:100%;margin:6px 0 2px}
.m a{color:inherit;text-decoration:underline;text-underline-offset:2px}
.m em{opacity:.85}
.t{margin:2px 12px 4px;font-size:10px;color:#94a3b8}
.idx{width:100%;margin-top:14px;border-collapse:collapse;background:#fff;border-radius:12px;overflow:hidden;box-shadow:0 1px 3px rgba(15,23,42,.08)}
.idx th{padding:10px 14px;text-align:left;font-size:12px;font-weight:600;letter-spacing:.02em;color:#64748b;background:#f8fafc;border-bottom:1px solid #e2e8f0}
.idx td{padding:11px 14px;border-bottom:1px solid #e2e8f0;vertical-align:top}
.idx tr:last-child td{border-bottom:none}
.idx td:nth-child(2),.idx th:nth-child(2){text-align:right;font-variant-numeric:tabular-nums}
.idx td:nth-child(3){white-space:nowrap;color:#475569;font-variant-numeric:tabular-nums}
.idx a{color:#1d4ed8;text-decoration:none;font-weight:500}
.idx a:hover{text-decoration:underline}
.idx tr:hover td{background:#f8fafc}
.empty{margin:40px 0;text-align:center;color:#64748b}
)CSS";

// Appended after CSS in the same style element, so each rule here overrides the CSS rule of equal
// specificity by coming later: the header turns from navy to teal and own bubbles turn green.
const std::string_view WA_CSS = R"CSS(
header{background:#075E54}
.m.me{background:#16a34a;color:#fff}
.idx a{color:#047857}
)CSS";

// Returns the page from the doctype up to an open main element. Callers append their content and
// then page_end(), which closes main, body and html in that order. The title is escaped twice
// because it goes both into the title element and into the header h1.
std::string page_start(std::string_view title, std::string_view subtitle, std::string_view extra_css,
                       std::string_view body_class) {
  std::string out;
  // This is only a capacity hint: 512 bytes cover the fixed markup and a typical title and
  // subtitle. A longer title just makes the string grow.
  out.reserve(CSS.size() + extra_css.size() + 512);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  out += html_escape(title);
  out += "</title>\n<style>";
  out += CSS;
  // The extra rules follow CSS inside one style element, so they win ties of specificity. With
  // WA_CSS, for example, the header background becomes #075E54.
  out += extra_css;
  out += "</style>\n</head>\n<body";
  // The class attribute is written only when a class is given. It is escaped because it sits
  // inside a quoted attribute value.
  if (!body_class.empty()) out += " class=\"" + html_escape(body_class) + "\"";
  out += ">\n<header><div class=\"in\"><h1>";
  out += html_escape(title);
  out += "</h1><p>";
  out += html_escape(subtitle);
  // The page is left open inside main, and the fragment is complete only after page_end() is
  // appended.
  out += "</p></div></header>\n<main>\n";
  return out;
}

// Closes exactly the elements page_start left open, innermost first.
std::string page_end() { return "</main>\n</body>\n</html>\n"; }

}  // namespace kelvarn::exports
