/*
 * Reads audit records from a byte source and finds them in a stream that may hold garbage.
 * RecordStream collects input, looks for a header whose byte count leads to a matching trailer,
 * and passes those bytes to ReadBSMRecord. That reads the header token from the source, then the
 * rest of the record into a buffer, and decodes tokens up to the trailer. One token parser serves
 * both stages through two holders with the same interface, one growing from a source and one
 * widening a window over the buffer.
 */
#include "qv/bsm/reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace qv::bsm {
namespace {

std::string HexId(uint8_t id) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%x", id);
  return buf;
}

// Reads exactly n bytes, continuing short reads.
Error ReadFull(ByteSource& src, uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = src.Read(dst + got, n - got);
    if (!r.ok()) {
      // Plain EOF means that no byte arrived at all; once some did, the input ended inside the
      // read.
      if (got > 0 && r.error().Is(ErrEOF())) return ErrUnexpectedEOF();
      return r.error();
    }
    got += *r;
  }
  return {};
}

// The bytes of the token being read, taken from a byte source.
class StreamHeld {
 public:
  // The buffer is shared by all holders on a thread and cleared here, so only one may be in use
  // per thread at a time.
  explicit StreamHeld(ByteSource& src) : src_(src) { held_.clear(); }
  Result<size_t> First() {
    held_.resize(1);
    return src_.Read(held_.data(), 1);
  }
  Error Grow(size_t k) {
    const size_t at = held_.size();
    held_.resize(at + k);
    Error e = ReadFull(src_, held_.data() + at, k);
    // Drops the unfilled tail, so Held() shows only bytes from completed reads; what a failed read
    // took from the source is not put back.
    if (!e.ok()) held_.resize(at);
    return e;
  }
  Bytes Held() const { return held_; }
  size_t Size() const { return held_.size(); }

 private:
  ByteSource& src_;
  // Reused: every field is copied out of it while decoding.
  static thread_local std::vector<uint8_t> held_;
};
thread_local std::vector<uint8_t> StreamHeld::held_;

// The bytes of the token being read, as a window of the record buffer.
class BufferHeld {
 public:
  BufferHeld(Bytes buf, size_t start) : buf_(buf), start_(start) {}
  Result<size_t> First() {
    if (start_ >= buf_.size()) return ErrEOF();
    len_ = 1;
    return size_t{1};
  }
  Error Grow(size_t k) {
    // Cannot wrap below zero: First() accepts only a start inside the buffer, and len_ never grows
    // past its end.
    const size_t avail = buf_.size() - start_ - len_;
    if (avail == 0) return ErrEOF();
    if (avail < k) {
      len_ += avail;
      return ErrUnexpectedEOF();
    }
    len_ += k;
    return {};
  }
  Bytes Held() const { return buf_.subspan(start_, len_); }
  size_t Size() const { return len_; }

 private:
  Bytes buf_;
  size_t start_;
  size_t len_ = 0;
};

Error TooLarge(size_t n) {
  return Error("token of at least " + std::to_string(n) + " bytes exceeds the record size limit of " +
               std::to_string(kMaxRecordByteCount) + " bytes");
}

// For tokens ended by NUL terminators the sizer asks for one byte at a time
// and recounts every NUL; counting as the bytes arrive gives the same answer
// in linear time.
template <class H>
Result<TokenSize> SizeByNuls(H& h, const NulListLayout& l) {
  // This view is used only before the loop, because Grow may move the stream holder's buffer.
  Bytes b = h.Held();
  // The caller has made sure that l.first bytes are held, which covers the count field. Without
  // such a field the first NUL ends the token; a count of 0 asks for no NUL at all.
  const uint64_t want = l.count_width ? BytesToUint64(b.subspan(l.count_offset, l.count_width)).value() : 1;
  uint64_t nuls = 0;
  for (size_t i = l.list_offset; i < b.size(); ++i) nuls += b[i] == 0;
  while (nuls < want) {
    if (h.Size() + 1 > kMaxRecordByteCount) return TooLarge(h.Size() + 1);
    if (Error e = h.Grow(1); !e.ok()) return e.Wrap("failed to read bytes from input");
    nuls += h.Held().back() == 0;
  }
  return TokenSize{h.Size(), 0, {}};
}

