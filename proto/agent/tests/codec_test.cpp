// Decoding of bad and hostile bodies, enum names, descriptor paths, the
// compressed descriptors, the schema file list and the debug JSON form.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "cfg/v1/av.pb.h"
#include "cfg/v1/dlp.pb.h"
#include "cfg/v1/screen_watermark.pb.h"
#include "cfg/v2/av.pb.h"
#include "cfg/v2/dlp.pb.h"
#include "event/v1/dlp_event.pb.h"
#include "event/v2/dlp_event.pb.h"
#include "fill.h"
#include "qv/agentproto/agentproto.h"
#include "validate/validate.pb.h"

namespace ap = qv::agentproto;
namespace v1 = quorvane::ostralune::cfg::v1;
namespace v2 = quorvane::ostralune::cfg::v2;
namespace e1 = quorvane::ostralune::event::v1;
namespace e2 = quorvane::ostralune::event::v2;
namespace engine = quorvane::ostralune::engine::v1;
using ap::testing::Hex;
using ap::testing::Unhex;

namespace {

// One row for the decode failures: a type name as FindMessage accepts it, the body in hex, and a
// piece of the expected error text.
struct BadCase {
  const char* type;
  const char* hex;
  const char* error;
};

// Offsets in the texts point at the tag of the bad field, not at its payload. In 33 3C the first
// byte opens group 6 and the second closes group 7, so the error is at offset 1. In 2A 07 0A 05 0A
// 03 61 FF 63 the string's tag is the fifth byte, hence offset 4. ED A0 80 is an encoded surrogate
// and C0 AF an overlong slash, both forbidden in UTF-8. The last row has a good first element and
// a bad second one, so checking only the first would miss it.
const BadCase kBad[] = {
    {"engine.v1.StringMatchEngine", "2A 09 0A", "length 9 runs past the end at offset 0"},
    {"engine.v1.StringMatchEngine", "20", "truncated varint at offset 0"},
    {"engine.v1.StringMatchEngine", "00", "field number 0 at offset 0"},
    {"engine.v1.StringMatchEngine", "0E 00", "reserved wire type 6 at offset 0"},
    {"engine.v1.StringMatchEngine", "20 01 0F", "reserved wire type 7 at offset 2"},
    {"engine.v1.StringMatchEngine", "0C", "end of group without a start at offset 0"},
    {"engine.v1.StringMatchEngine", "33 08 01", "unterminated group at offset 0"},
    {"engine.v1.StringMatchEngine", "33 3C", "group ends with the wrong field number at offset 1"},
    {"engine.v1.StringMatchEngine", "31 01 02", "truncated fixed64 value at offset 0"},
    {"engine.v1.StringMatchEngine", "35 01", "truncated fixed32 value at offset 0"},
    {"engine.v1.StringMatchEngine", "FF FF FF FF FF FF FF FF FF FF 01", "malformed field tag at offset 0"},
    {"engine.v1.StringMatchEngine", "2A 07 0A 05 0A 03 61 FF 63",
     "field quorvane.ostralune.engine.v1.StringMatcher.Pattern.value holds invalid UTF-8 at offset 4"},
    {"event.v2.ConfigDesc", "0A 03 ED A0 80", "field quorvane.ostralune.event.v2.ConfigDesc.cfg_name holds invalid UTF-8"},
    {"event.v2.ConfigDesc", "12 02 C0 AF", "field quorvane.ostralune.event.v2.ConfigDesc.cfg_version holds invalid UTF-8"},
    {"event.v2.DlpEventRespSuccessResult", "0A 05 0A 01 FF 12 00",
     "field quorvane.ostralune.event.v2.DlpEventRespSuccessResult.ForensicsFileUploadUriEntry.key holds invalid UTF-8"},
    {"cfg.v1.AVScheduleScanCfg", "12 02 00 80", "malformed packed list of field quorvane.ostralune.cfg.v1.AVScheduleScanCfg.scan_types at offset 0"},
    {"cfg.v2.AVFilePathMatchers", "12 01 61 12 01 F8", "field quorvane.ostralune.cfg.v2.AVFilePathMatchers.mac_path"},
};

// Runs every row and expects an error that names the full type, plus an emptied message.
TEST(AgentProtoCodec, BadBytesAreRefusedAndLeaveNoMessage) {
  for (const auto& c : kBad) {
    SCOPED_TRACE(std::string(c.type) + " <" + c.hex + ">");
    auto d = ap::FindMessage(c.type);
    ASSERT_TRUE(d.ok());
    auto msg = ap::NewMessage(*d);
    // Filled beforehand so that the size check at the end means something: a fresh message would
    // be empty even if Decode had left it alone.
    ap::testing::Fill(msg.get(), 0);
    qv::Error err = ap::Decode(Unhex(c.hex), msg.get());
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Text().find("decode " + (*d)->full_name() + ": "), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    // The size includes unknown fields, so zero rules out leftovers of either kind.
    EXPECT_EQ(msg->ByteSizeLong(), 0u);
  }
}

// 0B 08 01 0C is a group with field number 1 holding one varint, and 08 05 is field 1 as a varint.
// Neither may become a rule, and both must come out of Encode byte for byte.
TEST(AgentProtoCodec, UnknownGroupsAndWireTypeMismatchesAreKept) {
  // Field 1 of a Set is a message; as a group or a varint it is unknown data.
  engine::StringMatchEngine::Set set;
  std::string in = Unhex("0B 08 01 0C 08 05");
  ASSERT_TRUE(ap::Decode(in, &set).ok());
  EXPECT_EQ(set.rules_size(), 0);
  EXPECT_EQ(Hex(*ap::Encode(set)), Hex(in));
}

// Base-128 encoding, lowest seven bits first, with the high bit set on every byte but the last:
// 300 gives AC 02. Zero still gives one byte.
std::string Varint(size_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  return out + static_cast<char>(v);
}

// `levels` nested not_rule nodes under the root.
std::string NotChain(int levels) {
  std::string body;
  // Built from the inside out, each round wrapping the body so far. 0x1A is the tag of field 3
  // with a length, so one level is 1A 00 and two are 1A 02 1A 00.
  for (int i = 0; i < levels; ++i) body = "\x1A" + Varint(body.size()) + body;
  return body;
}

// Checks the limit from both sides: exactly kMaxNestingDepth levels decode in full, one more is
// refused.
TEST(AgentProtoCodec, RuleTreeDepthIsBounded) {
  engine::StringMatchEngine tree;
  ASSERT_TRUE(ap::Decode(NotChain(ap::kMaxNestingDepth), &tree).ok());
  int depth = 0;
  // Follows the chain by hand to show that every level arrived, not just that Decode reported
  // success.
  for (const auto* n = &tree; n->has_not_rule(); n = &n->not_rule()) ++depth;
  EXPECT_EQ(depth, ap::kMaxNestingDepth);

  // Reuses the tree filled above, so the has_not_rule check after it also shows that a refused
  // body clears what was there before.
  qv::Error err = ap::Decode(NotChain(ap::kMaxNestingDepth + 1), &tree);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("messages nested deeper than 100 levels"), std::string::npos) << err.Text();
  EXPECT_FALSE(tree.has_not_rule());

