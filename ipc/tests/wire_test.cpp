// Byte layout of frames and bodies, checked against hand-written bytes.
#include <gtest/gtest.h>

#include "qv/gojson.h"
#include "qv/ipc/messages.h"
#include "qv/ipc/wire.h"

namespace qv::ipc {
namespace {

// Pins the wire format byte by byte and the JSON rules on both sides of it. Headers are written
// and compared with literal bytes, and bodies are encoded and compared with exact text. Decoding
// then runs through tables of good and bad input, where the result depends on the receiving side
// and the event type. The last tests compare the encoder with GoJsonString, and a decode into a
// reused record with a decode into a fresh one.
TEST(Wire, FrameAndMessageHeaderBytes) {
  uint8_t f[8];
  // The argument is the length after the frame header, while the length written counts the header
  // too: 24 + 17 = 41, plus 8 gives 49. The header size 8 and version 1 follow as two bytes each,
  // low byte first.
  PutFrameHeader(f, 24 + 17);
  EXPECT_EQ(std::vector<uint8_t>(f, f + 8), (std::vector<uint8_t>{49, 0, 0, 0, 8, 0, 1, 0}));
  uint8_t m[24];
  // Integers go out low byte first, so the sequence number appears reversed and 4001, which is
  // 0x0fa1, becomes a1 0f. The fields take 8, 8, 2, 2 and 4 bytes, 24 in all.
  PutMessageHeader(m, {0x0102030405060708ull, 0, DataType_Json, 4001, 0});
  EXPECT_EQ(std::vector<uint8_t>(m, m + 24),
            (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xa1, 0x0f, 0, 0, 0, 0}));
  MessageHeader back = ParseMessageHeader(m);
  EXPECT_EQ(back.sequence_num, 0x0102030405060708ull);
  EXPECT_EQ(back.event_type, 4001);
}

TEST(Wire, FrameHeaderChecks) {
  struct Case {
    FrameHeader h;
    std::optional<FrameFault> want;
  };
  // A frame must be longer than its own 8-byte header, so 9 is the shortest length accepted here;
  // a full message header is not demanded at this stage. The upper limit is inclusive:
  // kMaxFrameLength passes and one more fails.
  const Case cases[] = {
      {{49, 8, 1}, std::nullopt},
      {{9, 8, 1}, std::nullopt},
      {{8, 8, 1}, FrameFault::kFormat},   // no message
      {{49, 12, 1}, FrameFault::kFormat},
      {{49, 8, 2}, FrameFault::kVersion},
      {{kMaxFrameLength, 8, 1}, std::nullopt},
      {{kMaxFrameLength + 1, 8, 1}, FrameFault::kTooLong},
      {{0xffffffffu, 8, 1}, FrameFault::kTooLong},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckFrameHeader(c.h), c.want) << c.h.frame_length << "/" << c.h.header_size;
}

TEST(Messages, UserTokenBodyKeysInOrder) {
  DataJson_UpdateUserToken t{"https://m.example.com", "dev-1", "2.0.10", 1159, false, {}};
  // Empty and zero fields are still written out, and kNoExpiry goes over the wire as the number
  // -62135596800.
  t.Cookie.push_back({"device_id", "dev-1", "", "", kNoExpiry, 0, true, true, 0});
  t.Cookie.push_back({"session", "abc", "/", "m.example.com", 1700000000, 60, false, false, 2});
  auto body = EncodePayload(t);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            R"({"Domain":"https://m.example.com","DeviceId":"dev-1","Version":"2.0.10","Build":1159,"Logout":false,)"
            R"("Cookie":[{"Name":"device_id","Value":"dev-1","Path":"","Domain":"","Expires":-62135596800,"MaxAge":0,)"
            R"("Secure":true,"HttpOnly":true,"SameSite":0},{"Name":"session","Value":"abc","Path":"/",)"
            R"("Domain":"m.example.com","Expires":1700000000,"MaxAge":60,"Secure":false,"HttpOnly":false,"SameSite":2}]})");
}

TEST(Messages, CompanyBodyKeepsOneEmptyCA) {
  // A list holding one empty string must stay [""] and not shrink to an empty list.
  DataJson_CompanyInfo c{"c1", "Acme", "https://m.example.com", "PK", {""}, true, false};
  auto body = EncodePayload(c);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            R"({"Code":"c1","Name":"Acme","Domain":"https://m.example.com","SoftwarePublicKey":"PK",)"
            R"("SelfSignedCA":[""],"EnableSoftwarePublicKey":true,"EnableSelfSignedCA":false})");
  EXPECT_EQ(*EncodePayload(DataJson_Empty{}), kPlaceholderJson);
}