template <class H>
Result<ParsedToken> ParseToken(H& h) {
  auto first = h.First();
  if (!first.ok()) return first.error().Wrap("failed to read first byte which might be token ID");
  if (*first != 1)
    return Error("failed to read first byte which might be token ID, expected 1 byte, received: " +
                 std::to_string(*first) + " byte");
  const uint8_t id = h.Held()[0];
  auto size_failed = [id](const Error& e) {
    return e.Wrap("failed to calculate token size according first byte: " + HexId(id));
  };
  TokenSize s = CalcTokenSizeById(h.Held());
  if (!s.err.ok()) return size_failed(s.err);
  const NulListLayout* nuls = NulListLayoutFor(id);
  // Each pass fetches what the sizer asked for and asks again with more bytes. The limit check
  // comes before Grow, so input cannot make the buffer exceed kMaxRecordByteCount.
  while (s.more > 0) {
    if (h.Size() + s.more > kMaxRecordByteCount) return TooLarge(h.Size() + s.more);
    if (Error e = h.Grow(s.more); !e.ok()) return e.Wrap("failed to read bytes from input");
    if (nuls && h.Size() >= nuls->first) {
      auto r = SizeByNuls(h, *nuls);
      if (!r.ok()) return r.error();
      s = *r;
      break;
    }
    s = CalcTokenSizeById(h.Held());
    if (!s.err.ok()) return size_failed(s.err);
  }
  if (s.size > kMaxRecordByteCount) return TooLarge(s.size);
  if (s.size > h.Size()) {
    if (Error e = h.Grow(s.size - h.Size()); !e.ok()) return e.Wrap("failed to read remaining bytes we need");
  }
  TokenPtr token = NewToken(id);
  if (!token) return Error("new token ID found: " + HexId(id));
  // Sizes never fall below the bytes read (the one case that did is clamped).
  if (Error e = token->FromBytes(h.Held().first(std::min(s.size, h.Size()))); !e.ok()) return e;
  // Reports the bytes taken from the holder, which is how far the record loop must advance.
  return ParsedToken{std::move(token), h.Size()};
}

// The downcast holds because these four ids belong to types derived from BSMHeaderToken.
BSMHeaderToken* AsHeader(BSMToken& t) {
  switch (t.Id()) {
    case Header32Token::kId:
    case Header32EXToken::kId:
    case Header64Token::kId:
    case Header64EXToken::kId: return static_cast<BSMHeaderToken*>(&t);
    default: return nullptr;
  }
}

// Fills rec in place, so tokens decoded before a failure or an exception remain in it.
void ReadRecordInto(ByteSource& src, BSMRecord& rec) {
  StreamHeld head(src);
  auto first = ParseToken(head);
  if (!first.ok()) {
    rec.Err = first.error();
    return;
  }
  auto* header = AsHeader(*first->token);
  if (header == nullptr) {
    rec.Err = ErrNoHeadTokenFound();
    return;
  }
  rec.EventType = header->GetEventType();
  rec.Seconds = header->GetSeconds();
  rec.Tokens.reserve(8);
  rec.Tokens.push_back(first->token);

  const uint64_t count = header->GetRecordByteCount();
  // A smaller count would wrap around in the subtraction that sizes the buffer below.
  if (count < first->size) {
    rec.Err = ErrPanicInReadBSMRecord().Wrap("record byte count " + std::to_string(count) +
                                             " is smaller than its header token of " +
                                             std::to_string(first->size) + " bytes");
    return;
  }
  if (count > kMaxRecordByteCount) {
    rec.Err = ErrPanicInReadBSMRecord().Wrap("record byte count " + std::to_string(count) +
                                             " exceeds the limit of " + std::to_string(kMaxRecordByteCount) +
                                             " bytes");
    return;
  }
  static thread_local std::vector<uint8_t> buf;
  // With a count of 56 and a header of 18 bytes, 38 remain. If the count equals the header size,
  // the buffer is empty and the first parse below reports EOF.
  buf.resize(count - first->size);
  if (Error e = ReadFull(src, buf.data(), buf.size()); !e.ok()) {
    rec.Err = e.Wrap("failed to read remaining bytes we need");
    return;
  }
  // Ends at the first trailer or error; a record without a trailer runs into EOF at the buffer's
  // end. Bytes after the trailer but within the count are consumed and not decoded.
  for (size_t pos = 0;;) {
    BufferHeld h(buf, pos);
    auto t = ParseToken(h);
    if (!t.ok()) {
      rec.Err = t.error();
      return;
    }
    pos += t->size;
    const bool trailer = t->token->Id() == TrailerToken::kId;
    rec.Tokens.push_back(std::move(t->token));
    if (trailer) return;
  }
}

}  // namespace