  // A tree of and-sets five thousand levels deep and a pile of open groups
  // are refused without recursing through them.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep = "\x0A" + Varint(deep.size() + 2) + "\x0A" + Varint(deep.size()) + deep;
  EXPECT_FALSE(ap::Decode(deep, &tree).ok());
  // 0x0B opens a group with field number 1, so each byte starts another group and none is ever
  // closed.
  EXPECT_FALSE(ap::Decode(std::string(200000, '\x0B'), &tree).ok());
}

TEST(AgentProtoCodec, EncodeRefusesInvalidUtf8) {
  v1::AVCfg cfg;
  // The bad string sits several messages deep, so a check of the top-level fields alone would not
  // find it. FF cannot occur in UTF-8.
  cfg.mutable_white_list_info()->mutable_mac_file_skipped()->mutable_matcher()->set_regex("a\xFF");
  auto bytes = ap::Encode(cfg);
  ASSERT_FALSE(bytes.ok());
  // The whole text is compared: it begins with the type being encoded but names the field by the
  // message that declares it.
  EXPECT_EQ(bytes.error().Text(),
            "encode quorvane.ostralune.cfg.v1.AVCfg: field quorvane.ostralune.engine.v1.StringMatcher.regex "
            "holds invalid UTF-8");
}

// Reading through absent messages gives zero values at any depth, with no need to test each level
// first.
TEST(AgentProtoCodec, AbsentMessagesReadAsZero) {
  EXPECT_EQ(ap::Text(nullptr), "<nil>");
  v2::AVCfg av;
  // Asserted before the nested reads. The const-style getters return a default instance and do not
  // create the submessage; only the mutable_ ones do.
  EXPECT_FALSE(av.has_scan_task_cfg());
  EXPECT_EQ(av.scan_task_cfg().scan_max_size(), 0u);
  EXPECT_EQ(av.white_list_info().file_skipped().mac_file_size(), 0);
  v2::DlpCfg dlp;
  EXPECT_EQ(dlp.ctrl_cfg().event_reporter_ctrl().max_report_events_per_rule(), 0);
  // Reset drops unknown data too.
  ASSERT_TRUE(ap::Decode(Unhex("08 01 30 05"), &av).ok());
  av.Clear();
  // ByteSizeLong counts unknown fields, so zero shows that they went too.
  EXPECT_EQ(av.ByteSizeLong(), 0u);
}

