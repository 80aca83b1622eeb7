#include "qv/server/peer_owner.h"

#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "qv/paths.h"

namespace qv::server {
namespace {

// "0100007F:D431" -> 0xD431
int PortOf(const std::string& hex_addr) {
  auto colon = hex_addr.rfind(':');
  if (colon == std::string::npos) return -1;
  try {
    return std::stoi(hex_addr.substr(colon + 1), nullptr, 16);
  } catch (...) {
    return -1;
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<uid_t> FindSocketOwner(const std::string& table, int peer_port, int server_port) {
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, state, queues, timer, retr, uid;
    if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid)) continue;
    if (state != "01") continue;  // established only
    if (PortOf(local) != peer_port || PortOf(remote) != server_port) continue;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Result<uid_t> LoopbackPeerOwner(const std::string& peer, int server_port) {
  auto colon = peer.rfind(':');
  if (colon == std::string::npos) return Error::New("peer has no port: " + peer);
  int port = 0;
  try {
    port = std::stoi(peer.substr(colon + 1));
  } catch (...) {
    return Error::New("peer has no port: " + peer);
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto uid = FindSocketOwner(ReadAll(table), port, server_port)) return *uid;
  }
  return Error::New("no socket owner for " + peer);
}

std::string UserName(uid_t uid) {
  passwd pw{};
  passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &out) != 0 || out == nullptr) return {};
  return out->pw_name;
}

std::string ConsoleUser() {
  struct stat st {};
  if (::stat(SystemPath("/dev/console").c_str(), &st) != 0) return {};
  return UserName(st.st_uid);
}

}  // namespace qv::server
