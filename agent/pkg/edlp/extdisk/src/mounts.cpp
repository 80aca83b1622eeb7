#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "qv/agent/edlp/extdisk/extdisk.h"
#include "qv/agent/log/logger.h"
#include "qv/paths.h"

namespace qv::agent::edlp::extdisk {

namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char* p = s.c_str() + i + 1;
      if (p[0] >= '0' && p[0] <= '3' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7') {
        out += static_cast<char>((p[0] - '0') * 64 + (p[1] - '0') * 8 + (p[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<Mount> ParseMountTable(const std::string& text) {
  std::vector<Mount> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    size_t dash = 0;
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 2 >= f.size()) continue;
    out.push_back({Unescape(f[dash + 2]), Unescape(f[4])});
  }
  return out;
}

Result<std::vector<Mount>> ReadMountTable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return ErrnoError("open " + path, errno);
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return Error("read " + path);
  return ParseMountTable(s.str());
}

std::string UnixDiskName(const std::string& device) {
  log::DlpLogger().Debug("extracting bsd name of " + device);
  // ^(/dev/disk\d+)s\d+.*$
  static const std::string kPrefix = "/dev/disk";
  if (device.rfind(kPrefix, 0) != 0) return "";
  size_t i = kPrefix.size(), digits = i;
  while (i < device.size() && std::isdigit(static_cast<unsigned char>(device[i]))) ++i;
  if (i == digits || i >= device.size() || device[i] != 's') return "";
  size_t slice = i + 1;
  if (slice >= device.size() || !std::isdigit(static_cast<unsigned char>(device[slice]))) return "";
  // ".*" does not cross a line end.
  if (device.find('\n') != std::string::npos) return "";
  return device.substr(0, i);
}

bool IsMainDisk(const std::string& real_path, const Options& opts) {
  auto table = ReadMountTable(opts.mountinfo);
  if (!table.ok()) {
    log::DlpLogger().WithError(table.error()).Error("failed to retrieve all disks info");
    return false;
  }
  std::string disk;
  for (const auto& m : *table) {
    if (m.mount_point == real_path || m.mount_point + "/" == real_path) disk = UnixDiskName(m.device);
  }
  log::DlpLogger().Info("target disk: " + disk);
  return disk == "/dev/disk0" || disk == "/dev/disk1";
}

std::string VolumesDir(const Options& opts) { return RealPath("/Volumes", opts); }

std::string RealPath(const std::string& mac_path, const Options& opts) {
  return JoinRoot(opts.root.empty() ? SystemRoot() : opts.root, mac_path);
}

std::string MacPath(const std::string& real_path, const Options& opts) {
  std::string root = opts.root.empty() ? SystemRoot() : opts.root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/" || root.empty()) return real_path;
  if (real_path.rfind(root, 0) == 0 && (real_path.size() == root.size() || real_path[root.size()] == '/')) {
    std::string rest = real_path.substr(root.size());
    return rest.empty() ? "/" : rest;
  }
  return real_path;
}

}  // namespace qv::agent::edlp::extdisk
