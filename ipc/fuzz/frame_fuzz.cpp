// Outside bytes into the frame reader of a real node (through a pipe) and
// straight into the body decoder of both ends.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

#include "qv/endian.h"
#include "qv/ipc/node.h"

namespace {

struct Sink : qv::ipc::EventProc {
  qv::Error OnEventIPCJson(qv::ipc::Node&, const qv::ipc::DataJson&) override { return qv::Error(); }
  qv::Error OnEventIPCProtobuf(qv::ipc::Node&, uint16_t, const uint8_t* d, size_t n) override {
    volatile uint8_t x = 0;
    for (size_t i = 0; i < n; i++) x = x ^ d[i];  // the body view must be readable
    return qv::Error();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    qv::ipc::SetLogger([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size >= 2) {
    uint16_t type = qv::LoadLE16(data);
    std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    (void)qv::ipc::DecodeDataJson(qv::ipc::Side::kParent, type, body);  // any result is fine
    (void)qv::ipc::DecodeDataJson(qv::ipc::Side::kChild, type, body);
  }
  int in[2], out[2];
  if (::pipe(in) != 0) return 0;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return 0;
  }
  auto node = qv::ipc::CreateNode(std::vector<int>{in[0], out[1]}, true);
  if (!node.ok()) return 0;
  static Sink sink;
  for (uint16_t t : {1, 2, 5, 7, 8, 300, 4002, 4003, 9999}) (void)(*node)->RegisterEventProc(t, &sink, true);
  // A reader that stopped at a bad header drains nothing: never wait on it.
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(in[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(in[1]);
  for (int i = 0; i < 2000 && !(*node)->ReadEnded(); i++) std::this_thread::sleep_for(std::chrono::microseconds(50));
  (void)(*node)->Close();
  ::close(out[0]);
  return 0;
}
