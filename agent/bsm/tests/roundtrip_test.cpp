// Encoder -> sizer -> decoder for every token id with random fields, read
// both whole and one byte per read.
#include <gtest/gtest.h>

#include <random>
#include <type_traits>

#include "qv/bsm/reader.h"
#include "qv/bsmfeed/encoder.h"
#include "test_support.h"

namespace qv::bsm {
namespace {

class Rand {
 public:
  explicit Rand(uint32_t seed) : g_(seed) {}
  template <class T>
  T Int() {
    return static_cast<T>(std::uniform_int_distribution<uint64_t>()(g_));
  }
  size_t Upto(size_t n) { return std::uniform_int_distribution<size_t>(0, n)(g_); }
  std::string Text(size_t max = 40) {
    std::string s(Upto(max), ' ');
    for (auto& c : s) c = static_cast<char>(1 + Upto(254));  // any byte but NUL
    return s;
  }
  Address Addr4() { return bsmfeed::Ipv4(Int<uint8_t>(), Int<uint8_t>(), Int<uint8_t>(), Int<uint8_t>()); }
  Address Addr16() {
    Address a;
    for (auto& b : a) b = Int<uint8_t>();
    return a;
  }
  uint32_t AddrLen() { return Upto(1) ? 16 : 4; }
  Address AddrOf(size_t len) { return len == 4 ? Addr4() : Addr16(); }
  std::vector<std::string> Texts() {
    std::vector<std::string> v(Upto(5));
    for (auto& s : v) s = Text(12);
    return v;
  }

