#pragma once
// Fallible operations inside the core return a value or the error's text. Both types are
// [[nodiscard]]: an ignored failure is a compile-time warning (an error in CI).
#include <expected>
#include <string>

namespace corvane {

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using std::expected<T, std::string>::expected;
};

class [[nodiscard]] Status : public std::expected<void, std::string> {
 public:
  using std::expected<void, std::string>::expected;
};

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace corvane
