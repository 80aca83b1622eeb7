// Fixtures shared by the scanning service's tests: temporary folders, shell
// steps, and a virus database published on a local HTTPS server with a
// private authority, all made at test time.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "qv/process/process.h"
#include "qv/testkit/temp_dir.h"

namespace shield_testing {

namespace fs = std::filesystem;

// Returns what the command wrote to standard output, even when it failed; its errors go to the
// test's own. rc gets the exit code, so "exit 3" gives 3, or -1 when the command could not be run
// or was ended by a signal. The shell parses cmd, so quoting is up to the caller.
inline std::string Shell(const std::string& cmd, int* rc = nullptr) {
  qv::process::Command sh;
  sh.program = "/bin/sh";
  sh.args = {"-c", cmd};
  sh.err = qv::process::Output::kInherit;
  auto run = qv::process::Run(sh);
  if (rc) *rc = run.ok() && WIFEXITED(run->status) ? WEXITSTATUS(run->status) : -1;
  return run.ok() ? std::move(run->out) : std::string();
}

// The stream is a temporary, so the file is flushed and closed before the function returns.
// Earlier content is replaced.
inline void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using TempDir = qv::testkit::TempDir;

// The standard antivirus test text, harmless in itself. The doubled backslash is a single one in
// the data, 68 bytes in all.
inline constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline constexpr const char* kSamples = "/usr/share/clamav-testfiles";

// Keys, database and a signed configuration under `dir`:
//   keys/ (ca.pem, server.pem, server.key, sign.pem), root/av/lib/{cfg,dat}/
class VdbPublisher {
 public:
  // The order matters: the folders must exist before the scripts fill them, the signing key before
  // its public half is read, and the database before Publish() signs it. A failed step throws, so
  // no half-made publisher is handed out.
  explicit VdbPublisher(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dat());
    fs::create_directories(root() / "av/lib/cfg");
    Run(std::string(SHIELD_TOOLS_DIR) + "/make_keys.sh " + keys().string());
    Run(std::string(SHIELD_TOOLS_DIR) + "/make_testdb.sh " + dat().string());
    pubkey_ = Run(std::string(VDBSERVER_BIN) + " pubkey --key " + (keys() / "sign.pem").string());
    // The command's closing newline is not part of the key.
    if (!pubkey_.empty() && pubkey_.back() == '\n') pubkey_.pop_back();
    Publish();
  }
  // Signs the files now in dat() as the next version.
  void Publish() {
    // The first call publishes version 1, the next one version 2. Run() finishes before WriteFile
    // starts, so if signing throws, the earlier configuration stays in place.
    WriteFile(root() / "av/lib/cfg/latest.cfg", Run(std::string(VDBSERVER_BIN) + " manifest --dat " + dat().string() +
                                                        " --key " + (keys() / "sign.pem").string() + " --version " +
                                                        std::to_string(++version_)));
  }
  fs::path keys() const { return dir_ / "keys"; }
  fs::path root() const { return dir_ / "root"; }
  fs::path dat() const { return root() / "av/lib/dat"; }
  fs::path cfg() const { return root() / "av/lib/cfg/latest.cfg"; }
  const std::string& pubkey() const { return pubkey_; }

  // Shell() for steps that must work: any code but 0, including the -1 for a command that did not
  // run, becomes an exception.
  static std::string Run(const std::string& cmd) {
    int rc = 0;
    std::string out = Shell(cmd, &rc);
    if (rc != 0) throw std::runtime_error("failed: " + cmd);
    return out;
  }

 private:
  fs::path dir_;
  std::string pubkey_;
  int version_ = 0;
};

// A test suite with one publisher for all its cases (keys and database are
// made once per test process).
class PublisherSuite : public ::testing::Test {
 protected:
  // The statics belong to this base class, so suites derived from it use them in turn. The
  // publisher lives inside the folder and is therefore made after it and deleted before it.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    pub_ = new VdbPublisher(*dir_ / "pub");
  }
  static void TearDownTestSuite() {
    delete pub_;
    delete dir_;
    pub_ = nullptr;
    dir_ = nullptr;
  }
  static inline TempDir* dir_ = nullptr;
  static inline VdbPublisher* pub_ = nullptr;
};

// HTTPS on 127.0.0.1 serving a publisher's root, with per-path overrides.
class VdbHttpsServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit VdbHttpsServer(const VdbPublisher& pub)
      : root_(pub.root()),
        server_((pub.keys() / "server.pem").c_str(), (pub.keys() / "server.key").c_str()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before anything else, so requests() includes overridden paths and those answered
      // with 404.
      ++requests_;
      {
        // Held while the override runs. A handler must not call Override(), which would lock the
        // same mutex again, and overridden requests are answered one at a time.
        std::lock_guard lock(mu_);
        auto it = overrides_.find(req.path);
        if (it != overrides_.end()) return it->second(req, res);
      }
      // Drops the leading slash, because appending an absolute path would replace root_.
      // "/av/lib/cfg/latest.cfg" becomes av/lib/cfg/latest.cfg under the root.
      fs::path p = root_ / req.path.substr(1);
      std::error_code ec;
      if (req.path.find("..") != std::string::npos || !fs::is_regular_file(p, ec)) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      // Read anew for each request, so a later Publish() is served without a restart.
      res.set_content(ReadFile(p), "application/octet-stream");
    });
    // The system picks a free port, so tests running side by side do not collide. Url() depends on
    // this value.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits for the listening thread, at most 400 * 5 ms = 2 seconds.
    for (int i = 0; i < 400 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() makes the listening call return, which lets the join finish.
  ~VdbHttpsServer() {
    server_.stop();
    thread_.join();
  }
  void Override(const std::string& path, Handler fn) {
    std::lock_guard lock(mu_);
    overrides_[path] = std::move(fn);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  fs::path root_;
  httplib::SSLServer server_;
  std::mutex mu_;  // guards overrides_
  std::map<std::string, Handler> overrides_;
  std::atomic<int> requests_{0};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace shield_testing
