// Shape of the desktop-client interface as the process-wide registry sees it:
// what reflection clients are served and what the desktop client depends on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/quorvane.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Looks the schema up by its registered path and gives nullptr when it is not linked in, so tests
// check the result before use. The tables below hold the expected methods, messages and enums in
// declaration order, and the tests walk the descriptors by index against them. The last tests
// leave descriptors aside and pin the exact JSON and text output of a few messages.
const FileDescriptor* SchemaFile() {
  return DescriptorPool::generated_pool()->FindFileByName("proto/quorvane.proto");
}

// One expected rpc. The request and reply names omit the package; the test adds "server." before
// comparing full names.
struct MethodRow {
  const char* name;
  const char* request;
  const char* reply;
  // Refers to streaming from the server; the test expects client streaming to be off for every
  // row.
  bool streams;
};

// Row order is part of the check, since row i is compared with method i. A method inserted in the
// middle of the schema needs its row at the same position.
const std::vector<MethodRow> kMethods = {
    {"setDomain", "SetDomainRequest", "CodeResponse", false},
    {"setCompanyInfo", "CompanyInfoRequest", "CodeResponse", false},
    {"setCookies", "SetCookiesRequest", "CodeResponse", false},
    {"getVpnStatus", "EmptyRequest", "VpnStatusResponse", false},
    {"getVpnList", "EmptyRequest", "VpnListResponse", false},
    {"connectVpn", "ConnectVpnRequest", "CodeResponse", false},
    {"changeVpnMode", "ChangeVpnModeRequest", "CodeResponse", false},
    {"disconnectVpn", "EmptyRequest", "CodeResponse", false},
    {"getSetupInfo", "EmptyRequest", "SetupResponse", false},
    {"http", "HttpRequest", "HttpResponse", false},
    {"checkSecurityInfo", "EmptyRequest", "SecurityResponse", false},
    {"fixSecurityRisk", "SecurityFixRequest", "CodeResponse", false},
    {"getSecurityInfo", "EmptyRequest", "SecurityResponse", false},
    {"sendFeedback", "FeedbackRequest", "CodeResponse", false},
    {"logout", "LogoutRequest", "CodeResponse", false},
    {"login", "EmptyRequest", "CodeResponse", false},
    {"startNetworkDiagnose", "DiagnoseRequest", "DiagnoseItemInfo", true},
    {"setLanguage", "LanguageRequest", "CodeResponse", false},
    {"clientClose", "EmptyRequest", "CodeResponse", false},
    {"getNetworkInfo", "EmptyRequest", "NetworkInfoResponse", false},
    {"getServiceStatus", "EmptyRequest", "CodeResponse", false},
    {"checkSoftwareRisk", "EmptyRequest", "SoftwareAlarmResponse", false},
    {"getSoftwareRisk", "EmptyRequest", "SoftwareAlarmResponse", false},
    {"getWiFiStatus", "EmptyRequest", "WiFiStatusResponse", false},
    {"connectWiFi", "WiFiConnectRequest", "CodeResponse", false},
    {"disconnectWiFi", "WiFiDisconnectRequest", "CodeResponse", false},
    {"checkProcessRisk", "EmptyRequest", "ProcessAlarmResponse", false},
    {"getProcessRisk", "EmptyRequest", "ProcessAlarmResponse", false},
    {"configWiredNetwork", "ConfigWiredRequest", "CodeResponse", false},
    {"getNotification", "GetNotificationRequest", "NotificationResponse", false},
    {"getSecurityModuleInfo", "EmptyRequest", "SecurityModuleResponse", false},
    {"getDeviceRuntimeStats", "EmptyRequest", "DeviceRuntimeStats", true},
    {"getDeviceInfo", "EmptyRequest", "DeviceInfoResponse", false},
    {"setDNS", "SetDNSRequest", "CodeResponse", false},
    {"getDNSRecommend", "EmptyRequest", "DNSRecommendResponse", false},
    {"installSoftware", "InstallSoftwareRequest", "CodeResponse", false},
    {"getInstallTaskInfo", "GetInstallTaskInfoRequest", "InstallTaskInfoResponse", true},
    {"getInstalledSoftwareInfo", "EmptyRequest", "InstalledSoftwareResponse", false},
    {"checkWiFiGuide", "CheckWiFiGuideRequest", "CodeResponse", false},
    {"removeWiFi", "WiFiRemoveRequest", "CodeResponse", false},
    {"getProxyInfo", "EmptyRequest", "ProxyInfo", false},
};

