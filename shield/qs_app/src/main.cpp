// quorvane-shield: the scanning service.
#include <CLI/CLI.hpp>
#include <iostream>

#include "qs_app/setup.h"

// The options are bound to the fields of `cfg`, which parsing fills in; CommandStart reads them
// afterwards.
int main(int argc, char** argv) {
  qs_app::AppCfg cfg;
  CLI::App app{"AV/EDLP wrapper for quorvane-zv"};
  auto* start = app.add_subcommand("start", "start the quorvane-shield process");
  start->add_option("--pidfile", cfg.pidfile, "pidfile path for gRPC server")->required();
  start->add_option("--sock", cfg.sock, "unix domain socket path of the gRPC server")->required();
  start->add_option("--log-file", cfg.log_file, "log file");
  start->add_option("--log-level", cfg.log_level, "log level");
  start->add_flag("--subproc-mode", cfg.subproc_mode, "running in subprocess mode");
  auto* version = app.add_subcommand("version", "show the version of quorvane-shield");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError. exit prints the help or the error and
    // returns the matching exit code.
    return app.exit(e, std::cout, std::cerr);
  }
  if (version->parsed()) {
    qs_app::CommandVersion();
    return 0;
  }
  if (start->parsed()) return qs_app::CommandStart(cfg);
  // Reached when no subcommand was given, which the parser accepts because none is marked as
  // required.
  std::cout << app.help();
  return 0;
}
