// Encoder -> sizer -> decoder for every token id with random fields, read
// both whole and one byte per read.
#include <gtest/gtest.h>

#include <random>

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

// A token of the id with random fields whose lengths agree with its texts.
TokenPtr RandomToken(uint8_t id, Rand& r) {
  TokenPtr p = NewToken(id);
  switch (id) {
    case InvalidToken::kId: {
      auto& t = static_cast<InvalidToken&>(*p);
      t.Data = r.Text();
      t.Length = static_cast<uint16_t>(t.Data.size() + 2);
      break;
    }
    case OtherFile32Token::kId: OtherFile(r, static_cast<OtherFile32Token&>(*p)); break;
    case OtherFile64Token::kId: OtherFile(r, static_cast<OtherFile64Token&>(*p)); break;
    case TrailerToken::kId: {
      auto& t = static_cast<TrailerToken&>(*p);
      t.TrailerMagic = r.Int<uint16_t>();
      t.RecordByteCount = r.Int<uint32_t>();
      break;
    }
    case Header32Token::kId: Header(r, static_cast<Header32Token&>(*p)); break;
    case Header64Token::kId: Header(r, static_cast<Header64Token&>(*p)); break;
    case Header32EXToken::kId: HeaderEX(r, static_cast<Header32EXToken&>(*p)); break;
    case Header64EXToken::kId: HeaderEX(r, static_cast<Header64EXToken&>(*p)); break;
    case ArbitraryDataToken::kId: {
      auto& t = static_cast<ArbitraryDataToken&>(*p);
      t.HowToPrint = r.Int<uint8_t>();
      t.BasicUnit = static_cast<uint8_t>(r.Upto(4));  // 4: an unknown unit of 0 bytes
      t.UnitCount = static_cast<uint8_t>(r.Upto(20));
      const size_t unit = t.BasicUnit < 4 ? size_t{1} << t.BasicUnit : 0;
      t.DataItems.assign(t.UnitCount, std::vector<uint8_t>(unit));
      for (auto& item : t.DataItems)
        for (auto& b : item) b = r.Int<uint8_t>();
      break;
    }
    case IPCToken::kId: {
      auto& t = static_cast<IPCToken&>(*p);
      t.ObjectIdType = r.Int<uint8_t>();
      t.ObjectID = r.Int<uint32_t>();
      break;
    }
    case PathToken::kId: {
      auto& t = static_cast<PathToken&>(*p);
      t.Path = r.Text();
      t.PathLength = bsmfeed::CountedLength(t.Path);
      break;
    }
    case TextToken::kId: {
      auto& t = static_cast<TextToken&>(*p);
      t.Text = r.Text();
      t.TextLength = bsmfeed::CountedLength(t.Text);
      break;
    }
    case ZonenameToken::kId: {
      auto& t = static_cast<ZonenameToken&>(*p);
      t.Zonename = r.Text();
      t.ZonenameLength = bsmfeed::CountedLength(t.Zonename);
      break;
    }
    case OpaqueToken::kId: {
      auto& t = static_cast<OpaqueToken&>(*p);
      t.Data.resize(r.Upto(40));
      for (auto& b : t.Data) b = r.Int<uint8_t>();
      t.Size = static_cast<uint16_t>(t.Data.size());
      break;
    }
    case Subject32Token::kId: Process(r, static_cast<Subject32Token&>(*p), false); break;
    case Process32Token::kId: Process(r, static_cast<Process32Token&>(*p), false); break;
    case Subject64Token::kId: Process(r, static_cast<Subject64Token&>(*p), false); break;
    case Process64Token::kId: Process(r, static_cast<Process64Token&>(*p), false); break;
    case Subject32EXToken::kId: ProcessEX(r, static_cast<Subject32EXToken&>(*p)); break;
    case Process32EXToken::kId: ProcessEX(r, static_cast<Process32EXToken&>(*p)); break;
    case Subject64EXToken::kId: ProcessEX(r, static_cast<Subject64EXToken&>(*p)); break;
    case Process64EXToken::kId: ProcessEX(r, static_cast<Process64EXToken&>(*p)); break;
    case PathAttrToken::kId: {
      auto& t = static_cast<PathAttrToken&>(*p);
      t.Path = r.Texts();
      t.Count = static_cast<uint16_t>(t.Path.size());
      break;
    }
    case ExecArgsToken::kId: List(r, static_cast<ExecArgsToken&>(*p)); break;
    case ExecEnvToken::kId: List(r, static_cast<ExecEnvToken&>(*p)); break;
    case AppleKRB5Principal::kId: List(r, static_cast<AppleKRB5Principal&>(*p)); break;
    case AppleCertHashToken::kId: List(r, static_cast<AppleCertHashToken&>(*p)); break;
    case Return32Token::kId: Ret(r, static_cast<Return32Token&>(*p)); break;
    case Return64Token::kId: Ret(r, static_cast<Return64Token&>(*p)); break;
    case InAddrToken::kId: static_cast<InAddrToken&>(*p).IpAddress = r.Addr4(); break;
    case InAddrEXToken::kId: {
      auto& t = static_cast<InAddrEXToken&>(*p);
      t.IpAddressType = (r.Int<uint8_t>() & 1) != 0 ? 4 : 16;
      t.IpAddress = r.AddrOf(t.IpAddressType);
      break;
    }
    case IPToken::kId: {
      auto& t = static_cast<IPToken&>(*p);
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
      break;
    }
    case IPortToken::kId: static_cast<IPortToken&>(*p).PortNumber = r.Int<uint16_t>(); break;
    case Arg32Token::kId: Arg(r, static_cast<Arg32Token&>(*p)); break;
    case Arg64Token::kId: Arg(r, static_cast<Arg64Token&>(*p)); break;
    case SocketToken::kId: {
      auto& t = static_cast<SocketToken&>(*p);
      t.SocketType = r.Int<uint16_t>();
      t.LocalPort = r.Int<uint16_t>();
      t.LocalAddress = r.Addr4();
      t.RemotePort = r.Int<uint16_t>();
      t.RemoteAddress = r.Addr4();
      break;
    }
    case SocketEXToken::kId: {
      auto& t = static_cast<SocketEXToken&>(*p);
      t.SocketDomain = r.Int<uint16_t>();
      t.SocketType = r.Int<uint16_t>();
      t.AddressType = static_cast<uint16_t>(r.AddrLen());
      t.LocalPort = r.Int<uint16_t>();
      t.LocalIpAddress = r.AddrOf(t.AddressType);
      t.RemotePort = r.Int<uint16_t>();
      t.RemoteIpAddress = r.AddrOf(t.AddressType);
      break;
    }
    case SeqToken::kId: static_cast<SeqToken&>(*p).SequenceNumber = r.Int<uint32_t>(); break;
    case IPCPermissionToken::kId: {
      auto& t = static_cast<IPCPermissionToken&>(*p);
      for (uint32_t* f : {&t.OwnerUserID, &t.OwnerGroupID, &t.CreatorUserID, &t.CreatorGroupID, &t.AccessMode,
                          &t.SequenceNumber, &t.Key})
        *f = r.Int<uint32_t>();
      break;
    }
    case GroupsToken::kId: {
      auto& t = static_cast<GroupsToken&>(*p);
      t.GroupList.resize(r.Upto(16));
      for (auto& g : t.GroupList) g = r.Int<uint32_t>();
      t.NumberOfGroups = static_cast<uint16_t>(t.GroupList.size());
      break;
    }
    case Attribute32Token::kId: Attribute(r, static_cast<Attribute32Token&>(*p)); break;
    case Attribute64Token::kId: Attribute(r, static_cast<Attribute64Token&>(*p)); break;
    case ExitToken::kId: {
      auto& t = static_cast<ExitToken&>(*p);
      t.Status = r.Int<uint32_t>();
      t.ReturnValue = r.Int<int32_t>();
      break;
    }
    case SockInet32Token::kId: {
      auto& t = static_cast<SockInet32Token&>(*p);
      t.SocketFamily = r.Int<uint16_t>();
      t.Port = r.Int<uint16_t>();
      t.SocketAddress = r.Addr4();
      break;
    }
    case SockInet128Token::kId: {
      auto& t = static_cast<SockInet128Token&>(*p);
      t.SocketFamily = r.Int<uint16_t>();
      t.Port = r.Int<uint16_t>();
      t.SocketAddress = r.Addr16();
      break;
    }
    case SockUnixToken::kId: {
      auto& t = static_cast<SockUnixToken&>(*p);
      t.SocketFamily = r.Int<uint16_t>();
      t.Path = r.Text();
      break;
    }
    case AppleIdentityToken::kId: {
      auto& t = static_cast<AppleIdentityToken&>(*p);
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
      break;
    }
    default: ADD_FAILURE() << "no generator for id " << int(id);
  }
  return p;
}

