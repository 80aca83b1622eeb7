#include "qv/mgmtserver/stand_in.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace qv::mgmtserver {

namespace {

std::string ReadLine(FILE* f) {
  std::string line;
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  return line;
}

}  // namespace

StandIn::StandIn() {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl("/usr/bin/python3", "python3", QV_MGMT_SERVER_SCRIPT, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = ::fdopen(in[1], "w");
  from_ = ::fdopen(out[0], "r");
  if (pid_ < 0) return;
  auto ready = nlohmann::json::parse(ReadLine(from_), nullptr, false);
  if (!ready.is_object() || !ready.value("ready", false)) return;
  port_ = ready.value("port", 0);
  dir_ = ready.value("dir", "");
  ca_ = ready.value("ca", "");
}

StandIn::~StandIn() {
  if (to_) std::fclose(to_);
  if (pid_ > 0) {
    for (int i = 0; i < 200; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (from_) std::fclose(from_);
}

std::string StandIn::BaseURL() const { return "https://localhost:" + std::to_string(port_); }

std::string StandIn::CAText() const {
  std::ifstream f(ca_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

nlohmann::json StandIn::Command(nlohmann::json cmd) {
  std::lock_guard lock(mu_);
  if (!to_ || !from_) return {{"ok", false}, {"error", "stand-in not running"}};
  std::string line = cmd.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), to_);
  std::fflush(to_);
  auto answer = nlohmann::json::parse(ReadLine(from_), nullptr, false);
  if (answer.is_discarded()) return {{"ok", false}, {"error", "no answer"}};
  return answer;
}

void StandIn::Reply(const std::string& path, nlohmann::json reply, bool append) {
  reply["op"] = "reply";
  reply["path"] = path;
  reply["append"] = append;
  (void)Command(std::move(reply));  // a refusal shows in the test's own checks
}

int StandIn::Listen(const nlohmann::json& cert, bool hang) {
  return Command({{"op", "listen"}, {"cert", cert}, {"hang", hang}}).value("port", 0);
}

nlohmann::json StandIn::Records(const std::string& path) {
  auto all = Command({{"op", "records"}}).value("records", nlohmann::json::array());
  if (path.empty()) return all;
  nlohmann::json out = nlohmann::json::array();
  for (auto& r : all)
    if (r.value("path", "") == path) out.push_back(r);
  return out;
}

nlohmann::json StandIn::WsRecords() { return Command({{"op", "ws_records"}}).value("records", nlohmann::json::array()); }

int StandIn::Push(const std::string& text) { return Command({{"op", "ws_push"}, {"text", text}}).value("sent", 0); }

bool StandIn::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qv::mgmtserver
