/*
 * Measures and decodes the binary tokens of a BSM audit record. A compile-time table indexed by
 * the id byte gives each type its size function and its factory. CalcTokenSizeById returns a final
 * size or the number of further bytes needed, so a reader grows its buffer and asks again.
 * NewToken then makes an undecoded token, whose FromBytes must get exactly the measured bytes,
 * since some texts run to the end of that slice. Decoding goes through Fields, which keeps the
 * first error. The offsets used in decoding must agree with the sizes in the matching Measure.
 */
#include "qv/bsm/tokens.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "qv/endian.h"

namespace qv::bsm {
namespace {

Error Broken(const std::string& detail) { return ErrBrokenToken().Wrap(detail); }

constexpr char kDigits[] = "0123456789abcdef";

std::string Hex(uint64_t v) {
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  return out;
}

void HexBytes(Bytes raw, std::string& out) {
  out.resize(raw.size() * 2);
  for (size_t i = 0; i < raw.size(); ++i) {
    out[2 * i] = kDigits[raw[i] >> 4];
    out[2 * i + 1] = kDigits[raw[i] & 0xf];
  }
}

uint64_t BigEndian(Bytes b) { return LoadBEN(b.data(), b.size()); }

// Reads the fields of one token in layout order; the first failure sticks
// and later reads do nothing, so fields before it stay filled.
class Fields {
 public:
  explicit Fields(Bytes b) : b_(b) {}

  // The width comes from sizeof(T), so the declared type of the member is part of the wire layout:
  // a uint16_t member takes two bytes, and changing its type changes what is read. A failed read
  // leaves out as it was.
  template <class T>
  Fields& Int(size_t off, T& out) {
    if (Need(off, sizeof(T))) out = static_cast<T>(BigEndian(b_.subspan(off, sizeof(T))));
    return *this;
  }
  // A 4-byte address, kept in IPv4-mapped form.
  Fields& Addr4(size_t off, Address& out) {
    if (!Need(off, 4)) return *this;
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, b_.data() + off, 4);
    return *this;
  }
  // Every len other than 4 is read as 16 bytes, so a caller that takes len from the token checks
  // it for 4 or 16 first.
  Fields& Addr(size_t off, size_t len, Address& out) {
    if (len == 4) return Addr4(off, out);
    if (Need(off, 16)) std::memcpy(out.data(), b_.data() + off, 16);
    return *this;
  }
  // Counted text: the bytes from off to the token's end, last byte dropped.
  Fields& Text(size_t off, std::string& out) {
    // Need with n 0 admits an off equal to the size, which is an empty text, and rejects an off
    // past the end, so the subtractions below cannot wrap.
    if (!Need(off, 0)) return *this;
    if (off < b_.size()) out.assign(reinterpret_cast<const char*>(b_.data()) + off, b_.size() - off - 1);
    else out.clear();
    return *this;
  }
  // n bytes holding a text and its terminator; the last byte is dropped.
  Fields& TextN(size_t off, size_t n, std::string& out) {
    if (Need(off, n)) out.assign(reinterpret_cast<const char*>(b_.data()) + off, n ? n - 1 : 0);
    return *this;
  }
  // n raw bytes as lower-case hex text.
  Fields& Hex(size_t off, size_t n, std::string& out) {
    if (Need(off, n)) HexBytes(b_.subspan(off, n), out);
    return *this;
  }
  Fields& Raw(size_t off, size_t n, std::vector<uint8_t>& out) {
    if (Need(off, n)) out.assign(b_.begin() + off, b_.begin() + off + n);
    return *this;
  }
  Fields& List(size_t off, uint64_t count, std::vector<std::string>& out) {
    if (!Need(off, 0)) return *this;
    // A count beyond the list's bytes cannot be met by its NULs.
    if (count > b_.size() - off) {
      Fail("string list count " + std::to_string(count) + " exceeds its " + std::to_string(b_.size() - off) +
           " bytes");
      return *this;
    }
    out = CStringList(b_.subspan(off), count);
    return *this;
  }
  void Fail(const std::string& detail) {
    if (err_.ok()) err_ = Broken(detail);
  }
  bool ok() const { return err_.ok(); }
  Error err() const { return err_; }

