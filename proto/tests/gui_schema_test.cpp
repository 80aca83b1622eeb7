// The agent's desktop-client interface as compiled: names, numbers and
// declaration order are the contract with a client built elsewhere.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvane_ostralune.grpc.pb.h"
#include "quorvane_ostralune.pb.h"

namespace {

namespace pb = ::ostralune;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Walks the generated descriptors instead of calling the service. Any message of the schema leads
// to its file descriptor, and from there to the imports, the single service and each method's
// signature. A renamed, reordered or retyped method fails here without a server running.
TEST(GuiSchema, FileServiceAndMethods) {
  const auto* file = pb::GetAsyncNotificationDataResponse::descriptor()->file();
  EXPECT_EQ(file->name(), "quorvane_ostralune.proto");
  EXPECT_EQ(file->package(), "ostralune");
  // The count is asserted before the two imports are read by index, so a missing import ends the
  // test rather than reading past the list. The order of the import lines is checked too.
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "cfg/v1/av_enum.proto");
  EXPECT_EQ(file->dependency(1)->name(), "google/protobuf/empty.proto");

  ASSERT_EQ(file->service_count(), 1);
  const auto* svc = file->service(0);
  EXPECT_EQ(svc->full_name(), "ostralune.QuorvaneOstraluneService");
  // One row per method: name, then request and response type by full name. Rows stand in
  // declaration order because the loop below pairs row i with method i, so a method added to the
  // schema needs its row at the same position.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> methods = {
      {"GetAvModuleStatus", {"google.protobuf.Empty", "ostralune.GetAvModuleStatusResponse"}},
      {"GetModuleStatus", {"google.protobuf.Empty", "ostralune.GetModuleStatusResponse"}},
      {"GetLatestAvScanningResult", {"google.protobuf.Empty", "ostralune.AvScanningResultResponse"}},
      {"LaunchAvScanning", {"google.protobuf.Empty", "ostralune.AvScanningResultResponse"}},
      {"StopAvScanning", {"google.protobuf.Empty", "ostralune.AvOperationResponse"}},
      {"DoQuarantineOperation", {"ostralune.AvScanningThreatItem", "ostralune.AvOperationResponse"}},
      {"GetAvQuarantineZoneItems", {"google.protobuf.Empty", "ostralune.GetAvQuarantineZoneItemsResponse"}},
      {"DeleteAvQuarantineZoneItem", {"ostralune.AvQuarantineZoneItem", "ostralune.AvOperationResponse"}},
      {"RestoreAvQuarantineZoneItem", {"ostralune.AvQuarantineZoneItem", "ostralune.AvOperationResponse"}},
      {"GetAsyncNotificationData",
       {"ostralune.GetAsyncNotificationDataRequest", "ostralune.GetAsyncNotificationDataResponse"}},
      {"CheckMacosPermission", {"google.protobuf.Empty", "ostralune.CheckMacosPermissionResponse"}},
  };
  // A fatal check, since methods[i] below is indexed by the service's own count. With more methods
  // than rows the loop would run off the vector.
  ASSERT_EQ(svc->method_count(), static_cast<int>(methods.size()));
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    EXPECT_EQ(m->name(), methods[i].first);
    EXPECT_EQ(m->input_type()->full_name(), methods[i].second.first) << m->name();
    EXPECT_EQ(m->output_type()->full_name(), methods[i].second.second) << m->name();
    // Both directions must be unary. Turning a method into a stream keeps its path and types but
    // breaks clients that expect exactly one reply.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->name();
    // Only the old status method carries the deprecation mark.
    EXPECT_EQ(m->options().deprecated(), i == 0) << m->name();
  }
}

// name, number, type name ("" for scalars) of every field in declaration order.
struct Field {
  const char* name;
  int number;
  // Messages and enums are given by full name with package, scalars by their proto keyword such as
  // "bool" or "uint64".
  const char* type;
};

// Compares one message with its table, row by row, in declaration order rather than by number. A
// failure prints the message and, for number and type, the field, because many tables share these
// lines.
void ExpectFields(const Descriptor* d, const std::vector<Field>& want) {
  // Keeps want[i] in range. A fatal failure in a helper returns only from the helper, so the
  // calling test goes on to the next message and one run can report several mismatches.
  ASSERT_EQ(d->field_count(), static_cast<int>(want.size())) << d->name();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    EXPECT_EQ(f->name(), want[i].name) << d->name();
    EXPECT_EQ(f->number(), want[i].number) << d->name() << "." << f->name();
    // message_type() and enum_type() are null for fields of other kinds, so the chain picks the
    // one that applies. type_name() comes last because for a message or enum field it would give
    // just the kind, not which type it is.
    std::string type = f->message_type() ? f->message_type()->full_name()
                       : f->enum_type()  ? f->enum_type()->full_name()
                                         : f->type_name();
    EXPECT_EQ(type, want[i].type) << d->name() << "." << f->name();
  }
}

