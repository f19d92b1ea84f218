#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace base {

// The error of a failed operation: a fixed English text that callers log or return as is.
struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  const std::string& what() const { return message; }
};

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

template <class T>
struct [[nodiscard]] Result : tl::expected<T, Error> {
  using tl::expected<T, Error>::expected;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace base
