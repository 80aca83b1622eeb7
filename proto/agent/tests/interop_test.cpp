// The schemas against independent readers and writers: protoc's own
// --decode/--encode, Debian's python3-protobuf, and the agentproto tool.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fill.h"
#include "qv/agentproto/agentproto.h"
#include "qv/process/process.h"
#include "qv/testkit/temp_dir.h"

namespace ap = qv::agentproto;
namespace fs = std::filesystem;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

namespace {

// status is the exit code, or -1 when the command did not run or ended by a signal; out is
// standard output alone unless the command adds 2>&1.
struct Proc {
  int status;
  std::string out;
};

Proc Shell(const std::string& cmd) {
  Proc r{-1, ""};
  qv::process::Command sh;
  sh.program = "/bin/sh";
  sh.args = {"-c", cmd};
  sh.err = qv::process::Output::kInherit;
  auto run = qv::process::Run(sh);
  if (!run.ok()) return r;
  r.out = std::move(run->out);
  r.status = WIFEXITED(run->status) ? WEXITSTATUS(run->status) : -1;
  return r;
}

// Binary mode keeps bytes as they are. A file that cannot be opened reads as an empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream closes when the function returns, so a child process started next sees the whole
// file.
void Write(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// GoogleTest builds a new fixture per test, so dir_ and covered_ start empty each time and the
// files of one test do not meet another's.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = qv::testkit::TempTemplate("agentproto-interop");
    // mkdtemp writes the final name into tmpl, so dir_ can be taken from it only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // One filled message per root type and variant, every oneof member covered.
  std::vector<std::unique_ptr<Message>> Samples() {
    std::vector<std::unique_ptr<Message>> out;
    for (const auto* d : ap::RootMessages()) {
      // Variants run from 0 to VariantCount - 1: a root whose widest reachable oneof has 4 members
      // gives 4 samples, one without oneofs gives 1. The index in the result later names the
      // files.
      for (int v = 0; v < ap::testing::VariantCount(d); ++v) {
        out.push_back(ap::NewMessage(d));
        ap::testing::Fill(out.back().get(), v);
      }
    }
    return out;
  }

  static bool HavePython() {
    return Shell("/usr/bin/python3 -c 'import google.protobuf' 2>/dev/null").status == 0;
  }

  // Runs one interpreter for the whole batch, with one job per line in the file. Error output
  // joins out so that a failed status check can print it.
  Proc Python(const std::string& jobs) {
    Write(dir_ / "jobs", jobs);
    // The pure-Python implementation shares no code with the C++ library.
    return Shell(std::string("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=python /usr/bin/python3 ") + QV_INTEROP_PY + " " + QV_AGENT_PY_DIR + " " +
                 (dir_ / "jobs").string() + " 2>&1");
  }

  fs::path dir_;
  std::set<std::string> covered_;
};

// Bytes go to protoc, its text is kept and fed back, and the bytes it then writes must match the
// first ones, so nothing the C++ side wrote was lost or moved.
TEST_F(Interop, ProtocDecodesEveryFieldAndEncodesTheSameBytes) {
  auto samples = Samples();
  for (size_t i = 0; i < samples.size(); ++i) {
    const Message& m = *samples[i];
    const std::string type = m.GetDescriptor()->full_name();
    SCOPED_TRACE(type + " #" + std::to_string(i));
    auto bytes = ap::Encode(m);
    ASSERT_TRUE(bytes.ok());
    fs::path bin = dir_ / ("s" + std::to_string(i) + ".bin");
    Write(bin, *bytes);
    std::string protoc = std::string(QV_PROTOC) + " -I" + QV_AGENT_PROTO_DIR + " " +
                         m.GetDescriptor()->file()->name();
    Proc dec = Shell(protoc + " --decode=" + type + " < " + bin.string() + " 2>&1");
    ASSERT_EQ(dec.status, 0) << dec.out;
    // A field protoc does not know would be printed by number, so a missing name shows a mismatch.
    // Scalars print as name: value and messages as name {.
    for (const std::string& name : ap::testing::SetFieldNames(m)) {
      EXPECT_TRUE(dec.out.find(name + ": ") != std::string::npos || dec.out.find(name + " {") != std::string::npos)
          << name << " missing from\n" << dec.out;
    }
    fs::path text = dir_ / ("s" + std::to_string(i) + ".txt");
    Write(text, dec.out);
    // No 2>&1 here: out holds raw message bytes, and a warning mixed in would break the compare.
    Proc enc = Shell(protoc + " --encode=" + type + " < " + text.string());
    ASSERT_EQ(enc.status, 0);
    EXPECT_EQ(ap::testing::Hex(enc.out), ap::testing::Hex(*bytes));
    for (const std::string& f : ap::testing::SetFieldNames(m, true)) covered_.insert(f);
  }
  // Together the samples set every field of every type below the roots.
  for (const auto* d : ap::RootMessages()) {
    // A field that Fill leaves unset in every sample, such as a float or one lying below its depth
    // limit, fails here by its full name.
    for (const std::string& f : ap::testing::ReachableFields(d)) EXPECT_TRUE(covered_.count(f)) << f;
  }
}

// A job line is read, type, input, output. The script leaves the re-encoded bytes at the output
// path and the text form at the same path plus .txt.
TEST_F(Interop, PythonReadsWhatCppWrote) {
  if (!HavePython()) GTEST_SKIP() << "/usr/bin/python3 has no protobuf module (python3-protobuf)";
  auto samples = Samples();
  std::string jobs;
  std::vector<std::string> encoded;
  for (size_t i = 0; i < samples.size(); ++i) {
    encoded.push_back(*ap::Encode(*samples[i]));
    std::string base = (dir_ / ("c" + std::to_string(i))).string();
    Write(base + ".bin", encoded.back());
    jobs += "read " + samples[i]->GetDescriptor()->full_name() + " " + base + ".bin " + base + ".py\n";
  }
  // Unknown fields survive the other implementation too.
  Write(dir_ / "unknown.bin", ap::testing::Unhex("08 01 30 05 72 00"));
  // In cfg.v2.AVCfg field 1 is known while 6 and 14 are not, so equal bytes at the end mean that
  // both were kept.
  jobs += "read quorvane.ostralune.cfg.v2.AVCfg " + (dir_ / "unknown.bin").string() + " " +
          (dir_ / "unknown.py").string() + "\n";
  Proc py = Python(jobs);
  ASSERT_EQ(py.status, 0) << py.out;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i]->GetDescriptor()->full_name() + " #" + std::to_string(i));
    std::string base = (dir_ / ("c" + std::to_string(i))).string();
    EXPECT_EQ(ap::testing::Hex(Read(base + ".py")), ap::testing::Hex(encoded[i]));
    auto back = samples[i]->New();
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(Read(base + ".py.txt"), back));
    EXPECT_TRUE(MessageDifferencer::Equals(*back, *samples[i]));
    delete back;
  }
  EXPECT_EQ(ap::testing::Hex(Read(dir_ / "unknown.py")), "08 01 30 05 72 00");
}

