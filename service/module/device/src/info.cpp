#include <sys/statvfs.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "qv/console/console.h"
#include "qv/device/device.h"
#include "qv/helper/convert.h"
#include "qv/it_tools/netif.h"
#include "qv/it_tools/run.h"
#include "qv/paths.h"
#include "qv/system/system.h"
#include "memory.h"

namespace qv::device {

std::pair<uint64_t, uint64_t> ReadMemory(const std::string& proc_dir) {
  std::ifstream in(proc_dir + "/meminfo");
  std::string key, line;
  uint64_t kb = 0, total = 0, avail = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> key >> kb)) continue;
    if (key == "MemTotal:") total = kb * 1024;
    if (key == "MemAvailable:") avail = kb * 1024;
  }
  return {total, avail};
}

namespace {

std::string Value(const std::string& text, const std::string& key) {
  auto m = helper::StringToMap(text);
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

std::string Profiler(const std::string& type) {
  auto r = it_tools::RunTool("/usr/sbin/system_profiler", {type});
  return r.ok() ? r.output : "";
}

// The registry's manufacturer and vendor lines name a hypervisor.
bool RegistrySaysVM(const std::string& ioreg) {
  std::istringstream in(ioreg);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Manufacturer") == std::string::npos && line.find("Vendor Name") == std::string::npos) continue;
    for (const char* vm : {"VirtualBox", "Oracle", "VMware", "Parallels"}) {
      if (line.find(vm) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

void to_json(nlohmann::json& j, const Info& i) {
  j = {{"memory_total", i.MemoryTotal}, {"memory_available", i.MemoryAvailable},
       {"disk_total", i.DiskTotal},     {"disk_available", i.DiskAvailable},
       {"cpu_model", i.CPUModel},       {"gpu_model", i.GPUModel},
       {"nic_type", i.NicType},         {"mac_addrs", i.MacAddrs},
       {"login_user", i.LoginUser},     {"is_vm", i.IsVM},
       {"serial_number", i.SN}};
  if (!i.SSID.empty()) j["ssid"] = i.SSID;
  if (!i.BSSID.empty()) j["bssid"] = i.BSSID;
}

Info GetInfo(const InfoOptions& options) {
  Info info;
  auto [total, avail] = ReadMemory("/proc");
  info.MemoryTotal = total >> 20;
  info.MemoryAvailable = avail >> 20;
  struct statvfs st {};
  if (::statvfs(SystemRoot().c_str(), &st) == 0) {
    info.DiskTotal = (static_cast<uint64_t>(st.f_blocks) * st.f_frsize) >> 20;
    info.DiskAvailable = (static_cast<uint64_t>(st.f_bavail) * st.f_frsize) >> 20;
  }
  info.CPUModel = system::GetInfo().SoC;
  info.GPUModel = Value(Profiler("SPDisplaysDataType"), "Chipset Model");
  info.NicType = Value(Profiler("SPAirPortDataType"), "Card Type");
  for (auto& itf : it_tools::SystemInterfaces()) {
    if (itf.up && !itf.loopback && !itf.mac.empty() && itf.name.rfind("utun", 0) != 0) info.MacAddrs.push_back(itf.mac);
  }
  auto owner = console::Owner();
  if (owner.ok()) info.LoginUser = *owner;
  auto ioreg = it_tools::RunTool("/usr/sbin/ioreg", {"-l"}, it_tools::kToolLimit, it_tools::kLargeToolOutput);
  info.IsVM = ioreg.ok() && RegistrySaysVM(ioreg.output);
  info.SN = system::GetSerialNumber();
  if (options.current_wifi) std::tie(info.SSID, info.BSSID) = options.current_wifi();
  return info;
}

std::vector<std::string> GetIPv4Addrs() {
  std::vector<std::string> out;
  for (auto& itf : it_tools::SystemInterfaces()) {
    if (!itf.up || itf.loopback || itf.name.rfind("utun", 0) == 0) continue;
    for (auto& a : itf.addrs) {
      if (a.v4 && a.global_unicast) out.push_back(a.ip);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::device

namespace qv::device {

AddressWatch::AddressWatch(std::function<std::vector<std::string>()> read)
    : read_(read ? std::move(read) : std::function<std::vector<std::string>()>(GetIPv4Addrs)), last_(read_()) {}

std::optional<std::vector<std::string>> AddressWatch::Changed() {
  std::vector<std::string> now = read_();
  if (now == last_) return std::nullopt;
  last_ = now;
  return now;
}

}  // namespace qv::device
