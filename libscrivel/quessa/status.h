// What a step of the engine answers: ok, or why it could not run. It cannot
// be dropped unseen; Wrap adds where the failure happened ("<where>: <why>").
#pragma once

#include <string>
#include <utility>

namespace QUESSA::detail {

class [[nodiscard]] Status {
 public:
  static Status Ok() { return Status(); }
  static Status Fail(std::string why) { return Status(std::move(why)); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return why_; }
  [[nodiscard]] Status Wrap(const std::string& where) const { return ok() ? *this : Fail(where + ": " + why_); }

 private:
  Status() = default;
  explicit Status(std::string why) : failed_(true), why_(std::move(why)) {}
  bool failed_ = false;
  std::string why_;
};

inline Status Fail(std::string why) { return Status::Fail(std::move(why)); }

}  // namespace QUESSA::detail
