// The push channel's client over Boost.Beast. The only file of the module
// that includes Beast (heavy to compile).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "qv/config/config.h"
#include "qv/context.h"
#include "qv/defer.h"
#include "qv/net/http_client.h"
#include "qv/net/response.h"
#include "qv/net/tls_check.h"
#include "qv/service/logger.h"
#include "qv/task_group.h"
#include "qv/thread.h"
#include "qv/websocket/websocket.h"
#include "clock_timers.h"

namespace qv::websocket {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

constexpr size_t kMaxRefusalBody = 1024;  // of a refused upgrade's answer
constexpr int kMaxMessageTasks = 64;      // messages handled at once; more are dropped

struct Endpoint {
  std::string host, port, host_port, target, origin, cookie;
};

// The service's own target: the configured base URL, the base parameters and
// the device and login cookies.
Target ServiceTarget() {
  Target t;
  t.base_url = config::Share().BaseURL();
  t.query = net::EncodeQuery(net::GetBaseParameters());
  for (const config::Cookie& c : net::GetQuorVaneCookies()) {
    if (!t.cookie.empty()) t.cookie += "; ";
    t.cookie += net::CookiePairText(c.Name, c.Value);
  }
  return t;
}

Result<Endpoint> MakeEndpoint(const std::string& path, const Target& target) {
  const std::string& base = target.base_url;
  if (base.empty()) return Error("websocket BaseURL empty");
  auto parts = net::SplitUrl(base);
  size_t sep = base.find("://");
  if (!parts || parts->host.empty() || sep == std::string::npos)
    return Error("websocket base url err: " + base + " parse error");
  size_t start = sep + 3;
  size_t end = base.find_first_of("/?#", start);
  Endpoint ep;
  ep.host_port = base.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = ep.host_port.rfind('@'); at != std::string::npos) ep.host_port.erase(0, at + 1);
  ep.host = parts->host;
  size_t colon = ep.host_port.rfind(':');
  size_t bracket = ep.host_port.rfind(']');
  ep.port = (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) ? ep.host_port.substr(colon + 1) : "443";
  if (ep.port.empty() || ep.port.find_first_not_of("0123456789") != std::string::npos)
    return Error("websocket url err: wss://" + ep.host_port + path + " invalid port");
  ep.target = path + "?" + target.query;
  ep.origin = base;
  ep.cookie = target.cookie;
  return ep;
}

struct State;

// The connection's deadlines, slots of its clock timers.
enum TimerSlot { kOpenTimer, kReadTimer, kPingTimer, kWriteTimer, kCloseTimer };

// One connection, living on the loop thread while its io_context runs.
class Connection {
 public:
  Connection(asio::io_context& ioc, asio::ssl::context& ctx, ClockTimers& timers, std::shared_ptr<State> st,
             Timings t)
      : resolver_(ioc), ws_(ioc, ctx), timers_(timers), st_(std::move(st)), t_(t) {}

  // Resolve, connect, TLS and upgrade within the handshake limit; `opened`
  // gets the outcome.
  void Open(const Endpoint& ep, std::function<void(Error)> opened);
  // The orderly end (shutdown raised): a close frame when open.
  void Shutdown();
  // A text message from another thread (already posted onto the loop).
  void EnqueueText(std::string text, std::function<void(error_code)> done);
  bool Done() const { return done_; }

 private:
  enum class Kind { kText, kPing, kClose };
  struct Write {
    Kind kind;
    std::string text;
    std::function<void(error_code)> done;
  };

  void Fail(Error e);
  void Started();
  void ReadNext();
  void ArmReadDeadline();
  void ArmPing();
  void Enqueue(Write w);
  void WriteNext();
  void Finish();
  void ForceClose();

  tcp::resolver resolver_;
  ws::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  ClockTimers& timers_;  // a cancelled deadline never runs (clock_timers.h)
  std::shared_ptr<State> st_;
  Timings t_;
  std::function<void(Error)> opened_;
  ws::response_type refusal_;
  beast::flat_buffer buffer_;
  std::deque<Write> writes_;
  bool open_ = false, writing_ = false, done_ = false, close_sent_ = false, shutting_down_ = false;
};

struct State {
  explicit State(Options o) : opts(std::move(o)) {}
  std::string path;
  const Options opts;
  std::mutex handler_mu;  // guards handlers
  std::map<std::string, MsgCallback> handlers;
  Context shutdown = Context::Background().Child();
  std::atomic<bool> success{false};
  Context loop_ended = Context::Background().Child();  // cancelled when the reconnect loop has ended
  // Lock order: conn_mu before nothing; never held while waiting.
  std::mutex conn_mu;  // guards ioc and conn
  asio::io_context* ioc = nullptr;
  Connection* conn = nullptr;  // set while a connection is open
  std::atomic<int> tasks{0};
  // The message handlers. The client waits for them a while when it goes;
  // one still running then keeps this state alive until it ends.
  TaskGroup task_group;
};

