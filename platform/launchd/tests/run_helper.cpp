// A daemon in miniature for the run-loop tests: prints "started" from the
// body's Start and "stopped" from its Stop. "fail" makes Start fail.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "qv/launchd/launchd.h"

namespace {

class Body : public qv::launchd::Interface {
 public:
  explicit Body(bool fail) : fail_(fail) {}
  qv::Error Start(qv::launchd::Service&) override {
    if (fail_) return qv::Error("cannot start");
    std::puts("started");
    std::fflush(stdout);
    return {};
  }
  qv::Error Stop(qv::launchd::Service&) override {
    std::puts("stopped");
    std::fflush(stdout);
    return {};
  }

 private:
  bool fail_;
};

}  // namespace

int main(int argc, char** argv) {
  qv::launchd::BlockRunSignals();
  // A thread started after the block: a process-wide signal must still
  // reach the run loop rather than kill the process through this thread.
  std::atomic<bool> done{false};
  std::thread idle([&] {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  Body body(argc > 1 && std::strcmp(argv[1], "fail") == 0);
  qv::launchd::Config config;
  config.name = "net.quorvane.helper";
  auto svc = qv::launchd::Service::New(body, config);
  if (!svc.ok()) {
    done = true;
    idle.join();
    return 2;
  }
  auto err = (*svc)->Run();
  done = true;
  idle.join();
  if (!err.ok()) {
    std::printf("run: %s\n", err.Text().c_str());
    return 3;
  }
  return 0;
}
