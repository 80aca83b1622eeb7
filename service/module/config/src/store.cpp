#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "qv/config/config.h"
#include "qv/file.h"
#include "qv/helper/base.h"
#include "qv/helper/cipher.h"
#include "qv/helper/exec.h"
#include "qv/helper/file.h"
#include "qv/paths.h"
#include "qv/service/logger.h"
#include "qv/xid/xid.h"

namespace qv::config {
namespace {

constexpr mode_t kFileMode = 0600;

std::string GenUUID() { return xid::New().String(); }

// 64 lowercase hex characters from 32 secure random bytes.
std::string GenerateKey() {
  unsigned char b[32];
  while (RAND_bytes(b, sizeof b) != 1) {
  }
  return helper::HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

std::string Md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  return helper::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps a stored file that could not be used, so the new one written in its
// place destroys nothing.
void KeepAside(const std::string& path, const Error& why) {
  if (!Exists(path)) return;
  auto aside = helper::SetAside(path);
  if (aside.ok())
    QVLOG("{} cannot be used ({}); kept as {}", path, why, *aside);
  else
    QVLOG("{} cannot be used ({}); keeping it aside failed: {}", path, why, aside.error());
}

// The system roots plus the company's own authorities when it trusts them;
// null (the system roots alone) otherwise. Blocks that do not parse are skipped.
std::shared_ptr<const helper::CertPool> TrustPool(const CompanyInfo& company) {
  if (!company.EnableSelfSigned) return nullptr;
  auto pool = std::make_shared<helper::CertPool>(helper::RootCertPool());
  pool->AppendCertsFromPEM(company.SelfSignedCert);
  return pool;
}

}  // namespace

Store::Store(Paths paths, KeySettings keys) : paths_(std::move(paths)), keys_(std::move(keys)) {}

Store& Default() {
  static Store* store = new Store(DefaultPaths(), LoadKeySettings());
  return *store;
}

void Store::EnsureLoaded() {
  std::call_once(load_once_, [this] { Load(); });
}

// The device key from device.conf, or a new one saved there.
std::string Store::LoadDeviceKey() {
  std::string path = paths_.base_dir + "/device.conf";
  auto text = helper::ReadFile(path);
  Result<std::string> key = text.ok() ? helper::Decrypt(keys_.device_key_file_key, *text) : Result<std::string>(text.error());
  if (key.ok()) return *key;
  if (text.ok() || text.error().Code() != ENOENT) KeepAside(path, key.error());
  std::string fresh = GenerateKey();
  auto sealed = helper::Encrypt(keys_.device_key_file_key, fresh);
  if (!sealed.ok()) {
    QVLOGLN("Encrypt device key error", sealed.error());
  } else if (Error err = WriteFileAtomic(path, *sealed, kFileMode); !err.ok()) {
    QVLOGLN("Save device conf error", err);
  }
  return fresh;
}

std::string Store::FileKey() {
  std::call_once(key_once_, [this] { file_key_ = Md5Hex(LoadDeviceKey() + keys_.salt); });
  return file_key_;
}

std::string Store::FirstRunDeviceId() {
  auto udid = helper::ReadFile(paths_.udid);
  if (udid.ok() && !udid->empty()) return *udid;
  if (!udid.ok() && udid.error().Code() != ENOENT) {
    QVLOG("Read udid error: {}", udid.error());
    KeepAside(paths_.udid, udid.error());
  }
  return GenUUID();
}

void Store::Load() {
  Config c;
  std::string path = paths_.base_dir + "/.config.json";
  auto text = helper::ReadFile(path);
  Error err = text.error();
  if (text.ok()) {
    auto plain = helper::Decrypt(FileKey(), *text);
    err = plain.ok() ? DecodeJSON(*plain, c) : plain.error();
  }
  if (!err.ok()) {
    // First run, or a file this installation cannot read any more.
    if (err.Code() != ENOENT) KeepAside(path, err);
    c = Config();
    c.DeviceId = FirstRunDeviceId();
    c.RPCKey = GenUUID();
    c.UserConfig.Lang = "en";
    cfg_ = c;
    (void)SaveLocked();  // logged there; the defaults stay in memory either way
  } else {
    cfg_ = c;
  }
  CheckDID();
  if (!cfg_.Cache) cfg_.Cache = std::make_shared<const CacheMap>();
  cfg_.CertPool = TrustPool(cfg_.Company);
}

// An id made on another machine, or one that is no id at all, is replaced.
void Store::CheckDID() {
  auto id = xid::FromString(cfg_.DeviceId);
  if (id.ok() && id->Machine() == xid::MachineID()) return;
  cfg_.DeviceId = GenUUID();
  (void)SaveLocked();  // logged there; the new id stays in memory either way
}

Error Store::SaveLocked() {
  Error first;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(paths_.udid).parent_path();
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0755);
  }
  if (Error err = WriteFileAtomic(paths_.udid, cfg_.DeviceId, kFileMode); !err.ok()) {
    QVLOGLN("Save udid error", err);
    first = err;
  }
  auto sealed = helper::Encrypt(FileKey(), EncodeJSON(cfg_));
  Error err = sealed.ok() ? WriteFileAtomic(paths_.base_dir + "/.config.json", *sealed, kFileMode)
                          : sealed.error();
  if (!err.ok()) {
    QVLOGLN("Save config error", err);
    if (first.ok()) first = err;
  }
  return first;
}

