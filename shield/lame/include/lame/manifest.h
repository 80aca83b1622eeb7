// The virus database's configuration file ("latest.cfg"), which is also the
// installed index ("malware.rmd"): a version, one line per database file with
// its size and SHA-256, and an Ed25519 signature over everything before it.
//
//   quorvane-vdb 1
//   version 202612170600
//   file main.hdb 1234 <64 hex>
//   signature <128 hex>
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"

namespace lame {

struct ManifestFile {
  std::string name;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct Manifest {
  std::string version;
  std::vector<ManifestFile> files;
};

// Parses and, when `public_key_hex` is not empty, verifies the signature.
// With an empty key an unsigned or signed file is accepted unverified (the
// installed index, which only root can write).
qv::Result<Manifest> ParseManifest(std::string_view text, std::string_view public_key_hex);

// The signed text of a manifest (used by the tools that publish databases).
qv::Result<std::string> SignManifest(const Manifest& m, const std::string& private_key_pem);
// The text without a signature line (the body that gets signed).
std::string ManifestBody(const Manifest& m);

// A database file name: a plain name of letters, digits, '.', '_', '-',
// with a database extension the engine reads.
bool IsDatabaseFileName(std::string_view name);

// Lower-case hex SHA-256 of a file's bytes.
qv::Result<std::string> FileSha256(const std::string& path);
// Raw Ed25519 public key of a PEM private key, as 64 hex digits.
qv::Result<std::string> PublicKeyHex(const std::string& private_key_pem);

}  // namespace lame