void HandleMessage(const std::shared_ptr<State>& st, const std::string& text);
Error SendOn(const std::shared_ptr<State>& st, const Msg& m);

void Connection::Open(const Endpoint& ep, std::function<void(Error)> opened) {
  opened_ = std::move(opened);
  timers_.Arm(kOpenTimer, t_.handshake, [this] {
    if (open_ || done_) return;
    // Says why; an operation on the closed socket would only say "Bad file
    // descriptor".
    Fail(Error("websocket dial: handshake timeout"));
    resolver_.cancel();
  });
  ws_.read_message_max(t_.max_message);
  ws_.set_option(ws::stream_base::decorator([ep](ws::request_type& req) {
    if (!ep.cookie.empty()) req.set(http::field::cookie, ep.cookie);
    req.set(http::field::origin, ep.origin);
  }));
  if (!SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), ep.host.c_str())) ERR_clear_error();
  // Each step first checks done_: a step whose success was already queued
  // when the attempt failed (its deadline, a shutdown) must not start the
  // next one on the closed socket.
  resolver_.async_resolve(ep.host, ep.port, [this, ep](error_code ec, tcp::resolver::results_type results) {
    if (done_) return;
    if (ec) return Fail(Error("websocket dial: " + ec.message()));
    beast::get_lowest_layer(ws_).async_connect(results, [this, ep](error_code ec, const tcp::endpoint&) {
      if (done_) return;
      if (ec) return Fail(Error("websocket dial: " + ec.message()));
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [this, ep](error_code ec) {
        if (done_) return;
        if (ec) return Fail(Error("websocket dial: tls: " + ec.message()));
        ws_.async_handshake(refusal_, ep.host_port, ep.target, [this](error_code ec) {
          if (done_) return;
          if (ec == ws::error::upgrade_declined && !refusal_.body().empty()) {
            std::string body = refusal_.body().substr(0, kMaxRefusalBody);
            QVLOGLN("websocket response:", body);
            auto env = net::DecodeResponse(body);
            if (env.ok() && env->Action == "logout") return Fail(ErrorNotLogin());
          }
          QVLOGLN("websocket dial:", refusal_.result_int(), ec ? ec.message() : "<nil>");
          if (ec) return Fail(Error("websocket dial: " + ec.message()));
          Started();
        });
      });
    });
  });
}

void Connection::Fail(Error e) {
  timers_.Cancel(kOpenTimer);
  done_ = true;
  ForceClose();
  if (opened_) std::exchange(opened_, nullptr)(std::move(e));
}

void Connection::Started() {
  open_ = true;
  timers_.Cancel(kOpenTimer);
  ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::pong) ArmReadDeadline();
  });
  if (shutting_down_) {
    if (opened_) std::exchange(opened_, nullptr)(Error());
    return Shutdown();
  }
  // Armed before the connection is reported open: whoever sees it open
  // (and moves the clock) finds its deadlines counting already.
  ArmReadDeadline();
  ArmPing();
  if (opened_) std::exchange(opened_, nullptr)(Error());
  QVLOG("websocket message handler start");
  QVLOG("websocket heartbeat start");
  ReadNext();
}

void Connection::ArmReadDeadline() {
  timers_.Arm(kReadTimer, t_.read_deadline, [this] { ForceClose(); });  // nothing heard for the whole deadline
}

void Connection::ArmPing() {
  timers_.Arm(kPingTimer, t_.ping_interval, [this] {
    if (done_) return;
    Enqueue({Kind::kPing, "", [](error_code ec) {
               if (ec) QVLOGLN("websocket send ping failed: ", ec.message());
             }});
    ArmPing();
  });
}

void Connection::ReadNext() {
  ws_.async_read(buffer_, [this](error_code ec, size_t) {
    if (ec) {
      QVLOGLN("websocket read err:", ec.message());
      return Finish();
    }
    ArmReadDeadline();
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (st_->tasks.load() >= kMaxMessageTasks) {
      QVLOG("websocket busy: message dropped");
    } else {
      st_->tasks++;
      bool started = st_->task_group.Go("ws-message", [st = st_, text = std::move(text)] {
        Defer done([&] { st->tasks--; });
        HandleMessage(st, text);
      });
      if (!started) st_->tasks--;
    }
    ReadNext();
  });
}