template <class F>
void Store::Change(F&& f) {
  EnsureLoaded();
  std::unique_lock lock(mu_);
  f(cfg_);
  (void)SaveLocked();  // logged there; the change stays in memory either way
}

Config Store::Share() {
  EnsureLoaded();
  std::shared_lock lock(mu_);
  return cfg_;
}

std::optional<nlohmann::json> Store::GetCache(const std::string& key) {
  EnsureLoaded();
  std::shared_lock lock(mu_);
  auto it = cfg_.Cache->find(key);
  if (it == cfg_.Cache->end()) return std::nullopt;
  return it->second;
}

Result<std::string> Store::GetCurrentUser() {
  std::string name = Share().UserConfig.Name;
  if (!name.empty()) return name;
  auto r = helper::ExecShell(helper::ToolCommand("/usr/bin/stat") + " -f \"%Su\" " +
                             helper::ShellQuote(SystemPath("/dev/console")));
  if (!r.ok()) return r.error;
  return r.output;
}

void Store::SetDomain(std::string domain) {
  Change([&](Config& c) { c.Domain = std::move(domain); });
}

void Store::SetVPNDomain(std::string domain) {
  Change([&](Config& c) { c.VPNDomain = std::move(domain); });
}

void Store::SetUsername(std::string name) {
  Change([&](Config& c) { c.UserConfig.Name = std::move(name); });
}

void Store::SetLanguage(std::string lang) {
  Change([&](Config& c) { c.UserConfig.Lang = std::move(lang); });
}

void Store::SetCookies(std::optional<CookieList> cookies) {
  Change([&](Config& c) {
    c.UserConfig.Cookies = cookies ? std::make_shared<const CookieList>(std::move(*cookies)) : nullptr;
  });
}

void Store::ClearCache() {
  Change([](Config& c) { c.Cache = std::make_shared<const CacheMap>(); });
}

void Store::AddCache(const std::string& key, nlohmann::json value) {
  Change([&](Config& c) {
    try {
      auto next = std::make_shared<CacheMap>(*c.Cache);
      (*next)[key] = std::move(value);
      c.Cache = std::move(next);
    } catch (const std::exception& e) {
      QVLOG("Add cache {} error: {}", key, e.what());
      c.Cache = std::make_shared<const CacheMap>();
    }
  });
}

void Store::SetCompanyInfo(std::string domain, std::string code, std::string name, bool enable_self_signed,
                           std::string self_signed_cert, bool enable_public_key, std::string public_key) {
  Change([&](Config& c) {
    if (code != c.Company.Code) logger::ResetLog();
    c.Domain = std::move(domain);
    c.Company = {std::move(code),   std::move(name),   enable_self_signed, std::move(self_signed_cert),
                 enable_public_key, std::move(public_key)};
    // Nothing reads this file any more; an old installation may have left it.
    ::unlink((paths_.base_dir + "/company_id.conf").c_str());
    c.CertPool = TrustPool(c.Company);
  });
}

Error Store::Save() {
  EnsureLoaded();
  std::unique_lock lock(mu_);
  return SaveLocked();
}

}  // namespace qv::config
