// Reading whole records from a byte stream, read whole and one byte per read.
#include <gtest/gtest.h>

#include "qv/bsm/reader.h"
#include "qv/bsmfeed/encoder.h"
#include "test_support.h"

namespace qv::bsm {
namespace {

using testing::Buf;
using testing::Cat;

Buf Header32(uint32_t count, EventType ev = 72, uint32_t seconds = 1700000000) {
  Header32Token h;
  h.RecordByteCount = count;
  h.EventType = ev;
  h.Seconds = seconds;
  return bsmfeed::Encode(h);
}

Buf Trailer(uint32_t count) {
  TrailerToken t;
  t.TrailerMagic = 0xb105;
  t.RecordByteCount = count;
  return bsmfeed::Encode(t);
}

Buf Path(const std::string& p) {
  PathToken t;
  t.Path = p;
  t.PathLength = bsmfeed::CountedLength(p);
  return bsmfeed::Encode(t);
}

// Every record test runs on both kinds of reads.
class RecordTest : public ::testing::TestWithParam<bool> {
 protected:
  // The source reads from a copy that lives as long as the test.
  std::unique_ptr<ByteSource> Source(const Buf& b) {
    const Buf& kept = *keep_.emplace_back(std::make_unique<Buf>(b));
    if (GetParam()) return std::make_unique<testing::OneByteSource>(kept);
    return std::make_unique<MemorySource>(kept);
  }

