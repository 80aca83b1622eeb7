// The result of every engine operation: a code (0 success) and a message.
#pragma once

#include <string>

namespace qs_base {

struct [[nodiscard]] Status {
  int code = 0;
  std::string message;

  bool ok() const { return code == 0; }
  static Status Ok() { return {}; }
  static Status Fail(int code, std::string message) { return {code, std::move(message)}; }
};

}  // namespace qs_base