// Covers the two ways of handling an unnamed number, empty from EnumName and digits from
// EnumString, and the strict matching of EnumValue.
TEST(AgentProtoCodec, EnumNamesFallBackToTheNumber) {
  const auto* threat = v2::AVThreatType_descriptor();
  EXPECT_EQ(ap::EnumString(v2::THREAT_TYPE_MINER), "THREAT_TYPE_MINER");
  EXPECT_EQ(ap::EnumString(threat, 11), "11");
  EXPECT_EQ(ap::EnumString(threat, -5), "-5");
  EXPECT_EQ(ap::EnumName(threat, 11), "");
  EXPECT_EQ(ap::EnumString(v2::DLP_APP_TYPE_OTHER), "DLP_APP_TYPE_OTHER");
  EXPECT_EQ(ap::EnumString(v2::DlpAppType_descriptor(), 9), "9");
  EXPECT_EQ(ap::EnumString(e2::EventType_descriptor(), 2), "EventEDLP");
  // Each generation reads its own numbers.
  EXPECT_EQ(ap::EnumString(v1::AVRemediationAction_descriptor(), 2), "REMIND_ONLY");
  EXPECT_EQ(ap::EnumString(v2::AVRemediationAction_descriptor(), 2), "QUAR_FILE_RECOVERABLE");
  EXPECT_EQ(ap::EnumString(v1::AVThreatLevel_descriptor(), 0), "THREAT_LEVEL_HIGH");
  EXPECT_EQ(ap::EnumString(v2::AVThreatLevel_descriptor(), 0), "THREAT_LEVEL_UNKNOWN");
  EXPECT_EQ(ap::EnumValue(v2::DlpSourceType_descriptor(), "DLP_SOURCE_TYPE_USB"), 2);
  EXPECT_EQ(ap::EnumValue(v1::DlpSourceType_descriptor(), "DLP_SOURCE_TYPE_USB"), 3);
  // No match for a name this enum lacks, for lower case, or for a leading space; nothing is
  // trimmed or folded.
  EXPECT_EQ(ap::EnumValue(v2::DlpSourceType_descriptor(), "DLP_SOURCE_TYPE_SOFTWARE_WRITE"), std::nullopt);
  EXPECT_EQ(ap::EnumValue(v2::DlpSourceType_descriptor(), "dlp_source_type_usb"), std::nullopt);
  EXPECT_EQ(ap::EnumValue(v2::DlpSourceType_descriptor(), " DLP_SOURCE_TYPE_USB"), std::nullopt);
  EXPECT_EQ(v2::AVBDQuarantineError_descriptor()->value_count(), 17);
  // A first-generation browser upload (4) is an unnamed number in the second.
  e2::DlpEvent ev;
  // C0 02 is the two-byte tag 320, which is field 40 as a varint, and 04 is its value. Proto3
  // enums keep numbers they do not know, so the 4 survives decoding.
  ASSERT_TRUE(ap::Decode(Unhex("C0 02 04"), &ev).ok());
  EXPECT_EQ(ap::EnumString(ev.leak_type()), "4");
}

