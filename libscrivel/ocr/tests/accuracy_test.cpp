// Character accuracy of the picture parser on rendered pictures, against
// tesseract (eng+chi_sim) on the same pictures. Whitespace is left out of
// the comparison: both readers place spaces between CJK characters and
// around digits their own way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ocr/ocr_parser.h"
#include "ocr_test_support.h"

namespace scrivel {
namespace {

using namespace scrivel::testing;

// Decodes UTF-8 to code points, so that a CJK character counts as one error and not three, and
// drops whitespace. The lead byte gives the length n and keeps its low bits: E4 B8 AD becomes 4,
// then 0x138, then 0x4E2D. A sequence cut off at the end is decoded from the bytes there are.
std::u32string Squeeze(const std::string& utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = utf8[i];
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = n == 1 ? c : c & (0x3F >> (n - 1));
    for (int k = 1; k < n && i + k < utf8.size(); ++k) v = v << 6 | (utf8[i + k] & 0x3F);
    i += n;
    if (v != U' ' && v != U'\n' && v != U'\t' && v != U'\f' && v != U'\r') out += v;
  }
  return out;
}

// One minus the edit distance over the wanted length: "abxd" for "abcd" is one substitution, 1 -
// 1/4 = 0.75. Only two rows of the table are kept. Much surplus text can take the result below
// zero.
double Accuracy(const std::string& want, const std::string& got) {
  std::u32string a = Squeeze(want), b = Squeeze(got);
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  // The last swap left the final row in prev. The max keeps an empty wanted text from dividing by
  // zero.
  return 1.0 - double(prev[b.size()]) / double(std::max<size_t>(a.size(), 1));
}

TEST(OcrAccuracy, AtLeastTesseractsAndNinetyFivePercent) {
  if (!HaveTool("tesseract")) GTEST_SKIP() << "tesseract is missing";
  std::string dir = RenderedPictures();
  std::ifstream in(dir + "/expected.json");
  ASSERT_TRUE(in);
  nlohmann::json expected = nlohmann::json::parse(in);
  // Declared before the parser, which keeps a pointer to it, and so destroyed after it.
  RecordingLogger log;
  ::testing::internal::CaptureStderr();
  OcrParser parser(OCR_MODELS, &log);
  (void)::testing::internal::GetCapturedStderr();
  // Loads the models here, so that a load failure is not mistaken for a picture that could not be
  // read.
  ASSERT_TRUE(parser.ready());
  for (const char* name : {"en.png", "zh.png", "mixed.png", "turned.png", "screen.png"}) {
    std::string want;
    // Squeeze drops the newlines, so where lines break does not count, but their order does.
    for (const auto& line : expected[name]) want += line.get<std::string>() + "\n";
    std::string path = dir + "/" + name;
    std::string bytes = ReadFile(path);
    ASSERT_TRUE(parser.ParseFromBuf(reinterpret_cast<const uint8_t*>(bytes.data()), uint32_t(bytes.size())));
    // Read the way the picture parser hands lines out: last index first.
    std::string ours;
    for (int k = parser.GetResultCount() - 1; k >= 0; --k) ours += parser.GetItemText(k);
    std::string theirs = Shell("OMP_THREAD_LIMIT=1 tesseract " + path + " - -l eng+chi_sim 2>/dev/null");
    double a = Accuracy(want, ours), t = Accuracy(want, theirs);
    std::printf("%-11s ours %.3f  tesseract %.3f\n", name, a, t);
    EXPECT_GE(a, 0.95) << name << ":\n" << ours;
    EXPECT_GE(a, t) << name << ":\n" << ours << "tesseract:\n" << theirs;
  }
}

}  // namespace
}  // namespace scrivel