void Connection::EnqueueText(std::string text, std::function<void(error_code)> done) {
  if (done_ || !open_) return done(asio::error::not_connected);
  Enqueue({Kind::kText, std::move(text), std::move(done)});
}

void Connection::Enqueue(Write w) {
  writes_.push_back(std::move(w));
  if (!writing_) WriteNext();
}

void Connection::WriteNext() {
  if (writes_.empty() || done_) {
    for (Write& w : writes_) w.done(asio::error::not_connected);
    writes_.clear();
    return;
  }
  writing_ = true;
  auto w = std::make_shared<Write>(std::move(writes_.front()));
  writes_.pop_front();
  timers_.Arm(kWriteTimer, t_.write, [this, kind = w->kind] {
    // A close that has been written waits for the answer under its own deadline.
    if (!(kind == Kind::kClose && close_sent_)) ForceClose();
  });
  auto after = [this, w](error_code ec) {
    timers_.Cancel(kWriteTimer);
    writing_ = false;
    w->done(ec);
    WriteNext();
  };
  switch (w->kind) {
    case Kind::kText:
      ws_.text(true);
      ws_.async_write(asio::buffer(w->text), [after](error_code ec, size_t) { after(ec); });
      break;
    case Kind::kPing:
      ws_.async_ping({}, after);
      break;
    case Kind::kClose:
      close_sent_ = true;
      ws_.async_close(ws::close_code::normal, after);
      break;
  }
}

void Connection::Shutdown() {
  shutting_down_ = true;
  if (!open_) {
    // Still opening: the attempt ends now.
    resolver_.cancel();
    ForceClose();
    return;
  }
  if (done_ || close_sent_) return;
  QVLOG("websocket send close message");
  timers_.Arm(kCloseTimer, t_.close_wait, [this] {
    if (done_) return;
    QVLOG("websocket close timeout");
    ForceClose();
  });
  Enqueue({Kind::kClose, "", [this](error_code ec) {
             // A peer that drops TLS right after its close frame is done too.
             if (ec && ec != ws::error::closed && ec != asio::ssl::error::stream_truncated) {
               QVLOGLN("websocket write close:", ec.message());
               ForceClose();
             }
           }});
}

void Connection::Finish() {
  if (done_) return;
  done_ = true;
  QVLOG("websocket message handler stop");
  QVLOG("websocket heartbeat stop");
  if (close_sent_) QVLOG("websocket closed");
  for (int slot : {kReadTimer, kPingTimer, kCloseTimer}) timers_.Cancel(slot);
  ForceClose();
}