// These indexes follow the declaration order in the schema files, so inserting or moving a type
// there changes them.
TEST(AgentProtoCodec, DescriptorPaths) {
  using V = std::vector<int>;
  EXPECT_EQ(ap::DescriptorPath(v2::AVCfg::descriptor()), V{0});
  EXPECT_EQ(ap::DescriptorPath(v2::AVThreatTypeOpt::descriptor()), V{1});
  EXPECT_EQ(ap::DescriptorPath(v2::AVEventReportOpt::descriptor()), V{5});
  EXPECT_EQ(ap::DescriptorPath(e1::DlpEventRespFailedResult::descriptor()), V{9});
  // The extra parentheses are needed because the macro would take the comma inside the braces as
  // an argument separator.
  EXPECT_EQ(ap::DescriptorPath(e1::DlpEventRespSuccessResult::descriptor()->nested_type(1)), (V{8, 1}));
  EXPECT_EQ(ap::DescriptorPath(v2::AVOnAccessScanSceneType_descriptor()), V{10});
  EXPECT_EQ(ap::DescriptorPath(v2::AVThreatType_descriptor()), V{0});
  EXPECT_EQ(ap::DescriptorPath(v1::DlpActionType_descriptor()), V{4});
  EXPECT_EQ(ap::DescriptorPath(v1::ScreenWatermarkCfg::WatermarkDensity_descriptor()), (V{0, 0}));
}

// Four threads ask for the same file at once and must all get the same string object. After that
// the content is unpacked to show that it is a complete descriptor.
TEST(AgentProtoCodec, CompressedDescriptorIsMadeOnce) {
  const auto* file = v2::AVCfg::descriptor()->file();
  // Sized up front, so each thread writes its own element and needs no lock.
  std::vector<const std::string*> seen(4);
  std::vector<std::thread> threads;
  // i is captured by value because the loop goes on changing it while the threads run.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &ap::CompressedFileDescriptor(file); });
  for (auto& t : threads) t.join();
  // Compares addresses, not text: equal copies would mean that the descriptor was built more than
  // once.
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  ASSERT_GT(seen[0]->size(), 2u);
  // The gzip signature.
  EXPECT_EQ(Hex(seen[0]->substr(0, 2)), "1F 8B");

  google::protobuf::io::ArrayInputStream raw(seen[0]->data(), static_cast<int>(seen[0]->size()));
  google::protobuf::io::GzipInputStream gz(&raw);
  google::protobuf::FileDescriptorProto proto;
  // Fails if the compressed stream was cut short, so it also covers the closing step of the
  // writer.
  ASSERT_TRUE(proto.ParseFromZeroCopyStream(&gz));
  EXPECT_EQ(proto.name(), "cfg/v2/av.proto");
  EXPECT_EQ(proto.package(), "quorvane.ostralune.cfg.v2");
  ASSERT_EQ(proto.dependency_size(), 4);
  EXPECT_EQ(proto.dependency(0), "validate/validate.proto");
  const auto& version = proto.message_type(0).field(1);
  // Present only because json names are copied into the descriptor separately; a plain CopyTo
  // would leave this empty.
  EXPECT_EQ(version.json_name(), "cfgVersion");
  ASSERT_TRUE(version.options().HasExtension(validate::rules));
  // The validation rules live in field options, so this shows that options survive the round trip
  // as well.
  EXPECT_EQ(version.options().GetExtension(validate::rules).string().min_len(), 3u);
}

