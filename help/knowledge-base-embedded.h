// The knowledge base's JSON text, built into the executable from help/knowledge-base.json.
#pragma once

#include <string_view>

namespace kelvarn::help {
extern const std::string_view KNOWLEDGE_BASE_JSON;
}
