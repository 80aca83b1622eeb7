#include <mutex>

#include "qv/helper/convert.h"
#include "qv/helper/exec.h"
#include "qv/sysprofiler/sysprofiler.h"
#include "qv/system/system.h"

namespace qv::system {

namespace {

std::string Sysctl(const std::string& key) {
  auto r = helper::ExecCmd("/usr/sbin/sysctl", {"-n", key});
  return r.ok() ? r.output : std::string();
}

std::string Shell(const std::string& tool, const std::string& args) {
  auto r = helper::ExecShell(helper::ToolCommand(tool) + " " + args);
  return r.ok() ? r.output : std::string();
}

std::string Field(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

const Info& GetInfo() {
  static Info info;
  static std::once_flag once;
  std::call_once(once, [] {
    info.Brand = "Apple";
    info.OS = "Mac";
    info.Model = Sysctl("hw.model");
    info.SoC = Sysctl("machdep.cpu.brand_string");
    info.Version = Shell("/usr/bin/sw_vers", "-productVersion");
    info.HostName = Shell("/usr/sbin/scutil", "--get ComputerName");
  });
  return info;
}

std::string GetSerialNumber() {
  auto overview = sysprofiler::HardwareOverview();
  if (!overview.ok()) return "";
  return Field(helper::StringToMap(*overview), "Serial Number (system)");
}

std::string GetOSVersionName() {
  auto m = helper::StringToMap(helper::ExecShell(helper::ToolCommand("/usr/bin/sw_vers")).output);
  return Field(m, "ProductName") + " " + Field(m, "ProductVersion") + " (" + Field(m, "BuildVersion") + ")";
}

std::string GetOSName() {
  return Field(helper::StringToMap(helper::ExecShell(helper::ToolCommand("/usr/bin/sw_vers")).output), "ProductName");
}

}  // namespace qv::system
