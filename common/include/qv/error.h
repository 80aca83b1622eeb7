// Error values that wrap their cause, and results that carry a value or an
// error. No exceptions cross module boundaries: operations that can fail
// return Result<T> or Error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qv {

// An error with a short message and an optional cause. A default-constructed
// Error is "no error" (Go's nil). Text() joins the chain as "added: cause".
// Test it with ok(); there is no conversion to bool, so "if (err)" cannot be
// read the wrong way round. Dropping a returned Error is a compile error:
// handle it, or cast it to (void) with a comment saying why it may be ignored.
//
// Sentinel errors (ones callers test for, such as "EOF") are made once and
// returned by reference; Is() recognises them by identity, wrapped or not, so
// no caller matches error texts.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0);

  // Same as the constructor; reads better at call sites.
  static Error New(std::string message, int code = 0) { return Error(std::move(message), code); }

  // A new error whose text is "<added>: <this error's text>".
  [[nodiscard]] Error Wrap(std::string added) const;

  bool ok() const { return node_ == nullptr; }

  // Full text including every cause; "<nil>" for no error.
  std::string Text() const;
  // This link's own message (without the cause).
  const std::string& Message() const;
  // The wrapped cause; an ok Error when there is none.
  Error Cause() const;
  // The innermost error of the chain.
  Error Root() const;
  // A number the creator attached (errno, status code ...); 0 when none.
  int Code() const;
  // True when any link of the chain is `sentinel` itself (or a copy of it):
  // identity, not text. False when sentinel is ok.
  bool Is(const Error& sentinel) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The text of an errno value, first letter in lower case.
std::string ErrnoText(int err);
// "<what>: <errno text>", carrying err as its code.
Error ErrnoError(const std::string& what, int err);
// "<op> <path>: <errno text>", like Go's *PathError; Code() is errno.
Error PathError(std::string_view op, std::string_view path, int err);

// A value or an error. Like Error it cannot be dropped unseen and has no
// conversion to bool: test it with ok().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; an ok Error when there is a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qv
