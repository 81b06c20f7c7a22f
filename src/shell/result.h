#pragma once
// Fallible operations inside the core return a value or the error's text.
#include <expected>
#include <string>

namespace corvane {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace corvane
