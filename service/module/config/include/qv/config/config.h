// The service's persistent configuration: one record per process, loaded on
// first use, changed only through the setters below, each of which saves it
// enciphered to ".config.json" in the base directory. The file key comes from
// a random per-device key kept enciphered in "device.conf"; the device id is
// also kept in the udid file outside the service's folder.
//
// Stored files are never destroyed: one that cannot be read or deciphered is
// moved aside ("<name>.unreadable-<time>") before a new one is written, and
// every file is replaced atomically with permission 0600.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv/error.h"
#include "qv/helper/pem.h"

namespace qv::config {

struct CompanyInfo {
  std::string Code;
  std::string Name;
  bool EnableSelfSigned = false;
  std::string SelfSignedCert;
  bool EnablePublicKey = false;
  std::string PublicKey;
};

// A session cookie as the HTTP client keeps it.
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::string Expires = "0001-01-01T00:00:00Z";  // RFC 3339
  std::string RawExpires;
  int64_t MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  int64_t SameSite = 0;
  std::string Raw;
  std::optional<std::vector<std::string>> Unparsed;  // null when absent
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

using CookieList = std::vector<Cookie>;
// Cache values keep the sorted key order of decoded JSON objects.
using CacheMap = std::map<std::string, nlohmann::json>;

struct User {
  std::string Name;
  std::shared_ptr<const CookieList> Cookies;  // null: stored as null
  std::string Lang;
};

// A record. Copies from Share are snapshots: the cache, cookie list and
// certificate pool are shared and never changed in place (setters replace
// them), so a holder may read them without any lock.
struct Config {
  std::string Domain;
  CompanyInfo Company;
  std::string DeviceId;
  std::string RPCKey;
  User UserConfig;
  std::string VPNDomain;
  std::shared_ptr<const CacheMap> Cache;  // null only before the first load ends
  std::shared_ptr<const helper::CertPool> CertPool;  // null: trust the system roots

  // Domain with one trailing "/" removed.
  std::string BaseURL() const;
};

// The compact JSON text of the file (Go's field order and escaping).
std::string EncodeJSON(const Config& c);
// Reads the JSON text into `c`; unknown keys are ignored, keys match without
// regard to case, a value of the wrong type is an error.
Error DecodeJSON(std::string_view text, Config& c);

// The two fixed texts that encipher "device.conf" (16, 24 or 32 characters)
// and salt the file key. They are settings, not source constants:
// QUORVANE_DEVICE_KEY_FILE_KEY and QUORVANE_CONFIG_SALT in the environment,
// else "device_key_file_key" and "config_salt" lines ("name = value") of
// /usr/local/etc/quorvane/service.conf under the system root, else the
// defaults that every installation has used.
struct KeySettings {
  std::string device_key_file_key;
  std::string salt;
};
KeySettings DefaultKeySettings();
KeySettings LoadKeySettings();

struct Paths {
  std::string base_dir;  // ".config.json", "device.conf", "company_id.conf"
  std::string udid;      // the device id file
};
// The service's own: the base directory and /usr/local/etc/quorvane/udid
// under the system root.
Paths DefaultPaths();

// One configuration record with its files. The process uses one (below);
// tests make their own.
class Store {
 public:
  Store(Paths paths, KeySettings keys);

  Config Share();
  std::optional<nlohmann::json> GetCache(const std::string& key);
  // The stored user name, else the console's owner (stat -f "%Su" /dev/console).
  Result<std::string> GetCurrentUser();

  void SetDomain(std::string domain);
  void SetVPNDomain(std::string domain);
  void SetUsername(std::string name);
  void SetLanguage(std::string lang);
  // nullopt stores null.
  void SetCookies(std::optional<CookieList> cookies);
  void AddCache(const std::string& key, nlohmann::json value);
  // Drops every cached value: a test's fresh start.
  void ClearCache();
  void SetCompanyInfo(std::string domain, std::string code, std::string name, bool enable_self_signed,
                      std::string self_signed_cert, bool enable_public_key, std::string public_key);
  // Saves the record unchanged; the error is also logged.
  Error Save();

 private:
  void EnsureLoaded();
  void Load();
  std::string FileKey();
  std::string LoadDeviceKey();
  std::string FirstRunDeviceId();
  void CheckDID();
  Error SaveLocked();
  template <class F>
  void Change(F&& f);

  const Paths paths_;
  const KeySettings keys_;
  std::once_flag load_once_;
  std::once_flag key_once_;
  std::string file_key_;
  std::shared_mutex mu_;
  Config cfg_;
};

// The process's store, made on first use with DefaultPaths and LoadKeySettings.
Store& Default();

// The process-wide record, as the rest of the service uses it.
inline Config Share() { return Default().Share(); }
inline std::optional<nlohmann::json> GetCache(const std::string& key) { return Default().GetCache(key); }
inline Result<std::string> GetCurrentUser() { return Default().GetCurrentUser(); }
inline void SetDomain(std::string v) { Default().SetDomain(std::move(v)); }
inline void SetVPNDomain(std::string v) { Default().SetVPNDomain(std::move(v)); }
inline void SetUsername(std::string v) { Default().SetUsername(std::move(v)); }
inline void SetLanguage(std::string v) { Default().SetLanguage(std::move(v)); }
inline void SetCookies(std::optional<CookieList> v) { Default().SetCookies(std::move(v)); }
inline void AddCache(const std::string& key, nlohmann::json v) { Default().AddCache(key, std::move(v)); }
inline void ClearCache() { Default().ClearCache(); }
inline void SetCompanyInfo(std::string domain, std::string code, std::string name, bool enable_self_signed,
                           std::string self_signed_cert, bool enable_public_key, std::string public_key) {
  Default().SetCompanyInfo(std::move(domain), std::move(code), std::move(name), enable_self_signed,
                           std::move(self_signed_cert), enable_public_key, std::move(public_key));
}
inline Error Save() { return Default().Save(); }

}  // namespace qv::config