TEST(Messages, DecodingTableDiffersByEnd) {
  const std::string sys = R"({"ActiveSessionId":7,"ActiveUserName":"amy"})";
  auto at_parent = DecodeDataJson(Side::kParent, Event_SystemInfo, sys);
  ASSERT_TRUE(at_parent.ok());
  EXPECT_EQ(std::get<DataJson_SystemInfo>(at_parent->Data).ActiveUserName, "amy");
  // The same body succeeds at the child but yields the empty record: an event that a side has no
  // record for is not an error.
  auto at_child = DecodeDataJson(Side::kChild, Event_SystemInfo, sys);
  ASSERT_TRUE(at_child.ok());
  EXPECT_TRUE(std::holds_alternative<DataJson_Empty>(at_child->Data));

  const std::string alarm = R"({"is_active":true,"processes":[{"id":"9","path":"/x","name":"n"}]})";
  auto pa = DecodeDataJson(Side::kParent, Event_ProcessAlarm, alarm);
  auto ca = DecodeDataJson(Side::kChild, Event_ProcessAlarm, alarm);
  ASSERT_TRUE(pa.ok() && ca.ok());
  EXPECT_EQ(std::get<DataJson_ProcessAlarm>(pa->Data).processes.at(0).path, "/x");
  // The child's table drops the path without an error, though the name beside it is still read.
  EXPECT_EQ(std::get<DataJson_ProcessAlarm>(ca->Data).processes.at(0).path, "");
  EXPECT_EQ(std::get<DataJson_ProcessAlarm>(ca->Data).processes.at(0).name, "n");
}

TEST(Messages, DecodeRulesAndErrors) {
  // Unknown keys ignored, missing keys and nulls stay zero, any key order.
  auto ok = DecodeDataJson(Side::kChild, Event_ParentToChild_UpdateUserToken,
                           R"({"Logout":true,"X":[1],"Domain":null,"Build":3})");
  ASSERT_TRUE(ok.ok());
  const auto& t = std::get<DataJson_UpdateUserToken>(ok->Data);
  EXPECT_TRUE(t.Logout);
  EXPECT_EQ(t.Build, 3);
  EXPECT_EQ(t.Domain, "");
  // Events without a record of their own decode as the placeholder.
  for (uint16_t type : {1, 2, 3, 4, 6, 4001, 12345}) {
    // The unknown key Action is skipped, so these bodies pass as placeholders.
    auto e = DecodeDataJson(Side::kParent, type, R"({"Action":"a"})");
    ASSERT_TRUE(e.ok()) << type;
    EXPECT_TRUE(std::holds_alternative<DataJson_Empty>(e->Data));
  }
  // In turn: no input, a cut object, two values that are not objects, a string for a number, a
  // number for a cookie object, and a fraction for an integer.
  for (const char* bad : {"", "{", "[1]", "5", R"({"Build":"x"})", R"({"Cookie":[3]})", R"({"Build":1.5})"})
    EXPECT_FALSE(DecodeDataJson(Side::kChild, Event_ParentToChild_UpdateUserToken, bad).ok()) << bad;
  // The placeholder's own key is still type-checked, so a string is refused there.
  EXPECT_FALSE(DecodeDataJson(Side::kParent, Event_ChildToParent_Heartbeat, R"({"Placeholder":"0"})").ok());
}

TEST(Messages, StringEscapesNumbersAndNesting) {
  struct Case {
    std::string json;
    std::string want;  // the decoded ReturnMessage; "!" for an error
  };
  const Case cases[] = {
      {R"({"ReturnMessage":"a\"b\\c\/d\n\t"})", "a\"b\\c/d\n\t"},
      {R"({"ReturnMessage":"\u00e9\u4e2d\ud83d\ude00"})", "\u00e9\u4e2d\U0001F600"},
      {R"({"ReturnMessage":"\ud83d x"})", "\uFFFD x"},  // lone surrogate
      {"{\"ReturnMessage\":\"a\xff\"}", "a\uFFFD"},   // not UTF-8
      {R"({"ReturnMessage":"x","ReturnMessage":"y"})", "y"},  // the last one wins
      {R"( { "X" : [ {"a":[1,2.5e3,null,true]} , "s" ] , "ReturnMessage" : "ok" } )", "ok"},
      {R"({"\u0052eturnMessage":"escaped key"})", "escaped key"},
      {R"({"ReturnMessage":null})", ""},
      {R"({"ReturnMessage":"a\x"})", "!"},
      {"{\"ReturnMessage\":\"a\nb\"}", "!"},  // raw control character
      {R"({"ReturnMessage":"x"} x)", "!"},
      {R"({"ReturnMessage":"x",})", "!"},
      {R"({"X":01})", "!"},
      {R"({"X":-})", "!"},
      {std::string(600, '[') + std::string(600, ']'), "!"},  // too deep, not a crash
  };
  for (const auto& c : cases) {
    auto got = DecodeDataJson(Side::kParent, Event_CallChildOut, c.json);
    if (c.want == "!") {
      EXPECT_FALSE(got.ok()) << c.json;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.json;
    EXPECT_EQ(std::get<DataJson_CallChildOut>(got->Data).ReturnMessage, c.want) << c.json;
  }
  // Here the deep nesting sits under an unknown key, so the depth limit has to hold while a value
  // is being skipped too.
  auto nested = std::string(R"({"X":)") + std::string(600, '[') + std::string(600, ']') + "}";
  EXPECT_FALSE(DecodeDataJson(Side::kParent, Event_CallChildOut, nested).ok());
  EXPECT_FALSE(DecodeDataJson(Side::kParent, Event_SystemInfo, R"({"ActiveSessionId":-1})").ok());
  // This is one more than the largest signed 64-bit value, 9223372036854775807, and must fail
  // rather than wrap.
  EXPECT_FALSE(DecodeDataJson(Side::kChild, 5, R"({"Build":9223372036854775808})").ok());
}

