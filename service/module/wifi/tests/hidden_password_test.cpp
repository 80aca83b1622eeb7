#include "qv/wifi/hidden_password.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "qv/helper/cipher.h"
#include "qv/testkit/temp_dir.h"

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

// The desktop client's form: hex of the IV and the CFB text.
std::string Hide(const std::string& plain, const std::string& key = kKey) {
  auto sealed = qv::helper::Encrypt(key, plain);  // base64 of the same bytes
  EXPECT_TRUE(sealed.ok());
  auto raw = qv::helper::Base64Decode(*sealed);
  EXPECT_TRUE(raw.ok());
  return qv::helper::HexEncode(*raw);
}

TEST(HiddenPassword, RevealsTextAndRefusesTheRest) {
  auto ok = qv::wifi::RevealPassword(Hide("s3cret & <é>"), kKey);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(*ok, "s3cret & <é>");
  struct Case {
    std::string name, hex, key;
  } bad[] = {
      {"empty", "", kKey},
      {"not hex", "zz", kKey},
      {"shorter than the IV", "00112233", kKey},
      {"no key configured", Hide("pw"), ""},
      {"control characters", Hide(std::string("pw\x01", 3)), kKey},
      {"line end", Hide("pw\n"), kKey},
      {"not UTF-8", Hide("pw\xff"), kKey},
  };
  for (const auto& c : bad) EXPECT_FALSE(qv::wifi::RevealPassword(c.hex, c.key).ok()) << c.name;
}

TEST(HiddenPassword, KeyOnlyFromARootOnlyFile) {
  qv::testkit::TempDir dir("wifi-key");
  auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    std::string p = dir.File(name);
    std::ofstream(p) << text;
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  };
  std::string good = write("good", kKey + "\n", 0600);
  if (::geteuid() != 0) GTEST_SKIP() << "the owner rule needs root";
  auto key = qv::wifi::LoadHiddenPasswordKey(good);
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(*key, kKey);
  std::string link = dir.File("link");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  std::string other = write("other", kKey, 0600);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  struct Case {
    std::string name, path;
  } bad[] = {
      {"readable by others", write("open", kKey, 0644)},
      {"group writable", write("group", kKey, 0620)},
      {"short key", write("short", "0123", 0600)},
      {"missing", dir.File("none")},
      {"symbolic link", link},
      {"not root's", other},
  };
  for (const auto& c : bad) EXPECT_FALSE(qv::wifi::LoadHiddenPasswordKey(c.path).ok()) << c.name;
}

}  // namespace
