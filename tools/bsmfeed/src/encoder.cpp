#include "qv/bsmfeed/encoder.h"

#include <type_traits>

namespace qv::bsmfeed {
namespace {

using namespace qv::bsm;

class Writer {
 public:
  explicit Writer(uint8_t id) { out_.push_back(id); }
  template <class T>
  Writer& Int(T v) {
    using U = std::make_unsigned_t<T>;
    const U u = static_cast<U>(v);
    for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(u >> shift));
    return *this;
  }
  Writer& Addr4(const Address& a) { return Raw(a.data() + 12, 4); }
  Writer& Addr(const Address& a, size_t len) { return len == 4 ? Addr4(a) : Raw(a.data(), 16); }
  Writer& Raw(const uint8_t* p, size_t n) {
    out_.insert(out_.end(), p, p + n);
    return *this;
  }
  Writer& Raw(const std::vector<uint8_t>& v) { return Raw(v.data(), v.size()); }
  // Text followed by its NUL.
  Writer& CStr(const std::string& s) {
    Raw(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    out_.push_back(0);
    return *this;
  }
  // A counted text: nothing for length 0, else the text and its NUL.
  Writer& Counted(uint16_t length, const std::string& s) {
    Int(length);
    return length ? CStr(s) : *this;
  }
  Writer& List(const std::vector<std::string>& v) {
    for (const auto& s : v) CStr(s);
    return *this;
  }
  Buffer Take() { return std::move(out_); }

 private:
  Buffer out_;
};

template <class T>
Buffer HeaderBytes(const T& t, const Address* machine, uint32_t address_type) {
  Writer w(t.TokenID);
  w.Int(t.RecordByteCount).Int(t.VersionNumber).Int(t.EventType).Int(t.EventModifier);
  if (machine) w.Int(address_type).Addr(*machine, address_type);
  return w.Int(t.Seconds).Int(t.NanoSeconds).Take();
}

template <class T>
Writer ProcessHead(const T& t) {
  Writer w(t.TokenID);
  w.Int(t.AuditID).Int(t.EffectiveUserID).Int(t.EffectiveGroupID).Int(t.RealUserID).Int(t.RealGroupID);
  w.Int(t.ProcessID).Int(t.SessionID).Int(t.TerminalPortID);
  return w;
}

template <class T>
Buffer ProcessBytes(const T& t) {
  return ProcessHead(t).Addr4(t.TerminalMachineAddress).Take();
}

template <class T>
Buffer ProcessEXBytes(const T& t) {
  return ProcessHead(t).Int(t.TerminalAddressLength).Addr(t.TerminalMachineAddress, t.TerminalAddressLength).Take();
}

template <class T>
Buffer AttributeBytes(const T& t) {
  Writer w(t.TokenID);
  w.Int(t.FileAccessMode).Int(t.OwnerUserID).Int(t.OwnerGroupID).Int(t.FileSystemID).Int(t.FileSystemNodeID);
  return w.Int(t.Device).Take();
}

template <class T>
Buffer CountedBytes(const T& t, uint16_t length, const std::string& text) {
  return Writer(t.TokenID).Counted(length, text).Take();
}

template <class T>
Buffer ListBytes(const T& t) {
  return Writer(t.TokenID).Int(t.Count).List(t.Text).Take();
}

template <class T>
Buffer ArgBytes(const T& t) {
  return Writer(t.TokenID).Int(t.ArgumentID).Int(t.ArgumentValue).Counted(t.Length, t.Text).Take();
}

template <class T>
Buffer OtherFileBytes(const T& t) {
  return Writer(t.TokenID).Int(t.Seconds).Int(t.Microseconds).Counted(t.FileNameLength, t.PathName).Take();
}

template <class T>
Buffer ReturnBytes(const T& t) {
  return Writer(t.TokenID).Int(t.ErrorNumber).Int(t.ReturnValue).Take();
}

Buffer FromHex(const std::string& hex) {
  auto nib = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  Buffer out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  return out;
}

Buffer IdentityBytes(const AppleIdentityToken& t) {
  Writer w(t.TokenID);
  w.Int(t.SignerType).Counted(t.SignerIDLength, t.SignerID).Int(t.SignerIDTruncated);
  w.Counted(t.TeamIDLength, t.TeamID).Int(t.TeamIDTruncated);
  return w.Int(t.CDHashLength).Raw(FromHex(t.CDHash)).Take();
}

template <class T>
const T& As(const BSMToken& t) {
  return static_cast<const T&>(t);
}

}  // namespace

Buffer Encode(const BSMToken& token) {
  switch (token.Id()) {
    case InvalidToken::kId: {
      auto& t = As<InvalidToken>(token);
      return CountedBytes(t, t.Length, t.Data);
    }
    case OtherFile32Token::kId: return OtherFileBytes(As<OtherFile32Token>(token));
    case OtherFile64Token::kId: return OtherFileBytes(As<OtherFile64Token>(token));
    case TrailerToken::kId: {
      auto& t = As<TrailerToken>(token);
      return Writer(t.TokenID).Int(t.TrailerMagic).Int(t.RecordByteCount).Take();
    }
    case Header32Token::kId: return HeaderBytes(As<Header32Token>(token), nullptr, 0);
    case Header64Token::kId: return HeaderBytes(As<Header64Token>(token), nullptr, 0);
    case Header32EXToken::kId: {
      auto& t = As<Header32EXToken>(token);
      return HeaderBytes(t, &t.MachineAddress, t.AddressType);
    }
    case Header64EXToken::kId: {
      auto& t = As<Header64EXToken>(token);
      return HeaderBytes(t, &t.MachineAddress, t.AddressType);
    }
    case ArbitraryDataToken::kId: {
      auto& t = As<ArbitraryDataToken>(token);
      Writer w(t.TokenID);
      w.Int(t.HowToPrint).Int(t.BasicUnit).Int(t.UnitCount);
      for (const auto& item : t.DataItems) w.Raw(item);
      return w.Take();
    }
    case IPCToken::kId: {
      auto& t = As<IPCToken>(token);
      return Writer(t.TokenID).Int(t.ObjectIdType).Int(t.ObjectID).Take();
    }
    case PathToken::kId: {
      auto& t = As<PathToken>(token);
      return CountedBytes(t, t.PathLength, t.Path);
    }
    case TextToken::kId: {
      auto& t = As<TextToken>(token);
      return CountedBytes(t, t.TextLength, t.Text);
    }
    case ZonenameToken::kId: {
      auto& t = As<ZonenameToken>(token);
      return CountedBytes(t, t.ZonenameLength, t.Zonename);
    }
    case OpaqueToken::kId: {
      auto& t = As<OpaqueToken>(token);
      return Writer(t.TokenID).Int(t.Size).Raw(t.Data).Take();
    }
    case Subject32Token::kId: return ProcessBytes(As<Subject32Token>(token));
    case Process32Token::kId: return ProcessBytes(As<Process32Token>(token));
    case Subject64Token::kId: return ProcessBytes(As<Subject64Token>(token));
    case Process64Token::kId: return ProcessBytes(As<Process64Token>(token));
    case Subject32EXToken::kId: return ProcessEXBytes(As<Subject32EXToken>(token));
    case Process32EXToken::kId: return ProcessEXBytes(As<Process32EXToken>(token));
    case Subject64EXToken::kId: return ProcessEXBytes(As<Subject64EXToken>(token));
    case Process64EXToken::kId: return ProcessEXBytes(As<Process64EXToken>(token));
    case PathAttrToken::kId: {
      auto& t = As<PathAttrToken>(token);
      return Writer(t.TokenID).Int(t.Count).List(t.Path).Take();
    }
    case ExecArgsToken::kId: return ListBytes(As<ExecArgsToken>(token));
    case ExecEnvToken::kId: return ListBytes(As<ExecEnvToken>(token));
    case AppleKRB5Principal::kId: return ListBytes(As<AppleKRB5Principal>(token));
    case AppleCertHashToken::kId: return ListBytes(As<AppleCertHashToken>(token));
    case Return32Token::kId: return ReturnBytes(As<Return32Token>(token));
    case Return64Token::kId: return ReturnBytes(As<Return64Token>(token));
    case InAddrToken::kId: return Writer(token.Id()).Addr4(As<InAddrToken>(token).IpAddress).Take();
    case InAddrEXToken::kId: {
      auto& t = As<InAddrEXToken>(token);
      // The kernel's form: a four-byte type, then 4 or 16 address bytes.
      return Writer(t.TokenID).Int(static_cast<uint32_t>(t.IpAddressType)).Addr(t.IpAddress, t.IpAddressType == 4 ? 4 : 16).Take();
    }
    case IPToken::kId: {
      auto& t = As<IPToken>(token);
      Writer w(t.TokenID);
      w.Int(t.VersionAndIHL).Int(t.TypeOfService).Int(t.Length).Int(t.ID).Int(t.Offset).Int(t.TTL);
      return w.Int(t.Protocol).Int(t.Checksum).Addr4(t.SourceAddress).Addr4(t.DestinationAddress).Take();
    }
    case IPortToken::kId: return Writer(token.Id()).Int(As<IPortToken>(token).PortNumber).Take();
    case Arg32Token::kId: return ArgBytes(As<Arg32Token>(token));
    case Arg64Token::kId: return ArgBytes(As<Arg64Token>(token));
    case SocketToken::kId: {
      auto& t = As<SocketToken>(token);
      Writer w(t.TokenID);
      w.Int(t.SocketType).Int(t.LocalPort).Addr4(t.LocalAddress);
      return w.Int(t.RemotePort).Addr4(t.RemoteAddress).Take();
    }
    case SocketEXToken::kId: {
      auto& t = As<SocketEXToken>(token);
      Writer w(t.TokenID);
      w.Int(t.SocketDomain).Int(t.SocketType).Int(t.AddressType).Int(t.LocalPort);
      if (t.AddressType != 4 && t.AddressType != 16) return w.Take();
      w.Addr(t.LocalIpAddress, t.AddressType).Int(t.RemotePort).Addr(t.RemoteIpAddress, t.AddressType);
      return w.Take();
    }
    case SeqToken::kId: return Writer(token.Id()).Int(As<SeqToken>(token).SequenceNumber).Take();
    case IPCPermissionToken::kId: {
      auto& t = As<IPCPermissionToken>(token);
      Writer w(t.TokenID);
      w.Int(t.OwnerUserID).Int(t.OwnerGroupID).Int(t.CreatorUserID).Int(t.CreatorGroupID);
      return w.Int(t.AccessMode).Int(t.SequenceNumber).Int(t.Key).Take();
    }
    case GroupsToken::kId: {
      auto& t = As<GroupsToken>(token);
      Writer w(t.TokenID);
      w.Int(t.NumberOfGroups);
      for (uint32_t g : t.GroupList) w.Int(g);
      return w.Take();
    }
    case Attribute32Token::kId: return AttributeBytes(As<Attribute32Token>(token));
    case Attribute64Token::kId: return AttributeBytes(As<Attribute64Token>(token));
    case ExitToken::kId: {
      auto& t = As<ExitToken>(token);
      return Writer(t.TokenID).Int(t.Status).Int(t.ReturnValue).Take();
    }
    case SockInet32Token::kId: {
      auto& t = As<SockInet32Token>(token);
      return Writer(t.TokenID).Int(t.SocketFamily).Int(t.Port).Addr4(t.SocketAddress).Take();
    }
    case SockInet128Token::kId: {
      auto& t = As<SockInet128Token>(token);
      return Writer(t.TokenID).Int(t.SocketFamily).Int(t.Port).Addr(t.SocketAddress, 16).Take();
    }
    case SockUnixToken::kId: {
      auto& t = As<SockUnixToken>(token);
      return Writer(t.TokenID).Int(t.SocketFamily).CStr(t.Path).Take();
    }
    case AppleIdentityToken::kId: return IdentityBytes(As<AppleIdentityToken>(token));
    default: return {};
  }
}

Buffer EncodeRecord(EventType event, uint32_t seconds, uint32_t nanoseconds, const std::vector<Buffer>& body) {
  constexpr size_t kHeader = 18, kTrailer = 7;
  size_t total = kHeader + kTrailer;
  for (const auto& b : body) total += b.size();
  Header32Token h;
  h.RecordByteCount = static_cast<uint32_t>(total);
  h.VersionNumber = 11;
  h.EventType = event;
  h.Seconds = seconds;
  h.NanoSeconds = nanoseconds;
  TrailerToken t;
  t.TrailerMagic = 0xb105;
  t.RecordByteCount = h.RecordByteCount;
  Buffer out = Encode(h);
  out.reserve(total);
  for (const auto& b : body) out.insert(out.end(), b.begin(), b.end());
  Buffer tail = Encode(t);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Buffer FileEventRecord(const FileEvent& e) {
  Subject32Token s;
  s.AuditID = s.EffectiveUserID = s.RealUserID = e.uid;
  s.EffectiveGroupID = s.RealGroupID = 20;
  s.ProcessID = e.pid;
  s.SessionID = 100004;
  s.TerminalMachineAddress = Ipv4(0, 0, 0, 0);
  PathToken p;
  p.Path = e.path;
  p.PathLength = CountedLength(p.Path);
  Attribute32Token a;
  a.FileAccessMode = 0100644;
  a.OwnerUserID = e.uid;
  a.OwnerGroupID = 20;
  a.FileSystemID = static_cast<uint32_t>(e.device);  // the 32-bit token keeps the low half
  a.FileSystemNodeID = e.inode;
  AppleIdentityToken id;
  id.SignerType = 1;
  id.SignerID = e.signer_id;
  id.SignerIDLength = CountedLength(id.SignerID);
  id.TeamID = e.team_id;
  id.TeamIDLength = CountedLength(id.TeamID);
  id.CDHash = "3fa1c0de5b7e9d2a41c8f06e7d95b3a1e2c4f6d8";
  id.CDHashLength = 20;
  Return32Token r;
  return EncodeRecord(e.event, e.seconds, 0, {Encode(s), Encode(p), Encode(a), Encode(id), Encode(r)});
}

Address Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

uint16_t CountedLength(const std::string& text) { return static_cast<uint16_t>(text.size() + 1); }

}  // namespace qv::bsmfeed
