// PEM texts and the trust pool for the management server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qv/error.h"

namespace qv::helper {

// Every PEM block of `data`, each encoded again as PEM text (64-character
// lines); text around the blocks is skipped. No block: "pem empty".
Result<std::vector<std::string>> SplitPemBlocks(std::string_view data);

// A set of trusted certificates as PEM texts, ready for a TLS client's CA
// bundle.
struct CertPool {
  std::vector<std::string> certs;
  // Adds every certificate of `pem` that parses; returns how many did.
  size_t AppendCertsFromPEM(std::string_view pem);
  // All certificates as one bundle text.
  std::string Bundle() const;
};

// A new pool holding the system's root certificates (empty when they
// cannot be read); every call gives a pool of its own.
CertPool RootCertPool();

}  // namespace qv::helper
