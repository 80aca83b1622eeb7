// C++ side of the stand-in management server (tools/mgmtserver): starts
// mgmt_server.py as a child process and speaks its line protocol, so a test
// scripts replies per path and reads back what the server saw. The child ends
// when this object is destroyed (its standard input closes).
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qv/process/process.h"

namespace qv::mgmtserver {

class StandIn {
 public:
  // `cert_dir`: the folder of its CA and certificates (made when missing);
  // empty: a temporary one. Two stand-ins have two CAs.
  explicit StandIn(const std::string& cert_dir = "");
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool ok() const { return child_.Pid() > 0 && port_ > 0; }
  int port() const { return port_; }
  // "https://localhost:<port>": the management host.
  std::string BaseURL() const;
  // The private CA's certificate (PEM file) and its text.
  const std::string& CAPath() const { return ca_; }
  std::string CAText() const;
  const std::string& CertDir() const { return dir_; }

  // One command of the line protocol; the answer (its "ok" is false on refusal).
  nlohmann::json Command(nlohmann::json cmd);
  // Scripted reply for a path (replaces earlier ones unless `append`).
  void Reply(const std::string& path, nlohmann::json reply, bool append = false);
  // The same with `bytes` as the body, any octets (a serialised message, a
  // file); `reply` holds the other fields (status, content_type, ...).
  void ReplyBytes(const std::string& path, std::string_view bytes, nlohmann::json reply = nlohmann::json::object(),
                  bool append = false);
  // The bytes of a record's body ("" when it has none).
  static std::string Body(const nlohmann::json& record);
  // Another port with the same routes: cert "vpn", "wrong", "iponly", "mgmt",
  // or null for plain HTTP; hang accepts and never speaks.
  int Listen(const nlohmann::json& cert, bool hang = false);
  nlohmann::json Records(const std::string& path = "");
  nlohmann::json WsRecords();
  int Push(const std::string& text);

  // Polls `done` every 10 ms until it is true or `limit` passes.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;  // one command at a time on the pipes
  process::Child child_;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  int port_ = 0;
  std::string dir_, ca_;
};

}  // namespace qv::mgmtserver