 private:
  bool Need(size_t off, size_t n) {
    // Also false once err_ is set, even where the bytes are there; this is what turns the rest of
    // a chain into no-ops.
    if (off + n <= b_.size() && err_.ok()) [[likely]]
      return true;
    return Short(off + n);
  }
  // Kept out of line so the common path above stays small.
  [[gnu::noinline]] bool Short(size_t need) {
    if (err_.ok())
      err_ = Broken("token of " + std::to_string(b_.size()) + " bytes is shorter than its layout (" +
                    std::to_string(need) + " bytes)");
    return false;
  }

  Bytes b_;
  Error err_;
};

TokenSize Fixed(size_t n) { return {n, 0, {}}; }

// A size of 0 with more set means not known yet. want has to exceed b.size(), or the unsigned
// difference wraps; with 1 byte in hand and 3 wanted, more is 2.
TokenSize Ask(size_t want, Bytes b) { return {0, want - b.size(), {}}; }

// Does no bounds check of its own; callers first make sure that off + width bytes are in.
uint64_t FieldAt(Bytes b, size_t off, size_t width) { return BigEndian(b.subspan(off, width)); }

// Table-2 shape: a length or count field decides the size once `first`
// bytes are in.
TokenSize ByField(Bytes b, size_t first, size_t off, size_t width, uint64_t mul, uint64_t add) {
  // The result is field * mul + add, with add covering the fixed bytes. PathToken uses mul 1 and
  // add 3, so length 10 gives 13; GroupsToken uses mul 4, so 2 groups give 11.
  if (b.size() < first) return Ask(first, b);
  return Fixed(FieldAt(b, off, width) * mul + add);
}

// Table-4 shape: an address-type field picks one of two sizes.
TokenSize ByAddressType(Bytes b, size_t first, size_t off, size_t width, size_t size4, size_t size16,
                        const char* what) {
  // first must be at least off + width, as FieldAt reads right after this test, and at most size4,
  // or the request would run into the next token.
  if (b.size() < first) return Ask(first, b);
  uint64_t t = FieldAt(b, off, width);
  if (t == 4) return Fixed(size4);
  if (t == 16) return Fixed(size16);
  return {0, 0, Error("invalid value (" + std::to_string(t) + ") for " + what)};
}

TokenSize ByNuls(uint8_t id, Bytes b) {
  // The pointer is used without a test, so only ids that have a case in NulListLayoutFor may be
  // passed.
  const NulListLayout& l = *NulListLayoutFor(id);
  if (b.size() < l.first) return Ask(l.first, b);
  uint64_t want = l.count_width ? FieldAt(b, l.count_offset, l.count_width) : 1;
  uint64_t nuls = std::count(b.begin() + l.list_offset, b.end(), uint8_t{0});
  // One byte at a time is requested so that b ends on the NUL that completes the list. The size
  // returned is b.size(), hence b must hold nothing past that NUL: bytes of a following token
  // would be counted in. A count of 0 is met at once, with no NULs.
  if (nuls < want) return {0, 1, {}};
  return Fixed(b.size());
}

// Maps the unit code to its width in bytes. An unknown code gives 0, so an ArbitraryDataToken with
// it measures as its 4 leading bytes and decodes to empty items.
size_t UnitSize(uint8_t basic_unit) {
  switch (basic_unit) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    case 3: return 8;
    default: return 0;
  }
}

template <class T>
void ProcessHead(Fields& f, T& t) {
  // Seven 4-byte fields fill bytes 1 to 28; the port at 29 is 4 or 8 bytes wide depending on T, so
  // what follows it is placed by sizeof.
  f.Int(1, t.AuditID).Int(5, t.EffectiveUserID).Int(9, t.EffectiveGroupID).Int(13, t.RealUserID);
  f.Int(17, t.RealGroupID).Int(21, t.ProcessID).Int(25, t.SessionID).Int(29, t.TerminalPortID);
}

template <class T>
Error DecodeProcess(Bytes b, T& t) {
  Fields f(b);
  ProcessHead(f, t);
  f.Addr4(29 + sizeof(t.TerminalPortID), t.TerminalMachineAddress);
  return f.err();
}