TEST(GuiSchema, MessagesInDeclarationOrder) {
  const auto* file = pb::AvOperationResponse::descriptor()->file();
  const std::vector<std::string> order = {"GetAvModuleStatusResponse", "GetModuleStatusResponse", "AvScanningThreatItem",
                                          "AvScanningResultResponse", "AvOperationResponse", "AvQuarantineZoneItem",
                                          "GetAvQuarantineZoneItemsResponse", "GetAsyncNotificationDataRequest",
                                          "GetAsyncNotificationDataResponse", "CheckMacosPermissionResponse"};
  // Checked before the loop because order[i] is indexed by the file's count. Only top-level
  // messages are counted.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(order.size()));
  for (int i = 0; i < file->message_type_count(); ++i) EXPECT_EQ(file->message_type(i)->name(), order[i]);

  // Full name of the threat enum, which is declared under another package than the messages using
  // it.
  const char* kThreat = "quorvane.ostralune.cfg.v1.AVThreatType";
  ExpectFields(pb::GetAvModuleStatusResponse::descriptor(), {{"success", 1, "bool"}, {"message", 2, "string"}, {"enabled", 3, "bool"}});
  ExpectFields(pb::GetModuleStatusResponse::descriptor(), {{"success", 1, "bool"}, {"message", 2, "string"},
                                                           {"av_module_enabled", 3, "bool"}, {"edlp_module_enabled", 4, "bool"}});
  ExpectFields(pb::AvScanningThreatItem::descriptor(), {{"uuid", 1, "string"}, {"av_type", 2, kThreat}, {"file_path", 3, "string"},
                                                        {"quarantine", 4, "bool"}, {"can_quarantine", 5, "bool"}});
  ExpectFields(pb::AvScanningResultResponse::descriptor(), {{"success", 1, "bool"}, {"message", 2, "string"}, {"is_clean", 3, "bool"},
                                                            {"threat_items", 4, "ostralune.AvScanningThreatItem"}});
  // ExpectFields does not look at labels, so a change from repeated to singular would pass the
  // table above. Index 3 is the fourth declared field, threat_items.
  EXPECT_TRUE(pb::AvScanningResultResponse::descriptor()->field(3)->is_repeated());
  ExpectFields(pb::AvOperationResponse::descriptor(), {{"success", 1, "bool"}, {"message", 2, "string"}});
  ExpectFields(pb::AvQuarantineZoneItem::descriptor(),
               {{"uuid", 1, "string"}, {"av_type", 2, kThreat}, {"file_path", 3, "string"}, {"time_stamp", 4, "uint64"},
                {"status", 5, "ostralune.AvQuarantineZoneItem.AvQuarantineZoneItemStatus"}});
  ExpectFields(pb::GetAvQuarantineZoneItemsResponse::descriptor(), {{"success", 1, "bool"}, {"message", 2, "string"},
                                                                    {"items", 3, "ostralune.AvQuarantineZoneItem"}});
  ExpectFields(pb::GetAsyncNotificationDataRequest::descriptor(), {{"uuid", 1, "string"}});
  // Declared success, message, type, context; numbered 3, 4, 1, 2.
  ExpectFields(pb::GetAsyncNotificationDataResponse::descriptor(),
               {{"success", 3, "bool"}, {"message", 4, "string"}, {"notification_type", 1, "ostralune.AsyncNotificationType"},
                {"av_notification_context", 2, "ostralune.AvScanningThreatItem"}});
  // field(3) takes a declaration index, not a field number: it is av_notification_context, whose
  // number is 2. The null check that follows must be fatal since the oneof is dereferenced next.
  const auto* oneof = pb::GetAsyncNotificationDataResponse::descriptor()->field(3)->containing_oneof();
  ASSERT_NE(oneof, nullptr);
  EXPECT_EQ(oneof->name(), "notification_context");
  EXPECT_EQ(oneof->field_count(), 1);
  ExpectFields(pb::CheckMacosPermissionResponse::descriptor(),
               {{"success", 1, "bool"}, {"message", 2, "string"}, {"has_full_disk_permission", 3, "bool"}});
}

// Pins exact bytes, so a changed number or wire type shows up even if both ends of a round trip
// were rebuilt from the same schema.
TEST(GuiSchema, WireForms) {
  pb::GetAsyncNotificationDataResponse notice;
  notice.set_success(true);
  // The tag is number * 8 + wire type: field 3 as varint gives 3 * 8 + 0 = 0x18, followed by the
  // value 1.
  EXPECT_EQ(notice.SerializeAsString(), std::string("\x18\x01", 2));
  notice.set_message("m");
  // Field 4 with a length prefix gives 4 * 8 + 2 = 0x22, then length 1 and the letter. The output
  // follows field numbers here.
  EXPECT_EQ(notice.SerializeAsString(), std::string("\x18\x01\x22\x01m", 5));

  // Nothing set, nothing sent; an unset oneof reads back as no item.
  pb::GetAsyncNotificationDataResponse none;
  ASSERT_TRUE(none.ParseFromString(pb::GetAsyncNotificationDataResponse().SerializeAsString()));
  EXPECT_FALSE(none.has_av_notification_context());
  EXPECT_EQ(none.notification_context_case(), pb::GetAsyncNotificationDataResponse::NOTIFICATION_CONTEXT_NOT_SET);
  // Holds because none of these fields tracks presence: a false bool or an empty string is not
  // written at all.
  EXPECT_TRUE(pb::AvOperationResponse().SerializeAsString().empty());

  pb::AvQuarantineZoneItem item;
  item.set_uuid("u");
  item.set_status(pb::AvQuarantineZoneItem::ALLOW_RESTORE);
  // Only uuid appears (tag 0x0a, length 1, "u"). ALLOW_RESTORE leaves no bytes because it is the
  // enum's zero value, so a reader cannot tell it from a status that was never set.
  EXPECT_EQ(item.SerializeAsString(), std::string("\x0a\x01u", 3));

  // Threat types the enum does not list travel unchanged.
  pb::AvScanningThreatItem threat;
  // The cast is needed because 42 has no enumerator. It goes out as tag 0x10 and value 0x2a.
  threat.set_av_type(static_cast<::quorvane::ostralune::cfg::v1::AVThreatType>(42));
  pb::AvScanningThreatItem back;
  ASSERT_TRUE(back.ParseFromString(threat.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.av_type()), 42);
  // Comparing the bytes as well shows that the value was kept in the field and is written again on
  // the next hop.
  EXPECT_EQ(back.SerializeAsString(), threat.SerializeAsString());
}

}  // namespace
