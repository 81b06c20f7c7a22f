#pragma once
// JSON text that is safe to paste into a script the page runs: ASCII only (so U+2028 and
// U+2029 cannot end a line), "<" and ">" escaped (so "</script>" and "<!--" cannot appear),
// and invalid UTF-8 replaced rather than thrown on.
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::bridge {

std::string script_json(const nlohmann::json& value);

// Plain JSON text for answers; invalid UTF-8 in strings is replaced, never thrown on.
std::string answer_json(const nlohmann::json& value);

}  // namespace corvane::bridge
