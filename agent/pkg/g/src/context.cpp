/*
 * Keeps the login context, macOS version and device token in holders that swap in a whole new
 * immutable value, so a reader's snapshot stays valid and unchanged after a later store. Device
 * facts work differently: they are filled in place once and handed out by reference, so loading
 * must finish before other threads read them. Validate is separate from storing; the swap itself
 * checks nothing.
 */
#include "qv/agent/g/context.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "qv/agent/helper/system.h"

namespace qv::agent::g {

namespace {

template <class T>
class Holder {
 public:
  explicit Holder(T v) : v_(std::make_shared<const T>(std::move(v))) {}
  std::shared_ptr<const T> Load() const { return v_.load(); }
  std::shared_ptr<const T> Swap(T v) { return v_.exchange(std::make_shared<const T>(std::move(v))); }

 private:
  std::atomic<std::shared_ptr<const T>> v_;
};

// Built on the first call, which the language makes thread-safe, so use from another file's static
// initialiser still finds a live holder.
Holder<ParentProcCtx>& CtxHolder() {
  static Holder<ParentProcCtx> h{ParentProcCtx{}};
  return h;
}
Holder<std::string>& OSVersionHolder() {
  static Holder<std::string> h{std::string()};
  return h;
}
Holder<std::string>& TokenHolder() {
  static Holder<std::string> h{std::string()};
  return h;
}
DeviceFacts g_device;
std::once_flag g_device_once;

}  // namespace

Error ParentProcCtx::Validate() {
  // A build number of 0 counts as absent, just like empty text.
  if (Domain.empty() || DeviceID.empty() || QuorVaneVersion.empty() || QuorVaneBuild == 0) {
    return Error("lack of necessary field in ParentProcCtx");
  }
  // Only a real scheme counts: "httpbin.example" and "HTTPS://x" get one.
  if (Domain.rfind("http://", 0) != 0 && Domain.rfind("https://", 0) != 0) {
    std::string lower = Domain;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("https://", 0) == 0) {
      Domain = "https://" + Domain.substr(8);
    } else if (lower.rfind("http://", 0) == 0) {
      Domain = "http://" + Domain.substr(7);
    } else {
      Domain = "https://" + Domain;
    }
  }
  return {};
}

std::string ParentProcCtx::String() const {
  nlohmann::json cookies = nlohmann::json::array();
  for (const auto& c : Cookies) {
    cookies.push_back({{"Name", c.Name},
                       {"Value", c.Value},
                       {"Path", c.Path},
                       {"Domain", c.Domain},
                       {"Expires", std::chrono::system_clock::to_time_t(c.Expires)},
                       {"MaxAge", c.MaxAge},
                       {"Secure", c.Secure},
                       {"HttpOnly", c.HttpOnly},
                       {"SameSite", c.SameSite}});
  }
  nlohmann::json j = {{"Domain", Domain},
                      {"device_id", DeviceID},
                      {"quorvane_version", QuorVaneVersion},
                      {"quorvane_build", QuorVaneBuild},
                      {"cookies", cookies},
                      {"is_login", IsLogin}};
  // dump throws on text that is not valid UTF-8, so a cookie value or domain with stray bytes
  // raises an exception here instead of returning text.
  return j.dump();
}

std::shared_ptr<const ParentProcCtx> LoadParentProcCtx() { return CtxHolder().Load(); }
std::shared_ptr<const ParentProcCtx> SwapParentProcCtx(ParentProcCtx ctx) { return CtxHolder().Swap(std::move(ctx)); }

const DeviceFacts& Device() { return g_device; }

void LoadDeviceFacts() {
  std::call_once(g_device_once, [] {
    g_device.Name = helper::ReadComputerName();
    char host[256] = {0};
    // The last byte is kept back from gethostname, so the buffer ends in zero even when the name
    // is cut. On failure Hostname stays empty.
    if (gethostname(host, sizeof host - 1) == 0) g_device.Hostname = host;
    g_device.SerialNumber = helper::ReadSerialNumber();
  });
}

void SetOSVersion(std::string v) { (void)OSVersionHolder().Swap(std::move(v)); }  // old value not needed
std::string OSVersion() { return *OSVersionHolder().Load(); }
void SetDeviceToken(std::string token) { (void)TokenHolder().Swap(std::move(token)); }  // old value not needed
std::string DeviceToken() { return *TokenHolder().Load(); }

}  // namespace qv::agent::g