// Holds 64 names in declaration order. The test compares the schema's count with a literal 64 and
// then indexes this list, so the list and that literal have to change together.
const std::vector<std::string> kMessages = {
    "EmptyRequest", "CodeResponse", "VpnListResponse", "VpnItemInfo", "VpnStatusResponse",
    "VpnStatusInfo", "ConnectVpnRequest", "ChangeVpnModeRequest", "HttpRequest", "HttpResponse",
    "SetupResponse", "SetupInfo", "SystemInfo", "AppInfo", "SecurityItemInfo", "SecurityResponse",
    "SecurityFixRequest", "DiagnoseRequest", "DiagnoseItemInfo", "FeedbackRequest",
    "LanguageRequest", "SetDomainRequest", "CompanyInfoRequest", "NetworkInfoResponse",
    "CookieRequest", "SetCookiesRequest", "NetworkInfo", "SoftwareInfo", "SoftwareAlarmData",
    "SoftwareAlarmResponse", "WiFiStatusData", "WiFiStatusResponse", "WiFiConnectRequest",
    "WiFiDisconnectRequest", "ProcessInfo", "ProcessAlarmData", "ProcessAlarmResponse",
    "ConfigWiredRequest", "GetNotificationRequest", "NotificationResponse",
    "NotificationResponseData", "SecurityModuleResponse", "SecurityModuleInfo",
    "DeviceRuntimeStats", "DeviceInfoResponse", "DeviceInfo", "InterfaceInfo", "RouteInfo",
    "VPNConnectionInfo", "SetDNSRequest", "DNSRecommendResponse", "DNSRecommendInfo",
    "DNSRecommendItem", "DNSWebsiteDelayItem", "InstallSoftwareRequest", "InstallCmd",
    "GetInstallTaskInfoRequest", "InstallTaskInfoResponse", "InstalledSoftwareResponse",
    "InstalledSoftwareItemInfo", "LogoutRequest", "ProxyInfo", "CheckWiFiGuideRequest",
    "WiFiRemoveRequest",
};

// The position of a value doubles as its number, so a row can describe only enums numbered from 0
// without gaps.
struct EnumRow {
  const char* name;
  std::vector<std::string> values;  // value i has number i
};

// For example, Reasserting is fifth in its row and so must have number 4 in VpnStatus.
const std::vector<EnumRow> kEnums = {
    {"VpnMode", {"Split", "Full"}},
    {"VpnStatus", {"Disconnected", "Connecting", "Connected", "Disconnecting", "Reasserting"}},
    {"RiskLevel", {"Zero", "Low", "Medium", "High"}},
    {"InstallStatus", {"Installing", "Success", "Failed", "Unknown"}},
};

TEST(Schema, FileIsRegisteredUnderItsPathAndPackage) {
  // Referencing a generated type makes sure the object file is linked in.
  server::CodeResponse anchor;
  const FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  // Compares pointers: the descriptor reached through the generated class and the one found by
  // path must be the same object, not two equal copies.
  EXPECT_EQ(anchor.GetDescriptor()->file(), file);
  EXPECT_EQ(file->package(), "server");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // With no imports, a client that fetches this one file has all it needs to build the schema.
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // An options message with nothing set serializes to zero bytes, so this one check covers every
  // file option. A failure prints the ones that were set.
  EXPECT_EQ(file->options().ByteSizeLong(), 0u) << file->options().ShortDebugString();
}

