#include "qv/mgmtserver/stand_in.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "qv/testkit/eventually.h"

namespace qv::mgmtserver {

namespace {

std::string ReadLine(FILE* f) {
  std::string line;
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  return line;
}

}  // namespace

StandIn::StandIn(const std::string& cert_dir) {
  process::Command c;
  c.program = "/usr/bin/python3";
  c.args = {QV_MGMT_SERVER_SCRIPT};
  if (!cert_dir.empty()) c.args.insert(c.args.end(), {"--dir", cert_dir});
  c.in = process::Input::kPipe;
  c.err = process::Output::kInherit;  // its complaints show in the test's output
  auto child = process::Start(c);
  if (!child.ok()) return;
  child_ = std::move(*child);
  to_ = ::fdopen(child_.InFd().Release(), "w");
  from_ = ::fdopen(child_.OutFd().Release(), "r");
  if (!to_ || !from_) return;
  auto ready = nlohmann::json::parse(ReadLine(from_), nullptr, false);
  if (!ready.is_object() || !ready.value("ready", false)) return;
  port_ = ready.value("port", 0);
  dir_ = ready.value("dir", "");
  ca_ = ready.value("ca", "");
}

StandIn::~StandIn() {
  if (to_) std::fclose(to_);  // the end of its input tells it to go
  (void)child_.Stop(0, std::chrono::seconds(2));  // how it ended is not asked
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
  return testkit::Eventually(done, limit);
}

}  // namespace qv::mgmtserver
