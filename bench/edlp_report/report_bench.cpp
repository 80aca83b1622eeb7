// Stored events with 4 KiB backup copies, reported by the reporter to a
// management server until none is left (runs of at most 100 events, each
// with its uploads). Before that it writes, for the peer, the requests the
// reporter will send: <work>/bodies/<n>.bin and <n>.ids (one id a line), in
// the reporter's order. Prints
//   reporter <events> <seconds> <per second>
//   edlp_report_bench --work DIR --url BASE --ca PEM [--events N] [--size BYTES]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "qv/agent/bridge/remote/remote.h"
#include "qv/agent/edlp/reporter/evidence_paths.h"
#include "qv/agent/edlp/reporter/reporter.h"
#include "qv/agent/g/context.h"
#include "qv/agent/log/logger.h"

namespace fs = std::filesystem;
namespace edlp = qv::agent::edlp;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"--events", "2000"}, {"--size", "4096"}};
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (!opt.count("--work") || !opt.count("--url") || !opt.count("--ca")) {
    std::fprintf(stderr, "usage: edlp_report_bench --work DIR --url BASE --ca PEM [--events N] [--size BYTES]\n");
    return 2;
  }
  qv::agent::log::SetLevel(qv::agent::log::Level::kError);
  const std::string work = opt["--work"];
  const int n = std::stoi(opt["--events"]);
  const std::string evidence = work + "/evidence";
  fs::create_directories(evidence);
  fs::create_directories(work + "/bodies");
  std::ifstream ca(opt["--ca"]);
  std::stringstream pem;
  pem << ca.rdbuf();
  qv::agent::bridge::remote::SetDefault(qv::agent::bridge::remote::NewRemoteAPIBridge({pem.str()}));
  qv::agent::g::ParentProcCtx pc;
  pc.Domain = opt["--url"];
  pc.DeviceID = "bench";
  pc.QuorVaneVersion = "2.0.10";
  pc.QuorVaneBuild = 77;
  pc.IsLogin = true;
  (void)qv::agent::g::SwapParentProcCtx(pc);
  auto store = qv::agent::storage::Store::Open({work + "/kv", "0123456789abcdef", 0ns, 0ns});
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().Text().c_str());
    return 1;
  }

  const std::string content(std::stoul(opt["--size"]), 'x');
  std::vector<edlp::ev2::DlpEvent> events;
  for (int i = 0; i < n; ++i) {
    char id[96];
    std::snprintf(id, sizeof id, "_4242_%032x_%032x_202612171030", i, i * 7);
    edlp::ev2::DlpEvent ev;
    ev.set_event_id(id);
    ev.mutable_config_desc()->set_cfg_name("docs");
    ev.set_timestamp(1700000000);
    auto* t = ev.mutable_target_file();
    t->set_leak_file_path("/Users/alice/Documents/report " + std::to_string(i) + ".docx");
    t->set_leak_file_size(content.size());
    t->set_leak_file_content_type("application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    t->set_detected_sensitive_info_context("call 138 0013 8000 👈 today");
    if (!store.value()->SetItem(edlp::kEventKeyPrefix + ev.event_id(), ev.SerializeAsString(), 0ns).ok()) return 1;
    int fd = ::open(edlp::BackupFilePath(evidence, id).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return 1;
    ::close(fd);
    events.push_back(std::move(ev));
  }
  // The peer's requests: the same batches in the same (key) order.
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.event_id() < b.event_id(); });
  for (size_t b = 0; b * edlp::kDefaultMaxReportEventsPerRule < events.size(); ++b) {
    edlp::ev2::DlpEventRequest req;
    std::ofstream ids(work + "/bodies/" + std::to_string(b) + ".ids");
    for (size_t i = b * edlp::kDefaultMaxReportEventsPerRule;
         i < std::min(events.size(), (b + 1) * edlp::kDefaultMaxReportEventsPerRule); ++i) {
      *req.add_events() = events[i];
      ids << events[i].event_id() << "\n";
    }
    auto* d = req.mutable_device_desc();
    d->set_device_id("bench");
    d->set_device_os("Mac");
    std::ofstream(work + "/bodies/" + std::to_string(b) + ".bin") << req.SerializeAsString();
  }

  edlp::cfg2::DlpCfg cfg;
  auto* rule = cfg.mutable_engine_cfg()->add_rules();
  rule->set_rule_name("docs");
  rule->set_upload_file_ctrl(true);
  edlp::ReporterOptions ro;
  ro.store = *store;
  ro.evidence_dir = evidence;
  auto reporter = edlp::NewReporter(cfg, ro);
  auto t0 = std::chrono::steady_clock::now();
  size_t left = n;
  for (int run = 0; left > 0 && run < n; ++run) {
    reporter->Do(qv::Context::Background());
    auto rest = store.value()->QueryAll(edlp::kEventKeyPrefix);
    if (!rest.ok() || rest->size() == left) break;  // no progress: the server refuses
    left = rest->size();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("reporter %zu %.3f %.0f\n", n - left, secs, (n - left) / secs);
  store.value()->Close();
  return left == 0 ? 0 : 1;
}
