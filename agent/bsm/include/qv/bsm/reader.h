// The audit reader: reads the audit pipe record by record, decodes every
// token and hands each record to a bounded queue that consumers drain.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <memory>
#include <string>
#include <vector>

#include "qv/bsm/tokens.h"
#include "qv/bsm/types.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/queue.h"

namespace qv::bsm {

// A record's byte count comes from outside; larger counts are broken records.
inline constexpr uint64_t kMaxRecordByteCount = 1 << 20;
// Records queued between the reading task and the consumers.
inline constexpr size_t kEventsBufferLen = 5000;

const Error& ErrOpenAuditDeviceFailed();    // "failed to open /dev/auditpipe device"
const Error& ErrAuditDeviceBusy();          // "/dev/auditpipe device is busy"
const Error& ErrRefreshAuditFlagsFailed();  // "failed to refresh audit flags"
const Error& ErrPanicInReadBSMRecord();     // "panic occurred in ReadBSMRecord"
const Error& ErrNoHeadTokenFound();         // "no header token found"
const Error& ErrEOF();                      // "EOF": no byte left
const Error& ErrUnexpectedEOF();            // "unexpected EOF": input ended inside a read
const Error& ErrReadCancelled();            // "read cancelled": the wake-up descriptor fired

// Where records are read from. Read returns at least one byte or an error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(uint8_t* dst, size_t n) = 0;
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(Bytes b) : b_(b) {}
  Result<size_t> Read(uint8_t* dst, size_t n) override;
  size_t Remaining() const { return b_.size() - pos_; }

 private:
  Bytes b_;
  size_t pos_ = 0;
};

// A descriptor read without spinning: waits in poll() for input or for the
// wake-up descriptor (which ends the read with ErrReadCancelled).
class FdSource : public ByteSource {
 public:
  FdSource(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  Result<size_t> Read(uint8_t* dst, size_t n) override;
  // Whether end of input or a read error happened since the last call.
  bool TakeInputFailure();

 private:
  int fd_;
  int wake_fd_;
  bool input_failed_ = false;
};

struct ParsedToken {
  TokenPtr token;
  size_t size = 0;
};

// Reads one token: its id, as many bytes as the sizer asks for, then the rest.
Result<ParsedToken> ParseTokenFromReader(ByteSource& src);

// Reads one record; every failure is reported in the record's Err.
BSMRecord ReadBSMRecord(ByteSource& src);

// Cuts a byte stream that may hold garbage into records. A record is taken
// only whole: a plausible header (a header token id and a byte count within
// kMaxRecordByteCount) whose bytes have all arrived and end in a trailer of
// the same count. Bytes that start no such record are skipped, one run at a
// time, and logged once per run with its length; a header that claims more
// bytes than follow it is passed over as soon as a whole record lies behind
// it, so a lying count holds up nothing that comes after it. Memory stays
// within kMaxRecordByteCount plus one read.
class RecordStream {
 public:
  using Log = std::function<void(const std::string&)>;
  RecordStream(ByteSource& src, Log log) : src_(src), log_(std::move(log)) {}
  // The next record (its Err set when its tokens cannot be decoded), or a
  // record whose Err is the input's failure.
  BSMRecord Next();

 private:
  struct Candidate {
    uint64_t end, start;
    bool operator>(const Candidate& o) const { return end > o.end; }
  };
  const uint8_t* At(uint64_t offset) const { return buf_.data() + (offset - base_); }
  uint64_t End() const { return base_ + buf_.size(); }
  // A whole record at its start, when one is ready.
  std::optional<Candidate> Ready();
  void Skip(uint64_t to);
  void Compact();

  ByteSource& src_;
  Log log_;
  std::vector<uint8_t> buf_;
  uint64_t base_ = 0;  // stream offset of buf_[0]
  uint64_t pos_ = 0;   // where the next record may start
  uint64_t scan_ = 0;  // first offset not yet looked at as a record start
  // Plausible headers whose bytes have not all arrived, nearest end first.
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> pending_;
  std::map<uint64_t, uint64_t> whole_;  // start -> end of whole records found ahead
  uint64_t skipped_ = 0;                // bytes of the current run without a record
  bool run_logged_ = false;
};

// --- the process-wide reader ---

enum class LogLevel { kDebug, kInfo, kWarning, kError };
// Where the reader logs; the agent wires its BSM module logger here.
using LogHook = std::function<void(LogLevel, const std::string&)>;

class BsmClient;
using OpenBSMClientOption = std::function<void(BsmClient&)>;
OpenBSMClientOption WithLogger(LogHook hook);

using RecordQueue = BoundedQueue<std::shared_ptr<BSMRecord>>;

// Replaces the process-wide reader with a new one; ErrAuditDeviceBusy while
// the current one runs.
Error ResetOpenBSMClient(const std::vector<OpenBSMClientOption>& options = {});
// Opens and sets up the pipe with one class mask for attributable and
// non-attributable events, then reads until ctx ends. Returns at once (no
// error) when the reader already runs. `opened`, when given, is called once
// the pipe is open and set up, before the first read.
Error ProduceEvents(const Context& ctx, uint32_t class_mask, const std::function<void()>& opened = nullptr);
// The current reader's queue; ask again before every receive.
std::shared_ptr<RecordQueue> ConsumeEvents();

}  // namespace qv::bsm