// Field-by-field equality through the types' defaulted comparisons.
template <class... Ts>
bool SameAs(const BSMToken& a, const BSMToken& b) {
  bool same = false;
  bool found = ((a.Id() == Ts::kId ? (same = static_cast<const Ts&>(a) == static_cast<const Ts&>(b), true) : false) ||
                ...);
  return found && a.Id() == b.Id() && same;
}

bool Same(const BSMToken& a, const BSMToken& b) {
  return SameAs<InvalidToken, OtherFile32Token, TrailerToken, Header32Token, Header32EXToken, ArbitraryDataToken,
                IPCToken, PathToken, Subject32Token, PathAttrToken, Process32Token, Return32Token, TextToken,
                OpaqueToken, InAddrToken, IPToken, IPortToken, Arg32Token, SocketToken, SeqToken,
                IPCPermissionToken, GroupsToken, ExecArgsToken, ExecEnvToken, Attribute32Token, ExitToken,
                ZonenameToken, Arg64Token, Return64Token, Attribute64Token, Header64Token, Subject64Token,
                Process64Token, OtherFile64Token, Header64EXToken, Subject32EXToken, Process32EXToken,
                Subject64EXToken, Process64EXToken, InAddrEXToken, SocketEXToken, SockInet32Token,
                SockInet128Token, SockUnixToken, AppleIdentityToken, AppleKRB5Principal, AppleCertHashToken>(a, b);
}

