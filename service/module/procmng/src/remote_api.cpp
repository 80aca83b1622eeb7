/*
 * Fetches the policy and posts alarms over the management API, with the configuration cache
 * standing in when the fetch fails. Fetched and cached policies pass through the same DecodePolicy
 * call. Errors are wrapped in the module's sentinels, so a caller can test the kind with Is() and
 * still read the cause.
 */
#include "qv/config/config.h"
#include "qv/gojson.h"
#include "qv/net/http_client.h"
#include "qv/procmng/procmng.h"
#include "qv/service/logger.h"

namespace qv::procmng {
namespace {

constexpr char kPolicyPath[] = "/api/v1/dynamic_security/process/strategy";
constexpr char kEventPath[] = "/api/v1/dynamic_security/process/event";

// "<cause>: <sentinel>", recognisable as the sentinel.
Error WrapAs(const Error& sentinel, const Error& cause) { return sentinel.Wrap(cause.Text()); }

class RemoteAPIClient : public APIClient {
 public:
  Result<ProcessPolicyData> FetchProcessPolicy(const Context& ctx) override {
    net::Reply r = net::Get(ctx, net::CreateQuorVaneHttpClient(), kPolicyPath);
    nlohmann::json data;
    if (r.ok()) {
      // A successful reply without Data becomes JSON null, which decodes to a policy with no
      // entries; the cached policy is not used in that case.
      data = r.resp->Data ? *r.resp->Data : nlohmann::json();
      config::AddCache(kPolicyCache, data);
    } else if (auto cached = config::GetCache(kPolicyCache)) {
      data = *cached;
    } else {
      return WrapAs(ErrFetchProcessPolicy(), r.err);
    }
    QVLOGLN("Process policy:", GoJson(data));
    auto policy = DecodePolicy(data);
    if (!policy.ok()) return WrapAs(ErrFetchProcessPolicy(), policy.error());
    return policy;
  }

  Error ReportProcessAlarm(const Context& ctx, const ProcessAlarmData& alarms) override {
    // Ordered on the wire as in the record.
    net::Reply r = net::PostOrdered(ctx, net::CreateQuorVaneHttpClient(), kEventPath, ToJson(alarms));
    if (!r.ok()) return WrapAs(ErrReportProcessAlarm(), r.err);
    return Error();
  }
};

}  // namespace

std::shared_ptr<APIClient> NewRemoteAPIClient() { return std::make_shared<RemoteAPIClient>(); }

}  // namespace qv::procmng
