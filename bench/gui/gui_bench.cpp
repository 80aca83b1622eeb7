// GetLatestAvScanningResult with 10,000 stored events, called through the
// GUI service's front door (owner check, gRPC on the loopback): events read
// from the agent's encrypted store and decoded on every call, beside the same
// events held in memory (the cost of the service and gRPC alone) and beside
// the store's prefix read and decode alone.
//
//   gui_bench [work folder]
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv/agent/gui/daemon_job.h"
#include "qv/agent/helper/system.h"
#include "qv/agent/storage/store.h"
#include "qv/thread.h"
#include "quorvane_ostralune.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::agent;
using gui::AVEvent;

constexpr int kEvents = 10000;
constexpr int kCalls = 30;
constexpr const char* kPrefix = "av_event_v2_";

std::string Id(int i) {
  char buf[33];
  snprintf(buf, sizeof buf, "%032x", i);
  return buf;
}

// The parts every backend shares: nothing registered but the events.
class Base : public gui::Backend {
 public:
  qv::Result<gui::ModuleStatus> FetchModuleStatus() override { return gui::ModuleStatus{}; }
  bool AvPolicyJobRegistered() override { return true; }
  bool AvEnabledByPolicy() override { return false; }
  bool DlpEnabledByPolicy() override { return false; }
  qv::Result<AVEvent> QueryEvent(const std::string&) override { return qv::Error::New("not here"); }
  std::vector<gui::ZoneRecord> QuarRecords() override { return {}; }
  qv::Error QuarFile(const AVEvent&) override { return {}; }
  qv::Error RecoverFile(const AVEvent&) override { return {}; }
  qv::Error DeleteQuarFile(const std::string&, const std::string&) override { return {}; }
  qv::Error ScanUserFolders(const qv::Context&) override { return gui::ErrScannerNil(); }
  qv::Result<gui::StopReply> StopScanning(const qv::Context&) override { return gui::StopReply{true, ""}; }
  qv::Result<helper::OSVersion> OsVersion() override { return helper::OSVersion{14, 0, 0}; }
  std::string ConsoleHomeDir() override { return ""; }
};

class StoreBackend : public Base {
 public:
  explicit StoreBackend(std::shared_ptr<storage::Store> s) : store_(std::move(s)) {}
  qv::Result<std::vector<AVEvent>> QueryAllEvents() override {
    auto raw = store_->QueryAll(kPrefix);
    if (!raw.ok()) return raw.error();
    std::vector<AVEvent> out(raw->size());
    for (size_t i = 0; i < raw->size(); ++i) (void)out[i].ParseFromString((*raw)[i]);
    return out;
  }
  bool QuarRecordExists(const std::string& id) override {
    auto e = store_->Exists("av_quar_v2_" + id);
    return e.ok() && *e;
  }

 private:
  std::shared_ptr<storage::Store> store_;
};

class MemoryBackend : public Base {
 public:
  explicit MemoryBackend(std::vector<AVEvent> e) : events_(std::move(e)) {}
  qv::Result<std::vector<AVEvent>> QueryAllEvents() override { return events_; }
  bool QuarRecordExists(const std::string&) override { return false; }

 private:
  std::vector<AVEvent> events_;
};

double MedianMs(const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Median latency of the call against a GUI job on a free port over `backend`.
double ServiceMs(std::shared_ptr<gui::Backend> backend, int* items) {
  std::atomic<int> port{0};
  gui::GuiOptions opts;
  opts.port = 0;
  opts.listening = [&](int p) { port = p; };
  auto job = std::make_shared<gui::GuiDaemonJob>(std::move(backend), opts);
  qv::Thread runner("gui bench job", [&] { job->Start(qv::Context::Background()); });
  while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 << 20);
  auto stub = ostralune::QuorvaneOstraluneService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port.load()), grpc::InsecureChannelCredentials(), args));
  double ms = MedianMs([&] {
    grpc::ClientContext ctx;
    ostralune::AvScanningResultResponse rep;
    grpc::Status st = stub->GetLatestAvScanningResult(&ctx, google::protobuf::Empty(), &rep);
    if (!st.ok()) fprintf(stderr, "call: %s\n", st.error_message().c_str());
    *items = rep.threat_items_size();
  });
  job->Stop();
  runner.Join();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("gui-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "files");
  auto opened = storage::Store::Open(storage::Cfg{(dir / "store").string(), "0123456789abcdef"});
  if (!opened.ok()) {
    fprintf(stderr, "%s\n", opened.error().Text().c_str());
    return 1;
  }
  auto store = *opened;
  std::vector<AVEvent> events;
  for (int i = 0; i < kEvents; ++i) {
    AVEvent e;
    e.set_event_id(Id(i));
    e.set_append(true);
    e.set_threat_type(static_cast<decltype(e.threat_type())>(i % 11));
    auto* f = e.mutable_threat_file();
    f->set_object_path((dir / "files" / Id(i)).string());
    f->set_object_hash("_" + Id(i) + "_" + Id(i + 1));
    f->set_object_md5(Id(i + 1));
    f->set_threat_name("THREAT_TYPE_TROJAN");
    f->set_raw_malware_name("Eicar-Signature");
    std::ofstream(f->object_path()) << "x";
    if (qv::Error err = store->SetItem(kPrefix + Id(i), e.SerializeAsString(), std::chrono::nanoseconds(0)); !err.ok()) {
      fprintf(stderr, "%s\n", err.Text().c_str());
      return 1;
    }
    events.push_back(std::move(e));
  }
  StoreBackend direct(store);
  double read_ms = MedianMs([&] { (void)direct.QueryAllEvents(); });
  int items_store = 0, items_mem = 0;
  double store_ms = ServiceMs(std::make_shared<StoreBackend>(store), &items_store);
  double mem_ms = ServiceMs(std::make_shared<MemoryBackend>(events), &items_mem);
  printf("GetLatestAvScanningResult, %d stored events, median of %d calls\n", kEvents, kCalls);
  printf("%-44s %10.2f ms  (%d items)\n", "through the service, events from the store", store_ms, items_store);
  printf("%-44s %10.2f ms  (%d items)\n", "through the service, events in memory", mem_ms, items_mem);
  printf("%-44s %10.2f ms\n", "store prefix read and decode alone", read_ms);
  fs::remove_all(dir);
  return 0;
}
