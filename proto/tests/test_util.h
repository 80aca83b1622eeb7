// Small helpers shared by the interface tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "proto/quorvane.pb.h"
#include "qv/process/process.h"
#include "qv/process/tools.h"
#include "qv/testkit/temp_dir.h"

namespace qv::prototest {

inline constexpr const char* kPython = "/usr/bin/python3";

using TempDir = testkit::TempDir;

struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Quotes one argument for /bin/sh.
using process::ShellQuote;

// Runs a shell command line with a bounded run time, collecting its output.
inline RunResult RunCommand(const std::string& command, int timeout_s = 60) {
  RunResult r;
  process::Command c;
  c.program = "timeout";
  c.args = {std::to_string(timeout_s), "/bin/sh", "-c", command};
  c.err = process::Output::kToOut;
  auto run = process::Run(c);
  if (!run.ok()) return r;
  r.output = std::move(run->out);
  r.exit_code = WIFEXITED(run->status) ? WEXITSTATUS(run->status) : -1;
  return r;
}

inline bool PythonHas(const std::string& modules) {
  return RunCommand(std::string(kPython) + " -c " + ShellQuote("import " + modules)).exit_code == 0;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool WriteFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

// A new, empty message of type server.<type>; nullptr for an unknown type.
inline std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& type) {
  server::EmptyRequest anchor;  // links the generated types in
  (void)anchor;
  const auto* desc =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("server." + type);
  if (desc == nullptr) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
}

}  // namespace qv::prototest