template <class T>
Error DecodeProcessEX(Bytes b, T& t, const char* bad_length) {
  Fields f(b);
  ProcessHead(f, t);
  const size_t len_off = 29 + sizeof(t.TerminalPortID);
  f.Int(len_off, t.TerminalAddressLength);
  if (!f.ok()) return f.err();
  if (t.TerminalAddressLength != 4 && t.TerminalAddressLength != 16) return Broken(bad_length);
  f.Addr(len_off + 4, t.TerminalAddressLength, t.TerminalMachineAddress);
  return f.err();
}

template <class T>
Fields HeaderHead(Bytes b, T& t) {
  // Shared by all four header types; these fields end at byte 10, where the plain headers go on
  // with the time and the expanded ones with the address type.
  Fields f(b);
  f.Int(1, t.RecordByteCount).Int(5, t.VersionNumber).Int(6, t.EventType).Int(8, t.EventModifier);
  return f;
}

template <class T>
Error DecodeHeader(Bytes b, T& t) {
  Fields f = HeaderHead(b, t);
  f.Int(10, t.Seconds).Int(10 + sizeof(t.Seconds), t.NanoSeconds);
  return f.err();
}

template <class T>
Error DecodeHeaderEX(Bytes b, T& t) {
  Fields f = HeaderHead(b, t);
  f.Int(10, t.AddressType);
  if (!f.ok()) return f.err();
  if (t.AddressType != 4 && t.AddressType != 16)
    return Broken("invalid value (" + std::to_string(t.AddressType) + ") for address type in expanded header token");
  const size_t a = t.AddressType;
  // The times move with the address: after a 16-byte address seconds start at 30, and the token
  // ends at 38 with 4-byte times or at 46 with 8-byte ones.
  f.Addr(14, a, t.MachineAddress).Int(14 + a, t.Seconds).Int(14 + a + sizeof(t.Seconds), t.NanoSeconds);
  return f.err();
}

template <class T>
Error DecodeAttribute(Bytes b, T& t) {
  Fields f(b);
  // The node id takes 8 bytes in both forms (17 to 24); only Device differs, ending the token at
  // 29 or 33.
  f.Int(1, t.FileAccessMode).Int(5, t.OwnerUserID).Int(9, t.OwnerGroupID).Int(13, t.FileSystemID);
  f.Int(17, t.FileSystemNodeID).Int(25, t.Device);
  return f.err();
}

template <class T>
Error DecodeOtherFile(Bytes b, T& t) {
  // Both times are as wide as Seconds, which places the 2-byte name length at 9 or 17 and the text
  // at 11 or 19.
  constexpr size_t kWidth = sizeof(t.Seconds);
  Fields f(b);
  f.Int(1, t.Seconds).Int(1 + kWidth, t.Microseconds).Int(1 + 2 * kWidth, t.FileNameLength);
  f.Text(3 + 2 * kWidth, t.PathName);
  return f.err();
}

template <class T>
Error DecodeArg(Bytes b, T& t) {
  constexpr size_t kWidth = sizeof(t.ArgumentValue);
  Fields f(b);
  f.Int(1, t.ArgumentID).Int(2, t.ArgumentValue).Int(2 + kWidth, t.Length).Text(4 + kWidth, t.Text);
  return f.err();
}

template <class T>
Error DecodeReturn(Bytes b, T& t) {
  Fields f(b);
  f.Int(1, t.ErrorNumber).Int(2, t.ReturnValue);
  return f.err();
}

template <class T>
Error DecodeStringList(Bytes b, T& t) {
  Fields f(b);
  // In a chained call the object expression is evaluated before the arguments (since C++17), so
  // t.Count is filled by Int before List receives it.
  f.Int(1, t.Count).List(5, t.Count, t.Text);
  return f.err();
}

// Counted-text tokens of the shape id, 2-byte length, text.
Error DecodeCounted(Bytes b, uint16_t& length, std::string& text) {
  // length is kept for the caller but does not bound the text, which runs to the end of b. A
  // length of 5 gives a slice of 8 bytes and a text of 4 characters.
  Fields f(b);
  f.Int(1, length).Text(3, text);
  return f.err();
}

struct TokenType {
  TokenSize (*size)(Bytes) = nullptr;
  TokenPtr (*make)() = nullptr;
};