// Text format carries the values across, so Python builds and encodes each message itself; the job
// line is write, type, text input, binary output.
TEST_F(Interop, CppReadsWhatPythonWrote) {
  if (!HavePython()) GTEST_SKIP() << "/usr/bin/python3 has no protobuf module (python3-protobuf)";
  auto samples = Samples();
  std::string jobs;
  for (size_t i = 0; i < samples.size(); ++i) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(*samples[i], &text);
    std::string base = (dir_ / ("p" + std::to_string(i))).string();
    Write(base + ".txt", text);
    jobs += "write " + samples[i]->GetDescriptor()->full_name() + " " + base + ".txt " + base + ".bin\n";
  }
  Proc py = Python(jobs);
  ASSERT_EQ(py.status, 0) << py.out;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i]->GetDescriptor()->full_name() + " #" + std::to_string(i));
    std::string bytes = Read((dir_ / ("p" + std::to_string(i))).string() + ".bin");
    auto back = ap::NewMessage(samples[i]->GetDescriptor());
    qv::Error err = ap::Decode(bytes, back.get());
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_TRUE(MessageDifferencer::Equals(*back, *samples[i]));
    EXPECT_EQ(ap::testing::Hex(bytes), ap::testing::Hex(*ap::Encode(*samples[i])));
  }
}

