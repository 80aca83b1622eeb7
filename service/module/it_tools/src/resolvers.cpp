#include "qv/dynstore/dynstore.h"
#include "qv/it_tools/it_tools.h"
#include "qv/service/logger.h"

namespace qv::it_tools {
namespace {

// A dictionary of the store that is present and not switched off.
bool Enabled(const Result<nlohmann::json>& v) {
  return v.ok() && v->is_object() && !v->contains("__INACTIVE__");
}

std::string PrimaryService() {
  for (const char* key : {"State:/Network/Global/IPv4", "State:/Network/Global/IPv6"}) {
    auto v = dynstore::GetValue(key);
    if (!v.ok() || !v->is_object()) continue;
    auto p = v->find("PrimaryService");
    return p != v->end() && p->is_string() ? p->get<std::string>() : "";
  }
  return "";
}

}  // namespace

void SetResolvers(const std::vector<std::string>& servers) {
  nlohmann::json list = nlohmann::json::array();
  for (auto& s : servers) {
    if (!s.empty()) list.push_back(s);
  }
  std::string id = PrimaryService();
  if (id.empty()) return;
  std::string base = "Setup:/Network/Service/" + id;
  // The service, its interface and its DNS protocol must all be there and
  // switched on; otherwise the settings stay as they are.
  auto dns = dynstore::GetValue(base + "/DNS");
  if (!Enabled(dynstore::GetValue(base)) || !Enabled(dynstore::GetValue(base + "/Interface")) || !Enabled(dns)) return;
  // No servers: the protocol's configuration goes, and the interface's own
  // (DHCP) servers come back.
  nlohmann::json conf = nlohmann::json::object();
  if (!list.empty()) conf["ServerAddresses"] = list;
  if (Error e = dynstore::SetValue(base + "/DNS", conf); !e.ok()) QVLOGLN("SetResolvers:", e);
}

}  // namespace qv::it_tools
