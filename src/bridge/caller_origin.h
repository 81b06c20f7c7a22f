#pragma once
// Who made a page call: one of the application's own pages (local), or a page at some
// address (remote).
#include <optional>
#include <string>
#include <string_view>

#include "config/url.h"

namespace corvane::bridge {

struct CallerOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Remote;
  // The caller's address, parsed; empty only when it could not be parsed (a remote caller
  // then matches no address pattern).
  std::optional<config::Url> address;

  bool is_local() const { return kind == Kind::Local; }
};

// Local: the local-asset origin's scheme and host, or the call scheme itself. Otherwise remote.
CallerOrigin classify_caller(std::string_view address);

}  // namespace corvane::bridge
