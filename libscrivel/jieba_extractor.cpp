// Adapter over cppjieba's keyword extractor. cppjieba stops the process when
// a dictionary cannot be read; here its checks throw instead, so that a bad
// dictionary costs only the handle being created.
// cppjieba's asserts guard nothing that the checks below miss.
#ifndef NDEBUG
#define NDEBUG
#endif

#include <limonp/Logging.hpp>

#include <stdexcept>

namespace scrivel::jieba {
struct CheckFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Never returns; the stream type only lets cppjieba's message insertions compile.
[[noreturn]] inline std::ostream& Fail(const char* what) { throw CheckFailed(what); }
}  // namespace scrivel::jieba

#undef XCHECK
#define XCHECK(exp) \
  if (!(exp)) ::scrivel::jieba::Fail(#exp)

#include <cppjieba/KeywordExtractor.hpp>

#include <algorithm>
#include <fstream>

#include "simhash.h"

namespace cppjieba {
namespace {

void RequireReadable(const std::string& path, bool need_a_line) {
  std::ifstream in(path);
  std::string line;
  if (!in.is_open() || (need_a_line && !std::getline(in, line))) {
    throw scrivel::jieba::CheckFailed("missing or empty: " + path);
  }
}

}  // namespace

Extractor::Extractor(const std::string& dict, const std::string& hmm, const std::string& idf,
                     const std::string& stop_words, const std::string& user_dict) {
  // An empty IDF table would leave cppjieba dividing by zero.
  for (const auto* path : {&dict, &hmm, &idf}) RequireReadable(*path, true);
  for (const auto* path : {&stop_words, &user_dict}) RequireReadable(*path, false);
  extractor_ = std::make_unique<KeywordExtractor>(dict, hmm, idf, stop_words, user_dict);
}

Extractor::~Extractor() = default;

bool Extractor::Extract(std::u32string_view text, Keywords& out) const {
  out.clear();
  try {
    std::string utf8;
    if (!scrivel::Utf32ToUtf8(text, utf8)) return false;
    std::vector<KeywordExtractor::Word> words;
    extractor_->Extract(utf8, words, SIZE_MAX);
    std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.word < b.word; });
    for (const auto& w : words) {
      std::u32string word;
      if (scrivel::Utf8ToUtf32(w.word, word)) out.emplace_back(std::move(word), w.weight);
    }
    return true;
  } catch (...) {
    out.clear();
    return false;
  }
}

}  // namespace cppjieba
