#include "qv/agent/helper/system.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include "qv/paths.h"
#include "qv/process/process.h"
#include "qv/process/tools.h"
#include "qv/safe_open.h"
#include "qv/sysprofiler/sysprofiler.h"
#include "qv/text.h"

namespace qv::agent::helper {

namespace {

std::string RemoveLineBreaks(std::string s) {
  std::erase(s, '\n');
  std::erase(s, '\r');
  return s;
}

std::mutex g_version_mu;  // guards g_version
std::string g_version;

}  // namespace

bool FileExist(const std::string& path) {
  struct stat st {};
  return !(::stat(path.c_str(), &st) != 0 && errno == ENOENT);
}

Result<std::string> Exec(const std::string& program, const std::vector<std::string>& args) {
  process::Command command;
  command.program = process::ResolveProgram(program);
  command.args = args;
  command.env = process::ToolEnvironment();
  auto run = process::Run(command);
  if (!run.ok()) return ErrnoError("exec " + program, run.error().Code());
  if (Error exit = process::ExitError(run->status); !exit.ok()) return exit.Wrap("exec " + program);
  return std::move(run->out);
}

Result<std::string> ExecShell(const std::string& line) { return Exec("/bin/bash", {"-c", line}); }

Result<std::string> GetCurrentUser() {
  auto out = ExecShell(process::ToolCommand("/usr/bin/stat") + " -f \"%Su\" /dev/console");
  if (!out.ok()) return out.error();
  return RemoveLineBreaks(*out);
}

std::string GetCurrentUserHomeDir() {
  auto user = GetCurrentUser();
  if (!user.ok()) return "";
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(RemoveLineBreaks(*user).c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return "";
  }
  return pw.pw_dir;
}

Result<std::string> CalcFileMd5(const std::string& path, const Context& ctx) {
  auto fd = OpenRegularFile(path, PathLinks::kNone);
  if (!fd.ok()) return fd.error();
  return CalcFdMd5(fd->Get(), path, ctx);
}

Result<std::string> CalcFdMd5(int fd, const std::string& what, const Context& ctx) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md_ctx.get(), EVP_md5(), nullptr);
  std::vector<char> buf(1 << 16);
  off_t offset = 0;
  for (;;) {
    if (ctx.Cancelled()) return Error("read " + what + ": cancelled");
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read " + what, errno);
    if (n == 0) break;
    EVP_DigestUpdate(md_ctx.get(), buf.data(), static_cast<size_t>(n));
    offset += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md_ctx.get(), md, &len);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

Result<OSVersion> ParseSemanticVersion(std::string_view text) {
  OSVersion v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  size_t i = 0;
  while (i < 3) {
    size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    if (ec != std::errc() || p != piece.data() + piece.size()) {
      return Error("strconv.Atoi: parsing \"" + std::string(piece) + "\": invalid syntax");
    }
    ++i;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

void ResetOSVersionCache() {
  std::lock_guard lock(g_version_mu);
  g_version.clear();
}

Result<OSVersion> ReadOSSemanticVersion() {
  std::string text;
  {
    std::lock_guard lock(g_version_mu);
    text = g_version;
  }
  if (text.empty()) {
    std::string path = SystemPath("/System/Library/CoreServices/SystemVersion.plist");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open " + path, errno);
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && data.size() < (1 << 20)) data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
      if (root != nullptr) plist_free(root);
      return Error(path + ": not a property list dictionary");
    }
    plist_t node = plist_dict_get_item(root, "ProductVersion");
    if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      if (s != nullptr) text = s;
      free(s);  // NOLINT: libplist allocates with malloc
    }
    plist_free(root);
    if (text.empty()) return Error("failed to read os version");
    std::lock_guard lock(g_version_mu);
    g_version = text;
  }
  return ParseSemanticVersion(text);
}

std::string UTF8String(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
    uint32_t cp = 0;
    if (ok) {
      cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len];  // overlong forms are invalid
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (!((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string ValueOfKey(const std::string& output, const std::string& key) {
  std::string all(Trim(output, "\t\r\n"));
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t nl = all.find('\n', pos);
    std::string line(Trim(std::string_view(all).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos), " \t\r"));
    size_t c1 = line.find(':');
    if (c1 != std::string::npos) {
      size_t c2 = line.find(':', c1 + 1);
      std::string k(Trim(std::string_view(line).substr(0, c1), " "));
      std::string v(Trim(std::string_view(line).substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1), " "));
      if (k == key) return v;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return "";
}

std::string ReadComputerName() {
  auto out = ExecShell(process::ToolCommand("/usr/sbin/scutil") + " --get ComputerName");
  return out.ok() ? RemoveLineBreaks(*out) : "";
}

std::string ReadSerialNumber() {
  auto out = Exec("/usr/sbin/ioreg", {"-l"});
  if (out.ok()) {
    size_t pos = 0;
    while (pos < out->size()) {
      size_t nl = out->find('\n', pos);
      std::string line = out->substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (line.find("IOPlatformSerialNumber") != std::string::npos) {
        std::string v = line.substr(line.rfind('=') + 1);
        std::erase(v, '"');
        v = std::string(Trim(v, " \t"));
        if (!v.empty()) return v;
        break;
      }
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  auto sp = sysprofiler::HardwareOverview();
  return sp.ok() ? ValueOfKey(*sp, "Serial Number (system)") : "";
}

}  // namespace qv::agent::helper
