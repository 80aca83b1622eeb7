// Names, enum tables, descriptor paths, compressed descriptors and the list
// of schema files.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "cfg/v1/av.pb.h"
#include "cfg/v1/devctrl.pb.h"
#include "cfg/v1/dlp.pb.h"
#include "cfg/v1/forensics.pb.h"
#include "cfg/v1/screen_watermark.pb.h"
#include "cfg/v2/av.pb.h"
#include "cfg/v2/dlp.pb.h"
#include "event/v1/av_event.pb.h"
#include "event/v1/devctrl_event.pb.h"
#include "event/v1/dlp_event.pb.h"
#include "event/v1/forensics_event.pb.h"
#include "event/v1/log_event.pb.h"
#include "event/v2/av_event.pb.h"
#include "event/v2/dlp_event.pb.h"
#include "qv/agentproto/agentproto.h"
#include "validate/validate.pb.h"

namespace qv::agentproto {
namespace {

namespace v1 = quorvane::ostralune::cfg::v1;
namespace v2 = quorvane::ostralune::cfg::v2;
namespace e1 = quorvane::ostralune::event::v1;
namespace e2 = quorvane::ostralune::event::v2;
namespace engine = quorvane::ostralune::engine::v1;

// Lists the schema files by asking one type from each for its file; files that declare only enums
// are reached through an enum descriptor. Any type of a file would do, but the order matters: a
// file has to follow those it imports, and the codec test compares this list position by position.
// A new schema file needs a line here, or FindMessage will not see its types.
std::vector<const FileDescriptor*> BuildFiles() {
  return {
      validate::FieldRules::descriptor()->file(),
      engine::StringMatchEngine::descriptor()->file(),
      // cfg.v1, each file after its imports
      v1::DlpSourceCfg::descriptor()->file(),
      v1::AVThreatType_descriptor()->file(),
      v1::AVOnAccessScanCfg::descriptor()->file(),
      v1::AVDefaultTaskOpt::descriptor()->file(),
      v1::AVScheduleScanCfg::descriptor()->file(),
      v1::AVRemediationRule::descriptor()->file(),
      v1::AVCfg::descriptor()->file(),
      v1::DeviceControlCfg::descriptor()->file(),
      v1::DlpSourceType_descriptor()->file(),
      v1::DlpIdentificationCfg::descriptor()->file(),
      v1::DlpActionCfg::descriptor()->file(),
      v1::DlpCfg::descriptor()->file(),
      v1::ForensicsCfg::descriptor()->file(),
      v1::ScreenWatermarkCfg::descriptor()->file(),
      // cfg.v2
      v2::AVThreatType_descriptor()->file(),
      v2::AVFileMatchers::descriptor()->file(),
      v2::AVScheduleScanCfg::descriptor()->file(),
      v2::AVCfg::descriptor()->file(),
      v2::DlpCtrlCfg::descriptor()->file(),
      v2::DlpSourceType_descriptor()->file(),
      v2::DlpDataDiscoveryCfg::descriptor()->file(),
      v2::DlpSourceCfg::descriptor()->file(),
      v2::DlpEngineCfg::descriptor()->file(),
      v2::DlpCfg::descriptor()->file(),
      // event.v1
      e1::AVEventUpdateRequest::descriptor()->file(),
      e1::AVEventRequest::descriptor()->file(),
      e1::DevCtrlEventRequest::descriptor()->file(),
      e1::DlpEventRequest::descriptor()->file(),
      e1::BrowserForensicsEvent::descriptor()->file(),
      e1::LogEntries::descriptor()->file(),
      // event.v2
      e2::EventResponse::descriptor()->file(),
      e2::AVEventRequest::descriptor()->file(),
      e2::DlpEventRequest::descriptor()->file(),
  };
}

// Top-level messages that are exchanged as whole bodies, requests and responses alike, so one file
// can contribute several. Unlike BuildFiles this is not a full list of types; FindMessage does not
// use it.
std::vector<const Descriptor*> BuildRoots() {
  return {
      engine::StringMatchEngine::descriptor(), v1::AVCfg::descriptor(),
      v1::DlpCfg::descriptor(), v1::DeviceControlCfg::descriptor(),
      v1::ForensicsCfg::descriptor(), v1::ScreenWatermarkCfg::descriptor(),
      v2::AVCfg::descriptor(), v2::DlpCfg::descriptor(),
      e1::AVEventRequest::descriptor(), e1::AVEventResp::descriptor(),
      e1::AVEventUpdateRequest::descriptor(), e1::DlpEventRequest::descriptor(),
      e1::DlpEventResp::descriptor(), e1::DevCtrlEventRequest::descriptor(),
      e1::DevCtrlEventResp::descriptor(), e1::BrowserForensicsEvent::descriptor(),
      e1::LogEntries::descriptor(), e2::AVEventRequest::descriptor(),
      e2::DlpEventRequest::descriptor(), e2::EventResponse::descriptor(),
  };
}

// Adds d and then everything nested in it, parents before children. The entry types that protobuf
// generates for map fields are nested types too, so they are collected as well.
void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>* out) {
  out->push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

// Compresses raw into a gzip stream held in a string. GzipOutputStream lends out buffers: each
// pass asks for one, fills as much of it as there is data left and hands back the unused tail.
std::string Gzip(const std::string& raw) {
  std::string out;
  google::protobuf::io::StringOutputStream sink(&out);
  google::protobuf::io::GzipOutputStream::Options opts;
  // Asks for the gzip header and trailer rather than zlib framing; the output then starts with
  // bytes 1F 8B.
  opts.format = google::protobuf::io::GzipOutputStream::GZIP;
  google::protobuf::io::GzipOutputStream gz(&sink, opts);
  void* buf = nullptr;
  int size = 0;
  size_t done = 0;
  while (done < raw.size() && gz.Next(&buf, &size)) {
    size_t n = std::min(static_cast<size_t>(size), raw.size() - done);
    std::memcpy(buf, raw.data() + done, n);
    done += n;
    // Whatever is not given back counts as written. With 1000 bytes left and a 4096-byte buffer,
    // 3096 must be returned, or that much leftover buffer content would be compressed too.
    if (n < static_cast<size_t>(size)) gz.BackUp(size - static_cast<int>(n));
  }
  // Flushes the last block and the trailer into out. It has to happen before the return, since the
  // destructor of gz would run only after the result is taken.
  gz.Close();
  return out;
}

}  // namespace

// Turns a proto name into the form used for oneof slots in the debug JSON and for fields in
// validation errors: usb_leak becomes UsbLeak. Underscores are dropped and the next character is
// raised if it is a lowercase ASCII letter. A digit uses up the raise, so a_1b gives A1b. Capitals
// already present stay.
std::string UpperCamel(std::string_view name) {
  std::string out;
  bool up = true;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += (up && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    up = false;
  }
  return out;
}

// Empty for a number the enum does not name, which lets a caller tell the two cases apart;
// EnumString falls back to the digits instead.
std::string EnumName(const EnumDescriptor* type, int number) {
  const auto* v = type->FindValueByNumber(number);
  return v ? v->name() : std::string();
}

// Never empty: an unnamed 11 gives "11" and -5 gives "-5".
std::string EnumString(const EnumDescriptor* type, int number) {
  const auto* v = type->FindValueByNumber(number);
  return v ? v->name() : std::to_string(number);
}

// Exact match only: case and surrounding spaces count, and digits are not parsed, so the fallback
// text of EnumString does not convert back.
std::optional<int> EnumValue(const EnumDescriptor* type, std::string_view name) {
  const auto* v = type->FindValueByName(std::string(name));
  if (!v) return std::nullopt;
  return v->number();
}

// Gives the gzipped, serialized FileDescriptorProto of a file, made on first request and kept for
// the life of the process. The returned reference stays valid after the lock is released because
// std::map never moves its nodes and nothing is erased from the cache.
const std::string& CompressedFileDescriptor(const FileDescriptor* file) {
  static std::mutex mu;
  static std::map<const FileDescriptor*, std::string> cache;
  // Held during compression as well, so threads asking for the same file at once wait for a single
  // result instead of each building one.
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(file);
  if (it != cache.end()) return it->second;
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // CopyTo leaves json_name out, so it is filled in by this second call, which needs the proto
  // already populated by the first.
  file->CopyJsonNameTo(&proto);
  return cache.emplace(file, Gzip(proto.SerializeAsString())).first->second;
}

// Position of a message inside its file, outermost index first. The walk goes from the type
// outwards, hence the insertion at the front: nested type 1 of top-level message 8 gives {8, 1}.
std::vector<int> DescriptorPath(const Descriptor* type) {
  std::vector<int> path;
  for (const Descriptor* d = type; d; d = d->containing_type()) path.insert(path.begin(), d->index());
  return path;
}

// The path of the enclosing message, if there is one, followed by the enum's own index. Enums and
// messages are numbered separately, so a top-level enum and a top-level message can both have path
// {0}.
std::vector<int> DescriptorPath(const EnumDescriptor* type) {
  std::vector<int> path;
  if (type->containing_type()) path = DescriptorPath(type->containing_type());
  path.push_back(type->index());
  return path;
}

// Built on the first call; initialization of a function-local static is thread-safe, and the
// reference stays good afterwards.
const std::vector<const FileDescriptor*>& SchemaFiles() {
  static const std::vector<const FileDescriptor*> files = BuildFiles();
  return files;
}

const std::vector<const Descriptor*>& RootMessages() {
  static const std::vector<const Descriptor*> roots = BuildRoots();
  return roots;
}

// Accepts a full name or any tail of one that starts at a dot. A full match wins at once, even if
// tails were already found. Otherwise exactly one tail match is needed: AVCfg fits both
// cfg.v1.AVCfg and cfg.v2.AVCfg and is refused with both names, while cfg.v2.AVCfg fits one.
Result<const Descriptor*> FindMessage(std::string_view name) {
  std::vector<const Descriptor*> all;
  for (const FileDescriptor* f : SchemaFiles()) {
    for (int i = 0; i < f->message_type_count(); ++i) CollectMessages(f->message_type(i), &all);
  }
  std::vector<const Descriptor*> hits;
  for (const Descriptor* d : all) {
    const std::string& full = d->full_name();
    if (full == name) return d;
    // The size test keeps the subtraction from wrapping and leaves room for the dot. The dot check
    // makes the tail start at a whole name part, so VCfg does not match AVCfg.
    if (full.size() > name.size() && full.compare(full.size() - name.size(), name.size(), name) == 0 &&
        full[full.size() - name.size() - 1] == '.') {
      hits.push_back(d);
    }
  }
  if (hits.size() == 1) return hits.front();
  if (hits.empty()) return Error("unknown message type " + std::string(name));
  std::string names;
  for (const Descriptor* d : hits) names += (names.empty() ? "" : ", ") + d->full_name();
  return Error("message type " + std::string(name) + " is ambiguous: " + names);
}

// Creates an empty message that the caller owns; the prototype stays with the factory. The type
// must be one compiled into the program, such as a result of FindMessage, because the generated
// factory has prototypes for those only.
std::unique_ptr<Message> NewMessage(const Descriptor* type) {
  const Message* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  return std::unique_ptr<Message>(proto->New());
}

}  // namespace qv::agentproto
