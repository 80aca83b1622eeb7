// The virus-database server for tests and `make run`, and its publishing
// steps:
//   vdbserver manifest --dat DIR --key SIGN.pem [--version V]   signed latest.cfg on stdout
//   vdbserver pubkey --key SIGN.pem                              public key (hex) on stdout
//   vdbserver serve --root DIR --cert C --key K [--port N] [--port-file F]
// `serve` answers GET /av/lib/cfg/latest.cfg and /av/lib/dat/<name> from the
// same paths below DIR over HTTPS on 127.0.0.1 until TERM or INT.
#include <httplib.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "lame/manifest.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file; callers get no
// separate error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hashes and signs the database files directly inside `dat`. The text is printed only after every
// step has succeeded, so a failure leaves stdout empty and returns 1.
int Manifest(const std::string& dat, const std::string& key, const std::string& version) {
  lame::Manifest m;
  m.version = version;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dat)) {
    if (e.is_regular_file() && lame::IsDatabaseFileName(e.path().filename().string())) files.push_back(e.path());
  }
  // directory_iterator has no defined order; sorting lists the same files in the same order on
  // each run.
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    auto sum = lame::FileSha256(p.string());
    if (!sum.ok()) {
      std::cerr << sum.error().Text() << "\n";
      return 1;
    }
    m.files.push_back({p.filename().string(), static_cast<uint64_t>(fs::file_size(p)), *sum});
  }
  auto text = lame::SignManifest(m, ReadAll(key));
  if (!text.ok()) {
    std::cerr << text.error().Text() << "\n";
    return 1;
  }
  std::cout << *text;
  return 0;
}

int Pubkey(const std::string& key) {
  auto hex = lame::PublicKeyHex(ReadAll(key));
  if (!hex.ok()) {
    std::cerr << hex.error().Text() << "\n";
    return 1;
  }
  std::cout << *hex << "\n";
  return 0;
}

// Signal handlers cannot capture, so they reach the server in Serve through this pointer.
httplib::SSLServer* running = nullptr;

int Serve(const std::string& root, const std::string& cert, const std::string& key, int port,
          const std::string& port_file) {
  httplib::SSLServer server(cert.c_str(), key.c_str());
  if (!server.is_valid()) {
    std::cerr << "vdbserver: cannot load certificate or key\n";
    return 1;
  }
  // Shared by both routes. The error_code overload makes a missing or unreadable path a 404
  // instead of an exception, and a folder gets the same answer.
  auto send_file = [root](const std::string& rel, httplib::Response& res) {
    fs::path p = fs::path(root) / rel;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) {
      res.status = 404;
      return;
    }
    res.set_content(ReadAll(p.string()), "application/octet-stream");
  };
  server.Get("/av/lib/cfg/latest.cfg", [&](const httplib::Request&, httplib::Response& res) {
    send_file("av/lib/cfg/latest.cfg", res);
  });
  // The class has no slash, so a name cannot reach into a subfolder; ".." does match, but it names
  // a folder and gets 404.
  server.Get(R"(/av/lib/dat/([A-Za-z0-9._-]+))", [&](const httplib::Request& req, httplib::Response& res) {
    send_file("av/lib/dat/" + req.matches[1].str(), res);
  });
  // Port 0 lets the system choose. bind_to_port returns only a bool, so it is mapped to the port
  // or -1 to match bind_to_any_port.
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::cerr << "vdbserver: cannot bind 127.0.0.1:" << port << "\n";
    return 1;
  }
  // Must be set before the handlers are installed, since they dereference it.
  running = &server;
  signal(SIGTERM, [](int) { running->stop(); });
  signal(SIGINT, [](int) { running->stop(); });
  // Listening blocks, so it gets its own thread; this one waits until the server runs and only
  // then announces the port.
  std::thread loop([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!port_file.empty()) {
    // The temporary stream closes at the end of this statement, so the number is on file before
    // the rename. A test polling for port_file then finds either no new file or a complete one.
    std::ofstream(port_file + ".tmp") << bound << "\n";
    fs::rename(port_file + ".tmp", port_file);
  }
  std::cout << "vdbserver: https://127.0.0.1:" << bound << std::endl;
  // Returns once a signal handler has called stop().
  loop.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"virus-database server for tests"};
  // Exactly one subcommand must be given, which is why main can fall through to Serve after
  // testing the other two.
  app.require_subcommand(1);
  // The subcommands share these variables: `key` is the signing key for manifest and pubkey, but
  // the TLS key for serve.
  std::string dat, key, version = "1", root, cert, port_file;
  int port = 0;
  auto* manifest = app.add_subcommand("manifest", "print a signed latest.cfg for the files in --dat");
  manifest->add_option("--dat", dat)->required();
  manifest->add_option("--key", key)->required();
  manifest->add_option("--version", version);
  auto* pubkey = app.add_subcommand("pubkey", "print the public key of --key in hex");
  pubkey->add_option("--key", key)->required();
  auto* serve = app.add_subcommand("serve", "serve --root over HTTPS");
  serve->add_option("--root", root)->required();
  serve->add_option("--cert", cert)->required();
  serve->add_option("--key", key)->required();
  serve->add_option("--port", port);
  serve->add_option("--port-file", port_file);
  // The macro returns from main itself on a bad command line or --help.
  CLI11_PARSE(app, argc, argv);
  if (manifest->parsed()) return Manifest(dat, key, version);
  if (pubkey->parsed()) return Pubkey(key);
  return Serve(root, cert, key, port, port_file);
}
