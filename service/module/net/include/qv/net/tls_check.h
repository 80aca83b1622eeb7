// The service's own check of the management server's and the gateways'
// certificates, in place of the TLS library's: the chain must lead to the
// company pool (or the system roots when there is none) and the leaf must be
// a server certificate valid now for the expected name, whatever address was
// dialled. An empty expected name refuses the handshake.
#pragma once

#include <memory>
#include <string>

#include "qv/helper/pem.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace qv::net {

struct ServerCheck {
  std::string expected_name;  // host name or address literal
  std::string name_error;     // why there is no name (the handshake then fails)
  std::shared_ptr<const helper::CertPool> pool;  // null: the system roots
  std::string failure;  // filled by a failed check, for the error text
};

// Management host: the host of the configured base URL, without its port.
ServerCheck ManagementCheck();
// Gateways: the configured VPN domain.
ServerCheck GatewayCheck();

// Makes every handshake on `ctx` run `check` (which must outlive them) and
// leaves the library's own verification of names off.
void InstallServerCheck(SSL_CTX* ctx, ServerCheck* check);

}  // namespace qv::net
