// Audit records turned into checked candidates per second through the whole
// DLP chain, beside the feeder that writes them.
//
// One run: `bsmfeed` writes N open-for-reading records (a new process id
// each, so every record is a new candidate) into the audit-pipe FIFO as fast
// as it can; the audit controller reads and routes them to the entry
// point's queue, and one identifier worker per CPU takes each through the
// path and signer filters, the birth-time rule, the file's type, detection
// (a phone-number rule over a small document) and the store (the seen-before
// test and the placeholder; matched reads store their event). A record the
// full queue could not take is lost, as it is in production; both counts are
// printed. The peer line is the same `bsmfeed` run into a FIFO that a plain
// reader drains: the rate at which the records are offered at all.
//
//   edlp_entry_bench [records]     (default: 50000)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qv/agent/edlp/entrypoint.h"
#include "qv/agent/edlp/eve/evidence_path.h"
#include "qv/agent/log/logger.h"
#include "qv/agent/openbsm/controller.h"
#include "qv/paths.h"
#include "qv/testkit/temp_dir.h"

namespace ep = qv::agent::edlp;
namespace pb = quorvane::ostralune::cfg::v2;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

const char* kSigner = "com.microsoft.Word";
const char* kPath = "/Users/alice/Documents/payroll.txt";

// Runs bsmfeed into `fifo`; returns its exit status.
int Feed(const std::string& fifo, unsigned long n, uint32_t first_pid = 1000) {
  pid_t child = ::fork();
  if (child == 0) {
    std::string count = std::to_string(n), pid = std::to_string(first_pid);
    ::execl(BSMFEED_BIN, "bsmfeed", "--out", fifo.c_str(), "--count", count.c_str(), "--event", "72", "--pid", pid.c_str(),
            "--pid-step", "1", "--path", kPath, "--signer", kSigner, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

pb::DlpCfg PhonePolicy() {
  pb::DlpCfg p;
  p.set_enable(true);
  auto* info = p.mutable_data_discovery_cfg()->add_sensitive_file_detect_rules();
  info->set_sensitive_tag("phone");
  info->mutable_detect_file_content()->mutable_matcher()->mutable_contain_sensitive_data()->set_contain_phone_num(true);
  auto* r = p.mutable_engine_cfg()->add_rules();
  r->set_rule_name("phone to word");
  r->set_priority(10);
  r->add_match_sensitive_tag("phone");
  auto* src = r->mutable_event_source_cfg();
  src->set_enable_software_read_source(true);
  auto* e = src->add_mac_audit_software_read();
  e->set_process_signature(kSigner);
  e->set_app_key("Word");
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long n = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 50000;
  // Lost records are counted below, not logged one by one.
  struct Quiet : qv::agent::log::Sink {
    void Write(const qv::agent::log::Entry&) override {}
  };
  qv::agent::log::SetSink(std::make_shared<Quiet>());
  qv::testkit::TempDir tmp("qv-edlp-entry-bench");
  const std::string root = tmp.File("root");
  fs::create_directories(root + "/dev");
  fs::create_directories(root + "/Users/alice/Documents");
  std::ofstream(root + kPath) << std::string(4000, 'x') << " call 13812345678 about the payroll " << std::string(4000, 'y');
  qv::SetSystemRoot(root);

  // Peer: the feeder alone, into a FIFO that a plain reader drains.
  std::string peer_fifo = tmp.File("peer.fifo");
  ::mkfifo(peer_fifo.c_str(), 0600);
  std::thread drain([&] {
    int fd = ::open(peer_fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  auto t0 = Steady::now();
  Feed(peer_fifo, n);
  double peer_s = std::chrono::duration<double>(Steady::now() - t0).count();
  drain.join();

  // The chain.
  std::string fifo = root + "/dev/auditpipe";
  ::mkfifo(fifo.c_str(), 0600);
  auto store = qv::agent::storage::Store::Open({.DBPath = tmp.File("db"), .EncryptionKey = std::string(16, 'k')});
  if (!store.ok()) {
    std::fprintf(stderr, "store: %s\n", store.error().Text().c_str());
    return 1;
  }
  int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto controller = std::make_shared<qv::agent::openbsm::Controller>(cpus);
  std::thread ctl([&] { controller->Start(qv::Context::Background()); });
  // Files count as old: the job's clock stands an hour ahead.
  qv::ManualClock clock(std::chrono::system_clock::now() + std::chrono::hours(1));
  ep::Options o;
  o.store = *store;
  o.clock = &clock;
  o.controller = [controller] { return controller; };
  auto job = ep::NewEntrypoint(PhonePolicy(), o);
  std::thread runner([&] { job->Start(qv::Context::Background()); });
  auto count = [&] { return (*store)->QueryAll(ep::eve::kEventKeyPrefix).value_or({}).size(); };
  // One probe record at a time until one is checked: the subscription is
  // then in place (the client restarts when the job subscribes).
  for (uint32_t probe = 900; count() == 0 && probe < 950; ++probe) {
    Feed(fifo, 1, probe);
    for (int i = 0; i < 20 && count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const size_t probes = count();
  if (probes == 0) {
    std::fprintf(stderr, "the chain never checked a probe record\n");
    return 1;
  }
  t0 = Steady::now();
  Feed(fifo, n);
  double feed_s = std::chrono::duration<double>(Steady::now() - t0).count();
  // Done when the count stops moving for a second.
  size_t seen = 0, last = ~size_t{0};
  auto t_last = Steady::now();
  while (true) {
    seen = count() - probes;
    if (seen != last) {
      last = seen;
      t_last = Steady::now();
    } else if (Steady::now() - t_last > std::chrono::seconds(1)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double chain_s = std::chrono::duration<double>(t_last - t0).count();
  job->Stop();
  runner.join();
  controller->Stop();
  ctl.join();
  qv::SetSystemRoot("");

  std::printf("records offered: %lu, workers: %d\n", n, job->WorkerCount());
  std::printf("peer   bsmfeed into a drained FIFO: %10.0f records/s (%.2f s)\n", n / peer_s, peer_s);
  std::printf("feeder bsmfeed into the audit pipe: %10.0f records/s (%.2f s)\n", n / feed_s, feed_s);
  std::printf("chain  checked candidates:          %10.0f candidates/s (%zu checked, %lu lost at the full queue, %.2f s)\n",
              seen / chain_s, seen, n - std::min<unsigned long>(n, seen), chain_s);
  return 0;
}