TEST(Schema, ServiceHas41MethodsInOrder) {
  ASSERT_NE(SchemaFile(), nullptr);
  ASSERT_EQ(SchemaFile()->service_count(), 1);
  const auto* svc = SchemaFile()->service(0);
  EXPECT_EQ(svc->full_name(), "server.QuorVane");
  // Fatal on purpose, because the loop indexes kMethods by the schema's method count.
  ASSERT_EQ(svc->method_count(), static_cast<int>(kMethods.size()));
  int streams = 0;
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    const auto& want = kMethods[i];
    // Adds the method name to any failure in this iteration, as the checks below do not print it
    // themselves.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(m->name(), want.name);
    EXPECT_EQ(m->input_type()->full_name(), std::string("server.") + want.request);
    EXPECT_EQ(m->output_type()->full_name(), std::string("server.") + want.reply);
    EXPECT_EQ(m->server_streaming(), want.streams);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_EQ(m->options().ByteSizeLong(), 0u);
    streams += m->server_streaming() ? 1 : 0;
  }
  // The total restates the three streaming rows: startNetworkDiagnose, getDeviceRuntimeStats and
  // getInstallTaskInfo. Turning another method into a stream fails here even if its table row was
  // changed to match.
  EXPECT_EQ(streams, 3);
}

TEST(Schema, MessagesAndEnumsInFileOrder) {
  const FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->message_type_count(), 64);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    EXPECT_EQ(m->name(), kMessages[i]);
    // None of these counts can be negative, so a zero sum means each of them is zero. Map fields
    // would show up as nested types, and proto3 optional fields as synthetic oneofs.
    EXPECT_EQ(m->nested_type_count() + m->enum_type_count() + m->oneof_decl_count() +
                  m->extension_range_count() + m->reserved_range_count(),
              0)
        << m->name();
    EXPECT_EQ(m->options().ByteSizeLong(), 0u) << m->name();
  }
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(kEnums.size()));
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const auto* e = file->enum_type(i);
    EXPECT_EQ(e->name(), kEnums[i].name);
    // Stops the test before the inner loop could index past the expected values.
    ASSERT_EQ(e->value_count(), static_cast<int>(kEnums[i].values.size())) << e->name();
    for (int v = 0; v < e->value_count(); ++v) {
      EXPECT_EQ(e->value(v)->name(), kEnums[i].values[v]);
      // Numbers are what travels in the binary form, so a reordered enum would change meaning for
      // existing clients even with its names intact.
      EXPECT_EQ(e->value(v)->number(), v);
    }
  }
}

// Only the scalar kinds the desktop client speaks; proto3 presence nowhere
// except on message fields.
TEST(Schema, FieldsUseOnlyPlainKindsWithoutOptions) {
  using FD = google::protobuf::FieldDescriptor;
  const FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    for (int f = 0; f < m->field_count(); ++f) {
      const auto* fd = m->field(f);
      SCOPED_TRACE(fd->full_name());
      // A field's kind decides its wire encoding. Unsigned, zigzag, fixed-width, double and bytes
      // fields all fall through to the default branch.
      switch (fd->type()) {
        case FD::TYPE_INT32:
        case FD::TYPE_INT64:
        case FD::TYPE_BOOL:
        case FD::TYPE_FLOAT:
        case FD::TYPE_STRING:
        case FD::TYPE_MESSAGE:
        case FD::TYPE_ENUM:
          break;
        default:
          // Records the failure without leaving the test, so a single run reports every offending
          // field.
          ADD_FAILURE() << "unexpected kind " << fd->type_name();
      }
      // Needed beside the switch, since a map field is of TYPE_MESSAGE and would pass there.
      EXPECT_FALSE(fd->is_map());
      EXPECT_FALSE(fd->has_optional_keyword());
      // True only where the schema spells out a json_name, so all JSON names must come from the
      // default rule.
      EXPECT_FALSE(fd->has_json_name());
      EXPECT_EQ(fd->options().ByteSizeLong(), 0u);
      // Without optional fields and oneofs, only singular message fields can tell unset from
      // default. A scalar set to 0 or "" looks the same as one never set, and repeated fields have
      // no presence at all.
      EXPECT_EQ(fd->has_presence(), fd->type() == FD::TYPE_MESSAGE && !fd->is_repeated());
    }
  }
}