 private:
  std::mt19937_64 g_;
};

template <class T>
void Header(Rand& r, T& t) {
  t.RecordByteCount = r.Int<uint32_t>();
  t.VersionNumber = r.Int<uint8_t>();
  t.EventType = r.Int<uint16_t>();
  t.EventModifier = r.Int<uint16_t>();
  t.Seconds = r.Int<decltype(t.Seconds)>();
  t.NanoSeconds = r.Int<decltype(t.NanoSeconds)>();
}

template <class T>
void Process(Rand& r, T& t, bool ex) {
  t.AuditID = r.Int<uint32_t>();
  t.EffectiveUserID = r.Int<uint32_t>();
  t.EffectiveGroupID = r.Int<uint32_t>();
  t.RealUserID = r.Int<uint32_t>();
  t.RealGroupID = r.Int<uint32_t>();
  t.ProcessID = r.Int<uint32_t>();
  t.SessionID = r.Int<uint32_t>();
  t.TerminalPortID = r.Int<decltype(t.TerminalPortID)>();
  t.TerminalMachineAddress = ex ? Address{} : r.Addr4();
}

template <class T>
void ProcessEX(Rand& r, T& t) {
  Process(r, t, true);
  t.TerminalAddressLength = r.AddrLen();
  t.TerminalMachineAddress = r.AddrOf(t.TerminalAddressLength);
}

template <class T>
void Attribute(Rand& r, T& t) {
  t.FileAccessMode = r.Int<uint32_t>();
  t.OwnerUserID = r.Int<uint32_t>();
  t.OwnerGroupID = r.Int<uint32_t>();
  t.FileSystemID = r.Int<uint32_t>();
  t.FileSystemNodeID = r.Int<uint64_t>();
  t.Device = r.Int<decltype(t.Device)>();
}

template <class T>
void List(Rand& r, T& t) {
  t.Text = r.Texts();
  t.Count = static_cast<uint32_t>(t.Text.size());
}

template <class T>
void Arg(Rand& r, T& t) {
  t.ArgumentID = r.Int<uint8_t>();
  t.ArgumentValue = r.Int<decltype(t.ArgumentValue)>();
  t.Text = r.Text();
  t.Length = bsmfeed::CountedLength(t.Text);
}

template <class T>
void OtherFile(Rand& r, T& t) {
  t.Seconds = r.Int<decltype(t.Seconds)>();
  t.Microseconds = r.Int<decltype(t.Microseconds)>();
  t.PathName = r.Text();
  t.FileNameLength = bsmfeed::CountedLength(t.PathName);
}

template <class T>
void Ret(Rand& r, T& t) {
  t.ErrorNumber = r.Int<uint8_t>();
  t.ReturnValue = r.Int<decltype(t.ReturnValue)>();
}

template <class T>
void HeaderEX(Rand& r, T& t) {
  Header(r, t);
  t.AddressType = r.AddrLen();
  t.MachineAddress = r.AddrOf(t.AddressType);
}

// One token type: how to fill it with random fields whose lengths agree
// with its texts, and field-by-field equality through its defaulted
// comparison.
struct Case {
  uint8_t id;
  TokenPtr (*make)(Rand&);
  bool (*same)(const BSMToken&, const BSMToken&);
};

template <class T>
using Fill = void (*)(Rand&, T&);

template <class T, Fill<T> F>
Case Of() {
  return {T::kId,
          [](Rand& r) {
            TokenPtr p = NewToken(T::kId);
            F(r, static_cast<T&>(*p));
            return p;
          },
          [](const BSMToken& a, const BSMToken& b) {
            return a.Id() == T::kId && b.Id() == T::kId && static_cast<const T&>(a) == static_cast<const T&>(b);
          }};
}

template <class T>
void Subject(Rand& r, T& t) {
  Process(r, t, false);
}

void Invalid(Rand& r, InvalidToken& t) {
  t.Data = r.Text();
  t.Length = static_cast<uint16_t>(t.Data.size() + 2);
}

void Trailer(Rand& r, TrailerToken& t) {
  t.TrailerMagic = r.Int<uint16_t>();
  t.RecordByteCount = r.Int<uint32_t>();
}

void Arbitrary(Rand& r, ArbitraryDataToken& t) {
  t.HowToPrint = r.Int<uint8_t>();
  t.BasicUnit = static_cast<uint8_t>(r.Upto(4));  // 4: an unknown unit of 0 bytes
  t.UnitCount = static_cast<uint8_t>(r.Upto(20));
  const size_t unit = t.BasicUnit < 4 ? size_t{1} << t.BasicUnit : 0;
  t.DataItems.assign(t.UnitCount, std::vector<uint8_t>(unit));
  for (auto& item : t.DataItems)
    for (auto& b : item) b = r.Int<uint8_t>();
}

void Ipc(Rand& r, IPCToken& t) {
  t.ObjectIdType = r.Int<uint8_t>();
  t.ObjectID = r.Int<uint32_t>();
}

void Path(Rand& r, PathToken& t) {
  t.Path = r.Text();
  t.PathLength = bsmfeed::CountedLength(t.Path);
}

void Text(Rand& r, TextToken& t) {
  t.Text = r.Text();
  t.TextLength = bsmfeed::CountedLength(t.Text);
}

void Zonename(Rand& r, ZonenameToken& t) {
  t.Zonename = r.Text();
  t.ZonenameLength = bsmfeed::CountedLength(t.Zonename);
}

void Opaque(Rand& r, OpaqueToken& t) {
  t.Data.resize(r.Upto(40));
  for (auto& b : t.Data) b = r.Int<uint8_t>();
  t.Size = static_cast<uint16_t>(t.Data.size());
}

void PathAttr(Rand& r, PathAttrToken& t) {
  t.Path = r.Texts();
  t.Count = static_cast<uint16_t>(t.Path.size());
}

void InAddr(Rand& r, InAddrToken& t) { t.IpAddress = r.Addr4(); }

void InAddrEX(Rand& r, InAddrEXToken& t) {
  t.IpAddressType = (r.Int<uint8_t>() & 1) != 0 ? 4 : 16;
  t.IpAddress = r.AddrOf(t.IpAddressType);
}

void Ip(Rand& r, IPToken& t) {
  t.VersionAndIHL = r.Int<uint8_t>();
  t.TypeOfService = r.Int<uint8_t>();
  t.Length = r.Int<uint16_t>();
  t.ID = r.Int<uint16_t>();
  t.Offset = r.Int<uint16_t>();
  t.TTL = r.Int<uint8_t>();
  t.Protocol = r.Int<uint8_t>();
  t.Checksum = r.Int<uint16_t>();
  t.SourceAddress = r.Addr4();
  t.DestinationAddress = r.Addr4();
}

void IPort(Rand& r, IPortToken& t) { t.PortNumber = r.Int<uint16_t>(); }

void Socket(Rand& r, SocketToken& t) {
  t.SocketType = r.Int<uint16_t>();
  t.LocalPort = r.Int<uint16_t>();
  t.LocalAddress = r.Addr4();
  t.RemotePort = r.Int<uint16_t>();
  t.RemoteAddress = r.Addr4();
}

void SocketEX(Rand& r, SocketEXToken& t) {
  t.SocketDomain = r.Int<uint16_t>();
  t.SocketType = r.Int<uint16_t>();
  t.AddressType = static_cast<uint16_t>(r.AddrLen());
  t.LocalPort = r.Int<uint16_t>();
  t.LocalIpAddress = r.AddrOf(t.AddressType);
  t.RemotePort = r.Int<uint16_t>();
  t.RemoteIpAddress = r.AddrOf(t.AddressType);
}

void Seq(Rand& r, SeqToken& t) { t.SequenceNumber = r.Int<uint32_t>(); }

void IpcPermission(Rand& r, IPCPermissionToken& t) {
  for (uint32_t* f : {&t.OwnerUserID, &t.OwnerGroupID, &t.CreatorUserID, &t.CreatorGroupID, &t.AccessMode,
                      &t.SequenceNumber, &t.Key})
    *f = r.Int<uint32_t>();
}

void Groups(Rand& r, GroupsToken& t) {
  t.GroupList.resize(r.Upto(16));
  for (auto& g : t.GroupList) g = r.Int<uint32_t>();
  t.NumberOfGroups = static_cast<uint16_t>(t.GroupList.size());
}

void Exit(Rand& r, ExitToken& t) {
  t.Status = r.Int<uint32_t>();
  t.ReturnValue = r.Int<int32_t>();
}

template <class T>
void SockInet(Rand& r, T& t) {
  t.SocketFamily = r.Int<uint16_t>();
  t.Port = r.Int<uint16_t>();
  t.SocketAddress = std::is_same_v<T, SockInet32Token> ? r.Addr4() : r.Addr16();
}

void SockUnix(Rand& r, SockUnixToken& t) {
  t.SocketFamily = r.Int<uint16_t>();
  t.Path = r.Text();
}

void AppleIdentity(Rand& r, AppleIdentityToken& t) {
  t.SignerType = r.Int<uint32_t>();
  t.SignerID = r.Text();
  t.SignerIDLength = bsmfeed::CountedLength(t.SignerID);
  t.SignerIDTruncated = r.Int<uint8_t>();
  t.TeamID = r.Text();
  t.TeamIDLength = bsmfeed::CountedLength(t.TeamID);
  t.TeamIDTruncated = r.Int<uint8_t>();
  t.CDHashLength = static_cast<uint16_t>(r.Upto(32));
  static const char* hex = "0123456789abcdef";
  t.CDHash.clear();
  for (size_t i = 0; i < 2u * t.CDHashLength; ++i) t.CDHash += hex[r.Upto(15)];
}

const Case kCases[] = {
    Of<InvalidToken, Invalid>(),
    Of<OtherFile32Token, OtherFile>(),
    Of<OtherFile64Token, OtherFile>(),
    Of<TrailerToken, Trailer>(),
    Of<Header32Token, Header>(),
    Of<Header64Token, Header>(),
    Of<Header32EXToken, HeaderEX>(),
    Of<Header64EXToken, HeaderEX>(),
    Of<ArbitraryDataToken, Arbitrary>(),
    Of<IPCToken, Ipc>(),
    Of<PathToken, Path>(),
    Of<TextToken, Text>(),
    Of<ZonenameToken, Zonename>(),
    Of<OpaqueToken, Opaque>(),
    Of<Subject32Token, Subject>(),
    Of<Process32Token, Subject>(),
    Of<Subject64Token, Subject>(),
    Of<Process64Token, Subject>(),
    Of<Subject32EXToken, ProcessEX>(),
    Of<Process32EXToken, ProcessEX>(),
    Of<Subject64EXToken, ProcessEX>(),
    Of<Process64EXToken, ProcessEX>(),
    Of<PathAttrToken, PathAttr>(),
    Of<ExecArgsToken, List>(),
    Of<ExecEnvToken, List>(),
    Of<AppleKRB5Principal, List>(),
    Of<AppleCertHashToken, List>(),
    Of<Return32Token, Ret>(),
    Of<Return64Token, Ret>(),
    Of<InAddrToken, InAddr>(),
    Of<InAddrEXToken, InAddrEX>(),
    Of<IPToken, Ip>(),
    Of<IPortToken, IPort>(),
    Of<Arg32Token, Arg>(),
    Of<Arg64Token, Arg>(),
    Of<SocketToken, Socket>(),
    Of<SocketEXToken, SocketEX>(),
    Of<SeqToken, Seq>(),
    Of<IPCPermissionToken, IpcPermission>(),
    Of<GroupsToken, Groups>(),
    Of<Attribute32Token, Attribute>(),
    Of<Attribute64Token, Attribute>(),
    Of<ExitToken, Exit>(),
    Of<SockInet32Token, SockInet>(),
    Of<SockInet128Token, SockInet>(),
    Of<SockUnixToken, SockUnix>(),
    Of<AppleIdentityToken, AppleIdentity>(),
};

const Case* CaseOf(uint8_t id) {
  for (const auto& c : kCases)
    if (c.id == id) return &c;
  return nullptr;
}

TEST(RoundTrip, EveryTokenIdWithRandomFields) {
  Rand r(20240611);
  for (uint8_t id : SupportedTokenIds()) {
    const Case* c = CaseOf(id);
    ASSERT_NE(c, nullptr) << "no generator for id " << int(id);
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(::testing::Message() << "id 0x" << std::hex << int(id) << " round " << std::dec << round);
      TokenPtr want = c->make(r);
      const bsmfeed::Buffer bytes = bsmfeed::Encode(*want);
      ASSERT_FALSE(bytes.empty());

      auto sized = testing::SizeByProtocol(bytes);
      ASSERT_TRUE(sized.size.err.ok()) << sized.size.err.Text();
      ASSERT_EQ(sized.size.size, bytes.size());

      TokenPtr got = NewToken(id);
      ASSERT_TRUE(got->FromBytes(bytes).ok());
      ASSERT_TRUE(c->same(*want, *got));

      MemorySource whole(bytes);
      testing::OneByteSource bytewise(bytes);
      for (ByteSource* src : {static_cast<ByteSource*>(&whole), static_cast<ByteSource*>(&bytewise)}) {
        auto read = ParseTokenFromReader(*src);
        ASSERT_TRUE(read.ok()) << read.error().Text();
        EXPECT_EQ(read->size, bytes.size());
        EXPECT_TRUE(c->same(*want, *read->token));
      }
    }
  }
}

}  // namespace
}  // namespace qv::bsm