void Connection::ForceClose() {
  error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

// One attempt: open, then run until the connection ends.
Error Attempt(const std::shared_ptr<State>& st) {
  if (st->shutdown.Cancelled()) return Error();
  auto ep = MakeEndpoint(st->path, st->opts.target ? st->opts.target() : ServiceTarget());
  if (!ep.ok()) {
    st->success = false;
    return ep.error();
  }
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  net::ServerCheck check = net::ManagementCheck();
  net::InstallServerCheck(ctx.native_handle(), &check);
  ClockTimers timers(st->opts.clock, [&ioc](std::function<void()> fn) { asio::post(ioc, std::move(fn)); });
  Connection c(ioc, ctx, timers, st, st->opts.timings);
  Error open_err = Error("websocket dial: not finished");
  bool opened = false;
  c.Open(*ep, [&](Error e) {
    open_err = e;
    opened = e.ok();
    if (opened) {
      st->success = true;
      QVLOG("websocket connected");
      std::lock_guard lock(st->conn_mu);
      st->conn = &c;
    }
  });
  // Started once the handshake limit is armed: a test that sees this thread
  // asleep on its clock knows the limit is counting.
  if (Error e = timers.Start("ws-clock"); !e.ok()) return e;
  {
    std::lock_guard lock(st->conn_mu);
    st->ioc = &ioc;
  }
  // Shutdown reaches the connection through a poll of the scope every
  // 20 ms: only this thread touches the connection.
  asio::steady_timer watch(ioc);
  std::function<void()> poll = [&] {
    watch.expires_after(std::chrono::milliseconds(20));
    watch.async_wait([&](error_code ec) {
      if (ec) return;
      if (st->shutdown.Cancelled()) {
        c.Shutdown();
        if (c.Done()) return;
      }
      if (!c.Done()) poll();
    });
  };
  poll();
  ioc.run();
  timers.Stop();  // before the connection its expiries use goes
  {
    std::lock_guard lock(st->conn_mu);
    st->ioc = nullptr;
    st->conn = nullptr;
  }
  st->success = false;
  if (!opened) return st->shutdown.Cancelled() ? Error() : open_err;
  return st->shutdown.Cancelled() ? Error() : Error("websocket disconnect");
}

Error SendOn(const std::shared_ptr<State>& st, const Msg& m) {
  auto done = std::make_shared<std::promise<error_code>>();
  auto result = done->get_future();
  {
    std::lock_guard lock(st->conn_mu);
    if (!st->ioc || !st->conn) return Error("websocket not connected");
    asio::post(*st->ioc, [st, text = EncodeMsg(m), done] {
      std::lock_guard inner(st->conn_mu);
      if (!st->conn) return done->set_value(asio::error::not_connected);
      st->conn->EnqueueText(text, [done](error_code ec) { done->set_value(ec); });
    });
  }
  // The write itself ends within the write deadline; this only guards the hand-over.
  if (result.wait_for(st->opts.timings.write + std::chrono::seconds(1)) != std::future_status::ready)
    return Error("websocket send: write timeout");
  error_code ec;
  try {
    ec = result.get();
  } catch (const std::future_error&) {
    return Error("websocket not connected");
  }
  if (ec) return Error(ec == asio::error::not_connected ? "websocket not connected" : ec.message());
  QVLOG("websocket send message: id={} action={}", m.ID, m.Action);
  return Error();
}

void HandleMessage(const std::shared_ptr<State>& st, const std::string& text) {
  auto m = DecodeMsg(text);
  if (!m.ok()) return;  // not a message of ours: no acknowledgement
  // The payload is not logged: it may hold anything the server pushes.
  QVLOG("websocket recv: id={} action={}", m->ID, m->Action);
  if (m->Action == "message_received") return;
  (void)SendOn(st, Msg{m->ID, "message_received", ""});  // a lost acknowledgement makes the server resend
  if (!RememberId(m->ID)) return;
  MsgCallback cb;
  {
    std::lock_guard lock(st->handler_mu);
    auto it = st->handlers.find(m->Action);
    if (it != st->handlers.end()) cb = it->second;
  }
  if (!cb) {
    QVLOGLN("websocket unsupport action:", m->Action);
    return;
  }
  if (Error e = cb(m->Data); !e.ok()) QVLOG("websocket handle msg{{id-{},action-{}}} error: {}", m->ID, m->Action, e);
}

class Client : public SocketIF {
 public:
  Client(std::string path, Options opts) : st_(std::make_shared<State>(std::move(opts))) {
    st_->path = std::move(path);
  }
  ~Client() override {
    Close();
    loop_.Join();
    st_->task_group.WaitFor(st_->opts.timings.close_wait);
  }

  void Start() override {
    std::lock_guard lock(start_mu_);
    if (started_) return;
    started_ = true;
    loop_ = Thread("ws-loop", [st = st_] { Loop(st); });
  }

  void Close() override {
    QVLOG("websocket closing");
    std::call_once(once_, [this] {
      st_->shutdown.Cancel();
      // A client never started has no loop to end: the wait runs its whole
      // length, as for a loop that does not stop in time.
      (void)st_->opts.clock.Sleep(st_->opts.timings.close_wait, st_->loop_ended);
    });
  }

  bool IsConnected() override { return st_->success.load(); }

  void RegisterCallback(const std::string& action, MsgCallback cb) override {
    std::lock_guard lock(st_->handler_mu);
    st_->handlers[action] = std::move(cb);
  }

  Error Send(const Msg& m) override { return SendOn(st_, m); }

 private:
  static void Loop(const std::shared_ptr<State>& st) {
    QVLOG("websocket start");
    while (true) {
      Error e = Attempt(st);
      if (e.ok() || e.Is(ErrorNotLogin())) break;
      QVLOGLN("websocket error:", e);
      if (st->opts.clock.Sleep(st->opts.timings.reconnect, st->shutdown)) break;
    }
    st->loop_ended.Cancel();
    QVLOG("websocket shutdown");
  }

  std::shared_ptr<State> st_;
  std::once_flag once_;
  std::mutex start_mu_;  // guards started_ and loop_
  bool started_ = false;
  Thread loop_;
};

}  // namespace

const Error& ErrorNotLogin() {
  static const Error err("user not login");
  return err;
}

std::unique_ptr<SocketIF> NewClient(std::string path, Options opts) {
  return std::make_unique<Client>(std::move(path), std::move(opts));
}

}  // namespace qv::websocket
