// libFuzzer target for the handshake side's readers of outside bytes: the
// three handshake message layouts, the MAC checks, the cookie reply opening
// and the replay window.
#include <cstring>

#include "qv/wireguard/cookie.h"
#include "qv/wireguard/noise_protocol.h"
#include "qv/wireguard/replay.h"

using namespace qv::wireguard;

namespace {

struct Fixture {
  Fixture() {
    NoisePublicKey pk{};
    pk.fill(7);
    checker.Init(pk);
    generator.Init(pk);
    std::array<uint8_t, kMessageInitiationSize> sent{};
    generator.AddMacs(sent);  // so ConsumeReply gets as far as opening
    filter.Init();
  }
  CookieChecker checker;
  CookieGenerator generator;
  qv::replay::ReplayFilter filter;
};

template <class M>
void RoundTrip(std::span<const uint8_t> in) {
  M m;
  if (!m.Unmarshal(in)) return;
  auto out = m.Marshal();
  if (out.size() != in.size() || std::memcmp(out.data(), in.data(), in.size()) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  std::span<const uint8_t> in(data, size);
  RoundTrip<MessageInitiation>(in);
  RoundTrip<MessageResponse>(in);
  RoundTrip<MessageCookieReply>(in);
  MessageCookieReply reply;
  if (reply.Unmarshal(in)) (void)f.generator.ConsumeReply(reply);
  (void)f.checker.CheckMAC1(in);
  (void)f.checker.CheckMAC2(in, in.first(std::min<size_t>(size, 18)));
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t counter;
    std::memcpy(&counter, data + i, 8);
    (void)f.filter.ValidateCounter(counter % (1u << 20), 1u << 19);
  }
  return 0;
}