Result<size_t> MemorySource::Read(uint8_t* dst, size_t n) {
  // Comes before the end check, so an empty read at the end of input is no error.
  if (n == 0) return size_t{0};
  if (pos_ >= b_.size()) return ErrEOF();
  const size_t k = std::min(n, b_.size() - pos_);
  std::memcpy(dst, b_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> FdSource::Read(uint8_t* dst, size_t n) {
  if (n == 0) return size_t{0};
  for (;;) {
    // The wake-up descriptor is looked at only after read() reports that it would block, so fd_
    // must be non-blocking for a wake-up to end the wait.
    ssize_t r = ::read(fd_, dst, n);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      input_failed_ = true;
      return ErrEOF();
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      input_failed_ = true;
      return ErrnoError("read", errno);
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int nfds = wake_fd_ >= 0 ? 2 : 1;
    if (::poll(fds, nfds, -1) < 0 && errno != EINTR) {
      input_failed_ = true;
      return ErrnoError("poll", errno);
    }
    // Cancellation does not set input_failed_. After an interrupted poll revents is still 0, so
    // the loop simply reads again; hang-ups and errors on fd_ also show in that read.
    if (nfds == 2 && (fds[1].revents & POLLIN)) return ErrReadCancelled();
  }
}

bool FdSource::TakeInputFailure() {
  bool f = input_failed_;
  input_failed_ = false;
  return f;
}

Result<ParsedToken> ParseTokenFromReader(ByteSource& src) {
  StreamHeld h(src);
  return ParseToken(h);
}

BSMRecord ReadBSMRecord(ByteSource& src) {
  BSMRecord rec;
  try {
    ReadRecordInto(src, rec);
  } catch (const std::exception& e) {
    rec.Err = ErrPanicInReadBSMRecord().Wrap(e.what());
  }
  return rec;
}

namespace {

// One byte of id, two of magic and four of byte count.
constexpr size_t kTrailerSize = 7;
constexpr size_t kReadChunk = 64 * 1024;

// The byte count of a header token starting at b (at least 5 bytes), when
// it is plausible for a record: a header id and a count that holds the
// header, a trailer and no more than kMaxRecordByteCount.
std::optional<uint64_t> PlausibleCount(const uint8_t* b) {
  // Fixed sizes per kind: 18 is id 1, count 4, version 1, type 2, modifier 2 and two times of 4.
  // The 64-bit kinds add 8 for wider times, the EX kinds 8 for address type and a 4-byte address.
  size_t header = 0;
  switch (b[0]) {
    case Header32Token::kId: header = 18; break;
    case Header32EXToken::kId: header = 26; break;
    case Header64Token::kId: header = 26; break;
    case Header64EXToken::kId: header = 34; break;
    default: return std::nullopt;
  }
  const uint64_t count = uint64_t{b[1]} << 24 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 8 | b[4];
  // The lower bound, 25 for a Header32Token, also keeps EndsInTrailer from looking before the
  // record's start.
  if (count < header + kTrailerSize || count > kMaxRecordByteCount) return std::nullopt;
  return count;
}

// The record of `count` bytes at b ends in a trailer naming that count.
bool EndsInTrailer(const uint8_t* b, uint64_t count) {
  const uint8_t* t = b + count - kTrailerSize;
  const uint64_t n = uint64_t{t[3]} << 24 | uint64_t{t[4]} << 16 | uint64_t{t[5]} << 8 | t[6];
  return t[0] == TrailerToken::kId && t[1] == 0xb1 && t[2] == 0x05 && n == count;
}

}  // namespace

std::optional<RecordStream::Candidate> RecordStream::Ready() {
  const uint64_t end = End();
  // A whole record right where the next one may start is the earliest
  // there can be: taken without the search below, which runs only while
  // the bytes there start no whole record (yet).
  if (end >= pos_ + 5) {
    // Five bytes, the id and the count, are enough to judge a header; the trailer is looked at
    // only once the whole claimed length has arrived.
    if (auto count = PlausibleCount(At(pos_)); count && pos_ + *count <= end && EndsInTrailer(At(pos_), *count)) {
      return Candidate{pos_ + *count, pos_};
    }
  }
  // Each offset is examined at most once, and scan_ never falls behind pos_, so At(scan_) stays
  // inside the buffer.
  for (; scan_ + 5 <= end; ++scan_) {
    if (auto count = PlausibleCount(At(scan_))) pending_.push({scan_ + *count, scan_});
  }
  // The nearest end comes first, so a long claim blocks nothing. With 300 bytes in, a header at
  // 100 claiming 1000 bytes waits for offset 1100, while one at 200 claiming 56 ends at 256 and is
  // judged now.
  while (!pending_.empty() && pending_.top().end <= end) {
    Candidate c = pending_.top();
    pending_.pop();
    // The start check must come first: bytes before pos_ may already have been erased from the
    // buffer.
    if (c.start >= pos_ && EndsInTrailer(At(c.start), c.end - c.start)) whole_.emplace(c.start, c.end);
  }
  if (!whole_.empty()) {
    // The map is ordered by start, so the earliest whole record found is taken first.
    auto first = whole_.begin();
    Candidate c{first->second, first->first};
    whole_.erase(first);
    return c;
  }
  // Every header that starts a full record length before the end has been
  // judged by now, and none made a record: those bytes hold none.
  if (end > pos_ + kMaxRecordByteCount) Skip(std::min(scan_, end - kMaxRecordByteCount));
  return std::nullopt;
}

void RecordStream::Skip(uint64_t to) {
  if (to <= pos_) return;
  // Adds up over several calls, since one run of garbage may be passed in steps; Next() resets it
  // when a record follows.
  skipped_ += to - pos_;
  pos_ = to;
  if (!run_logged_ && skipped_ > kMaxRecordByteCount) {
    log_("skipping audit input that holds no record: " + std::to_string(skipped_) + " bytes so far");
    run_logged_ = true;
  }
}

void RecordStream::Compact() {
  // Waits for 64 KiB of used bytes, so the remaining ones are not moved for every record. Offsets
  // count from the stream's start and stay valid, but pointers from At() do not.
  if (pos_ - base_ < kReadChunk) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_ - base_));
  base_ = pos_;
}

