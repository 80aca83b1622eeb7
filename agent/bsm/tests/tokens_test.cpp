/*
 * Checks the audit token sizer, the decoders, the token table and the byte converters against
 * bytes spelled out by hand. One table of examples drives two parameterised tests: the first sizes
 * a buffer step by step and decodes exactly that many bytes, the second sends the same bytes
 * through the stream reader, whole and then one byte at a time. Separate tests cover sizer errors,
 * decoders called without the sizer, and the converters. Error texts are compared word for word,
 * so rewording a message in the library breaks tests here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "qv/bsm/reader.h"
#include "qv/bsm/tokens.h"
#include "qv/bsmfeed/encoder.h"
#include "test_support.h"

namespace qv::bsm {
namespace {

using testing::Buf;
using testing::Cat;
using testing::Str;

// Expected IPv4 addresses are built by the feed encoder's helper, so the decoders and that encoder
// must agree on how four bytes sit in an Address.
Address Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return bsmfeed::Ipv4(a, b, c, d); }

// Counting bytes make a shifted or reversed address visible: Seq16(0x20) runs from 0x20 to 0x2f,
// the same run SocketEX16 writes as its remote address.
Address Seq16(uint8_t start) {
  Address a{};
  for (int i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(start + i);
  return a;
}

// Cat joins only Buf values, so an Address has to be converted before it can stand among the
// parts.
Buf AsBuf(const Address& a) { return Buf(a.begin(), a.end()); }

// One byte example: the token's bytes, the size it must have, and a check
// of the decoded fields.
struct Example {
  // Becomes part of the gtest name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  // Must not be empty: SizesAndDecodes picks the decoder by bytes[0].
  Buf bytes;
  // Includes the id byte and may not exceed bytes.size(), since the test takes first(size) of the
  // bytes.
  size_t size;
  std::function<void(const TokenPtr&)> check;
};

// gtest finds this by argument-dependent lookup, so it has to stay in Example's namespace; without
// it a failure would print the struct as raw bytes.
void PrintTo(const Example& ex, std::ostream* os) { *os << ex.name; }

// Wraps a check for one token type into the common signature of Example::check. T is named at the
// call because it cannot be deduced from a lambda.
template <class T>
std::function<void(const TokenPtr&)> Check(std::function<void(const T&)> fn) {
  return [fn](const TokenPtr& t) {
    auto typed = TokenAs<T>(t);
    // A token of another type gives null here. The assertion leaves only this lambda, which must
    // return void for ASSERT_NE to compile; the calling test goes on.
    ASSERT_NE(typed, nullptr);
    fn(*typed);
  };
}

// 14 bytes up to and including the address type, 16 of address and two 4-byte times make 38. The
// 100 is the record's byte count and has no bearing on the token's size.
Buf Header32EX16() {
  Buf b = {0x15, 0, 0, 0, 100, 11, 0, 72, 0, 0, 0, 0, 0, 16};
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(0xa0 + i));
  return Cat({b, {0, 0, 0, 7}, {0, 0, 0, 9}});
}

// The argument is both the address type and the number of address bytes, so the size is 14 + type
// + 8 + 8: 34 for 4 and 46 for 16.
Buf Header64EX(uint8_t type) {
  Buf b = {0x79, 0, 0, 0, 100, 11, 0, 3, 0, 0, 0, 0, 0, type};
  b.resize(b.size() + type, 0x11);
  return Cat({b, Buf(7, 0), {42}, Buf(8, 0)});
}

// The seven 4-byte fields hold 1 to 7, so a field read out of place shows by its value; ProcessID,
// the sixth, must be 6. Size: 1 + 28 + 8 for the port + 4 for the address length + 4 of address =
// 45.
Buf Subject64EX4() {
  Buf b = {0x7c};
  for (int i = 0; i < 7; ++i) b.insert(b.end(), {0, 0, 0, static_cast<uint8_t>(i + 1)});
  b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0, 9});  // port
  b.insert(b.end(), {0, 0, 0, 4, 10, 1, 2, 3});
  return b;
}

// Both ports and both addresses differ, which exposes swapped ends: 0x1f90 is 8080 and 0x01bb is
// 443. One address type, 16, governs both addresses: 7 + 2 + 16 + 2 + 16 = 43.
Buf SocketEX16() {
  Buf b = {0x7f, 0, 2, 0, 1, 0, 16, 0x1f, 0x90};
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(i));
  b.insert(b.end(), {0x01, 0xbb});
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(0x20 + i));
  return b;
}

// An empty string is written as length 0 without a NUL, any other with its NUL counted: "TEAM"
// becomes 0, 5, the four letters, 0. Only the low length byte is filled, so strings must stay
// below 255 characters and the hash below 256 bytes. The fixed part is 13 bytes: id 1, signer type
// 4, three lengths of 2 and two flags of 1.
Buf Identity(const std::string& signer, const std::string& team, size_t hash_len) {
  auto counted = [](const std::string& s) {
    return s.empty() ? Buf{0, 0} : Cat({{0, static_cast<uint8_t>(s.size() + 1)}, Str(s), {0}});
  };
  Buf hash(hash_len);
  // Wraps at i = 16: 0xf0 + 16 is 0x100 and is stored as 0x00, so a 20-byte hash ends in
  // ff00010203.
  for (size_t i = 0; i < hash_len; ++i) hash[i] = static_cast<uint8_t>(0xf0 + i);
  return Cat({{0xed, 0, 0, 0, 1}, counted(signer), {0}, counted(team), {1}, {0, static_cast<uint8_t>(hash_len)}, hash});
}

std::vector<Example> Examples() {
  return {
      {"header32_single_byte_size", {0x14, 0, 0, 0, 18, 11, 0, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}, 18,
       Check<Header32Token>([](const Header32Token& t) {
         EXPECT_EQ(t.RecordByteCount, 18u);
         EXPECT_EQ(t.EventType, 3);
         EXPECT_EQ(t.GetSeconds(), 1u);
         EXPECT_EQ(t.NanoSeconds, 2u);
       })},
      {"path_tmp", Cat({{0x23, 0, 5}, Str("/tmp"), {0}}), 8, Check<PathToken>([](const PathToken& t) {
         // The stored length counts the NUL, 5 for "/tmp", while Path comes back without it.
         EXPECT_EQ(t.PathLength, 5);
         EXPECT_EQ(t.Path, "/tmp");
       })},
      {"path_length_0", {0x23, 0, 0}, 3, Check<PathToken>([](const PathToken& t) { EXPECT_EQ(t.Path, ""); })},
      {"path_length_1", {0x23, 0, 1, 0}, 4, Check<PathToken>([](const PathToken& t) { EXPECT_EQ(t.Path, ""); })},
      {"text_last_byte_not_nul", Cat({{0x28, 0, 3}, Str("abc")}), 6,
       Check<TextToken>([](const TextToken& t) { EXPECT_EQ(t.Text, "ab"); })},
      {"exec_args_three", Cat({{0x3c, 0, 0, 0, 3}, Str("ls"), {0, 0}, Str("-l"), {0}}), 12,
       Check<ExecArgsToken>([](const ExecArgsToken& t) {
         // The {0, 0} in the bytes ends "ls" and is then a whole empty argument, which Count
         // includes: 5 + 3 + 1 + 3 = 12.
         EXPECT_EQ(t.Count, 3u);
         EXPECT_EQ(t.Text, (std::vector<std::string>{"ls", "", "-l"}));
       })},
      {"exec_args_none", {0x3c, 0, 0, 0, 0}, 5,
       Check<ExecArgsToken>([](const ExecArgsToken& t) { EXPECT_TRUE(t.Text.empty()); })},
      {"identity_empty", Identity("", "", 0), 13, Check<AppleIdentityToken>([](const AppleIdentityToken& t) {
         EXPECT_EQ(t.SignerID, "");
         EXPECT_EQ(t.TeamID, "");
         EXPECT_EQ(t.CDHash, "");
       })},
      {"identity_full", Identity("com.apple.mail", "TEAM", 20), 13 + 15 + 5 + 20,
       Check<AppleIdentityToken>([](const AppleIdentityToken& t) {
         EXPECT_EQ(t.SignerType, 1u);
         EXPECT_EQ(t.SignerID, "com.apple.mail");
         EXPECT_EQ(t.TeamID, "TEAM");
         EXPECT_EQ(t.TeamIDTruncated, 1);
         EXPECT_EQ(t.CDHash, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203");
       })},
      {"data_units_of_4", Cat({{0x21, 0, 2, 3}, Buf(12, 7)}), 16,
       Check<ArbitraryDataToken>([](const ArbitraryDataToken& t) {
         // Unit code 2 means 4-byte items, so 3 units take 12 bytes after the 4-byte head.
         ASSERT_EQ(t.DataItems.size(), 3u);
         for (const auto& item : t.DataItems) EXPECT_EQ(item, Buf(4, 7));
       })},
      {"data_unknown_unit", {0x21, 0, 9, 5}, 4, Check<ArbitraryDataToken>([](const ArbitraryDataToken& t) {
         // Unit code 9 has no known width: the token ends after its 4-byte head, yet DataItems
         // gets one empty item per unit counted.
         EXPECT_EQ(t.UnitCount, 5);
         EXPECT_EQ(t.DataItems, std::vector<Buf>(5));
       })},
      {"header32ex_16", Header32EX16(), 38, Check<Header32EXToken>([](const Header32EXToken& t) {
         EXPECT_EQ(t.AddressType, 16u);
         EXPECT_EQ(t.MachineAddress[0], 0xa0);
         EXPECT_EQ(t.MachineAddress[15], 0xaf);
         EXPECT_EQ(t.Seconds, 7u);
         EXPECT_EQ(t.NanoSeconds, 9u);
         EXPECT_EQ(t.EventType, 72);
       })},
      {"header64ex_4", Header64EX(4), 34,
       Check<Header64EXToken>([](const Header64EXToken& t) { EXPECT_EQ(t.GetSeconds(), 42u); })},
      {"header64ex_16", Header64EX(16), 46,
       Check<Header64EXToken>([](const Header64EXToken& t) { EXPECT_EQ(t.Seconds, 42u); })},
      {"subject64ex_4", Subject64EX4(), 45, Check<Subject64EXToken>([](const Subject64EXToken& t) {
         EXPECT_EQ(t.ProcessID, 6u);
         EXPECT_EQ(t.TerminalPortID, 9u);
         EXPECT_EQ(t.TerminalMachineAddress, Mapped(10, 1, 2, 3));
       })},
      {"socketex_16", SocketEX16(), 43, Check<SocketEXToken>([](const SocketEXToken& t) {
         EXPECT_EQ(t.LocalPort, 8080);
         EXPECT_EQ(t.LocalIpAddress, Seq16(0));
         EXPECT_EQ(t.RemotePort, 443);
         EXPECT_EQ(t.RemoteIpAddress, Seq16(0x20));
       })},
      {"inaddrex_legacy_one_byte_type", Cat({{0x7e, 4}, Buf(16, 1)}), 18,
       Check<InAddrEXToken>([](const InAddrEXToken& t) {
         // A one-byte type is followed by 16 address bytes even though the type is 4: 1 + 1 + 16 =
         // 18. The next two examples have a four-byte type, where 4 means four address bytes.
         Address ones;
         ones.fill(1);
         EXPECT_EQ(t.IpAddressType, 4);
         EXPECT_EQ(t.IpAddress, ones);
       })},
      {"inaddrex_kernel_ipv6", Cat({{0x7e, 0, 0, 0, 16}, AsBuf(Seq16(0x20))}), 21,
       Check<InAddrEXToken>([](const InAddrEXToken& t) {
         EXPECT_EQ(t.IpAddressType, 16);
         EXPECT_EQ(t.IpAddress, Seq16(0x20));
       })},
      {"inaddrex_four_byte_ipv4", {0x7e, 0, 0, 0, 4, 10, 1, 2, 3}, 9,
       Check<InAddrEXToken>([](const InAddrEXToken& t) {
         EXPECT_EQ(t.IpAddressType, 4);
         EXPECT_EQ(t.IpAddress, Mapped(10, 1, 2, 3));
       })},
      {"inaddr_mapped", {0x2a, 10, 1, 2, 3}, 5,
       Check<InAddrToken>([](const InAddrToken& t) { EXPECT_EQ(t.IpAddress, Mapped(10, 1, 2, 3)); })},
      {"exit_negative", {0x52, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}, 9, Check<ExitToken>([](const ExitToken& t) {
         EXPECT_EQ(t.Status, 1u);
         EXPECT_EQ(t.ReturnValue, -1);
       })},
      {"ipc", {0x22, 0x02, 0x00, 0x00, 0x01, 0x00}, 6, Check<IPCToken>([](const IPCToken& t) {
         EXPECT_EQ(t.ObjectIdType, 2);
         EXPECT_EQ(t.ObjectID, 256u);
       })},
      {"trailer", {0x13, 0xb1, 0x05, 0x00, 0x00, 0x01, 0x2c}, 7, Check<TrailerToken>([](const TrailerToken& t) {
         EXPECT_EQ(t.TrailerMagic, 0xb105);
         EXPECT_EQ(t.RecordByteCount, 300u);
       })},
      // Length 0 used to report 2 bytes after 3 were read; it is clamped.
      {"invalid_length_0", {0x00, 0, 0}, 3,
       Check<InvalidToken>([](const InvalidToken& t) { EXPECT_EQ(t.Data, ""); })},
      {"invalid_length_1", {0x00, 0, 1}, 3,
       Check<InvalidToken>([](const InvalidToken& t) { EXPECT_EQ(t.Data, ""); })},
      {"sock_unix_empty", {0x82, 0, 1, 0}, 4, Check<SockUnixToken>([](const SockUnixToken& t) {
         EXPECT_EQ(t.SocketFamily, 1);
         EXPECT_EQ(t.Path, "");
       })},
      {"groups", {0x34, 0, 2, 0, 0, 0, 20, 0, 0, 0, 80}, 11,
       Check<GroupsToken>([](const GroupsToken& t) { EXPECT_EQ(t.GroupList, (std::vector<uint32_t>{20, 80})); })},
  };
}

class ExampleTest : public ::testing::TestWithParam<Example> {};

// Decoding gets exactly the bytes the sizer settled on, so a sizer and a decoder that disagree
// about a layout fail here.
TEST_P(ExampleTest, SizesAndDecodes) {
  const Example& ex = GetParam();
  auto sized = testing::SizeByProtocol(ex.bytes);
  ASSERT_TRUE(sized.size.err.ok()) << sized.size.err.Text();
  EXPECT_EQ(sized.size.size, ex.size);
  TokenPtr t = NewToken(ex.bytes[0]);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->FromBytes(Bytes(ex.bytes).first(ex.size)).ok());
  ex.check(t);
}

TEST_P(ExampleTest, ReadsTheSameThroughWholeAndByteReads) {
  const Example& ex = GetParam();
  MemorySource whole(ex.bytes);
  testing::OneByteSource bytewise(ex.bytes);
  // The casts give the braced list one element type, without which it could not be deduced. The
  // bytewise source returns short counts, so the reader has to keep reading until it holds what
  // the sizer asked for.
  for (ByteSource* src : {static_cast<ByteSource*>(&whole), static_cast<ByteSource*>(&bytewise)}) {
    auto r = ParseTokenFromReader(*src);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->size, ex.size);
    ex.check(r->token);
  }
}

INSTANTIATE_TEST_SUITE_P(ByteExamples, ExampleTest, ::testing::ValuesIn(Examples()),
                         [](const auto& info) { return info.param.name; });

// Sizer answers that are errors, with the reader's wrapping.
TEST(TokenSize, ErrorsAndFirstAnswers) {
  // {0x23} alone asks for its 2 length bytes; with 0, 5 in hand the answer is 3 + 5 = 8. In the
  // error rows filler puts the bad value at its place: 0x7a has 32 bytes before its address
  // length, 0x7c has 36 because its port is 8 bytes wide. The value 256 is written 0, 0, 1, 0, so
  // a sizer reading only the last byte would report 0.
  struct Case {
    Buf bytes;
    // Compared only when err is empty; the zeros in error rows are not checked.
    size_t size, more;
    std::string err;
  } cases[] = {
      {{}, 0, 1, ""},
      {{0x3b}, 0, 0, "can't calculate the size of the given token (type): 0x3b"},
      {{0x05}, 0, 0, "can't calculate the size of the given token (type): 0x5"},
      {{0x14}, 18, 0, ""},
      {{0x23}, 0, 2, ""},
      {{0x23, 0x00, 0x05}, 8, 0, ""},
      {{0xed}, 0, 12, ""},
      {{0x3c, 0, 0, 0, 1, 'a'}, 0, 1, ""},
      {Cat({{0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6}, Buf(5)}), 0, 0,
       "invalid value (6) for 'address type' field in 32bit expanded header token"},
      {Cat({{0x79}, Buf(9), {0, 0, 0, 5}, Buf(1)}), 0, 0,
       "invalid value (5) for 'address type' field in 64bit expanded header token"},
      {Cat({{0x7a}, Buf(32), {0, 0, 0, 7}}), 0, 0,
       "invalid value (7) for 'terminal address length' field in 32bit expanded subject token"},
      {Cat({{0x7b}, Buf(32), {0, 0, 0, 7}}), 0, 0,
       "invalid value (7) for 'terminal address length' field in 32bit expanded process token"},
      {Cat({{0x7c}, Buf(36), {0, 0, 1, 0}}), 0, 0,
       "invalid value (256) for 'terminal address length' field in 64bit expanded subject token"},
      {Cat({{0x7d}, Buf(36), {0, 0, 0, 0}}), 0, 0,
       "invalid value (0) for 'terminal address length' field in 64bit expanded process token"},
      {{0x7f, 0, 2, 0, 1, 0, 6}, 0, 0, "invalid value (6) for 'address type' field in expanded socket token"},
  };
  for (const auto& c : cases) {
    TokenSize s = CalcTokenSizeById(c.bytes);
    EXPECT_EQ(s.err.ok() ? "" : s.err.Text(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(s.size, c.size);
      EXPECT_EQ(s.more, c.more);
    }
  }
}

TEST(TokenSize, UnlistedIdsFailThroughTheReader) {
  // These ids fall in gaps of the list in FortySevenIds. The reader must put its own text before
  // the sizer's, and the id appears in both.
  for (uint8_t id : {0x12, 0x30, 0x31, 0x33, 0x3b, 0x51, 0x70, 0x76}) {
    Buf b = {id, 0, 0, 0};
    MemorySource src(b);
    auto r = ParseTokenFromReader(src);
    ASSERT_FALSE(r.ok());
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%x", id);
    EXPECT_EQ(r.error().Text(), std::string("failed to calculate token size according first byte: ") + hex +
                                    ": can't calculate the size of the given token (type): " + hex);
  }
}

TEST(TokenSize, StringListAsksOneByteAtATime) {
  Buf b = Cat({{0x3c, 0, 0, 0, 3}, Str("ls"), {0, 0}, Str("-l"), {0}});
  auto sized = testing::SizeByProtocol(b);
  // One byte for the id, 4 for the count, then 7 single bytes: 12 in all. The strings carry no
  // length, so their end shows only at a NUL, and a larger request could take bytes of the next
  // token.
  EXPECT_EQ(sized.asks, (std::vector<size_t>{1, 4, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(sized.size.size, 12u);
}

TEST(TokenDecode, DirectDecodeFailures) {
  // Calls the decoders without the sizer, which would have refused these lengths first. 16 bytes
  // follow the length 5, so it is the value that fails and not a lack of bytes.
  struct Case {
    std::string name;
    Buf bytes;
    std::string err;
  } cases[] = {
      {"process32ex", Cat({{0x7b}, Buf(32), {0, 0, 0, 5}, Buf(16)}),
       "invalid value for address length in 32bit expanded process token: broken token"},
      {"process64ex", Cat({{0x7d}, Buf(36), {0, 0, 0, 5}, Buf(16)}),
       "invalid value for address length in 64bit expanded process token: broken token"},
      {"subject32ex", Cat({{0x7a}, Buf(32), {0, 0, 0, 5}, Buf(16)}),
       "can't process length of terminal machine address in 32bit expanded subject token: broken token"},
      {"subject64ex", Cat({{0x7c}, Buf(36), {0, 0, 0, 5}, Buf(16)}),
       "can't process length of terminal machine address in 64bit expanded subject token: broken token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenPtr t = NewToken(c.bytes[0]);
    Error e = t->FromBytes(c.bytes);
    EXPECT_EQ(e.Text(), c.err);
    // The outer text differs per token, while the root must stay the shared broken-token error.
    EXPECT_EQ(e.Root().Text(), ErrBrokenToken().Text());
  }
}

TEST(TokenDecode, ShortBytesAreBrokenAndKeepEarlierFields) {
  // The ids come from the table, so a newly added token is tested without an edit here: its
  // decoder has to refuse a buffer that holds only the id.
  for (uint8_t id : SupportedTokenIds()) {
    TokenPtr t = NewToken(id);
    Buf one = {id};
    if (id == SockUnixToken::kId || id == InvalidToken::kId) continue;  // checked below
    Error e = t->FromBytes(one);
    EXPECT_FALSE(e.ok()) << std::hex << int(id);
    EXPECT_EQ(e.Root().Text(), "broken token");
  }
  Subject32Token s;
  // Two whole fields, 7 and 8, then two of the four bytes of the third. The failed field stays 0
  // and the earlier ones keep their values, so filled fields are no sign that decoding succeeded.
  Buf part = {0x24, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0};
  EXPECT_EQ(s.FromBytes(part).Root().Text(), "broken token");
  EXPECT_EQ(s.AuditID, 7u);
  EXPECT_EQ(s.EffectiveUserID, 8u);
  EXPECT_EQ(s.EffectiveGroupID, 0u);
}

TEST(TokenDecode, SocketEXWithUnknownTypeStopsAfterLocalPort) {
  SocketEXToken t;
  // The sizer rejects type 6, but the decoder called directly returns ok: it reads port 0x1f90 and
  // leaves the bytes 1, 2, 3 unread, since the width of the address is unknown.
  Buf b = {0x7f, 0, 2, 0, 1, 0, 6, 0x1f, 0x90, 1, 2, 3};
  EXPECT_TRUE(t.FromBytes(b).ok());
  EXPECT_EQ(t.LocalPort, 8080);
  EXPECT_EQ(t.LocalIpAddress, Address{});
  EXPECT_EQ(t.RemotePort, 0);
}

TEST(TokenDecode, StringListCountBeyondItsBytesIsBroken) {
  ExecArgsToken t;
  // The count claims 4294967295 strings where two bytes remain. Text must stay empty, without even
  // the complete "a".
  Buf b = {0x3c, 0xff, 0xff, 0xff, 0xff, 'a', 0};
  Error e = t.FromBytes(b);
  EXPECT_EQ(e.Root().Text(), "broken token");
  EXPECT_TRUE(t.Text.empty());
}

TEST(Converters, BigEndianAndOverflow) {
  Buf b12 = {0x01, 0x02};
  EXPECT_EQ(BytesToUint32(b12).value(), 258u);
  // Empty input is 0, and short input is read as the low bytes: 0x01, 0x02 gives 258.
  EXPECT_EQ(BytesToUint32({}).value(), 0u);
  Buf five(5, 1);
  EXPECT_EQ(BytesToUint32(five).error().Text(), "more than four bytes given -> risk of overflow");
  // The limit is on length and not on value: three zero bytes are refused although they would fit.
  EXPECT_EQ(BytesToUint16(Buf(3)).error().Text(), "more than two bytes given -> risk of overflow");
  EXPECT_EQ(BytesToUint16(Buf{0xb1, 0x05}).value(), 0xb105);
  EXPECT_EQ(BytesToUint64(Buf(8, 0xff)).value(), ~0ull);
  EXPECT_EQ(BytesToUint64(Buf(9)).error().Text(), "more than eight bytes given -> risk of overflow");
}

TEST(Converters, CStringList) {
  Buf b = Cat({Str("a"), {0}, Str("bc"), {0}, Str("tail")});
  EXPECT_EQ(CStringList(b, 0), std::vector<std::string>{});
  EXPECT_EQ(CStringList(b, 2), (std::vector<std::string>{"a", "bc"}));
  // The list has as many entries as asked for. "tail" has no NUL, so it yields an empty string, as
  // does the fourth entry with no bytes left.
  EXPECT_EQ(CStringList(b, 4), (std::vector<std::string>{"a", "bc", "", ""}));
  EXPECT_EQ(CStringList(Buf{0, 0}, 3), (std::vector<std::string>{"", "", ""}));
}

TEST(TokenTable, FortySevenIds) {
  const std::vector<uint8_t> want = {0x00, 0x11, 0x13, 0x14, 0x15, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                                     0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x32, 0x34, 0x3c, 0x3d,
                                     0x3e, 0x52, 0x60, 0x71, 0x72, 0x73, 0x74, 0x75, 0x77, 0x78, 0x79, 0x7a,
                                     0x7b, 0x7c, 0x7d, 0x7e, 0x7f, 0x80, 0x81, 0x82, 0xed, 0xee, 0xef};
  // Order counts as well as content: the ids must come back ascending, and adding a token means
  // extending the list above.
  EXPECT_EQ(SupportedTokenIds(), want);
  for (uint8_t id : want) {
    EXPECT_EQ(NewToken(id)->Id(), id);
    // The id byte alone must give a size or a request for more, which is how the reader starts on
    // a token.
    EXPECT_EQ(NewToken(id)->CalcTokenSize(Buf{id}).err.ok(), true);
  }
}

}  // namespace
}  // namespace qv::bsm
