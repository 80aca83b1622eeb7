// Scans every regular file under a folder through AntiVirusController with N
// threads and prints "<files> <bytes> <seconds> <detections> <errors>".
//   shield_scan_bench --url URL --install DIR --pubkey HEX --ca PEM --corpus DIR [--threads N]
// The database comes from the update server at URL, as in the service.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "anti_virus/controller.h"
#include "qs_config/settings.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"--threads", std::to_string(std::thread::hardware_concurrency())}};
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* k : {"--url", "--install", "--pubkey", "--ca", "--corpus"}) {
    if (!opt.count(k)) {
      std::fprintf(stderr, "missing %s\n", k);
      return 2;
    }
  }
  qs_config::Settings s;
  s.vdb_public_key = opt["--pubkey"];
  s.vdb_ca_file = opt["--ca"];
  qs_config::SetSettingsForTest(s);
  anti_virus::AntiVirusCfg cfg;
  cfg.SetVdbSrvAddress(opt["--url"]);
  cfg.SetVdbInstallDir(opt["--install"]);
  anti_virus::AntiVirusController av(cfg);
  auto st = av.SetupAntiVirusEngine();
  if (st.code != 0) {
    std::fprintf(stderr, "set-up failed: %s\n", st.message.c_str());
    return 1;
  }
  std::vector<fs::path> files;
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(opt["--corpus"])) {
    if (e.is_regular_file()) {
      files.push_back(e.path());
      bytes += e.file_size();
    }
  }
  std::atomic<size_t> next{0};
  std::atomic<int> found{0}, errors{0};
  int threads = std::max(1, std::stoi(opt["--threads"]));
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      anti_virus::FileScanningResult r;
      for (size_t i; (i = next++) < files.size();) {
        auto st = av.ScanFile(files[i], &r);
        if (st.code != 0) {
          ++errors;
        } else if (!r.IsFileClean()) {
          ++found;
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu %llu %.3f %d %d\n", files.size(), static_cast<unsigned long long>(bytes), secs, found.load(),
              errors.load());
  (void)av.TeardownAntiVirusEngine();  // always code 0
  return 0;
}