BSMRecord RecordStream::Next() {
  for (;;) {
    if (auto c = Ready()) {
      Skip(c->start);
      if (skipped_ > 0) {
        log_("skipped " + std::to_string(skipped_) + " bytes of audit input that hold no record");
        skipped_ = 0;
        run_logged_ = false;
      }
      // Views buf_ directly, so the record must be decoded before Compact() runs.
      MemorySource one(Bytes(At(c->start), c->end - c->start));
      BSMRecord rec = ReadBSMRecord(one);
      pos_ = c->end;
      // Whole records found inside this one were no records.
      while (!whole_.empty() && whole_.begin()->first < pos_) whole_.erase(whole_.begin());
      scan_ = std::max(scan_, pos_);
      Compact();
      return rec;
    }
    Compact();
    const size_t at = buf_.size();
    buf_.resize(at + kReadChunk);
    auto got = src_.Read(buf_.data() + at, kReadChunk);
    // Cuts the buffer back to what arrived. After a failed read the earlier bytes stay, so a later
    // call can complete a record begun before it.
    buf_.resize(at + (got.ok() ? *got : 0));
    if (!got.ok()) {
      BSMRecord rec;
      // Tells input that ended between records from input that left undecided bytes in the buffer.
      rec.Err = End() == pos_ ? got.error().Wrap("failed to read first byte which might be token ID")
                              : got.error().Wrap("failed to read remaining bytes we need");
      return rec;
    }
  }
}

}  // namespace qv::bsm