TEST_F(Interop, BothImplementationsRefuseTheSameBadStrings) {
  if (!HavePython()) GTEST_SKIP() << "/usr/bin/python3 has no protobuf module (python3-protobuf)";
  // The first four strings are not valid UTF-8: a surrogate, an overlong form, a stray FF and a
  // code point above 10FFFF. The other three are valid. The test asks just for agreement, so a
  // case refused by both or taken by both passes.
  const char* cases[] = {"0A 03 ED A0 80", "0A 02 C0 AF", "0A 01 FF", "0A 04 F4 90 80 80", "0A 03 E2 82 AC",
                         "0A 04 F0 9F 98 80", "12 02 C3 A9"};
  std::string jobs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Write(dir_ / ("u" + std::to_string(i)), ap::testing::Unhex(cases[i]));
    jobs += "check quorvane.ostralune.event.v2.ConfigDesc " + (dir_ / ("u" + std::to_string(i))).string() + " " +
            (dir_ / ("u" + std::to_string(i) + ".out")).string() + "\n";
  }
  Proc py = Python(jobs);
  ASSERT_EQ(py.status, 0) << py.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i]);
    auto d = ap::FindMessage("event.v2.ConfigDesc");
    auto msg = ap::NewMessage(*d);
    bool cpp_ok = (ap::Decode(ap::testing::Unhex(cases[i]), msg.get())).ok();
    EXPECT_EQ(Read(dir_ / ("u" + std::to_string(i) + ".out")), cpp_ok ? "ok" : "error");
  }
}

TEST_F(Interop, ToolEncodesDecodesAndValidates) {
  const std::string tool = QV_AGENTPROTO_TOOL;
  Write(dir_ / "av.txt", R"(cfg_version: "1.0.1" cfg_sync_interval: 600 report_cfg { report_interval: 30 })");
  Proc enc = Shell(tool + " --hex encode cfg.v2.AVCfg " + (dir_ / "av.txt").string());
  ASSERT_EQ(enc.status, 0);
  // 20 d804 is field 4 with 88 + 4 * 128 = 600, and a201 02 10 1e is field 20 holding field 2 =
  // 30. The tool prints lower case without spaces, unlike Hex.
  EXPECT_EQ(enc.out, "1205312e302e3120d804a20102101e\n");
  Write(dir_ / "av.hex", enc.out);
  Proc val = Shell(tool + " --hex validate cfg.v2.AVCfg " + (dir_ / "av.hex").string());
  EXPECT_EQ(val.status, 1);
  EXPECT_EQ(val.out,
            "AVCfgValidationError: invalid AVCfg.ReportCfg: embedded message failed validation | caused by: "
            "invalid AVEventReportOpt.ReportInterval: value must be greater than or equal to 60\n");
  Proc dec = Shell(tool + " --hex decode cfg.v2.AVCfg " + (dir_ / "av.hex").string());
  EXPECT_EQ(dec.status, 0);
  EXPECT_EQ(dec.out, "cfg_version: \"1.0.1\"\ncfg_sync_interval: 600\nreport_cfg {\n  report_interval: 30\n}\n");
  Proc json = Shell("printf '2000' | " + tool + " --hex json engine.v1.StringMatchEngine");
  EXPECT_EQ(json.out, "{\"Rule\":{\"Any\":false}}\n");
  // 31 announces field 6 as fixed64, which needs 8 bytes, but only 32 follows, so decoding fails
  // before any rule is checked.
  Proc ok = Shell("printf '12023132' | " + tool + " --hex validate StringMatchEngine");
  EXPECT_EQ(ok.status, 1) << "field 2 of a node is a message; 31 32 is no valid Set";
  Proc bad = Shell("printf '2a09' | " + tool + " --hex decode StringMatchEngine 2>&1");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out,
            "agentproto: decode quorvane.ostralune.engine.v1.StringMatchEngine: length 9 runs past the end at "
            "offset 0\n");
  // AVCfg exists in both cfg.v1 and cfg.v2, so the short name is ambiguous and gives status 2,
  // where bad input gives 1.
  Proc amb = Shell(tool + " decode AVCfg </dev/null 2>&1");
  EXPECT_EQ(amb.status, 2);
  Proc text = Shell("printf 'cfg_version: 3' | " + tool + " encode cfg.v1.ForensicsCfg 2>&1");
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("agentproto: text: 1:"), std::string::npos) << text.out;
}

}  // namespace
