// Fuzzes the strict reading of `attention`'s arguments and the clipping of note texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/arguments.h"
#include "bridge/json_document.h"
#include "portal/attention.h"
#include "portal/attention_arguments.h"
#include "portal/attention_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto doc = bridge::parse_json_document(text);
  if (doc) {
    const bridge::CallPayload payload = std::move(*doc);
    const auto args = portal::read_attention_arguments(bridge::Arguments("attention", payload));
    if (args && args->note) {
      for (const std::size_t limit :
           {portal::kTitleAloneLimit, portal::kTitleWithBodyLimit, portal::kBodyLimit}) {
        const auto clipped = portal::clip_text(args->note->title, limit);
        if (clipped.size() > (limit + 1) * 4) __builtin_trap();
      }
    }
    // An accepted count must be what the text said, as a JSON integer.
    if (args) {
      const auto& value = std::get<bridge::JsonDocument>(payload).value;
      if (!value.is_object() || !value.contains("count") || !value["count"].is_number_integer())
        __builtin_trap();
    }
  }
  // Raw bytes are never a keyed value.
  const bridge::CallPayload bytes = bridge::Bytes(data, data + size);
  if (portal::read_attention_arguments(bridge::Arguments("attention", bytes))) __builtin_trap();

  (void)portal::clip_text(text, size % 300);
  return 0;
}
