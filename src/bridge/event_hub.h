#pragma once
// Application events (for example "updated"). Pages could only receive them after
// subscribing through the event service, which the permission table refuses to every page,
// so events reach the in-process listeners registered here. Page subscriptions, if ever
// granted, would belong to one web view and end with its page.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::bridge {

// Letters, digits, "-", "/", ":" and "_"; not empty.
bool is_valid_event_name(std::string_view name);

class EventHub {
 public:
  using Listener = std::function<void(const std::string& event, const std::string& json_payload)>;
  using ListenerId = std::uint64_t;

  ListenerId listen(std::string event, Listener listener);
  void unlisten(ListenerId id);

  // Checks the name and that the payload is JSON, then calls every listener of `event`
  // (outside the registry's lock, so a listener may listen or unlisten).
  Status emit(const std::string& event, const std::string& json_payload);

 private:
  struct Entry {
    std::string event;
    Listener listener;
  };
  std::mutex mutex_;
  ListenerId next_id_ = 1;
  std::map<ListenerId, Entry> listeners_;
};

}  // namespace corvane::bridge