template <class T>
constexpr TokenType TypeOf() {
  return {&T::Measure, [] { return TokenPtr(std::make_shared<T>()); }};
}

using TypeTable = std::array<TokenType, 256>;

template <class... Ts>
constexpr TypeTable MakeTable() {
  // Starts with 256 null rows and fills one per type at its kId. The types are stored in order, so
  // two with the same kId would leave only the later one, without a diagnostic.
  TypeTable t{};
  ((t[Ts::kId] = TypeOf<Ts>()), ...);
  return t;
}

// A token type that is not listed here can be neither measured nor made by id, whatever methods it
// has.
constexpr TypeTable kTypes = MakeTable<
    InvalidToken, OtherFile32Token, TrailerToken, Header32Token, Header32EXToken, ArbitraryDataToken, IPCToken,
    PathToken, Subject32Token, PathAttrToken, Process32Token, Return32Token, TextToken, OpaqueToken, InAddrToken,
    IPToken, IPortToken, Arg32Token, SocketToken, SeqToken, IPCPermissionToken, GroupsToken, ExecArgsToken,
    ExecEnvToken, Attribute32Token, ExitToken, ZonenameToken, Arg64Token, Return64Token, Attribute64Token,
    Header64Token, Subject64Token, Process64Token, OtherFile64Token, Header64EXToken, Subject32EXToken,
    Process32EXToken, Subject64EXToken, Process64EXToken, InAddrEXToken, SocketEXToken, SockInet32Token,
    SockInet128Token, SockUnixToken, AppleIdentityToken, AppleKRB5Principal, AppleCertHashToken>();

constexpr NulListLayout kPathAttr{3, 3, 1, 2};
constexpr NulListLayout kFourByteCountList{5, 5, 1, 4};
// No count field: the path starts at 3 and ends at its first NUL, and 4 bytes are the least that
// can hold an empty path.
constexpr NulListLayout kSockUnix{4, 3, 0, 0};

}  // namespace

const Error& ErrBrokenToken() {
  static const Error err("broken token");
  return err;
}

Result<uint16_t> BytesToUint16(Bytes b) {
  if (b.size() > 2) return Error("more than two bytes given -> risk of overflow");
  return static_cast<uint16_t>(BigEndian(b));
}

Result<uint32_t> BytesToUint32(Bytes b) {
  if (b.size() > 4) return Error("more than four bytes given -> risk of overflow");
  return static_cast<uint32_t>(BigEndian(b));
}

Result<uint64_t> BytesToUint64(Bytes b) {
  if (b.size() > 8) return Error("more than eight bytes given -> risk of overflow");
  return BigEndian(b);
}

// Returns count entries in every case: when the NULs run out, the rest are empty strings and bytes
// after the last NUL are dropped. The bytes 'a', 0, 'b' with count 3 give "a", "", "". As the
// padding follows count, a caller bounds it first, as Fields::List does.
std::vector<std::string> CStringList(Bytes b, uint64_t count) {
  std::vector<std::string> out;
  out.reserve(std::min<uint64_t>(count, b.size() + 1));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const void* nul = pos < b.size() ? std::memchr(b.data() + pos, 0, b.size() - pos) : nullptr;
    if (nul == nullptr) {
      out.resize(count);
      break;
    }
    size_t end = static_cast<const uint8_t*>(nul) - b.data();
    out.emplace_back(reinterpret_cast<const char*>(b.data()) + pos, end - pos);
    pos = end + 1;
  }
  return out;
}

const NulListLayout* NulListLayoutFor(uint8_t id) {
  switch (id) {
    case PathAttrToken::kId: return &kPathAttr;
    case ExecArgsToken::kId:
    case ExecEnvToken::kId:
    case AppleKRB5Principal::kId:
    case AppleCertHashToken::kId: return &kFourByteCountList;
    case SockUnixToken::kId: return &kSockUnix;
    default: return nullptr;
  }
}

TokenSize CalcTokenSizeById(Bytes b) {
  // Nothing is known without the id byte, so one byte is requested first; the call is then
  // repeated with the longer buffer until more is 0 or an error is set.
  if (b.empty()) return {0, 1, {}};
  const TokenType& t = kTypes[b[0]];
  if (t.size == nullptr) return {0, 0, Error("can't calculate the size of the given token (type): 0x" + Hex(b[0]))};
  return t.size(b);
}

