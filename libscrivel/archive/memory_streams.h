// Streams over memory, for the plug-in self-test and for callers that hold an
// archive in memory.
#pragma once

#include <cstring>
#include <string>

#include "archive/lib7zip.h"

// Serves a caller's byte buffer as an input stream and collects output in a string. The input side
// keeps a position that Read advances and Seek moves; it borrows the buffer, which must outlive
// the stream. The output side only appends and refuses to seek, so bytes holds what was written in
// the order of the calls.
class MemoryInStream : public C7ZipInStream {
 public:
  MemoryInStream(const uint8_t* data, size_t size, std::wstring ext) : data_(data), size_(size), ext_(std::move(ext)) {}
  std::wstring GetExt() const override { return ext_; }
  int Read(void* out, uint32_t size, uint32_t* processed) override {
    size_t n = pos_ < size_ ? std::min<size_t>(size, size_ - pos_) : 0;
    if (n > 0) std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    if (processed != nullptr) *processed = static_cast<uint32_t>(n);
    // At the end of the data a read succeeds with 0 bytes processed. Without a processed pointer
    // the caller could not notice the shortfall, so the read fails instead.
    return processed == nullptr && n < size ? 1 : 0;  // a short read must be seen
  }
  int Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(pos_) : static_cast<int64_t>(size_);
    // Rejects a target before the start: with 10 bytes and origin 2, offset -4 gives position 6
    // and offset -11 fails. A target past the end is accepted, and Read then delivers 0 bytes.
    if (origin > 2 || offset < -base) return 1;
    pos_ = static_cast<size_t>(base + offset);
    if (position != nullptr) *position = pos_;
    return 0;
  }
  int GetSize(uint64_t* size) override {
    if (size != nullptr) *size = size_;
    return 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  std::wstring ext_;
};

class MemoryOutStream : public C7ZipOutStream {
 public:
  int Write(const void* data, uint32_t size, uint32_t* processed) override {
    bytes.append(static_cast<const char*>(data), size);
    if (processed != nullptr) *processed = size;
    return 0;
  }
  int Seek(int64_t, uint32_t, uint64_t*) override { return 1; }
  int SetSize(uint64_t) override { return 0; }
  std::string bytes;
};
