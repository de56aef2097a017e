#include "page/page-document.h"

namespace kelvarn {

std::string page_document() {
  return R"(<!doctype html>
<html lang="en-GB"><head><meta charset="utf-8"><title>Brevane</title>
<script>window.BRV_TOKEN = "__BRV_TOKEN__";</script></head>
<body><h1>Brevane</h1><p>The page is not part of this build yet.</p></body></html>
)";
}

}  // namespace kelvarn