// Null for an unknown id, which a caller must test. The token comes back with its fields not yet
// decoded; FromBytes fills them.
TokenPtr NewToken(uint8_t id) {
  const TokenType& t = kTypes[id];
  return t.make ? t.make() : nullptr;
}

const std::vector<uint8_t>& SupportedTokenIds() {
  static const std::vector<uint8_t> ids = [] {
    std::vector<uint8_t> v;
    // The counter is an int because a uint8_t would wrap after 255 and the loop would not end.
    for (int i = 0; i < 256; ++i)
      if (kTypes[i].make) v.push_back(static_cast<uint8_t>(i));
    return v;
  }();
  return ids;
}

// --- Table 1: fixed sizes ---

TokenSize TrailerToken::Measure(Bytes) { return Fixed(7); }
Error TrailerToken::FromBytes(Bytes b) { return Fields(b).Int(1, TrailerMagic).Int(3, RecordByteCount).err(); }

TokenSize Header32Token::Measure(Bytes) { return Fixed(18); }
Error Header32Token::FromBytes(Bytes b) { return DecodeHeader(b, *this); }

TokenSize Header64Token::Measure(Bytes) { return Fixed(26); }
Error Header64Token::FromBytes(Bytes b) { return DecodeHeader(b, *this); }

TokenSize IPCToken::Measure(Bytes) { return Fixed(6); }
Error IPCToken::FromBytes(Bytes b) { return Fields(b).Int(1, ObjectIdType).Int(2, ObjectID).err(); }

TokenSize Subject32Token::Measure(Bytes) { return Fixed(37); }
Error Subject32Token::FromBytes(Bytes b) { return DecodeProcess(b, *this); }
TokenSize Process32Token::Measure(Bytes) { return Fixed(37); }
Error Process32Token::FromBytes(Bytes b) { return DecodeProcess(b, *this); }
TokenSize Subject64Token::Measure(Bytes) { return Fixed(41); }
Error Subject64Token::FromBytes(Bytes b) { return DecodeProcess(b, *this); }
TokenSize Process64Token::Measure(Bytes) { return Fixed(41); }
Error Process64Token::FromBytes(Bytes b) { return DecodeProcess(b, *this); }

TokenSize Return32Token::Measure(Bytes) { return Fixed(6); }
Error Return32Token::FromBytes(Bytes b) { return DecodeReturn(b, *this); }
TokenSize Return64Token::Measure(Bytes) { return Fixed(10); }
Error Return64Token::FromBytes(Bytes b) { return DecodeReturn(b, *this); }

TokenSize InAddrToken::Measure(Bytes) { return Fixed(5); }
Error InAddrToken::FromBytes(Bytes b) { return Fields(b).Addr4(1, IpAddress).err(); }

// The kernel writes the address type in four bytes: 21 bytes for IPv6 (9
// for IPv4). An older one-byte form (18 bytes) is still read: its second
// byte is the type itself (4 or 16), never 0 as in the four-byte form.
namespace {
Error InAddrEXTypeError() { return Error("unknown 'address type' field in expanded in_addr token"); }
}  // namespace
TokenSize InAddrEXToken::Measure(Bytes b) {
  if (b.size() < 2) return Ask(2, b);
  // In the one-byte form both types take 1 + 1 + 16 = 18 bytes, so type 4 does not shorten the
  // token.
  if (b[1] != 0) return b[1] == 4 || b[1] == 16 ? Fixed(18) : TokenSize{0, 0, InAddrEXTypeError()};
  if (b.size() < 5) return Ask(5, b);
  const uint64_t type = FieldAt(b, 1, 4);
  if (type == 16) return Fixed(21);
  if (type == 4) return Fixed(9);
  return {0, 0, InAddrEXTypeError()};
}
Error InAddrEXToken::FromBytes(Bytes b) {
  if (b.size() > 1 && b[1] != 0) return Fields(b).Int(1, IpAddressType).Addr(2, 16, IpAddress).err();
  // The type is read into a 32-bit local because Int takes its width from the target: reading
  // straight into IpAddressType would consume one byte, which is 0 in this form.
  uint32_t type = 0;
  Fields f(b);
  f.Int(1, type);
  if (!f.ok() || (type != 4 && type != 16)) return f.ok() ? InAddrEXTypeError() : f.err();
  IpAddressType = static_cast<uint8_t>(type);
  return f.Addr(5, type, IpAddress).err();
}

