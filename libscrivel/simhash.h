// 64-bit keyword simhash: keywords weighted by TF-IDF, hashed with Crc64.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util.h"

namespace cppjieba {

class KeywordExtractor;

// cppjieba's keyword extractor, on UTF-32 text.
class Extractor : private scrivel::util::NonCopyable {
 public:
  using Keywords = std::vector<std::pair<std::u32string, double>>;

  // Throws when a file is missing or malformed.
  Extractor(const std::string& dict, const std::string& hmm, const std::string& idf, const std::string& stop_words,
            const std::string& user_dict);
  ~Extractor();

  // Every keyword with its weight, in the byte order of its UTF-8 text.
  bool Extract(std::u32string_view text, Keywords& out) const;

 private:
  std::unique_ptr<KeywordExtractor> extractor_;
};

}  // namespace cppjieba

namespace scrivel {

class Simhash : private util::NonCopyable {
 public:
  Simhash(const std::string& dict, const std::string& hmm, const std::string& idf, const std::string& stop_words,
          const std::string& user_dict)
      : extractor_(dict, hmm, idf, stop_words, user_dict) {}
  virtual ~Simhash() = default;

  void Write(const uint32_t* text, uint32_t length);
  uint64_t Value() const;
  void Clear();
  static uint64_t Crc64(const uint32_t* text, size_t length);

 private:
  double accumulators_[64] = {};
  cppjieba::Extractor extractor_;
};

// UTF-32 to UTF-8; false on a surrogate or a unit above U+10FFFF.
bool Utf32ToUtf8(std::u32string_view in, std::string& out);
// UTF-8 to UTF-32; false on a malformed sequence.
bool Utf8ToUtf32(const std::string& in, std::u32string& out);

}  // namespace scrivel
