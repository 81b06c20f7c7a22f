/*
 * Keeps listeners in a mutex-guarded map and delivers an event synchronously on the thread that
 * emits it, after both its name and its JSON payload have passed their checks.
 */
#include "bridge/event_hub.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/bridge_texts.h"

namespace corvane::bridge {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

EventHub::ListenerId EventHub::listen(std::string event, Listener listener) {
  std::lock_guard lock(mutex_);
  // Ids are not reused, so a late unlisten cannot remove another listener.
  const ListenerId id = next_id_++;
  listeners_.emplace(id, Entry{std::move(event), std::move(listener)});
  return id;
}

void EventHub::unlisten(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

Status EventHub::emit(const std::string& event, const std::string& json_payload) {
  if (!is_valid_event_name(event)) return fail(texts::invalid_event_name(event));
  if (!nlohmann::json::accept(json_payload)) return fail("event payload is not JSON: " + event);
  std::vector<Listener> targets;
  {
    // The copies fix who is called: a listener removed during this emit still runs, and one added
    // waits for the next.
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : listeners_)
      if (entry.event == event) targets.push_back(entry.listener);
  }
  for (const auto& listener : targets) listener(event, json_payload);
  return {};
}

}  // namespace corvane::bridge
