// Route application and removal of the tunnel configuration. Every address
// is re-printed from its parsed form before it goes into a shell line.
#include <set>
#include <sstream>

#include "qv/service/logger.h"
#include "qv/system/system.h"
#include "qv/vpn/tunc.h"
#include "shell.h"

namespace qv::vpn {
namespace {

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

std::string ModeName(int mode) { return mode != 0 ? "Full" : "Split"; }

std::string JoinList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

std::string NativeTunc::ProtectedAddress(size_t i) const {
  if (i == 0 && !endpoint_ip_.empty()) return endpoint_ip_;
  return protected_route_[i].Network;
}

std::vector<std::string> NativeTunc::TunnelServers() const {
  std::vector<std::string> out;
  for (auto& s : dns_)
    if (auto ip = CanonicalIP(s)) out.push_back(*ip);
  return out;
}

void NativeTunc::AddRoutes() {
  QVLOGLN("gateway", gateway_.v4, gateway_.v6);
  std::string r = RouteTool();
  std::vector<std::string> cmds;
  for (size_t i = 0; i < protected_route_.size(); i++) {
    const Route& pr = protected_route_[i];
    std::string text = pr.Network;
    if (i == 0) {
      text = resolver_.DNS64(text);  // the synthesised form on an IPv6-only network
      endpoint_ip_ = text;
    }
    auto ip = CanonicalIP(text);
    if (!ip) {
      QVLOGLN("skip invalid protected route:", text);
      continue;
    }
    int mask = ProtectedMask(pr, *ip);
    std::string prefix = "/" + std::to_string(mask);
    if (!IsIPv6Literal(*ip)) {
      if (gateway_.v4.empty()) continue;
      cmds.push_back(r + " -n add " + *ip + (mask == 32 ? "" : prefix) + " " + gateway_.v4);
    } else {
      if (gateway_.v6.empty()) continue;
      cmds.push_back(r + " -n add -inet6 " + *ip + (mask == 128 ? "" : prefix) + " " + gateway_.v6);
    }
  }
  for (auto& s : TunnelServers())
    cmds.push_back(r + " -n add " + (IsIPv6Literal(s) ? "-inet6 " : "") + s + " -interface " + tun_name_);
  for (auto& tr : tun_route_) {
    auto ip = CanonicalIP(tr.Network);
    if (!ip || tr.Mask > (tr.IPv6 ? 128 : 32)) {
      QVLOGLN("skip invalid route:", tr.Network, tr.Mask);
      continue;
    }
    cmds.push_back(r + " -n add " + (tr.IPv6 ? "-inet6 " : "") + *ip + "/" + std::to_string(tr.Mask) +
                   " -interface " + tun_name_);
  }
  std::string script = Join(cmds);
  (void)Shell(script);  // each command's failure is its own; the log has the script
  QVLOGLN("Add Routes Mode:", ModeName(mode_), "\n" + script);
}

void NativeTunc::ClearRoute() {
  std::string r = RouteTool();
  std::vector<std::string> cmds;
  for (size_t i = 0; i < protected_route_.size(); i++) {
    const Route& pr = protected_route_[i];
    auto ip = CanonicalIP(ProtectedAddress(i));
    if (!ip) continue;
    int mask = ProtectedMask(pr, *ip);
    if (!IsIPv6Literal(*ip))
      cmds.push_back(r + " -n delete " + *ip + (mask == 32 ? "" : "/" + std::to_string(mask)));
    else
      cmds.push_back(r + " -n delete -inet6 " + *ip + (mask == 128 ? "" : "/" + std::to_string(mask)));
  }
  for (auto& s : TunnelServers()) cmds.push_back(r + " -n delete " + (IsIPv6Literal(s) ? "-inet6 " : "") + s);
  for (auto& tr : tun_route_) {
    auto ip = CanonicalIP(tr.Network);
    if (!ip || tr.Mask > (tr.IPv6 ? 128 : 32)) continue;
    cmds.push_back(r + " -n delete " + (tr.IPv6 ? "-inet6 " : "") + *ip + "/" + std::to_string(tr.Mask));
  }
  cmds.push_back(helper::ToolCommand("/usr/sbin/arp") + " -n -d -a");
  std::string script = Join(cmds);
  (void)Shell(script);  // removal goes on whatever fails
  QVLOGLN("Clear Routes Mode: ", ModeName(mode_), script);
}

void NativeTunc::ProtectUserDNS() {
  if (mode_ != 0) return;
  auto listing = Shell(ScutilTool() + " --dns | grep nameserver | awk '{print $3}' | sort | uniq");
  if (!listing.ok()) return;
  auto tunnel = TunnelServers();
  std::set<std::string> seen;
  std::vector<std::string> recorded;
  std::istringstream in(listing.output);
  std::string line;
  std::string r = RouteTool();
  while (std::getline(in, line)) {
    auto ip = CanonicalIP(line);
    if (!ip || !seen.insert(*ip).second) continue;
    if (std::find(tunnel.begin(), tunnel.end(), *ip) != tunnel.end()) continue;
    std::string cmd;
    if (!IsIPv6Literal(*ip) && !gateway_.v4.empty()) cmd = r + " -n add " + *ip + " " + gateway_.v4;
    if (IsIPv6Literal(*ip) && !gateway_.v6.empty()) cmd = r + " -n add -inet6 " + *ip + " " + gateway_.v6;
    if (cmd.empty()) continue;
    auto res = Shell(cmd);
    // A route that was there before is not ours to remove later.
    if (res.ok() && res.output.find("Can't assign requested address") == std::string::npos &&
        res.output.find("File exists") == std::string::npos)
      recorded.push_back(*ip);
  }
  user_dns_ = recorded;
  QVLOGLN("Protect user DNS", JoinList(user_dns_));
}

void NativeTunc::RemoveUserDNS() {
  if (user_dns_.empty()) return;
  std::string r = RouteTool();
  std::vector<std::string> cmds;
  for (auto& s : user_dns_)
    if (auto ip = CanonicalIP(s)) cmds.push_back(r + " -n delete " + (IsIPv6Literal(*ip) ? "-inet6 " : "") + *ip);
  (void)Shell(Join(cmds));  // removal goes on whatever fails
  QVLOGLN("Remove user DNS route", JoinList(user_dns_));
  user_dns_.clear();
}

}  // namespace qv::vpn
