/*
 * Each run reads all stored events, sorts them into skipped, sent, kept and deleted, sends one
 * request and then marks what was in it. Deleting happens before sending, so it does not depend on
 * the server's answer. Nothing is carried from run to run except through the store: an event left
 * unmarked by a failed send is picked up again by the next run.
 */
#include "qv/agent/av/reporter/reporter.h"

#include "qv/agent/av/remediation/quar_box.h"
#include "qv/agent/bridge/remote/remote.h"
#include "qv/agent/helper/system.h"
#include "qv/agent/log/logger.h"

namespace qv::agent::av::reporter {

namespace {
const log::Logger& Log() { return log::AvLogger(); }
}  // namespace

// The first due time is the present moment. The base is initialized before the members, so
// env.clock is read before env is moved from.
EventReporter::EventReporter(std::shared_ptr<const cfg2::AVCfg> cfg, ReporterEnv env)
    : BaseCronJob(kReporterJobName, kReportInterval, (env.clock ? *env.clock : RealClock()).Now()),
      cfg_(std::move(cfg)),
      env_(std::move(env)) {}

void EventReporter::Do(const Context& ctx) {
  if (ctx.Cancelled()) return;
  auto parser = std::make_shared<event::EventParser>(cfg_, event::ParserEnv{env_.store, env_.clock});
  auto events = parser->QueryAll();
  if (!events.ok()) {
    Log().WithError(events.error()).Error("failed to query av events");
    return;
  }
  auto login = env_.login ? env_.login() : g::LoadParentProcCtx();
  // One of the two values is enough to go on. Returning here also puts off the deletions below.
  if (!login || (login->DeviceID.empty() && login->Domain.empty())) return;  // no login context yet
  ev2::AVEventRequest req;
  auto* dev = req.mutable_device_desc();
  dev->set_device_id(login->DeviceID);
  dev->set_device_name(g::Device().Name);
  dev->set_device_hostname(g::Device().Hostname);
  dev->set_device_serial_number(g::Device().SerialNumber);
  dev->set_device_os("Mac");
  const remediation::QuarBox box(parser, {});
  for (const auto& ev : *events) {
    const std::string& path = ev.threat_file().object_path();
    // Tested before the file, so an event already reported is neither sent nor deleted, even when
    // its file is gone.
    if (!ev.append()) {
      Log().Info(path + " has been reported before");
      continue;
    }
    if (helper::FileExist(path)) {
      *req.add_events() = ev;
      continue;
    }
    Log().Info(path + " malware file doesn't exist, skip report phase");
    // The event keeps its append flag, so it is sent by a later run if the file is back at its
    // path.
    if (box.ChecksQuarFileExist(ev.event_id())) continue;
    if (Error err = parser->Del(ev); !err.ok()) {
      Log().WithError(err).Error("failed to delete virus event, file(" + path + ")");
    } else {
      Log().Debug("delete virus event cause file(" + path + ") doesn't exist");
    }
  }
  Log().Info("will report " + std::to_string(req.events_size()) + " av events");
  // Sent even with no events in it; the device description still reaches the server.
  Error err = env_.report ? env_.report(ctx, req) : bridge::remote::Default()->ReportAVEventsV2(ctx, req);
  if (!err.ok()) {
    Log().WithError(err).Error("failed to report events to server");
    return;
  }
  Log().Debug("succeed to report " + std::to_string(req.events_size()) + " events");
  // Marks from the copies in the request, not from a new query, so a change made during the send
  // can be noticed. One failure does not stop the rest.
  for (const auto& sent : req.events()) {
    if (Error e = parser->MarkReported(sent); !e.ok()) {
      Log().WithError(e).Error("failed to update 'Append' status of av record, error: " + e.Text());
    }
  }
}

}  // namespace qv::agent::av::reporter
