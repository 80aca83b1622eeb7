// Settings of the scanning service that are not on its command line, from a
// root-only file (SystemPath of kSettingsPath), "key = value" lines:
//
//   quarantine_key = <the transform key of quarantined files>
//   vdb_public_key = <64 hex digits: Ed25519 key of the database configuration>
//   vdb_update_period_sec = 43200
//   vdb_connect_timeout_sec = 30
//   vdb_stall_timeout_sec = 60
//   vdb_ca_file = <PEM file of authorities the update server's certificate may chain to>
//   parent_check_period_sec = 60
//   text_limit_mb = 32           (text of one document; longer text is cut)
//
// The file is used only when it belongs to the service's own user and no one
// else may read or write it; otherwise the defaults hold.
#pragma once

#include <cstdint>
#include <string>

#include "qv/error.h"

namespace qs_config {

inline constexpr const char* kSettingsPath = "/usr/local/quorvane/conf/shield.conf";

struct Settings {
  std::string quarantine_key;  // empty: the built-in default
  std::string vdb_public_key;
  int64_t vdb_update_period_sec = 12 * 3600;
  int64_t vdb_connect_timeout_sec = 30;
  int64_t vdb_stall_timeout_sec = 60;
  std::string vdb_ca_file;  // extra trusted authorities of the update server (PEM)
  int64_t parent_check_period_sec = 60;
  int64_t text_limit_mb = 32;
};

// Parses settings text; unknown keys are an error so a typo is not ignored.
qv::Result<Settings> ParseSettings(const std::string& text);

// Reads `path` (default: SystemPath(kSettingsPath)). A missing file gives the
// defaults; a file that others can read or write is refused with an error.
qv::Result<Settings> LoadSettings(const std::string& path = "");

// The process's settings: loaded once on first use (errors are logged and the
// defaults used). Tests may replace them.
Settings CurrentSettings();
void SetSettingsForTest(const Settings& s);

}  // namespace qs_config