TokenSize IPToken::Measure(Bytes) { return Fixed(21); }
Error IPToken::FromBytes(Bytes b) {
  Fields f(b);
  f.Int(1, VersionAndIHL).Int(2, TypeOfService).Int(3, Length).Int(5, ID).Int(7, Offset).Int(9, TTL);
  f.Int(10, Protocol).Int(11, Checksum).Addr4(13, SourceAddress).Addr4(17, DestinationAddress);
  return f.err();
}

TokenSize IPortToken::Measure(Bytes) { return Fixed(3); }
Error IPortToken::FromBytes(Bytes b) { return Fields(b).Int(1, PortNumber).err(); }

TokenSize SocketToken::Measure(Bytes) { return Fixed(15); }
Error SocketToken::FromBytes(Bytes b) {
  Fields f(b);
  f.Int(1, SocketType).Int(3, LocalPort).Addr4(5, LocalAddress).Int(9, RemotePort).Addr4(11, RemoteAddress);
  return f.err();
}

TokenSize SeqToken::Measure(Bytes) { return Fixed(5); }
Error SeqToken::FromBytes(Bytes b) { return Fields(b).Int(1, SequenceNumber).err(); }

TokenSize IPCPermissionToken::Measure(Bytes) { return Fixed(29); }
Error IPCPermissionToken::FromBytes(Bytes b) {
  Fields f(b);
  f.Int(1, OwnerUserID).Int(5, OwnerGroupID).Int(9, CreatorUserID).Int(13, CreatorGroupID);
  f.Int(17, AccessMode).Int(21, SequenceNumber).Int(25, Key);
  return f.err();
}

TokenSize Attribute32Token::Measure(Bytes) { return Fixed(29); }
Error Attribute32Token::FromBytes(Bytes b) { return DecodeAttribute(b, *this); }
TokenSize Attribute64Token::Measure(Bytes) { return Fixed(33); }
Error Attribute64Token::FromBytes(Bytes b) { return DecodeAttribute(b, *this); }

TokenSize ExitToken::Measure(Bytes) { return Fixed(9); }
Error ExitToken::FromBytes(Bytes b) { return Fields(b).Int(1, Status).Int(5, ReturnValue).err(); }

TokenSize SockInet32Token::Measure(Bytes) { return Fixed(9); }
Error SockInet32Token::FromBytes(Bytes b) {
  return Fields(b).Int(1, SocketFamily).Int(3, Port).Addr4(5, SocketAddress).err();
}
TokenSize SockInet128Token::Measure(Bytes) { return Fixed(21); }
Error SockInet128Token::FromBytes(Bytes b) {
  return Fields(b).Int(1, SocketFamily).Int(3, Port).Addr(5, 16, SocketAddress).err();
}

// --- Table 2: sized by a length or count field ---

// A zero length would give a size of 2 although three bytes had to be read
// to learn it; the token is at least those three bytes.
TokenSize InvalidToken::Measure(Bytes b) {
  TokenSize s = ByField(b, 3, 1, 2, 1, 2);
  // While more is set the size is still unknown and must stay 0, so the minimum applies only to a
  // final size.
  if (s.more == 0) s.size = std::max<size_t>(s.size, 3);
  return s;
}
Error InvalidToken::FromBytes(Bytes b) {
  return Fields(b).Int(1, Length).Text(3, Data).err();
}

TokenSize OtherFile32Token::Measure(Bytes b) { return ByField(b, 11, 9, 2, 1, 11); }
Error OtherFile32Token::FromBytes(Bytes b) { return DecodeOtherFile(b, *this); }
TokenSize OtherFile64Token::Measure(Bytes b) { return ByField(b, 19, 17, 2, 1, 19); }
Error OtherFile64Token::FromBytes(Bytes b) { return DecodeOtherFile(b, *this); }