// The lower-camel form of a field name: letters after '_' are raised, the
// first letter is left as it is.
std::string LowerCamel(const std::string& name) {
  std::string out;
  // Remembers that an underscore was just dropped. "need_manual" gives "need", then the flag turns
  // 'm' into 'M', for "needManual". "SameSite" has no underscore and comes out unchanged.
  bool raise = false;
  for (char c : name) {
    if (c == '_') {
      raise = true;
      // The flag stays set over a run of underscores, so "a__b" gives "aB", and an underscore at
      // the end simply vanishes.
      continue;
    }
    // std::toupper is undefined for negative values other than EOF, which a plain char can hold;
    // hence the cast to unsigned char first.
    out += raise ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    raise = false;
  }
  return out;
}

TEST(Schema, JsonNamesAreTheStandardLowerCamelForms) {
  const FileDescriptor* file = SchemaFile();
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    for (int f = 0; f < m->field_count(); ++f) {
      // Checks the library's derived name against a separate implementation of the rule, for every
      // field of every message.
      EXPECT_EQ(m->field(f)->json_name(), LowerCamel(m->field(f)->name())) << m->full_name();
    }
  }
  struct Row {
    const char* message;
    const char* field;
    const char* json;
  };
  // These literal expectations do not go through LowerCamel, so a mistake in that helper cannot
  // hide a changed name. The last two rows cover names without underscores, one of them starting
  // with a capital.
  for (const Row& r : std::vector<Row>{{"SecurityItemInfo", "need_manual", "needManual"},
                                       {"SoftwareInfo", "software_id", "softwareId"},
                                       {"SoftwareInfo", "software_name", "softwareName"},
                                       {"SoftwareAlarmData", "required_list", "requiredList"},
                                       {"ProcessAlarmData", "forbidden_list", "forbiddenList"},
                                       {"ProcessInfo", "process_name", "processName"},
                                       {"CookieRequest", "SameSite", "SameSite"},
                                       {"VpnItemInfo", "displayName", "displayName"}}) {
    const auto* m = file->FindMessageTypeByName(r.message);
    // The lookups return nullptr for an unknown name, so a renamed message or field stops the test
    // here and is not dereferenced.
    ASSERT_NE(m, nullptr) << r.message;
    const auto* fd = m->FindFieldByName(r.field);
    ASSERT_NE(fd, nullptr) << r.field;
    EXPECT_EQ(fd->json_name(), r.json);
  }
}

TEST(Schema, JsonPrintsAndReadsMixedStyleNames) {
  server::SecurityItemInfo item;
  item.set_need_manual(true);
  item.set_level(server::High);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(item, &json).ok());
  // The printer follows the schema's field order, so level comes first although it was set second.
  // Enums appear by name, and fields left at their default are omitted.
  EXPECT_EQ(json, R"({"level":"High","needManual":true})");

  server::CookieRequest cookie;
  cookie.set_samesite(2);
  cookie.set_expires(4102444800LL);
  // Emptied so that nothing of the first message can remain in the text compared next.
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(cookie, &json).ok());
  // The proto3 JSON mapping writes 64-bit integers as strings, because many JSON readers hold
  // numbers as doubles. Hence expires is quoted while the 32-bit SameSite is a bare number.
  EXPECT_EQ(json, R"({"expires":"4102444800","SameSite":2})");

  // Readers accept the declared name as well as the JSON name.
  for (const char* in : {R"({"need_manual":true})", R"({"needManual":true})"}) {
    server::SecurityItemInfo back;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(in, &back).ok()) << in;
    EXPECT_TRUE(back.need_manual()) << in;
  }
}

TEST(Schema, TextFormIsTheSingleLineStandardOne) {
  server::VpnStatusResponse reply;
  reply.set_code(-3002);
  reply.set_message("vpn \"x\"");
  // mutable_data creates the nested message on first use, which makes data present in the output.
  reply.mutable_data()->set_status(server::Connected);
  reply.mutable_data()->set_upspeed("1.2 KB/s");
  // The sample covers a negative number, quotes that need escaping, an enum printed by name and a
  // nested message in braces, all on one line without a trailing space.
  EXPECT_EQ(reply.ShortDebugString(),
            R"(code: -3002 message: "vpn \"x\"" data { status: Connected upSpeed: "1.2 KB/s" })");
}

}  // namespace