TEST(RoundTrip, EveryTokenIdWithRandomFields) {
  Rand r(20240611);
  for (uint8_t id : SupportedTokenIds()) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(::testing::Message() << "id 0x" << std::hex << int(id) << " round " << std::dec << round);
      TokenPtr want = RandomToken(id, r);
      const bsmfeed::Buffer bytes = bsmfeed::Encode(*want);
      ASSERT_FALSE(bytes.empty());

      auto sized = testing::SizeByProtocol(bytes);
      ASSERT_TRUE(sized.size.err.ok()) << sized.size.err.Text();
      ASSERT_EQ(sized.size.size, bytes.size());

      TokenPtr got = NewToken(id);
      ASSERT_TRUE(got->FromBytes(bytes).ok());
      ASSERT_TRUE(Same(*want, *got));

      MemorySource whole(bytes);
      testing::OneByteSource bytewise(bytes);
      for (ByteSource* src : {static_cast<ByteSource*>(&whole), static_cast<ByteSource*>(&bytewise)}) {
        auto read = ParseTokenFromReader(*src);
        ASSERT_TRUE(read.ok()) << read.error().Text();
        EXPECT_EQ(read->size, bytes.size());
        EXPECT_TRUE(Same(*want, *read->token));
      }
    }
  }
}

}  // namespace
}  // namespace qv::bsm