TokenSize ArbitraryDataToken::Measure(Bytes b) {
  if (b.size() < 4) return Ask(4, b);
  return Fixed(4 + UnitSize(b[2]) * b[3]);
}
Error ArbitraryDataToken::FromBytes(Bytes b) {
  Fields f(b);
  f.Int(1, HowToPrint).Int(2, BasicUnit).Int(3, UnitCount);
  if (!f.ok()) return f.err();
  const size_t unit = UnitSize(BasicUnit);
  // The outer vector gets its full length first, so DataItems has UnitCount entries even if a
  // later read fails; those not reached stay empty.
  DataItems.assign(UnitCount, {});
  for (size_t i = 0; i < UnitCount && f.ok(); ++i) f.Raw(4 + i * unit, unit, DataItems[i]);
  return f.err();
}

TokenSize PathToken::Measure(Bytes b) { return ByField(b, 3, 1, 2, 1, 3); }
Error PathToken::FromBytes(Bytes b) { return DecodeCounted(b, PathLength, Path); }
TokenSize TextToken::Measure(Bytes b) { return ByField(b, 3, 1, 2, 1, 3); }
Error TextToken::FromBytes(Bytes b) { return DecodeCounted(b, TextLength, Text); }
TokenSize ZonenameToken::Measure(Bytes b) { return ByField(b, 3, 1, 2, 1, 3); }
Error ZonenameToken::FromBytes(Bytes b) { return DecodeCounted(b, ZonenameLength, Zonename); }

TokenSize OpaqueToken::Measure(Bytes b) { return ByField(b, 3, 1, 2, 1, 3); }
Error OpaqueToken::FromBytes(Bytes b) {
  Fields f(b);
  f.Int(1, Size);
  // All Size bytes are kept, as Raw drops no terminator.
  if (f.ok()) f.Raw(3, Size, Data);
  return f.err();
}

TokenSize Arg32Token::Measure(Bytes b) { return ByField(b, 8, 6, 2, 1, 8); }
Error Arg32Token::FromBytes(Bytes b) { return DecodeArg(b, *this); }
TokenSize Arg64Token::Measure(Bytes b) { return ByField(b, 12, 10, 2, 1, 12); }
Error Arg64Token::FromBytes(Bytes b) { return DecodeArg(b, *this); }

TokenSize GroupsToken::Measure(Bytes b) { return ByField(b, 3, 1, 2, 4, 3); }
Error GroupsToken::FromBytes(Bytes b) {
  Fields f(b);
  f.Int(1, NumberOfGroups);
  if (!f.ok()) return f.err();
  GroupList.assign(NumberOfGroups, 0);
  for (size_t i = 0; i < NumberOfGroups && f.ok(); ++i) f.Int(3 + 4 * i, GroupList[i]);
  return f.err();
}

TokenSize AppleIdentityToken::Measure(Bytes b) {
  // The size depends on three lengths, each placed after the data of the one before. Every request
  // is the smallest total that the lengths known so far allow, so it does not reach past the
  // token. With lengths 3, 2 and 20 the totals are 13, 16, 18 and finally 38.
  if (b.size() < 13) return Ask(13, b);
  const size_t a = FieldAt(b, 5, 2);
  if (b.size() < 13 + a) return Ask(13 + a, b);
  const size_t bl = FieldAt(b, 8 + a, 2);
  if (b.size() < 13 + a + bl) return Ask(13 + a + bl, b);
  return Fixed(13 + a + bl + FieldAt(b, 11 + a + bl, 2));
}
Error AppleIdentityToken::FromBytes(Bytes b) {
  Fields f(b);
  f.Int(1, SignerType).Int(5, SignerIDLength);
  const size_t a = SignerIDLength;
  f.TextN(7, a, SignerID).Int(7 + a, SignerIDTruncated).Int(8 + a, TeamIDLength);
  const size_t bl = TeamIDLength;
  f.TextN(10 + a, bl, TeamID).Int(10 + a + bl, TeamIDTruncated).Int(11 + a + bl, CDHashLength);
  return f.Hex(13 + a + bl, CDHashLength, CDHash).err();
}

// --- Table 3: ended by NUL terminators ---

