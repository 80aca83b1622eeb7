#include "qv/appmng/appmng.h"
#include "qv/config/config.h"
#include "qv/net/http_client.h"

namespace qv::appmng {
namespace {

constexpr char kConfigPath[] = "/api/v1/cfg/software/info/config";
constexpr char kPolicyPath[] = "/api/v1/cfg/software/control/policy";
constexpr char kInfoReportPath[] = "/api/v1/cfg/software/info/report";
constexpr char kAlarmReportPath[] = "/api/v1/cfg/software/alarm/report";
constexpr char kPushReplyPath[] = "/api/v1/cfg/software/push_reply";

// "<cause>: <sentinel>", recognisable as the sentinel.
Error WrapAs(const Error& sentinel, const Error& cause) { return sentinel.Wrap(cause.Text()); }

// The request's data (stored in the cache), else the cached data.
Result<nlohmann::json> FetchCached(const Context& ctx, const char* path, const char* key) {
  net::Reply r = net::Get(ctx, net::CreateQuorVaneHttpClient(), path);
  if (r.ok()) {
    nlohmann::json data = r.resp->Data ? *r.resp->Data : nlohmann::json();
    config::AddCache(key, data);
    return data;
  }
  if (auto cached = config::GetCache(key)) return *cached;
  return r.err;
}

Error Post(const Context& ctx, const char* path, const nlohmann::ordered_json& body, const Error& sentinel) {
  net::Reply r = net::PostOrdered(ctx, net::CreateQuorVaneHttpClient(), path, body);  // the record's key order
  return r.ok() ? Error() : WrapAs(sentinel, r.err);
}

class RemoteAPIClient : public APIClient {
 public:
  std::pair<AppCtrlPolicyData, Error> FetchAppCtrlPolicy(const Context& ctx) override {
    auto data = FetchCached(ctx, kPolicyPath, kPolicyCache);
    if (!data.ok()) return {AppCtrlPolicyData{}, WrapAs(ErrFetchAppCtrlPolicy(), data.error())};
    auto policy = DecodeAppCtrlPolicy(*data);
    if (!policy.ok()) return {AppCtrlPolicyData{}, WrapAs(ErrFetchAppCtrlPolicy(), policy.error())};
    return {std::move(*policy), Error()};
  }

  Result<AppInfoConfig> FetchAppInfoConfig(const Context& ctx) override {
    auto data = FetchCached(ctx, kConfigPath, kConfigCache);
    if (!data.ok()) return WrapAs(ErrFetchAppInfoConfig(), data.error());
    auto cfg = DecodeAppInfoConfig(*data);
    if (!cfg.ok()) return WrapAs(ErrFetchAppInfoConfig(), cfg.error());
    return cfg;
  }

  Error ReportAppAlarm(const Context& ctx, const AppAlarmData& alarms) override {
    return Post(ctx, kAlarmReportPath, ToJson(alarms), ErrReportAppAlarm());
  }

  Error ReportAppInfo(const Context& ctx, const std::vector<AppInfoData>& apps) override {
    return Post(ctx, kInfoReportPath, ToJson(apps), ErrReportAppInfo());
  }

  Error ReportInstallationResult(const Context& ctx, const nlohmann::json& result) override {
    return Post(ctx, kPushReplyPath, result, ErrReportInstallationResult());
  }
};

}  // namespace

std::shared_ptr<APIClient> NewRemoteAPIClient() { return std::make_shared<RemoteAPIClient>(); }

}  // namespace qv::appmng
