#include <curl/curl.h>

#include <cstdlib>

#include "qv/appmng/appmng.h"
#include "qv/helper/file.h"
#include "qv/paths.h"
#include "qv/service/logger.h"
#include "qv/text.h"

namespace qv::appmng {
namespace {

constexpr char kSettingsFile[] = "/usr/local/etc/quorvane/service.conf";
constexpr char kAgentId[] = "com.vorq.tqz";

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Whether the agent's endpoint answers 200 over TLS whose chain ends at the
// configured CA. No CA configured: no request at all.
bool AgentAnswers(const AgentProbe& probe, const Context& ctx) {
  if (probe.ca_file.empty() || ctx.Cancelled()) return false;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, probe.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_CAINFO, probe.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(probe.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(probe.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    QVLOGLN("agent endpoint:", curl_easy_strerror(rc));
    return false;
  }
  return status == 200;
}

}  // namespace

AgentProbe AgentProbeFromSettings() {
  AgentProbe p;
  const char* env = std::getenv("QUORVANE_TQZ_AGENT_CA");
  if (env && *env) {
    p.ca_file = env;
    return p;
  }
  auto text = helper::ReadFile(SystemPath(kSettingsFile));
  if (!text.ok()) return p;
  auto found = ReadKeyValues(*text, {"tqz_agent_ca"}, UnknownKeys::kIgnore);
  if (found.ok() && !found->empty()) p.ca_file = found->front().second;
  return p;
}

Result<std::string> Service::checkAppInstalledCustom(const std::string& bundle_id) {
  if (bundle_id != kAgentId) return ErrCheckInstalled();
  if (!AgentAnswers(opts_.agent, ServiceContext())) return ErrCheckInstalled();
  return CustomApps().at(kAgentId).at("path");
}

}  // namespace qv::appmng
