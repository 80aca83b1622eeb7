// Writes BSM tokens and records from token records, byte for byte as the
// kernel lays them out. Length and count fields are written as given, so
// tests can also build broken tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv/bsm/tokens.h"

namespace qv::bsmfeed {

using Buffer = std::vector<uint8_t>;

// The token's bytes; an id without a layout gives an empty buffer.
Buffer Encode(const bsm::BSMToken& token);

// A 32-bit header, the body tokens and a trailer, with the byte counts of
// header and trailer set to the record's length.
Buffer EncodeRecord(bsm::EventType event, uint32_t seconds, uint32_t nanoseconds, const std::vector<Buffer>& body);

// The record of a process touching a file, as the kernel writes it for an
// open: header, subject, path, attributes, identity, return, trailer.
struct FileEvent {
  bsm::EventType event = 72;  // AUE_OPEN_R
  uint32_t seconds = 0;
  uint32_t pid = 0;
  uint32_t uid = 501;
  std::string path = "/Users/alice/Documents/report.docx";
  std::string signer_id = "com.microsoft.Word";
  std::string team_id = "UBF8T346G9";
  // The file's device and node number, as the attribute token carries them.
  uint64_t device = 16777233;
  uint64_t inode = 12345678;
};
Buffer FileEventRecord(const FileEvent& e);

// Helpers for filling token records.
bsm::Address Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
// Fills the length field of a counted text: the text and its NUL.
uint16_t CountedLength(const std::string& text);

}  // namespace qv::bsmfeed
