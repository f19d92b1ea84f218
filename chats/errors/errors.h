#pragma once

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"

namespace chats::errors {

// An error value with a cause: a message of its own and, when it wraps another error, the
// text of that error's root cause. Its text is the message, followed by "\n  as: " and the
// root cause's text when there is one. An Error wrapped by another ends the chain: its own
// text (which may hold further "  as: " lines) is the cause's text.
// Copyable value.
class Error {
 public:
  // A fresh error: the text is `msg`.
  static Error New(std::string msg) { return Error(std::move(msg), std::nullopt); }
  // `msg` over `cause`: msg + "\n  as: " + the cause's text.
  static Error Wrap(const base::Error& cause, std::string msg) {
    return Error(std::move(msg), cause.message);
  }
  static Error Wrap(const Error& cause, std::string msg) {
    return Error(std::move(msg), cause.Text());
  }
  template <class Cause, class... Args>
  static Error Wrapf(const Cause& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  static Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  // The full text, cause lines included.
  std::string Text() const { return cause_ ? msg_ + "\n  as: " + *cause_ : msg_; }
  const std::string& Msg() const { return msg_; }
  bool HasCause() const { return cause_.has_value(); }

  // As the plain error value that results carry.
  base::Error ToBase() const { return base::Error(Text()); }
  operator base::Error() const { return ToBase(); }  // NOLINT: an Error is an error

 private:
  Error(std::string msg, std::optional<std::string> cause)
      : msg_(std::move(msg)), cause_(std::move(cause)) {}

  std::string msg_;
  std::optional<std::string> cause_;  // the root cause's text
};

// As a failed result.
inline tl::unexpected<base::Error> Fail(const Error& e) {
  return tl::unexpected<base::Error>(e.ToBase());
}

}  // namespace chats::errors