// Message types (nested and map entries included) and enums per file, and
// the registration order: every file after the files it imports.
TEST(AgentProtoCodec, SchemaFilesInRegistrationOrder) {
  struct Row {
    const char* path;
    int messages;
    int enums;
  };
  const Row rows[] = {
      {"validate/validate.proto", 4, 0}, {"engine/v1/string_matcher.proto", 5, 0},
      {"cfg/v1/dlp_source.proto", 2, 0}, {"cfg/v1/av_enum.proto", 0, 11},
      {"cfg/v1/av_onaccess_scan.proto", 5, 0}, {"cfg/v1/av_default_opt.proto", 3, 0},
      {"cfg/v1/av_schedule_scan.proto", 2, 0}, {"cfg/v1/av_remediation.proto", 1, 0},
      {"cfg/v1/av.proto", 4, 0}, {"cfg/v1/devctrl.proto", 2, 3},
      {"cfg/v1/dlp_enum.proto", 0, 5}, {"cfg/v1/dlp_identify.proto", 2, 0},
      {"cfg/v1/dlp_action.proto", 1, 0}, {"cfg/v1/dlp.proto", 2, 0},
      {"cfg/v1/forensics.proto", 1, 0}, {"cfg/v1/screen_watermark.proto", 1, 1},
      {"cfg/v2/av_enum.proto", 0, 11}, {"cfg/v2/av_matcher.proto", 4, 0},
      {"cfg/v2/av_scan.proto", 7, 0}, {"cfg/v2/av.proto", 6, 0},
      {"cfg/v2/dlp_ctrl.proto", 4, 0}, {"cfg/v2/dlp_enum.proto", 0, 5},
      {"cfg/v2/dlp_data_discovery.proto", 5, 0}, {"cfg/v2/dlp_rules_source.proto", 2, 0},
      {"cfg/v2/dlp_rules.proto", 2, 0}, {"cfg/v2/dlp.proto", 1, 0},
      {"event/v1/av_status.proto", 2, 1}, {"event/v1/av_event.proto", 6, 0},
      {"event/v1/devctrl_event.proto", 3, 0}, {"event/v1/dlp_event.proto", 12, 1},
      {"event/v1/forensics_event.proto", 3, 1}, {"event/v1/log_event.proto", 2, 1},
      {"event/v2/event.proto", 6, 2}, {"event/v2/av_event.proto", 4, 0},
      {"event/v2/dlp_event.proto", 7, 0},
  };
  const auto& files = ap::SchemaFiles();
  // Stops the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(files.size(), std::size(rows));
  std::set<std::string> done;
  int v1_values = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    const auto* f = files[i];
    EXPECT_EQ(f->name(), rows[i].path);
    google::protobuf::FileDescriptorProto proto;
    f->CopyTo(&proto);
    // A std::function rather than auto, because the lambda has to call itself by name.
    std::function<int(const google::protobuf::DescriptorProto&)> count =
        [&](const google::protobuf::DescriptorProto& m) {
          int n = 1;
          for (const auto& sub : m.nested_type()) n += count(sub);
          return n;
        };
    int messages = 0;
    // Enums at file level, to which those declared directly inside top-level messages are added
    // below.
    int enums = f->enum_type_count();
    for (const auto& m : proto.message_type()) messages += count(m);
    for (int k = 0; k < f->message_type_count(); ++k) enums += f->message_type(k)->enum_type_count();
    EXPECT_EQ(messages, rows[i].messages);
    EXPECT_EQ(enums, rows[i].enums);
    // done holds the files already passed, so an import listed later than its user fails here. The
    // descriptor file that ships with protobuf is exempt because it is not in the list.
    for (int k = 0; k < f->dependency_count(); ++k) {
      const std::string& dep = f->dependency(k)->name();
      if (dep != "google/protobuf/descriptor.proto") {
        EXPECT_TRUE(done.count(dep)) << dep;
      }
    }
    done.insert(f->name());
    // Adds up the enum values of the first generation over all its files; the total is compared
    // after the loop.
    if (f->package() == "quorvane.ostralune.cfg.v1") {
      for (int k = 0; k < f->enum_type_count(); ++k) v1_values += f->enum_type(k)->value_count();
      for (int k = 0; k < f->message_type_count(); ++k) {
        for (int j = 0; j < f->message_type(k)->enum_type_count(); ++j) {
          v1_values += f->message_type(k)->enum_type(j)->value_count();
        }
      }
    }
  }
  EXPECT_EQ(v1_values, 114);
  // Two enums with the same short name must stay separate types, told apart by their package.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* a = pool->FindEnumTypeByName("quorvane.ostralune.cfg.v1.AVThreatType");
  const auto* b = pool->FindEnumTypeByName("quorvane.ostralune.cfg.v2.AVThreatType");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  // Looking the file up by path must give the very object that the generated code uses, hence the
  // pointer comparison.
  EXPECT_EQ(pool->FindFileByName("event/v2/event.proto"), e2::EventResponse::descriptor()->file());
}

