#include "qv/ipc/node.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "dispatcher.h"
#include "pipe_channel.h"

namespace qv::ipc {
namespace {

Result<std::unique_ptr<PipeChannel>> ParentChannel() {
  int down[2], up[2];  // down: parent -> child, up: child -> parent
  if (::pipe2(down, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  if (::pipe2(up, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(down[0]);
    ::close(down[1]);
    return ErrnoError("pipe", err);
  }
  return PipeChannel::New(up[0], down[1], {down[0], up[1]});
}

}  // namespace

Node::Node(Side side, std::unique_ptr<ipc::Channel> channel, DispatcherOptions options)
    : side_(side), channel_(std::move(channel)), d_(std::make_unique<Dispatcher>(*this, *channel_, side, options)) {}

Node::~Node() { (void)Close(); }  // Close has no failure of its own

Result<std::unique_ptr<Node>> CreateNode(std::optional<std::vector<int>> handle, bool start_reading,
                                         DispatcherOptions options) {
  if (options.InboundSizeQueue == 0 || options.OutboundSizeQueue == 0 || options.RoutineCountEvent < 1)
    return Error("invalid dispatcher options");
  Side side = handle ? Side::kChild : Side::kParent;
  Result<std::unique_ptr<PipeChannel>> channel = Error();
  if (!handle) {
    channel = ParentChannel();
  } else if (handle->size() != 2) {
    return Error(kHandleNotSupport);
  } else {
    channel = PipeChannel::New((*handle)[0], (*handle)[1], {});
  }
  if (!channel.ok()) return channel.error();
  std::unique_ptr<Node> node(new Node(side, std::move(*channel), std::move(options)));
  node->d_->Start();
  if (start_reading) {
    if (Error e = node->d_->StartChannelRead(); !e.ok()) return e;  // a fresh node cannot refuse
  }
  return node;
}

Error Node::RegisterEventProc(uint16_t event_type, EventProc* proc, bool overwrite) {
  return d_->Register(event_type, proc, overwrite);
}

Error Node::SendDataJson(uint16_t event_type, const Payload& payload) {
  if (std::holds_alternative<DataJson_Empty>(payload) && std::get<DataJson_Empty>(payload).Placeholder == 0)
    return SendJsonText(event_type, kPlaceholderJson);
  return SendEncoded(
      event_type, [](std::string& out, const void* p) { AppendPayload(out, *static_cast<const Payload*>(p)); }, &payload);
}

Error Node::SendEncoded(uint16_t event_type, void (*encode)(std::string&, const void*), const void* what) {
  return d_->SendEncoded(event_type, encode, what);
}

Error Node::SendJsonText(uint16_t event_type, std::string_view body) {
  return d_->SendData(DataType_Json, event_type, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

Error Node::SendDataProtobuf(uint16_t event_type, const uint8_t* data, size_t length) {
  return d_->SendData(DataType_Protobuf, event_type, data, length);
}

Error Node::StartChannelRead() { return d_->StartChannelRead(); }

Error Node::Close() {
  // Tasks first, descriptors after: closing a descriptor another task is
  // polling could hand its number to an unrelated file.
  d_->Stop();
  return channel_->Close();
}

Result<std::vector<int>> Node::RemoteHandle() const { return channel_->RemoteHandle(); }

bool Node::ReadEnded() const { return d_->ReadEnded(); }

}  // namespace qv::ipc
