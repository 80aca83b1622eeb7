// Checks of a downloaded package, made in one pass over the open file so
// that a package of any size costs a fixed amount of memory: MD5 and SHA-256
// digests, the flat-package magic, and the ECDSA P-256 signature over the
// SHA-256 digest.
#pragma once

#include <cstdint>
#include <string>

#include "qv/context.h"
#include "qv/error.h"

namespace qv::appmng {

struct PackageDigests {
  std::string md5_hex;  // lower case
  std::string sha256;   // 32 raw bytes
  std::string head;     // the first (up to) four bytes
  uint64_t size = 0;
};

// MD5 and SHA-256 of bytes fed in order, with the first four kept; a
// download feeds it as the bytes arrive.
class StreamDigest {
 public:
  StreamDigest();
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  // Starts again from no bytes.
  void Reset();
  void Update(const char* data, size_t n);
  // The digests of every byte since the last Reset.
  PackageDigests Finish();

 private:
  struct State;
  State* s_;
};

// Reads the descriptor from its start to its end in fixed-size blocks;
// stops with "context canceled" once ctx is.
Result<PackageDigests> DigestFile(int fd, const Context& ctx);

// Digests compared without regard to case.
Error CheckFileMd5(const std::string& computed_hex, const std::string& expected_hex);
// "xar!" at the start, else "not eXAR file".
Error EXARValidation(const std::string& head);
// `signature` is "<r hex>:<s hex>"; `public_key_pem`'s first PEM block a
// SubjectPublicKeyInfo of an EC key; the digest the package's SHA-256.
Error VerifyFileSign(const std::string& signature, const std::string& public_key_pem, const std::string& sha256);

// The MD5 of a whole file, lower-case hexadecimal, read in blocks.
Result<std::string> FileMd5(const std::string& path);

}  // namespace qv::appmng