// Texts are copied in runs of 16 bytes where nothing needs escaping: a
// character that does, at any offset of a run, must come out as the general
// encoder writes it and read back as it was.
TEST(Messages, TextsEscapedAtEveryOffsetOfARun) {
  const std::string specials[] = {"\"", "\\", "<", ">", "&", "\n", "\x1f", "\x7f", "\xc3\xa9", "\xff", "\xe2\x80\xa8"};
  for (const auto& sp : specials) {
    // The offsets sit at the start, inside and on both sides of the 16-byte borders. At 15, a
    // two-byte character covers bytes 15 and 16 and so straddles the first border.
    for (size_t at : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 40u}) {
      // The filler always adds up to 41 bytes, so the text ends in a run shorter than 16.
      std::string text = std::string(at, 'a') + sp + std::string(41 - at, 'b');
      auto body = EncodePayload(DataJson_CallChildOut{text, ""});
      ASSERT_TRUE(body.ok());
      std::string want = R"({"ReturnMessage":)" + GoJsonString(text) + R"(,"ReturnData":""})";
      EXPECT_EQ(*body, want) << "special " << +static_cast<unsigned char>(sp[0]) << " at " << at;
      auto back = DecodeDataJson(Side::kParent, Event_CallChildOut, *body);
      ASSERT_TRUE(back.ok()) << *body;
      // The byte 0xff is not UTF-8 and comes back as U+FFFD; the other specials return unchanged.
      std::string readable = sp == "\xff" ? std::string(at, 'a') + "\uFFFD" + std::string(41 - at, 'b') : text;
      EXPECT_EQ(std::get<DataJson_CallChildOut>(back->Data).ReturnMessage, readable) << *body;
    }
  }
}

// The receiving tasks decode each message into the record the last one
// left: nothing of an earlier message may show through a missing key or a
// null, and any type may follow any other.
TEST(Messages, DecodingIntoAUsedRecordKeepsNothingOfTheLast) {
  // Long enough that leftovers would show when the next step stores a single character in the same
  // field.
  const std::string long_text(300, 'q');
  const std::pair<uint16_t, std::string> steps[] = {
      {Event_CallChildOut, R"({"ReturnMessage":")" + long_text + R"(","ReturnData":"b"})"},
      {Event_CallChildOut, R"({"ReturnMessage":"c"})"},
      {Event_CallChildOut, R"({"ReturnMessage":null,"ReturnData":"d"})"},
      {Event_ParentToChild_UpdateUserToken, R"({"Build":3})"},
      {Event_CallChildOut, R"({"ReturnData":"e"})"},
      {Event_CallChildOut, R"({"ReturnMessage":"x","ReturnData":})"},  // an error
      {Event_CallChildOut, R"({})"},
      {Event_ChildToParent_Heartbeat, std::string(kPlaceholderJson)},
      {Event_CallChildOut, R"({"ReturnData":"f"})"},
  };
  // One record lives through all the steps, so their order matters: each starts from what the one
  // before left, including the failed one.
  DataJson used;
  for (const auto& [type, body] : steps) {
    auto fresh = DecodeDataJson(Side::kParent, type, body);
    Error err = DecodeDataJsonInto(Side::kParent, type, body, used);
    ASSERT_EQ(err.ok(), fresh.ok()) << body;
    // What a failed decode leaves in the record is not checked here, but the {} step after it must
    // still come out empty.
    if (!fresh.ok()) continue;
    EXPECT_EQ(used.EventType, type) << body;
    EXPECT_EQ(used.Data.index(), fresh->Data.index()) << body;
    // Comparing the encoded forms covers every field the encoder writes, whatever type the record
    // holds.
    EXPECT_EQ(*EncodePayload(used.Data), *EncodePayload(fresh->Data)) << body;
  }
}

}  // namespace
}  // namespace qv::ipc
