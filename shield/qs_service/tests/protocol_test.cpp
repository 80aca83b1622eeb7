// The scanning protocol as the agent and the service agreed it, written out
// here field by field and method by method, checked against the schema the
// code is generated from: a renumbered field, a changed type or a method
// moved or made streaming breaks the other side silently on the wire, and
// only a description kept apart from the schema catches it.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/quorvane_shield.grpc.pb.h"

namespace {

using google::protobuf::FieldDescriptor;

// One expected field. Rows stand in the order of declaration in the schema, because the test
// compares row j with the descriptor's field j.
struct Field {
  const char* name;
  int number;
  FieldDescriptor::Type type;
  bool repeated;
  // Written without the package. A nested type carries its outer message, as in
  // "AntiVirusScanResult.FileType", since the test puts kPackage in front and compares full names.
  // Scalar rows leave it empty and it is not looked at.
  const char* message_type;  // for message and enum fields
};

struct Message {
  const char* name;
  std::vector<Field> fields;
};

// Declared types, not wire types: string and bytes are encoded alike, as are bool, uint32, uint64
// and enum values, so a switch within such a group shows only when the declared types are
// compared.
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kUint32 = FieldDescriptor::TYPE_UINT32;
constexpr auto kUint64 = FieldDescriptor::TYPE_UINT64;
constexpr auto kMsg = FieldDescriptor::TYPE_MESSAGE;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;

// Built on the first call and kept for the whole run, so the references the test takes into it
// stay valid. Rows follow the order of the messages in the schema: a new message needs its row at
// the same position, not just at the end.
const std::vector<Message>& Messages() {
  static const std::vector<Message> m = {
      {"FetchQuorvaneShieldStatusResponse",
       {{"success", 1, kBool, false, ""},
        {"message", 2, kString, false, ""},
        {"edlp_module_inited", 11, kBool, false, ""},
        {"edlp_module_enabled", 12, kBool, false, ""},
        {"av_module_inited", 20, kBool, false, ""},
        {"av_module_enabled", 21, kBool, false, ""}}},
      {"OperationResponse", {{"success", 1, kBool, false, ""}, {"message", 2, kString, false, ""}}},
      {"OsxApp",
       {{"localized_name", 1, kString, false, ""},
        {"bundle_identifier", 2, kString, false, ""},
        {"bundle_url", 3, kString, false, ""},
        {"executable_url", 4, kString, false, ""},
        {"launch_data", 5, kString, false, ""}}},
      {"FetchActivatedAppResponse",
       {{"success", 1, kBool, false, ""},
        {"message", 2, kString, false, ""},
        {"activated_app", 3, kMsg, false, "OsxApp"}}},
      {"FetchRunningAppsResponse",
       {{"success", 1, kBool, false, ""},
        {"message", 2, kString, false, ""},
        {"running_apps", 3, kMsg, true, "OsxApp"}}},
      {"InitEdlpRequest", {{"tmp_archive_dir", 1, kString, false, ""}}},
      // device and inode name the file the caller opened, so the service
      // reads that file and no other one swapped in at the path.
      {"ParseFileTextRequest",
       {{"file_path", 1, kString, false, ""}, {"device", 2, kUint64, false, ""}, {"inode", 3, kUint64, false, ""}}},
      {"ParseFileTextResponse",
       {{"success", 1, kBool, false, ""}, {"message", 2, kString, false, ""}, {"parsed_text", 3, kBytes, false, ""}}},
      {"InitAntiVirusRequest",
       {{"vdb_srv_address", 1, kString, false, ""},
        {"vdb_install_dir", 3, kString, false, ""},
        {"quarantine_dir", 4, kString, false, ""},
        {"vdb_update_interval_sec", 5, kUint32, false, ""}}},
      {"AntiVirusScanFilesRequest", {{"file_paths", 1, kString, true, ""}, {"is_stoppable", 2, kBool, false, ""}}},
      {"AntiVirusScanDirsRequest",
       {{"dir_paths", 1, kString, true, ""}, {"max_depth", 2, kUint32, false, ""}, {"is_stoppable", 3, kBool, false, ""}}},
      {"AntiVirusMalwareInfo",
       {{"malware_name", 1, kString, false, ""},
        {"malware_type", 2, kString, false, ""},
        {"malware_message", 3, kString, false, ""},
        {"malware_app_flags", 4, kString, false, ""}}},
      {"AntiVirusScanResult",
       {{"success", 1, kBool, false, ""},
        {"message", 2, kString, false, ""},
        {"is_clean", 5, kBool, false, ""},
        {"file_name", 6, kString, false, ""},
        {"file_type", 7, kEnum, false, "AntiVirusScanResult.FileType"},
        {"level", 8, kUint32, false, ""},
        {"malware_infos", 10, kMsg, true, "AntiVirusMalwareInfo"}}},
      {"AntiVirusQuarantineFileRequest",
       {{"uuid", 1, kString, false, ""}, {"origin_file_path", 2, kString, false, ""}}},
      {"AntiVirusRecoverFileRequest", {{"uuid", 1, kString, false, ""}, {"origin_file_path", 2, kString, false, ""}}},
      {"AntiVirusDeleteQuarantineZoneItemRequest",
       {{"uuid", 1, kString, false, ""}, {"origin_file_path", 2, kString, false, ""}}},
  };
  return m;
}

// One expected method. Type names leave out the package, as in Field.
struct Method {
  const char* name;
  const char* request;  // "" for google.protobuf.Empty
  const char* reply;
  bool server_streaming;
};

// Rows follow the order of declaration in the service. Only the two scan calls stream their
// replies, so a client reads those until the stream ends and gets a single reply from the others.
const std::vector<Method>& Methods() {
  static const std::vector<Method> m = {
      {"FetchQuorvaneShieldStatus", "", "FetchQuorvaneShieldStatusResponse", false},
      {"InitEdlp", "InitEdlpRequest", "OperationResponse", false},
      {"EnableEdlp", "", "OperationResponse", false},
      {"DisableEdlp", "", "OperationResponse", false},
      {"ParseFileText", "ParseFileTextRequest", "ParseFileTextResponse", false},
      {"InitAntiVirus", "InitAntiVirusRequest", "OperationResponse", false},
      {"EnableAntiVirus", "", "OperationResponse", false},
      {"DisableAntiVirus", "", "OperationResponse", false},
      {"AntiVirusScanFiles", "AntiVirusScanFilesRequest", "AntiVirusScanResult", true},
      {"AntiVirusScanDirs", "AntiVirusScanDirsRequest", "AntiVirusScanResult", true},
      {"AntiVirusStopScanning", "", "OperationResponse", false},
      {"AntiVirusQuarantineFile", "AntiVirusQuarantineFileRequest", "OperationResponse", false},
      {"AntiVirusRecoverFile", "AntiVirusRecoverFileRequest", "OperationResponse", false},
      {"AntiVirusDeleteQuarantineZoneItem", "AntiVirusDeleteQuarantineZoneItemRequest", "OperationResponse", false},
      {"FetchActivatedApp", "", "FetchActivatedAppResponse", false},
      {"FetchRunningApps", "", "FetchRunningAppsResponse", false},
  };
  return m;
}

// Ends with a dot so that a short name can be appended: "OsxApp" becomes
// "quorvane.ostralune.shield.v1.OsxApp".
constexpr const char* kPackage = "quorvane.ostralune.shield.v1.";

// Any message of the schema would lead to its file; OperationResponse is just the handle used. The
// descriptor belongs to protobuf's generated pool and must not be deleted.
const google::protobuf::FileDescriptor* Schema() {
  return quorvane::ostralune::shield::v1::OperationResponse::descriptor()->file();
}

// Walks schema and table side by side by index. Checks that keep the two in step are ASSERTs,
// since going on after a mismatch would index out of range or compare unrelated entries; the rest
// are EXPECTs, so one run reports every differing field of a message.
TEST(ScanningProtocol, MessagesAndFieldsAsAgreed) {
  const auto* file = Schema();
  EXPECT_EQ(file->package(), "quorvane.ostralune.shield.v1");
  // Counts top-level messages only, so a nested one would not change this number.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(Messages().size()));
  for (size_t i = 0; i < Messages().size(); ++i) {
    const Message& want = Messages()[i];
    const auto* got = file->message_type(static_cast<int>(i));
    // The position is printed from 1: a mismatch in the first row, at i = 0, reads "message 1".
    ASSERT_EQ(got->name(), want.name) << "message " << i + 1;
    ASSERT_EQ(got->field_count(), static_cast<int>(want.fields.size())) << want.name;
    // An optional proto3 scalar counts here too, because protobuf wraps it in a synthetic oneof.
    EXPECT_EQ(got->oneof_decl_count(), 0) << want.name;
    for (size_t j = 0; j < want.fields.size(); ++j) {
      const Field& wf = want.fields[j];
      const FieldDescriptor* gf = got->field(static_cast<int>(j));
      // Names the field in the failures below, for example "OsxApp.bundle_url"; without it they
      // would show only the two values.
      SCOPED_TRACE(std::string(want.name) + "." + wf.name);
      EXPECT_EQ(gf->name(), wf.name);
      // Numbers come from the row and not from the position, as they may have gaps:
      // InitAntiVirusRequest uses 1, 3, 4 and 5.
      EXPECT_EQ(gf->number(), wf.number);
      EXPECT_EQ(gf->type(), wf.type);
      EXPECT_EQ(gf->is_repeated(), wf.repeated);
      // A single message field, such as activated_app, tracks presence in any case and is let
      // through. Any other field that does so was declared optional or sits in a oneof, and the
      // two sides could then tell "unset" from "default".
      EXPECT_FALSE(gf->has_presence() && gf->type() != kMsg) << "a plain proto3 field";
      // The type check above says only that the field is a message; this one says which.
      if (wf.type == kMsg) {
        EXPECT_EQ(gf->message_type()->full_name(), std::string(kPackage) + wf.message_type);
      }
      if (wf.type == kEnum) {
        EXPECT_EQ(gf->enum_type()->full_name(), std::string(kPackage) + wf.message_type);
      }
    }
  }
  // FileType is declared inside the message, so it is looked up there and not in the file.
  const auto* file_type = quorvane::ostralune::shield::v1::AntiVirusScanResult::descriptor()->FindEnumTypeByName("FileType");
  ASSERT_NE(file_type, nullptr);
  ASSERT_EQ(file_type->value_count(), 3);
  // The value 0 is what a reader sees when file_type is absent, so a result without the field
  // counts as FILE_TYPE_REGULAR.
  const std::pair<const char*, int> values[] = {
      {"FILE_TYPE_REGULAR", 0}, {"FILE_TYPE_ARCHIVE", 1}, {"FILE_TYPE_IN_ARCHIVE", 2}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(file_type->value(i)->name(), values[i].first);
    EXPECT_EQ(file_type->value(i)->number(), values[i].second);
  }
  // Nested enums are not counted here, so FileType does not break this check.
  EXPECT_EQ(file->enum_type_count(), 0);
}

// Compares the service with Methods() by index, in the same way as the messages. The method count
// is asserted first so that svc->method(i) stays in range.
TEST(ScanningProtocol, MethodsInTheAgreedOrder) {
  const auto* file = Schema();
  // Must hold before service(0) is used.
  ASSERT_EQ(file->service_count(), 1);
  const auto* svc = file->service(0);
  EXPECT_EQ(svc->full_name(), "quorvane.ostralune.shield.v1.QuorvaneShield");
  ASSERT_EQ(svc->method_count(), static_cast<int>(Methods().size()));
  for (size_t i = 0; i < Methods().size(); ++i) {
    const Method& want = Methods()[i];
    const auto* got = svc->method(static_cast<int>(i));
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got->name(), want.name) << "method " << i + 1;
    // An empty request in the row selects Empty, which lives outside the package. EnableEdlp
    // therefore expects "google.protobuf.Empty", while InitEdlp expects
    // "quorvane.ostralune.shield.v1.InitEdlpRequest".
    EXPECT_EQ(got->input_type()->full_name(),
              *want.request ? std::string(kPackage) + want.request : std::string("google.protobuf.Empty"));
    EXPECT_EQ(got->output_type()->full_name(), std::string(kPackage) + want.reply);
    EXPECT_EQ(got->server_streaming(), want.server_streaming);
    // The table has no column for this, as no method takes a stream from the client.
    EXPECT_FALSE(got->client_streaming());
  }
}

}  // namespace
