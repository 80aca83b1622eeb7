// Server reflection (grpc.reflection.v1alpha) answered from the process's
// generated descriptor pool. Written here rather than taken from gRPC's own
// reflection library so that its calls pass the same call check as every
// other call on the server.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>

#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "qv/server/handlers.h"

namespace qv::server {
namespace {

namespace rpb = grpc::reflection::v1alpha;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

class ReflectionService final : public rpb::ServerReflection::Service {
 public:
  ReflectionService(CallGuard& guard, std::vector<std::string> services)
      : guard_(guard), services_(std::move(services)) {}

  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<rpb::ServerReflectionResponse, rpb::ServerReflectionRequest>* stream) override {
    return guard_.StreamValid(ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", [&] {
      rpb::ServerReflectionRequest req;
      while (stream->Read(&req)) {
        rpb::ServerReflectionResponse resp;
        Answer(req, &resp);
        if (!stream->Write(resp)) break;
      }
      return grpc::Status::OK;
    });
  }

 private:
  void Answer(const rpb::ServerReflectionRequest& req, rpb::ServerReflectionResponse* resp) {
    resp->set_valid_host(req.host());
    *resp->mutable_original_request() = req;
    const auto* pool = DescriptorPool::generated_pool();
    switch (req.message_request_case()) {
      case rpb::ServerReflectionRequest::kListServices:
        for (const auto& s : services_) resp->mutable_list_services_response()->add_service()->set_name(s);
        return;
      case rpb::ServerReflectionRequest::kFileByFilename:
        return AddFile(pool->FindFileByName(req.file_by_filename()), resp);
      case rpb::ServerReflectionRequest::kFileContainingSymbol:
        return AddFile(pool->FindFileContainingSymbol(req.file_containing_symbol()), resp);
      case rpb::ServerReflectionRequest::kFileContainingExtension: {
        const auto& ext = req.file_containing_extension();
        const auto* type = pool->FindMessageTypeByName(ext.containing_type());
        const auto* field = type ? pool->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
        return AddFile(field ? field->file() : nullptr, resp);
      }
      case rpb::ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const auto* type = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
        if (!type) return NotFound(resp);
        std::vector<const google::protobuf::FieldDescriptor*> exts;
        pool->FindAllExtensions(type, &exts);
        auto* out = resp->mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (const auto* f : exts) out->add_extension_number(f->number());
        return;
      }
      default:
        resp->mutable_error_response()->set_error_code(static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
        resp->mutable_error_response()->set_error_message("request type not supported");
    }
  }

  static void NotFound(rpb::ServerReflectionResponse* resp) {
    resp->mutable_error_response()->set_error_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
    resp->mutable_error_response()->set_error_message("not found");
  }

  // The file and everything it imports, each once.
  static void AddFile(const FileDescriptor* file, rpb::ServerReflectionResponse* resp) {
    if (!file) return NotFound(resp);
    std::set<std::string> seen;
    std::vector<const FileDescriptor*> todo{file};
    auto* out = resp->mutable_file_descriptor_response();
    while (!todo.empty()) {
      const auto* f = todo.back();
      todo.pop_back();
      if (!seen.insert(f->name()).second) continue;
      google::protobuf::FileDescriptorProto proto;
      f->CopyTo(&proto);
      proto.SerializeToString(out->add_file_descriptor_proto());
      for (int i = 0; i < f->dependency_count(); i++) todo.push_back(f->dependency(i));
    }
  }

  CallGuard& guard_;
  std::vector<std::string> services_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewReflectionService(CallGuard& guard, std::vector<std::string> services) {
  return std::make_unique<ReflectionService>(guard, std::move(services));
}

}  // namespace qv::server
