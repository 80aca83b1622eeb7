// The push channel: one websocket to the management server for the signed-in
// user. Pushed messages are acknowledged, repeated ids dropped, and each
// payload handed to the callback of its action. The channel reconnects by
// itself after a fixed pause, and stops for good when the server refuses the
// upgrade with a logout answer.
//
// Threads of a client: the reconnect loop (which also runs the connection's
// I/O), the connection's clock thread (its deadlines, on the client's clock),
// and one short task per received message. Every write on a connection
// (messages, pings, close) goes through the loop's write queue, one at a
// time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "qv/clock.h"
#include "qv/error.h"

namespace qv::websocket {

// A pushed or sent message; all three fields are JSON strings.
struct Msg {
  std::string ID;
  std::string Action;
  std::string Data;  // the payload; structured data travels encoded in it
};

// Decodes a received message: a JSON object whose "id", "action" and "data"
// (keys without regard to case) are strings when present.
Result<Msg> DecodeMsg(std::string_view text);
// {"id":...,"action":...,"data":...} and a newline.
std::string EncodeMsg(const Msg& m);

using MsgCallback = std::function<Error(const std::string& payload)>;

class SocketIF {
 public:
  virtual ~SocketIF() = default;
  // Ends the channel: a close frame when connected, then waits up to 5 s for
  // the loop to end. Only the first call does anything but log.
  virtual void Close() = 0;
  virtual bool IsConnected() = 0;
  virtual void RegisterCallback(const std::string& action, MsgCallback cb) = 0;
  virtual Error Send(const Msg& m) = 0;
  // Returns at once; the loop runs until Close or a logout refusal.
  virtual void Start() = 0;
};

// "user not login": the server refused the upgrade with a logout answer
// (a sentinel: test with Is).
const Error& ErrorNotLogin();

// The channel's timings, on the client's clock.
struct Timings {
  std::chrono::milliseconds handshake{10000};      // resolve, connect, TLS and upgrade
  std::chrono::milliseconds read_deadline{15000};  // silence (no message, no pong) that ends a connection
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds reconnect{5000};       // pause before the next attempt
  std::chrono::milliseconds close_wait{5000};      // for the server's close answer, and Close for the loop
  std::chrono::milliseconds write{5000};           // one write on the connection
  size_t max_message = 1 << 20;  // a longer message ends the connection
};

// Where the channel connects, read anew for each attempt.
struct Target {
  std::string base_url;  // "https://host[:port][/...]"
  std::string query;     // without the "?"
  std::string cookie;    // the Cookie header; empty: none
};

struct Options {
  Clock& clock = RealClock();
  Timings timings;
  // Empty: the service's own (configured base URL, base parameters, the
  // device and login cookies).
  std::function<Target()> target;
};

// A client for `path` on the management host ("/api/ws/socket").
std::unique_ptr<SocketIF> NewClient(std::string path, Options opts = {});

// Ids already handled by any client of the process; bounded, oldest out.
inline constexpr size_t kSeenIdsLimit = 10000;
// True when the id was new (and is now remembered). The empty id is an id
// like any other: a repeated message without one is delivered once.
bool RememberId(const std::string& id);

}  // namespace qv::websocket
