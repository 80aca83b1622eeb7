// The result of every engine operation: a code (0 success) and a message.
#pragma once

#include <string>

namespace qs_base {

struct [[nodiscard]] Status {
  // What went wrong. The numbers are what callers have always seen and may
  // pass on over the wire: never renumber them.
  enum Code : int {
    kOk = 0,                // done; a message may say it was done before
    kFailed = 1,            // not done (not set up, bad input, a failed step)
    kFileNotProcessed = 2,  // the file could not be scanned or read
    kNoDatabase = 3,        // no virus database is installed yet
    kUpdating = 4,          // a database update runs now
    kNoScanner = 5,         // the scanning engine could not be made
    // A document's text (its own call, so the numbers may be shared):
    kRefused = 3,  // not a document the engine reads (link, device, kernel file)
    kBusy = 4,     // every document reader stayed busy for the wait
  };

  Code code = kOk;
  std::string message;

  bool ok() const { return code == kOk; }
  static Status Ok() { return {}; }
  static Status Fail(Code code, std::string message) { return {code, std::move(message)}; }
};

}  // namespace qs_base
