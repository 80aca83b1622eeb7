#include <map>

#include "qv/procmng/procmng.h"
#include "qv/service/logger.h"

namespace qv::procmng {
namespace {

std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Tables {
  std::map<std::string, ProcessData> required, forbidden;
  std::set<std::string> names;
  bool filter_by_name = true;
};

Tables Build(const ProcessPolicyData& policy) {
  Tables t;
  for (const auto& e : policy.AlarmProcessList) {
    std::string key;
    if (!e.Name.empty() && e.Signature.empty()) {
      key = e.Name;
    } else if (e.Name.empty() && !e.Signature.empty()) {
      key = e.Signature;
      t.filter_by_name = false;
    } else if (!e.Name.empty()) {
      key = e.Name + "|" + e.Signature;
    } else {
      continue;
    }
    if (!e.Name.empty()) t.names.insert(e.Name);
    auto& table = e.ShouldInstall ? t.required : t.forbidden;
    // The first entry for a name or a signature wins.
    if (table.contains(e.Name) || table.contains(e.Signature)) continue;
    table.emplace(key, e);
  }
  return t;
}

ProcessData Alarm(const ProcessData& entry, std::string signature, std::string name, std::string path) {
  return {entry.ID, entry.ShouldInstall, std::move(signature), std::move(name), entry.Level, std::move(path)};
}

}  // namespace

Result<std::vector<ProcessData>> Service::CheckProcess(const ProcessPolicyData& policy) {
  std::vector<ProcessData> alarms;
  if (policy.AlarmProcessList.empty()) {
    SetAlarmInfoCache(alarms);
    return alarms;
  }
  Tables t = Build(policy);
  auto procs = opts_.list(t.filter_by_name ? std::optional(t.names) : std::nullopt);
  // No table at all is not "nothing runs": every required entry would turn
  // into an alarm. The check fails instead and the cache keeps its content.
  if (!procs.ok()) return procs.error();
  for (const auto& p : *procs) {
    if (ctx_.Cancelled()) return Error("process check cancelled");
    const std::string base = BaseName(p.ExecutablePath);
    if (auto it = t.forbidden.find(base); it != t.forbidden.end()) {
      alarms.push_back(Alarm(it->second, "", base, p.ExecutablePath));
      continue;
    }
    auto signer = opts_.signer(ctx_, p.ExecutablePath);
    if (!signer.ok()) {
      // A running process meets a required entry that names only its
      // executable, signed or not.
      t.required.erase(base);
      continue;
    }
    const std::string both = base + "|" + *signer;
    auto it = t.forbidden.find(*signer);
    if (it == t.forbidden.end()) it = t.forbidden.find(both);
    if (it != t.forbidden.end()) {
      alarms.push_back(Alarm(it->second, *signer, base, p.ExecutablePath));
      continue;
    }
    for (const auto& key : {base, *signer, both}) {
      if (t.required.erase(key)) break;
    }
  }
  for (auto& [key, entry] : t.required) alarms.push_back(entry);
  SetAlarmInfoCache(alarms);
  return alarms;
}

}  // namespace qv::procmng
