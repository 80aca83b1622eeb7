/*
 * Represents an error as a chain of immutable nodes, from the newest context down to the root
 * cause. Wrap puts a node in front and shares the rest, while Text, Root and Is walk the chain. An
 * Error without a node stands for no error.
 */
#include "qv/error.h"

#include <cstring>

namespace qv {

struct Error::Node {
  std::string message;
  int code = 0;
  std::shared_ptr<const Node> cause;
};

Error::Error(std::string message, int code)
    : node_(std::make_shared<const Node>(Node{std::move(message), code, nullptr})) {}

// The code is copied forward, so Code() needs no walk. Wrapping an empty Error gives a node with
// code 0 and no cause.
Error Error::Wrap(std::string added) const {
  return Error(std::make_shared<const Node>(Node{std::move(added), node_ ? node_->code : 0, node_}));
}

std::string Error::Text() const {
  if (!node_) return "<nil>";
  std::string out = node_->message;
  for (auto n = node_->cause; n; n = n->cause) {
    out += ": ";
    out += n->message;
  }
  return out;
}

const std::string& Error::Message() const {
  static const std::string kNil = "<nil>";
  return node_ ? node_->message : kNil;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

Error Error::Root() const {
  auto n = node_;
  while (n && n->cause) n = n->cause;
  return Error(n);
}

int Error::Code() const { return node_ ? node_->code : 0; }

// Compares node identity, not text: two errors built alike do not match, but wrapped copies of the
// sentinel do.
bool Error::Is(const Error& sentinel) const {
  if (!sentinel.node_) return false;
  for (auto n = node_; n; n = n->cause)
    if (n == sentinel.node_) return true;
  return false;
}

std::string ErrnoText(int err) {
  // Lower case, as the system's tools print it ("address already in use").
  std::string text = std::strerror(err);
  // A second capital marks an acronym, which keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoError(const std::string& what, int err) { return Error(ErrnoText(err), err).Wrap(what); }

// Builds a single node, so Message() holds the whole text; ErrnoError leaves the system's text in
// the cause.
Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err), err);
}

}  // namespace qv
