// What the diagnosis and feedback methods are given: the checks' options
// (the VPN view is the front end's own), the clock that ages the cached
// diagnosis, the caller's account and the feedback upload.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "qv/clock.h"
#include "qv/diagnose/diagnose.h"
#include "qv/net/api.h"

namespace grpc {
class ServerContext;
}

namespace qv::quorvane {

struct DiagnoseHooks {
  // The checks; vpn_snapshot is filled by the front end (under its VPN lock).
  diagnose::Options checks;
  // Ages the cached diagnosis; null: the real clock.
  Clock* clock = nullptr;
  // The account that owns the calling connection; empty or nullopt: only
  // the service's own log folders go into the feedback archive.
  std::function<std::optional<uid_t>(grpc::ServerContext*)> caller_uid;
  // The upload; empty: net::SendFeedback.
  std::function<net::Reply(const Context&, const net::Feedback&)> send_feedback;
  // The service's log folder; empty: helper::LogDir().
  std::function<std::string()> log_dir;
};

}  // namespace qv::quorvane