TokenSize PathAttrToken::Measure(Bytes b) { return ByNuls(kId, b); }
Error PathAttrToken::FromBytes(Bytes b) { return Fields(b).Int(1, Count).List(3, Count, Path).err(); }
TokenSize ExecArgsToken::Measure(Bytes b) { return ByNuls(kId, b); }
Error ExecArgsToken::FromBytes(Bytes b) { return DecodeStringList(b, *this); }
TokenSize ExecEnvToken::Measure(Bytes b) { return ByNuls(kId, b); }
Error ExecEnvToken::FromBytes(Bytes b) { return DecodeStringList(b, *this); }
TokenSize AppleKRB5Principal::Measure(Bytes b) { return ByNuls(kId, b); }
Error AppleKRB5Principal::FromBytes(Bytes b) { return DecodeStringList(b, *this); }
TokenSize AppleCertHashToken::Measure(Bytes b) { return ByNuls(kId, b); }
Error AppleCertHashToken::FromBytes(Bytes b) { return DecodeStringList(b, *this); }
TokenSize SockUnixToken::Measure(Bytes b) { return ByNuls(kId, b); }
// The slice ends on the NUL that completed it in ByNuls, and that is the byte Text drops.
Error SockUnixToken::FromBytes(Bytes b) { return Fields(b).Int(1, SocketFamily).Text(3, Path).err(); }

// --- Table 4: sized by an address-type field ---

TokenSize Header32EXToken::Measure(Bytes b) {
  // 26 is 14 + 4 + 4 + 4 and 38 is 14 + 16 + 4 + 4, the ends that DecodeHeaderEX reaches.
  return ByAddressType(b, 19, 10, 4, 26, 38, "'address type' field in 32bit expanded header token");
}
Error Header32EXToken::FromBytes(Bytes b) { return DecodeHeaderEX(b, *this); }
TokenSize Header64EXToken::Measure(Bytes b) {
  return ByAddressType(b, 15, 10, 4, 34, 46, "'address type' field in 64bit expanded header token");
}
Error Header64EXToken::FromBytes(Bytes b) { return DecodeHeaderEX(b, *this); }

TokenSize Subject32EXToken::Measure(Bytes b) {
  return ByAddressType(b, 37, 33, 4, 41, 53, "'terminal address length' field in 32bit expanded subject token");
}
Error Subject32EXToken::FromBytes(Bytes b) {
  return DecodeProcessEX(b, *this, "can't process length of terminal machine address in 32bit expanded subject token");
}
TokenSize Process32EXToken::Measure(Bytes b) {
  return ByAddressType(b, 37, 33, 4, 41, 53, "'terminal address length' field in 32bit expanded process token");
}
Error Process32EXToken::FromBytes(Bytes b) {
  return DecodeProcessEX(b, *this, "invalid value for address length in 32bit expanded process token");
}
TokenSize Subject64EXToken::Measure(Bytes b) {
  return ByAddressType(b, 41, 37, 4, 45, 57, "'terminal address length' field in 64bit expanded subject token");
}
Error Subject64EXToken::FromBytes(Bytes b) {
  return DecodeProcessEX(b, *this, "can't process length of terminal machine address in 64bit expanded subject token");
}
TokenSize Process64EXToken::Measure(Bytes b) {
  return ByAddressType(b, 41, 37, 4, 45, 57, "'terminal address length' field in 64bit expanded process token");
}
Error Process64EXToken::FromBytes(Bytes b) {
  return DecodeProcessEX(b, *this, "invalid value for address length in 64bit expanded process token");
}

TokenSize SocketEXToken::Measure(Bytes b) {
  // The address counts twice, once for each end: 11 + 2 * 4 = 19 and 11 + 2 * 16 = 43.
  return ByAddressType(b, 7, 5, 2, 19, 43, "'address type' field in expanded socket token");
}
Error SocketEXToken::FromBytes(Bytes b) {
  Fields f(b);
  f.Int(1, SocketDomain).Int(3, SocketType).Int(5, AddressType).Int(7, LocalPort);
  // An unknown address type leaves the addresses and the remote port unset.
  if (!f.ok() || (AddressType != 4 && AddressType != 16)) return f.err();
  const size_t a = AddressType;
  // With a = 4 the remote port is at 13 and the remote address at 15; with a = 16 they are at 25
  // and 27.
  f.Addr(9, a, LocalIpAddress).Int(9 + a, RemotePort).Addr(11 + a, a, RemoteIpAddress);
  return f.err();
}

}  // namespace qv::bsm