 private:
  std::vector<std::unique_ptr<Buf>> keep_;
};

std::vector<uint8_t> Ids(const BSMRecord& r) {
  std::vector<uint8_t> ids;
  for (const auto& t : r.Tokens) ids.push_back(t->Id());
  return ids;
}

TEST_P(RecordTest, ReadsRecordsBackToBack) {
  bsmfeed::FileEvent ev;
  ev.seconds = 1718000000;
  ev.pid = 4242;
  Buf first = bsmfeed::FileEventRecord(ev);
  ev.event = 3;
  ev.seconds += 1;
  ev.path = "/Users/bob/secret.txt";
  Buf stream = Cat({first, bsmfeed::FileEventRecord(ev)});
  auto src = Source(stream);

  BSMRecord a = ReadBSMRecord(*src);
  ASSERT_TRUE(a.Err.ok()) << a.Err.Text();
  EXPECT_EQ(a.EventType, 72);
  EXPECT_EQ(a.Seconds, 1718000000u);
  EXPECT_EQ(Ids(a), (std::vector<uint8_t>{0x14, 0x24, 0x23, 0x3e, 0xed, 0x27, 0x13}));
  EXPECT_EQ(TokenAs<Subject32Token>(a.Tokens[1])->ProcessID, 4242u);

  BSMRecord b = ReadBSMRecord(*src);
  ASSERT_TRUE(b.Err.ok()) << b.Err.Text();
  EXPECT_EQ(b.EventType, 3);
  EXPECT_EQ(b.Seconds, 1718000001u);
  EXPECT_EQ(TokenAs<PathToken>(b.Tokens[2])->Path, "/Users/bob/secret.txt");

  BSMRecord end = ReadBSMRecord(*src);
  EXPECT_EQ(end.Err.Text(), "failed to read first byte which might be token ID: EOF");
  EXPECT_TRUE(end.Tokens.empty());
}

// A record laid out by hand from the kernel's token formats, not by our
// encoder: header32, in_addr_ex with its four-byte type (21 bytes),
// return32, trailer.
TEST_P(RecordTest, KernelInAddrExRecord) {
  const Buf record = {
      0x14, 0x00, 0x00, 0x00, 0x34, 0x0b, 0x00, 0x48, 0x00, 0x00,  // header32: 52 bytes, version 11, event 72
      0x66, 0x6a, 0x2b, 0x00, 0x00, 0x00, 0x00, 0x00,              // seconds 1718233856, milliseconds 0
      0x7e, 0x00, 0x00, 0x00, 0x10,                                // in_addr_ex: type AU_IPv6 (16)
      0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00,              // 2001:db8::1
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
      0x27, 0x00, 0x00, 0x00, 0x00, 0x00,                          // return32: success, 0
      0x13, 0xb1, 0x05, 0x00, 0x00, 0x00, 0x34,                    // trailer: 52 bytes
  };
  ASSERT_EQ(record.size(), 52u);
  auto src = Source(record);
  BSMRecord r = ReadBSMRecord(*src);
  ASSERT_TRUE(r.Err.ok()) << r.Err.Text();
  EXPECT_EQ(Ids(r), (std::vector<uint8_t>{0x14, 0x7e, 0x27, 0x13}));
  auto in = TokenAs<InAddrEXToken>(r.Tokens[1]);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->IpAddressType, 16);
  Address want{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(in->IpAddress, want);
}

struct BrokenCase {
  std::string name;
  Buf stream;
  std::string err;
  std::vector<uint8_t> ids;  // tokens kept
};

std::vector<BrokenCase> BrokenCases() {
  Buf path = Path("/tmp/a");
  const uint32_t n = 18 + path.size() + 7;
  return {
      {"first_token_trailer", Cat({Trailer(7), Header32(25), Trailer(25)}), "no header token found", {}},
      {"unknown_id_after_header", Cat({Header32(n), path, {0x3b}, Buf(6)}),
       "failed to calculate token size according first byte: 0x3b: "
       "can't calculate the size of the given token (type): 0x3b",
       {0x14, 0x23}},
      {"no_trailer", Cat({Header32(18 + path.size()), path}),
       "failed to read first byte which might be token ID: EOF",
       {0x14, 0x23}},
      {"count_below_header", Cat({Header32(10), Trailer(10)}),
       "record byte count 10 is smaller than its header token of 18 bytes: panic occurred in ReadBSMRecord",
       {0x14}},
      {"count_above_limit", Cat({Header32(0xfffffff0), Trailer(0)}),
       "record byte count 4294967280 exceeds the limit of 1048576 bytes: panic occurred in ReadBSMRecord",
       {0x14}},
      {"remainder_cut_short", Cat({Header32(n), path}),
       "failed to read remaining bytes we need: unexpected EOF",
       {0x14}},
      {"token_cut_inside_record", Cat({Header32(18 + 5), {0x23, 0, 9, 'a', 'b'}}),
       "failed to read remaining bytes we need: unexpected EOF",
       {0x14}},
      {"empty_stream", {}, "failed to read first byte which might be token ID: EOF", {}},
      {"first_token_unknown", {0x70, 1, 2}, 
       "failed to calculate token size according first byte: 0x70: "
       "can't calculate the size of the given token (type): 0x70",
       {}},
      {"bad_address_type_in_record", Cat({Header32(18 + 7 + 7), {0x7f, 0, 2, 0, 1, 0, 9}, Trailer(32)}),
       "failed to calculate token size according first byte: 0x7f: "
       "invalid value (9) for 'address type' field in expanded socket token",
       {0x14}},
      {"string_list_never_ends", Cat({Header32(18 + 9), {0x3c, 0, 0, 0, 9, 'a', 0, 'b', 0}}),
       "failed to read bytes from input: EOF",
       {0x14}},
  };
}

TEST_P(RecordTest, BrokenRecordsCarryTheirError) {
  for (const auto& c : BrokenCases()) {
    SCOPED_TRACE(c.name);
    auto src = Source(c.stream);
    BSMRecord r = ReadBSMRecord(*src);
    EXPECT_EQ(r.Err.Text(), c.err);
    EXPECT_EQ(Ids(r), c.ids);
  }
}

TEST_P(RecordTest, ErrorsKeepTheirCauses) {
  auto src = Source(Cat({Trailer(7)}));
  EXPECT_EQ(ReadBSMRecord(*src).Err.Root().Text(), ErrNoHeadTokenFound().Text());
  auto small = Source(Cat({Header32(3), Trailer(3)}));
  EXPECT_EQ(ReadBSMRecord(*small).Err.Root().Text(), ErrPanicInReadBSMRecord().Text());
}

// The rest of a record without a header is not skipped: reading resumes
// right after the token that was not a header.
TEST_P(RecordTest, NextRecordStartsAfterANonHeaderToken) {
  Buf rec = bsmfeed::FileEventRecord({});
  auto src = Source(Cat({Trailer(7), rec}));
  EXPECT_EQ(ReadBSMRecord(*src).Err.Text(), "no header token found");
  BSMRecord r = ReadBSMRecord(*src);
  EXPECT_TRUE(r.Err.ok()) << r.Err.Text();
  EXPECT_EQ(r.Tokens.size(), 7u);
}

TEST_P(RecordTest, BytesAfterTheTrailerAreIgnored) {
  Buf path = Path("/x");
  const uint32_t n = 18 + path.size() + 7 + 5;
  Buf second = bsmfeed::FileEventRecord({});
  auto src = Source(Cat({Header32(n), path, Trailer(n), {1, 2, 3, 4, 5}, second}));
  BSMRecord r = ReadBSMRecord(*src);
  ASSERT_TRUE(r.Err.ok()) << r.Err.Text();
  EXPECT_EQ(Ids(r), (std::vector<uint8_t>{0x14, 0x23, 0x13}));
  EXPECT_TRUE(ReadBSMRecord(*src).Err.ok());
}

// A zero-length invalid token used to be sized below the bytes read; the
// record now goes on with the next token.
TEST_P(RecordTest, ZeroLengthInvalidTokenDoesNotDerail) {
  Buf path = Path("/y");
  const uint32_t n = 18 + 3 + path.size() + 7;
  auto src = Source(Cat({Header32(n), {0x00, 0, 0}, path, Trailer(n)}));
  BSMRecord r = ReadBSMRecord(*src);
  ASSERT_TRUE(r.Err.ok()) << r.Err.Text();
  EXPECT_EQ(Ids(r), (std::vector<uint8_t>{0x14, 0x00, 0x23, 0x13}));
  EXPECT_EQ(TokenAs<PathToken>(r.Tokens[2])->Path, "/y");
}

TEST_P(RecordTest, ExpandedHeaderStartsARecord) {
  Header64EXToken h;
  h.AddressType = 16;
  h.EventType = 3;
  h.Seconds = 1ull << 40;
  Buf body = Path("/z");
  h.RecordByteCount = static_cast<uint32_t>(46 + body.size() + 7);
  auto src = Source(Cat({bsmfeed::Encode(h), body, Trailer(h.RecordByteCount)}));
  BSMRecord r = ReadBSMRecord(*src);
  ASSERT_TRUE(r.Err.ok()) << r.Err.Text();
  EXPECT_EQ(r.Seconds, 1ull << 40);
  EXPECT_EQ(r.EventType, 3);
}

INSTANTIATE_TEST_SUITE_P(Reads, RecordTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OneBytePerRead" : "WholeReads"; });

// A first token that never ends is bounded by the record size limit.
TEST(RecordLimits, EndlessFirstTokenIsBounded) {
  Buf b = {0x3c, 0, 0, 0, 2};
  b.resize(kMaxRecordByteCount + 16, 'x');
  MemorySource src(b);
  BSMRecord r = ReadBSMRecord(src);
  EXPECT_EQ(r.Err.Text(), "token of at least 1048577 bytes exceeds the record size limit of 1048576 bytes");
}

}  // namespace
}  // namespace qv::bsm
