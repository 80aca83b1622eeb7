/*
 * Reads facts about the Mac by running command-line tools and picking values out of their text.
 * GetInfo keeps its answers in a static for the life of the process, while the serial number and
 * OS name functions run their tool again on each call.
 */
#include <mutex>

#include "qv/helper/convert.h"
#include "qv/it_tools/run.h"
#include "qv/sysprofiler/sysprofiler.h"
#include "qv/system/system.h"

namespace qv::system {

namespace {

// Every tool runs under the tools' time limit, so a hung one cannot stall
// the first caller for ever.
std::string Tool(const std::string& tool, const std::vector<std::string>& args) {
  auto r = it_tools::RunTool(tool, args);
  return r.ok() ? r.output : std::string();
}

std::string Sysctl(const std::string& key) { return Tool("/usr/sbin/sysctl", {"-n", key}); }

std::string Field(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

const Info& GetInfo() {
  static Info info;
  static std::once_flag once;
  // Concurrent first callers wait here until all the fields are filled, so none sees a half-read
  // Info. A tool that fails in this run leaves its field empty for good.
  std::call_once(once, [] {
    info.Brand = "Apple";
    info.OS = "Mac";
    info.Model = Sysctl("hw.model");
    info.SoC = Sysctl("machdep.cpu.brand_string");
    info.Version = Tool("/usr/bin/sw_vers", {"-productVersion"});
    info.HostName = Tool("/usr/sbin/scutil", {"--get", "ComputerName"});
  });
  return info;
}

std::string GetSerialNumber() {
  auto overview = sysprofiler::HardwareOverview();
  if (!overview.ok()) return "";
  return Field(helper::StringToMap(*overview), "Serial Number (system)");
}

std::string GetOSVersionName() {
  auto m = helper::StringToMap(it_tools::RunTool("/usr/bin/sw_vers", {}).output);
  // The separators are added even when the keys are missing.
  return Field(m, "ProductName") + " " + Field(m, "ProductVersion") + " (" + Field(m, "BuildVersion") + ")";
}

std::string GetOSName() {
  return Field(helper::StringToMap(it_tools::RunTool("/usr/bin/sw_vers", {}).output), "ProductName");
}

}  // namespace qv::system
