// The BSM token records: one type per supported token id, each able to size
// itself from its leading bytes and to decode itself from its bytes. Numbers
// in tokens are big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qv/bsm/types.h"

namespace qv::bsm {

// 16-byte address; 4-byte addresses are kept in IPv4-mapped IPv6 form.
using Address = std::array<uint8_t, 16>;

// Cause of every decoding failure: "<detail>: broken token".
const Error& ErrBrokenToken();

// Big-endian value of at most 2, 4 or 8 bytes (fewer are fine, none give 0).
Result<uint16_t> BytesToUint16(Bytes b);
Result<uint32_t> BytesToUint32(Bytes b);
Result<uint64_t> BytesToUint64(Bytes b);

// Exactly count NUL-terminated texts from b; missing entries are empty.
std::vector<std::string> CStringList(Bytes b, uint64_t count);

// Sizes a token of any type from its bytes read so far (first byte = id).
TokenSize CalcTokenSizeById(Bytes b);
// A new, empty record for the id, or null when the id has no type.
TokenPtr NewToken(uint8_t id);
// The 47 supported ids in ascending order.
const std::vector<uint8_t>& SupportedTokenIds();

// Ids of the tokens that end with their NUL terminators, with where the NUL
// count starts and how many NULs end the token (count field or fixed 1).
struct NulListLayout {
  size_t first = 0;        // bytes needed before counting
  size_t list_offset = 0;  // where NULs are counted from
  size_t count_offset = 0; // 0: the token ends at its first NUL
  size_t count_width = 0;
};
// The layout for a NUL-ended token id, or nullptr.
const NulListLayout* NulListLayoutFor(uint8_t id);

// Common part of every record type: its id and the sizer of its type.
template <class Self, uint8_t ID, class Iface = BSMToken>
struct Token : Iface {
  static constexpr uint8_t kId = ID;
  uint8_t TokenID = ID;
  uint8_t Id() const override { return ID; }
  TokenSize CalcTokenSize(Bytes b) const override { return Self::Measure(b); }
  // Record types default their field-by-field comparison on top of this.
  bool operator==(const Token& o) const { return TokenID == o.TokenID; }
};

#define QV_BSM_TOKEN_OPS(T)          \
  static TokenSize Measure(Bytes b);  \
  Error FromBytes(Bytes b) override; \
  bool operator==(const T&) const = default

// Header fields shared by the four header kinds.
template <class Self, uint8_t ID, class SecondsT>
struct HeaderToken : Token<Self, ID, BSMHeaderToken> {
  uint32_t RecordByteCount = 0;
  uint8_t VersionNumber = 0;
  bsm::EventType EventType = 0;
  uint16_t EventModifier = 0;
  SecondsT Seconds = 0;
  SecondsT NanoSeconds = 0;
  qv::bsm::EventType GetEventType() const override { return EventType; }
  uint64_t GetRecordByteCount() const override { return RecordByteCount; }
  uint64_t GetSeconds() const override { return Seconds; }
  bool operator==(const HeaderToken&) const = default;
};

struct Header32Token : HeaderToken<Header32Token, 0x14, uint32_t> {
  QV_BSM_TOKEN_OPS(Header32Token);
};
struct Header64Token : HeaderToken<Header64Token, 0x74, uint64_t> {
  QV_BSM_TOKEN_OPS(Header64Token);
};
struct Header32EXToken : HeaderToken<Header32EXToken, 0x15, uint32_t> {
  uint32_t AddressType = 0;
  Address MachineAddress{};
  QV_BSM_TOKEN_OPS(Header32EXToken);
};
struct Header64EXToken : HeaderToken<Header64EXToken, 0x79, uint64_t> {
  uint32_t AddressType = 0;
  Address MachineAddress{};
  QV_BSM_TOKEN_OPS(Header64EXToken);
};

struct TrailerToken : Token<TrailerToken, 0x13> {
  uint16_t TrailerMagic = 0;
  uint32_t RecordByteCount = 0;
  QV_BSM_TOKEN_OPS(TrailerToken);
};

// Subject and process tokens: the acting process and its terminal.
template <class Self, uint8_t ID, class PortT>
struct ProcessToken : Token<Self, ID> {
  uint32_t AuditID = 0;
  uint32_t EffectiveUserID = 0;
  uint32_t EffectiveGroupID = 0;
  uint32_t RealUserID = 0;
  uint32_t RealGroupID = 0;
  uint32_t ProcessID = 0;
  uint32_t SessionID = 0;
  PortT TerminalPortID = 0;
  Address TerminalMachineAddress{};
  bool operator==(const ProcessToken&) const = default;
};
template <class Self, uint8_t ID, class PortT>
struct ProcessEXToken : ProcessToken<Self, ID, PortT> {
  uint32_t TerminalAddressLength = 0;
  bool operator==(const ProcessEXToken&) const = default;
};

struct Subject32Token : ProcessToken<Subject32Token, 0x24, uint32_t> {
  QV_BSM_TOKEN_OPS(Subject32Token);
};
struct Process32Token : ProcessToken<Process32Token, 0x26, uint32_t> {
  QV_BSM_TOKEN_OPS(Process32Token);
};
struct Subject64Token : ProcessToken<Subject64Token, 0x75, uint64_t> {
  QV_BSM_TOKEN_OPS(Subject64Token);
};
struct Process64Token : ProcessToken<Process64Token, 0x77, uint64_t> {
  QV_BSM_TOKEN_OPS(Process64Token);
};
struct Subject32EXToken : ProcessEXToken<Subject32EXToken, 0x7a, uint32_t> {
  QV_BSM_TOKEN_OPS(Subject32EXToken);
};
struct Process32EXToken : ProcessEXToken<Process32EXToken, 0x7b, uint32_t> {
  QV_BSM_TOKEN_OPS(Process32EXToken);
};
struct Subject64EXToken : ProcessEXToken<Subject64EXToken, 0x7c, uint64_t> {
  QV_BSM_TOKEN_OPS(Subject64EXToken);
};
struct Process64EXToken : ProcessEXToken<Process64EXToken, 0x7d, uint64_t> {
  QV_BSM_TOKEN_OPS(Process64EXToken);
};

struct IPCToken : Token<IPCToken, 0x22> {
  uint8_t ObjectIdType = 0;
  uint32_t ObjectID = 0;
  QV_BSM_TOKEN_OPS(IPCToken);
};

template <class Self, uint8_t ID, class ValueT>
struct ReturnToken : Token<Self, ID> {
  uint8_t ErrorNumber = 0;
  ValueT ReturnValue = 0;
  bool operator==(const ReturnToken&) const = default;
};
struct Return32Token : ReturnToken<Return32Token, 0x27, uint32_t> {
  QV_BSM_TOKEN_OPS(Return32Token);
};
struct Return64Token : ReturnToken<Return64Token, 0x72, uint64_t> {
  QV_BSM_TOKEN_OPS(Return64Token);
};

struct InAddrToken : Token<InAddrToken, 0x2a> {
  Address IpAddress{};
  QV_BSM_TOKEN_OPS(InAddrToken);
};
struct InAddrEXToken : Token<InAddrEXToken, 0x7e> {
  uint8_t IpAddressType = 0;
  Address IpAddress{};
  QV_BSM_TOKEN_OPS(InAddrEXToken);
};

struct IPToken : Token<IPToken, 0x2b> {
  uint8_t VersionAndIHL = 0;
  uint8_t TypeOfService = 0;
  uint16_t Length = 0;
  uint16_t ID = 0;
  uint16_t Offset = 0;
  uint8_t TTL = 0;
  uint8_t Protocol = 0;
  uint16_t Checksum = 0;
  Address SourceAddress{};
  Address DestinationAddress{};
  QV_BSM_TOKEN_OPS(IPToken);
};

struct IPortToken : Token<IPortToken, 0x2c> {
  uint16_t PortNumber = 0;
  QV_BSM_TOKEN_OPS(IPortToken);
};

struct SocketToken : Token<SocketToken, 0x2e> {
  uint16_t SocketType = 0;
  uint16_t LocalPort = 0;
  Address LocalAddress{};
  uint16_t RemotePort = 0;
  Address RemoteAddress{};
  QV_BSM_TOKEN_OPS(SocketToken);
};

struct SocketEXToken : Token<SocketEXToken, 0x7f> {
  uint16_t SocketDomain = 0;
  uint16_t SocketType = 0;
  uint16_t AddressType = 0;
  uint16_t LocalPort = 0;
  Address LocalIpAddress{};
  uint16_t RemotePort = 0;
  Address RemoteIpAddress{};
  QV_BSM_TOKEN_OPS(SocketEXToken);
};

struct SeqToken : Token<SeqToken, 0x2f> {
  uint32_t SequenceNumber = 0;
  QV_BSM_TOKEN_OPS(SeqToken);
};

struct IPCPermissionToken : Token<IPCPermissionToken, 0x32> {
  uint32_t OwnerUserID = 0;
  uint32_t OwnerGroupID = 0;
  uint32_t CreatorUserID = 0;
  uint32_t CreatorGroupID = 0;
  uint32_t AccessMode = 0;
  uint32_t SequenceNumber = 0;
  uint32_t Key = 0;
  QV_BSM_TOKEN_OPS(IPCPermissionToken);
};

template <class Self, uint8_t ID, class DeviceT>
struct AttributeToken : Token<Self, ID> {
  uint32_t FileAccessMode = 0;
  uint32_t OwnerUserID = 0;
  uint32_t OwnerGroupID = 0;
  uint32_t FileSystemID = 0;
  uint64_t FileSystemNodeID = 0;
  DeviceT Device = 0;
  bool operator==(const AttributeToken&) const = default;
};
struct Attribute32Token : AttributeToken<Attribute32Token, 0x3e, uint32_t> {
  QV_BSM_TOKEN_OPS(Attribute32Token);
};
struct Attribute64Token : AttributeToken<Attribute64Token, 0x73, uint64_t> {
  QV_BSM_TOKEN_OPS(Attribute64Token);
};

struct ExitToken : Token<ExitToken, 0x52> {
  uint32_t Status = 0;
  int32_t ReturnValue = 0;
  QV_BSM_TOKEN_OPS(ExitToken);
};

struct SockInet32Token : Token<SockInet32Token, 0x80> {
  uint16_t SocketFamily = 0;
  uint16_t Port = 0;
  Address SocketAddress{};
  QV_BSM_TOKEN_OPS(SockInet32Token);
};
struct SockInet128Token : Token<SockInet128Token, 0x81> {
  uint16_t SocketFamily = 0;
  uint16_t Port = 0;
  Address SocketAddress{};
  QV_BSM_TOKEN_OPS(SockInet128Token);
};
struct SockUnixToken : Token<SockUnixToken, 0x82> {
  uint16_t SocketFamily = 0;
  std::string Path;
  QV_BSM_TOKEN_OPS(SockUnixToken);
};

struct InvalidToken : Token<InvalidToken, 0x00> {
  uint16_t Length = 0;
  std::string Data;
  QV_BSM_TOKEN_OPS(InvalidToken);
};

template <class Self, uint8_t ID, class TimeT>
struct OtherFileToken : Token<Self, ID> {
  TimeT Seconds = 0;
  TimeT Microseconds = 0;
  uint16_t FileNameLength = 0;
  std::string PathName;
  bool operator==(const OtherFileToken&) const = default;
};
struct OtherFile32Token : OtherFileToken<OtherFile32Token, 0x11, uint32_t> {
  QV_BSM_TOKEN_OPS(OtherFile32Token);
};
struct OtherFile64Token : OtherFileToken<OtherFile64Token, 0x78, uint64_t> {
  QV_BSM_TOKEN_OPS(OtherFile64Token);
};

struct ArbitraryDataToken : Token<ArbitraryDataToken, 0x21> {
  uint8_t HowToPrint = 0;
  uint8_t BasicUnit = 0;
  uint8_t UnitCount = 0;
  std::vector<std::vector<uint8_t>> DataItems;
  QV_BSM_TOKEN_OPS(ArbitraryDataToken);
};

struct PathToken : Token<PathToken, 0x23> {
  uint16_t PathLength = 0;
  std::string Path;
  QV_BSM_TOKEN_OPS(PathToken);
};
struct TextToken : Token<TextToken, 0x28> {
  uint16_t TextLength = 0;
  std::string Text;
  QV_BSM_TOKEN_OPS(TextToken);
};
struct ZonenameToken : Token<ZonenameToken, 0x60> {
  uint16_t ZonenameLength = 0;
  std::string Zonename;
  QV_BSM_TOKEN_OPS(ZonenameToken);
};
struct OpaqueToken : Token<OpaqueToken, 0x29> {
  uint16_t Size = 0;
  std::vector<uint8_t> Data;
  QV_BSM_TOKEN_OPS(OpaqueToken);
};

template <class Self, uint8_t ID, class ValueT>
struct ArgToken : Token<Self, ID> {
  uint8_t ArgumentID = 0;
  ValueT ArgumentValue = 0;
  uint16_t Length = 0;
  std::string Text;
  bool operator==(const ArgToken&) const = default;
};
struct Arg32Token : ArgToken<Arg32Token, 0x2d, uint32_t> {
  QV_BSM_TOKEN_OPS(Arg32Token);
};
struct Arg64Token : ArgToken<Arg64Token, 0x71, uint64_t> {
  QV_BSM_TOKEN_OPS(Arg64Token);
};

struct GroupsToken : Token<GroupsToken, 0x34> {
  uint16_t NumberOfGroups = 0;
  std::vector<uint32_t> GroupList;
  QV_BSM_TOKEN_OPS(GroupsToken);
};

struct PathAttrToken : Token<PathAttrToken, 0x25> {
  uint16_t Count = 0;
  std::vector<std::string> Path;
  QV_BSM_TOKEN_OPS(PathAttrToken);
};

// Tokens of a 4-byte count followed by that many NUL-terminated texts.
template <class Self, uint8_t ID>
struct StringListToken : Token<Self, ID> {
  uint32_t Count = 0;
  std::vector<std::string> Text;
  bool operator==(const StringListToken&) const = default;
};
struct ExecArgsToken : StringListToken<ExecArgsToken, 0x3c> {
  QV_BSM_TOKEN_OPS(ExecArgsToken);
};
struct ExecEnvToken : StringListToken<ExecEnvToken, 0x3d> {
  QV_BSM_TOKEN_OPS(ExecEnvToken);
};
struct AppleKRB5Principal : StringListToken<AppleKRB5Principal, 0xee> {
  QV_BSM_TOKEN_OPS(AppleKRB5Principal);
};
struct AppleCertHashToken : StringListToken<AppleCertHashToken, 0xef> {
  QV_BSM_TOKEN_OPS(AppleCertHashToken);
};

// Code-signing identity of the acting process.
struct AppleIdentityToken : Token<AppleIdentityToken, 0xed> {
  uint32_t SignerType = 0;
  uint16_t SignerIDLength = 0;
  std::string SignerID;
  uint8_t SignerIDTruncated = 0;
  uint16_t TeamIDLength = 0;
  std::string TeamID;
  uint8_t TeamIDTruncated = 0;
  uint16_t CDHashLength = 0;
  std::string CDHash;  // lower-case hex, two characters per byte
  QV_BSM_TOKEN_OPS(AppleIdentityToken);
};

#undef QV_BSM_TOKEN_OPS

}  // namespace qv::bsm
