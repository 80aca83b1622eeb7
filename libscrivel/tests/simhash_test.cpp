#include <gtest/gtest.h>

#include "simhash.h"
#include "test_support.h"

namespace scrivel {
namespace {

using namespace testing;

const std::string kDict = SCRIVEL_JIEBA_DICT;

std::u32string U32(const std::string& utf8) {
  std::u32string out;
  Utf8ToUtf32(utf8, out);
  return out;
}

uint64_t Hash(void* handle, const std::u32string& text) {
  return Simhash_Hash(handle, reinterpret_cast<const uint32_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

uint64_t Crc(const std::u32string& text) {
  return Simhash::Crc64(reinterpret_cast<const uint32_t*>(text.data()), text.size());
}

void* Create(const std::string& dict, const std::string& hmm, const std::string& idf, const std::string& stop,
             const std::string& user) {
  return Simhash_Create(dict.c_str(), hmm.c_str(), idf.c_str(), stop.c_str(), user.c_str());
}

void* CreateDefault() {
  return Create(kDict + "/jieba.dict.utf8", kDict + "/hmm_model.utf8", kDict + "/idf.utf8",
                kDict + "/stop_words.utf8", kDict + "/user.dict.utf8");
}

TEST(Crc64, CheckValues) {
  EXPECT_EQ(Crc(U"abc"), 0x394B8A5C683CD6F8ULL);
  EXPECT_EQ(Crc(U""), 0x4B949BE85A8AD67DULL);
}

TEST(Simhash, FingerprintsOfKeywords) {
  void* h = CreateDefault();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Hash(h, U""), 0u);
  EXPECT_EQ(Simhash_Hash(h, nullptr, 0), 0u);
  EXPECT_EQ(Hash(h, U32("的 了 是 我")), 0u);  // stop words and single characters only

  // A text whose only keyword is w hashes to Crc64(w), however often w occurs.
  const std::u32string w = U32("北京");
  EXPECT_EQ(Hash(h, w), Crc(w));
  EXPECT_EQ(Hash(h, U32("北京，北京。北京！")), Crc(w));

  std::u32string text = U32("我们在北京大学学习自然语言处理和机器翻译技术");
  uint64_t first = Hash(h, text);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(Hash(h, text), first);  // each call stands alone

  // A lone surrogate cannot become UTF-8: nothing is added.
  EXPECT_EQ(Hash(h, std::u32string(U"北京") + char32_t(0xD800)), 0u);

  Simhash_Close(h);
  Simhash_Close(nullptr);
}

TEST(Simhash, UnusableDictionariesGiveNoHandle) {
  TempDir dir;
  WriteFile(dir.File("bad.dict"), "onlyonecolumn\n");
  WriteFile(dir.File("empty"), "");
  const std::string d = kDict + "/";
  // Each would stop the process inside the keyword library.
  EXPECT_EQ(Create(dir.File("missing"), d + "hmm_model.utf8", d + "idf.utf8", d + "stop_words.utf8",
                   d + "user.dict.utf8"),
            nullptr);
  EXPECT_EQ(Create(dir.File("bad.dict"), d + "hmm_model.utf8", d + "idf.utf8", d + "stop_words.utf8",
                   d + "user.dict.utf8"),
            nullptr);
  EXPECT_EQ(Create(d + "jieba.dict.utf8", dir.File("bad.dict"), d + "idf.utf8", d + "stop_words.utf8",
                   d + "user.dict.utf8"),
            nullptr);
  EXPECT_EQ(Create(d + "jieba.dict.utf8", d + "hmm_model.utf8", dir.File("empty"), d + "stop_words.utf8",
                   d + "user.dict.utf8"),
            nullptr);
  EXPECT_EQ(Simhash_Create(nullptr, "", "", "", ""), nullptr);
}

}  // namespace
}  // namespace scrivel
