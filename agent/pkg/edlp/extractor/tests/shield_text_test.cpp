// Document text through the real quorvane-shield in a temporary system
// root: a Word document, by extension and by content alone, and the type
// kept without text once the service is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "qv/agent/bridge/shield/daemon_job.h"
#include "qv/agent/edlp/extractor/shield_text.h"
#include "qv/paths.h"

namespace fs = std::filesystem;
namespace ex = qv::agent::edlp::extractor;
namespace sh = qv::agent::bridge::shield;
namespace pb = quorvane::ostralune::cfg::v2;
using namespace std::chrono_literals;

TEST(EdlpShieldText, WordDocumentTextFromTheScanningService) {
  char tmpl[] = "/tmp/qv-edlp-shield-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  qv::SetSystemRoot(root.string());
  for (const char* d : {"usr/local/quorvane/data/tmp", "usr/local/quorvane/logs",
                        "usr/local/quorvane/bin/quorvane-shield.app/Contents/MacOS", "docs"}) {
    fs::create_directories(root / d);
  }
  fs::permissions(root / "usr/local/quorvane/data", fs::perms::owner_all);
  fs::create_symlink(SHIELD_BIN, root / "usr/local/quorvane/bin/quorvane-shield.app/Contents/MacOS/quorvane-shield");
  fs::copy_file(SCRIVEL_FIXTURES_DIR "/sample.docx", root / "docs/sample.docx");
  fs::copy_file(SCRIVEL_FIXTURES_DIR "/sample.docx", root / "docs/sample");

  auto job = sh::ShieldDaemonJob::New({.health_interval = 1h});
  ASSERT_TRUE(job.ok()) << job.error().Text();
  std::thread runner([&] { (*job)->Start(qv::Context::Background()); });
  bool serving = false;
  for (int i = 0; i < 400 && !serving; ++i) {  // safety net only
    sh::CallCtx c;
    c.deadline = std::chrono::system_clock::now() + 1s;
    serving = (*job)->FetchQuorvaneShieldStatus(c, {}).ok();
    if (!serving) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(serving);
  sh::pb::InitEdlpRequest init;
  init.set_tmp_archive_dir((root / "usr/local/quorvane/data/tmp").string());
  ASSERT_TRUE((*job)->InitEdlp({}, init).ok());
  auto enabled = (*job)->EnableEdlp({}, {});
  ASSERT_TRUE(enabled.ok() && enabled->success()) << (enabled.ok() ? enabled->message() : enabled.error().Text());
  sh::SetDefaultQuorvaneShieldBridge(*job);

  ex::Extractor e({.parse_opened = ex::ShieldParseText()});
  auto content = [&](const std::string& name) {
    auto f = ex::ExaminedFile::Open((root / "docs" / name).string());
    EXPECT_TRUE(f.ok());
    return f.ok() ? e.ExtractFileContent(qv::Context::Background(), &*f) : ex::Content{};
  };
  ex::Content named = content("sample.docx");
  EXPECT_EQ(named.file_type, pb::DLP_FILETYPE_OFFICE_DOC);
  EXPECT_NE(named.text.find("The quick brown fox jumps over the lazy dog."), std::string::npos) << named.text;
  // Recognised by its content here, but the service picks its parser by the
  // name's extension: the type without the text.
  ex::Content bare = content("sample");
  EXPECT_NE(bare.file_type, pb::DLP_FILETYPE_UNKNOWN);
  EXPECT_EQ(bare.text, "");

  // After the agent opened docs/dX/f.docx, the folder is swapped for a link
  // to a folder holding another file of that name: the service reads
  // neither the other file nor anything by the link.
  fs::create_directories(root / "docs/dX");
  fs::create_directories(root / "secret");
  fs::copy_file(SCRIVEL_FIXTURES_DIR "/sample.docx", root / "docs/dX/f.docx");
  fs::copy_file(SCRIVEL_FIXTURES_DIR "/sample.docx", root / "secret/f.docx");
  auto mine = ex::ExaminedFile::Open((root / "docs/dX/f.docx").string());
  ASSERT_TRUE(mine.ok());
  fs::rename(root / "docs/dX", root / "docs/dX.old");
  fs::create_directory_symlink(root / "secret", root / "docs/dX");
  // (Both files hold the sample's words: an empty text is the refusal.)
  EXPECT_EQ(e.FileTextExtractor(qv::Context::Background(), *mine).text, "");
  // The same file moved into the place by a rename is not the one opened.
  fs::remove(root / "docs/dX");
  fs::create_directories(root / "docs/dX");
  fs::copy_file(root / "secret/f.docx", root / "docs/dX/f.docx");
  EXPECT_EQ(e.FileTextExtractor(qv::Context::Background(), *mine).text, "");
  fs::remove_all(root / "docs/dX");
  fs::rename(root / "docs/dX.old", root / "docs/dX");
  EXPECT_NE(e.FileTextExtractor(qv::Context::Background(), *mine).text.find("quick brown fox"), std::string::npos);

  (*job)->Stop();
  runner.join();
  ex::Content stopped = content("sample.docx");
  EXPECT_EQ(stopped.file_type, pb::DLP_FILETYPE_OFFICE_DOC);
  EXPECT_EQ(stopped.text, "");
  sh::SetDefaultQuorvaneShieldBridge(nullptr);
  qv::SetSystemRoot("");
  fs::remove_all(root);
}