TEST(AgentProtoCodec, EveryDeclaredRuleIsUnderstood) {
  // A rule kind the validator does not know would arrive as unknown data in
  // the option; none may.
  int rules = 0;
  for (const auto* f : ap::SchemaFiles()) {
    for (int i = 0; i < f->message_type_count(); ++i) {
      // Walks each top-level message and its nested types with an explicit stack. The order of the
      // visits does not matter, as only checks and a count depend on it.
      std::vector<const google::protobuf::Descriptor*> stack{f->message_type(i)};
      while (!stack.empty()) {
        const auto* d = stack.back();
        stack.pop_back();
        for (int k = 0; k < d->nested_type_count(); ++k) stack.push_back(d->nested_type(k));
        for (int k = 0; k < d->field_count(); ++k) {
          const auto& opts = d->field(k)->options();
          // Checked on the options first: if the rules extension itself were not linked in, it
          // would show up here as unknown data and HasExtension would be false.
          EXPECT_EQ(opts.unknown_fields().field_count(), 0) << d->field(k)->full_name();
          if (!opts.HasExtension(validate::rules)) continue;
          ++rules;
          const auto& r = opts.GetExtension(validate::rules);
          // Then checked inside the rules, where a rule kind missing from the compiled schema
          // would end up.
          EXPECT_EQ(r.unknown_fields().field_count(), 0) << d->field(k)->full_name();
        }
      }
    }
  }
  // Guards against rules dropping out unnoticed; adding or removing a rule in a schema means
  // changing this sum.
  EXPECT_EQ(rules, 18 + 22);  // event and cfg.v2 rules, then cfg.v1
}

// A partial name works when it fits one type, including a nested one such as
// StringMatchEngine.Set.
TEST(AgentProtoCodec, FindMessageNames) {
  EXPECT_EQ(*ap::FindMessage("cfg.v2.AVCfg"), v2::AVCfg::descriptor());
  EXPECT_EQ(*ap::FindMessage("quorvane.ostralune.cfg.v1.AVCfg"), v1::AVCfg::descriptor());
  EXPECT_EQ(*ap::FindMessage("StringMatchEngine.Set"), engine::StringMatchEngine::Set::descriptor());
  EXPECT_NE(ap::FindMessage("AVCfg").error().Text().find("ambiguous"), std::string::npos);
  // VCfg is the end of real type names but does not start after a dot, so it counts as unknown
  // rather than ambiguous.
  EXPECT_NE(ap::FindMessage("VCfg").error().Text().find("unknown message type"), std::string::npos);
}

// Compares whole strings, so field order, omitted zeros and escapes are all fixed by this test.
TEST(AgentProtoCodec, DebugJson) {
  e2::DlpEventRequest req;
  auto* ev = req.add_events();
  ev->set_event_id("e");
  ev->mutable_config_desc()->set_cfg_name("r<&>");
  ev->set_leak_type(v2::DLP_SOURCE_TYPE_USB);
  ev->mutable_usb_leak()->set_device_name("U\"\n");
  // A repeated enum prints as an array of numbers, here [7].
  ev->mutable_target_file()->add_detected_sensitive_data(v2::DLP_SENSITIVE_DATA_TYPE_EMAIL);
  EXPECT_EQ(ap::DebugJson(req),
            R"({"events":[{"event_id":"e","config_desc":{"cfg_name":"r\u003c\u0026\u003e"},"leak_type":2,)"
            R"("LeakTypeInfo":{"UsbLeak":{"device_name":"U\"\n"}},)"
            R"("LeakTargetInfo":{"TargetFile":{"detected_sensitive_data":[7]}}}]})");
  // With nothing set, an ordinary field would vanish, but the oneof still shows as null.
  engine::StringMatchEngine node;
  EXPECT_EQ(ap::DebugJson(node), R"({"Rule":null})");
  // false is the zero value of a bool, yet it is printed because Any is the chosen member.
  node.set_any(false);
  EXPECT_EQ(ap::DebugJson(node), R"({"Rule":{"Any":false}})");
  // The keys go in as b then a and must come out sorted.
  e2::EventResponse rsp;
  (*rsp.mutable_success_result()->mutable_forensics_file_upload_uri())["b"] = "2";
  (*rsp.mutable_success_result()->mutable_forensics_file_upload_uri())["a"] = "1";
  // Asking for the mutable map adds no entries, so the field is still empty and must not appear in
  // the output.
  rsp.mutable_success_result()->mutable_forensics_screenshot_upload_uri();
  EXPECT_EQ(ap::DebugJson(rsp), R"({"Data":{"SuccessResult":{"forensics_file_upload_uri":{"a":"1","b":"2"}}}})");
}

}  // namespace
