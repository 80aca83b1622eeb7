// Echo probes inside a network namespace of the test thread's own: loopback
// and a veth pair, nothing leaves the machine.
#include <sched.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "qv/utils/ping.h"

namespace qv::ping {
namespace {

// Runs fn on a thread in a fresh network namespace with lo up and
// 10.77.0.1/24 on one end of a veth pair; false when that cannot be made.
bool InNamespace(const std::function<void()>& fn) {
  bool ok = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    // Children forked from this thread share its namespace.
    if (std::system("ip link set lo up && ip link add qvp0 type veth peer name qvp1 && "
                    "ip addr add 10.77.0.1/24 dev qvp0 && ip link set qvp0 up && ip link set qvp1 up") != 0)
      return;
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

TEST(Ping, AnsweringAndSilentAddresses) {
  PingResult lo, v6, veth, silent, name, other_notation;
  bool made = InNamespace([&] {
    lo = SendPing("127.0.0.1", 1000, 16);
    v6 = SendPing("::1", 1000, 16);
    veth = SendPing("10.77.0.1", 1000, 56);
    silent = SendPing("10.77.0.9", 1000, 16);  // on the link, nobody there: the whole limit
    name = SendPing("localhost", 300, 16);
    other_notation = SendPing("0:0:0:0:0:0:0:1", 300, 16);
  });
  if (!made) GTEST_SKIP() << "needs CAP_SYS_ADMIN and iproute2 for a network namespace";
  for (const PingResult* r : {&lo, &v6, &veth, &silent, &name, &other_notation}) EXPECT_TRUE(r->err.ok()) << r->err.Text();
  EXPECT_LT(lo.ms, 1000u);
  EXPECT_LT(v6.ms, 1000u);
  EXPECT_LT(veth.ms, 1000u);
  EXPECT_EQ(silent.ms, 1000u);
  EXPECT_EQ(name.ms, 300u);
  EXPECT_EQ(other_notation.ms, 300u);
}

}  // namespace
}  // namespace qv::ping
