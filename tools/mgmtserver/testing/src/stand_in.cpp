/*
 * Drives a Python child over two pipes, one JSON line out and one JSON line back per command. The
 * constructor blocks until the child's ready line supplies the port, folder and CA path; if that
 * fails the port stays 0 and ok() is false. The scripting and query methods all go through
 * Command, whose mutex keeps each answer paired with its request. Binary bodies travel as base64
 * inside the JSON.
 */
#include "qv/mgmtserver/stand_in.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include "qv/testkit/eventually.h"

namespace qv::mgmtserver {

namespace {

// The line protocol is JSON text: bodies cross it in base64 (standard
// alphabet, padded), both ways.
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs each three bytes into 24 bits and emits four 6-bit digits, with '=' for absent bytes. "Ma"
// gives 0x4D6100, digits 19, 22 and 4, hence "TWE=".
std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The uint8_t step stops a byte of 0x80 or more from sign-extending into the upper bits.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[v & 63] : '=';
  }
  return out;
}

// Gathers 6 bits per character and emits a byte whenever 8 are there. "TWE=" yields 0x4D after two
// characters and 0x61 after the third; the 2 bits left over are dropped.
std::string Unbase64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    auto at = kBase64.find(c);
    if (at == std::string_view::npos) continue;  // padding
    acc = (acc << 6) | uint32_t(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string ReadLine(FILE* f) {
  std::string line;
  // An int keeps EOF distinct from the byte 0xFF.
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
  // Release hands each descriptor over to its FILE, so fclose in the destructor is what closes it.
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
  // The input closes first so the child can end within the wait; its output stays open until then,
  // so late writes still have a reader.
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
  // dump escapes newlines within strings, so a command stays on one line whatever text it carries.
  std::string line = cmd.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), to_);
  // Without the flush the line could sit in the buffer while ReadLine waits for an answer to it.
  std::fflush(to_);
  auto answer = nlohmann::json::parse(ReadLine(from_), nullptr, false);
  // A closed pipe gives an empty line, which does not parse and ends up here.
  if (answer.is_discarded()) return {{"ok", false}, {"error", "no answer"}};
  return answer;
}

void StandIn::Reply(const std::string& path, nlohmann::json reply, bool append) {
  // These three fields overwrite any of the same name in the caller's reply.
  reply["op"] = "reply";
  reply["path"] = path;
  reply["append"] = append;
  (void)Command(std::move(reply));  // a refusal shows in the test's own checks
}

void StandIn::ReplyBytes(const std::string& path, std::string_view bytes, nlohmann::json reply, bool append) {
  reply["body_b64"] = Base64(bytes);
  Reply(path, std::move(reply), append);
}

std::string StandIn::Body(const nlohmann::json& record) {
  auto body = record.find("body");
  return body != record.end() && body->is_string() ? Unbase64(body->get_ref<const std::string&>()) : std::string();
}

int StandIn::Listen(const nlohmann::json& cert, bool hang) {
  // An answer without a port, such as the one for a child not running, becomes 0.
  return Command({{"op", "listen"}, {"cert", cert}, {"hang", hang}}).value("port", 0);
}

nlohmann::json StandIn::Records(const std::string& path) {
  auto all = Command({{"op", "records"}}).value("records", nlohmann::json::array());
  if (path.empty()) return all;
  // The child sends its full list and the filter runs here, keeping the order, so back() is the
  // last matching record.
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
