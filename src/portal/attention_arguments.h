#pragma once
// The arguments of `attention`, read strictly:
//   count  unsigned 32-bit JSON integer, required (no sign, fraction or exponent; 3.0 refused)
//   note   {"title": string, "body": string|null} or [title, body|null]; absent or null = none.
//          Unknown members are ignored; a repeated title or body member is refused.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "bridge/arguments.h"
#include "bridge/json_document.h"

namespace corvane::portal {

struct Note {
  std::string title;
  std::optional<std::string> body;
};

struct AttentionArguments {
  std::uint32_t count = 0;
  std::optional<Note> note;
};

// Errors are the complete argument-error text of the bridge.
Result<AttentionArguments> read_attention_arguments(const bridge::Arguments& args);

// The readers of single values; errors are the detail part of the argument error.
Result<std::uint32_t> read_count(const nlohmann::json& value);
Result<std::optional<Note>> read_note(const bridge::JsonDocument& value);

}  // namespace corvane::portal
