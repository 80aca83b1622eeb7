/*
 * Runs ParseManifest on the configuration signed by the suite's publisher and on handwritten text.
 * Passing a key makes the signature mandatory, while an empty key accepts unsigned text, so the
 * malformed samples can test the format alone.
 */
#include "lame/manifest.h"

#include <gtest/gtest.h>

#include "shield_testing/support.h"

namespace {

using shield_testing::TempDir;
using shield_testing::VdbPublisher;

class ManifestTest : public shield_testing::PublisherSuite {
 protected:
  std::string Signed() { return shield_testing::ReadFile(pub_->cfg()); }
};

TEST_F(ManifestTest, SignedConfigurationVerifiesAndListsFiles) {
  auto m = lame::ParseManifest(Signed(), pub_->pubkey());
  ASSERT_TRUE(m.ok()) << m.error().Text();
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0].name, "eicar.ndb");
  EXPECT_EQ(m->files[1].name, "main.hdb");
  EXPECT_EQ(m->files[1].sha256, *lame::FileSha256((pub_->dat() / "main.hdb").string()));
}

TEST_F(ManifestTest, AnyChangeBreaksTheSignature) {
  std::string text = Signed();
  std::string other_key(64, '1');
  EXPECT_FALSE(lame::ParseManifest(text, other_key).ok());
  // "version " is 8 characters and "main.hdb " is 9, so the offsets land on the first character of
  // the version and of the file's size.
  for (size_t at : {text.find("version") + 8, text.find("main.hdb") + 9}) {
    std::string tampered = text;
    // A '1' becomes '2' and anything else becomes '1', so the character is sure to differ.
    tampered[at] = tampered[at] == '1' ? '2' : '1';
    auto m = lame::ParseManifest(tampered, pub_->pubkey());
    EXPECT_FALSE(m.ok()) << "at " << at;
  }
  // Dropping the signature line is refused when a key is required.
  std::string unsigned_text = text.substr(0, text.find("signature "));
  EXPECT_FALSE(lame::ParseManifest(unsigned_text, pub_->pubkey()).ok());
  // The same text parses without a key, which shows that the refusal above came from the missing
  // signature and not from a damaged cut.
  EXPECT_TRUE(lame::ParseManifest(unsigned_text, "").ok());
}

TEST(ManifestParse, RefusesMalformedText) {
  const std::string sha(64, 'a');
  const char* bad[] = {
      "",
      "quorvane-vdb 2\nversion 1\nfile a.hdb 1 " "x\n",
      "quorvane-vdb 1\nfile a.hdb 1 AAAA\n",
      "quorvane-vdb 1\nversion 1\n",                                   // no files
      "quorvane-vdb 1\nversion 1\nfile ../x.hdb 1 SHA\n",              // path
      "quorvane-vdb 1\nversion 1\nfile x.cbc 1 SHA\n",                 // bytecode
      "quorvane-vdb 1\nversion 1\nfile x.hdb -1 SHA\n",                // size
      "quorvane-vdb 1\nversion 1\nfile x.hdb 1 SHA\nfile x.hdb 1 SHA\n",  // twice
      "quorvane-vdb 1\nversion 1\nfile x.hdb 1 SHA",                   // no final newline
      "quorvane-vdb 1\nversion 1\nfile x.hdb 1 SHA\nsignature ab\nfile y.hdb 1 SHA\n",
      "quorvane-vdb 1\nversion 1\nbogus\nfile x.hdb 1 SHA\n",
  };
  for (std::string text : bad) {
    // Puts 64 hex digits where a sample says SHA, so that its hash field is well formed and
    // another defect must cause the refusal. The loop ends because the replacement holds no "SHA".
    for (size_t p; (p = text.find("SHA")) != std::string::npos;) text.replace(p, 3, sha);
    EXPECT_FALSE(lame::ParseManifest(text, "").ok()) << text;
  }
  std::string good = "quorvane-vdb 1\n# comment\nversion 7\nfile x.hdb 12 " + sha + "\n";
  auto m = lame::ParseManifest(good, "");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->version, "7");
  EXPECT_EQ(m->files[0].size, 12u);
}

}  // namespace
