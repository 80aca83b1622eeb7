#include "text_parser.h"

#include <fcntl.h>
#include <strings.h>
#include <uchardet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "qv/endian.h"

namespace scrivel {
namespace {

constexpr size_t kBlockSize = 4096;
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// read() that retries on interruption; -1 on error.
ssize_t ReadSome(int fd, char* buf, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

TextParser::~TextParser() { Close(); }

bool TextParser::ParseText(const std::string& path) { return Open(path, nullptr); }

bool TextParser::ParseTextAs(const std::string& path, const std::string& charset) { return Open(path, &charset); }

bool TextParser::Open(const std::string& path, const std::string* charset) {
  // A file still open from an earlier Parse is an error; it gets closed.
  const char* error = nullptr;
  bool busy = fd_ >= 0 || converter_ != kNoConverter;
  if (busy) {
    errno = EBUSY;
    error = util::ErrnoText();
  } else {
    fd_ = util::OpenRegularFile(path.c_str(), &error);
  }
  if (busy || fd_ < 0) {
    Close();
    SCRIVEL_LOG(logger_, Info, "failed to open text file %s, error: %s", path.c_str(), error);
    return false;
  }
  char sample[kBlockSize];
  size_t got = 0;
  while (got < sizeof sample) {
    ssize_t n = ReadSome(fd_, sample + got, sizeof sample - got);
    if (n < 0) {
      int saved = errno;
      Close();
      errno = saved;
      SCRIVEL_LOG(logger_, Info, "failed to read text file %s, error: %s", path.c_str(), util::ErrnoText());
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  std::string name = charset ? *charset : GuessCodePage(sample, got);
  SCRIVEL_LOG(logger_, Info, "guessed %s encoding: %s", path.c_str(), name.c_str());
  if (!UseCharset(name)) {
    Close();
    logger_->Notice("failed to open iconv");
    return false;
  }
  if (::lseek(fd_, 0, SEEK_SET) < 0) {
    Close();
    SCRIVEL_LOG(logger_, Info, "failed to read text file %s, error: %s", path.c_str(), util::ErrnoText());
    return false;
  }
  offset_ = 0;
  reported_ = false;
  reguess_ = charset == nullptr && got > 0 && name == "utf-8" &&
             std::find_if(sample, sample + got, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) ==
                 sample + got;
  status_ = true;
  return true;
}

bool TextParser::UseCharset(const std::string& name) {
  iconv_t converter = iconv_open("UTF-8", name.c_str());
  if (converter == kNoConverter) return false;
  if (converter_ != kNoConverter && iconv_close(converter_) != 0) logger_->Notice("failed to close iconv");
  converter_ = converter;
  charset_ = name;
  unit_ = strncasecmp(name.c_str(), "UTF-16", 6) == 0 ? 2 : strncasecmp(name.c_str(), "UTF-32", 6) == 0 ? 4 : 1;
  return true;
}

namespace {

// The sample's length without a UTF-8 sequence cut off by its end: a lead
// byte left dangling there makes the detector give up on UTF-8.
size_t WithoutCutSequence(const char* data, size_t size) {
  for (size_t back = 1; back <= 3 && back <= size; ++back) {
    auto b = static_cast<unsigned char>(data[size - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? size - back : size;
  }
  return size;
}

// UTF-16 without a byte-order mark: text in any script with spaces and line
// ends has a NUL in many of its high bytes and almost none in the low ones.
const char* Utf16ByNuls(const unsigned char* data, size_t size) {
  if (size < 4 || (data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF)) return nullptr;
  size_t pairs = size / 2, even = 0, odd = 0;
  for (size_t i = 0; i < pairs; ++i) {
    even += data[2 * i] == 0;
    odd += data[2 * i + 1] == 0;
  }
  if (odd >= pairs / 8 && odd > 0 && even <= odd / 8) return "UTF-16LE";
  if (even >= pairs / 8 && even > 0 && odd <= even / 8) return "UTF-16BE";
  return nullptr;
}

// The converter's superset of a family the detector names: real files carry
// the vendor characters (NEC circled digits, curly quotes) that glibc's
// strict sets refuse.
std::string Superset(const std::string& name) {
  static const std::pair<const char*, const char*> kSupersets[] = {
      {"SHIFT_JIS", "CP932"}, {"TIS-620", "CP874"},         {"EUC-KR", "CP949"},          {"GB2312", "GB18030"},
      {"GBK", "GB18030"},     {"BIG5", "BIG5-HKSCS"},       {"ISO-8859-1", "WINDOWS-1252"},
  };
  for (const auto& [family, superset] : kSupersets) {
    if (strcasecmp(name.c_str(), family) == 0) return superset;
  }
  return name;
}

// The detector has no Mac Roman and calls it a Latin set; but those never use
// 0x80-0x9F, where Mac Roman keeps its accented small letters, while Latin
// text has them at 0xC0-0xFF.
bool LooksMacRoman(const std::string& name, const unsigned char* data, size_t size) {
  if (strncasecmp(name.c_str(), "ISO-8859-", 9) != 0 && strcasecmp(name.c_str(), "WINDOWS-1252") != 0) return false;
  size_t low = 0, high = 0;
  for (size_t i = 0; i < size; ++i) {
    low += data[i] >= 0x80 && data[i] <= 0x9F;
    high += data[i] >= 0xC0;
  }
  return low > 2 * high;
}

// A sample with at most this many bytes outside ASCII is short.
constexpr size_t kShortSample = 128;

// Short texts give the detector too few letters to tell a Cyrillic set from
// a Hebrew, Greek or Latin one. Decoded in the wrong set, words come out
// as letters of two scripts, symbols amid letters, accented Latin letters
// without a plain one, or Hebrew final letters inside a word.
enum class Script { kNone, kLatin, kCyrillic, kGreek, kHebrew, kArabic };

Script ScriptOf(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return Script::kLatin;
  if (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) return Script::kLatin;
  if (c >= 0x400 && c <= 0x4FF) return Script::kCyrillic;
  if (c >= 0x370 && c <= 0x3FF) return Script::kGreek;
  if (c >= 0x591 && c <= 0x5F4) return Script::kHebrew;  // letters and points
  if (c >= 0x600 && c <= 0x6FF) return Script::kArabic;
  return Script::kNone;
}

bool IsUpper(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x400 && c <= 0x42F) ||
         (c >= 0x391 && c <= 0x3AB);
}

// The text of bytes in a set, as code points; false when they do not convert.
bool Decode(const char* data, size_t size, const std::string& charset, std::u32string& out) {
  iconv_t cd = iconv_open("UTF-32LE", charset.c_str());
  if (cd == kNoConverter) return false;
  std::string wide(size * 4 + 4, '\0');
  char* in = const_cast<char*>(data);
  size_t in_left = size, out_left = wide.size();
  char* pos = wide.data();
  const bool ok = iconv(cd, &in, &in_left, &pos, &out_left) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!ok) return false;
  out.clear();
  for (const char* p = wide.data(); p < pos; p += 4) out.push_back(qv::LoadLE32(p));
  return true;
}

// Whether every word is letters of one script (of `only`, unless kNone) in
// a plausible case (all small, all capital, or a capital first), and no
// symbol stands outside ASCII. *score grows with the small-letter words,
// the commonest in real text.
bool Plausible(const std::u32string& text, Script only, int* score) {
  static const std::u32string kFinals = U"\u05DA\u05DD\u05DF\u05E3\u05E5";     // final kaf, mem, nun, pe, tsadi
  static const std::u32string kNonFinals = U"\u05DB\u05DE\u05E0\u05E4\u05E6";  // their forms inside a word
  *score = 0;
  size_t i = 0;
  while (i < text.size()) {
    const Script script = ScriptOf(text[i]);
    if (script == Script::kNone) {
      if (text[i] >= 0x80) return false;
      ++i;
      continue;
    }
    size_t end = i;
    bool ascii = false, upper_after_first = false, lower_after_first = false;
    while (end < text.size() && ScriptOf(text[end]) != Script::kNone) {
      if (ScriptOf(text[end]) != script) return false;
      ascii |= text[end] < 0x80;
      if (end > i) (IsUpper(text[end]) ? upper_after_first : lower_after_first) = true;
      ++end;
    }
    if (only != Script::kNone && script != only) return false;
    if (script == Script::kLatin && !ascii) return false;
    if (script == Script::kHebrew) {
      for (size_t k = i; k + 1 < end; ++k) {
        if (kFinals.find(text[k]) != std::u32string::npos) return false;
      }
      if (kNonFinals.find(text[end - 1]) != std::u32string::npos) return false;
    }
    if (upper_after_first && lower_after_first) return false;
    *score += upper_after_first ? 1 : 2;
    i = end;
  }
  return true;
}

// The detector's guess for a short sample, or a Cyrillic set in which the
// sample reads as plausible words where the guess does not.
std::string CheckShortGuess(const char* data, size_t size, const std::string& guess) {
  const size_t high = static_cast<size_t>(
      std::count_if(data, data + size, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  if (high == 0 || high > kShortSample) return guess;
  // Only the single-byte sets of other scripts are in doubt; a Cyrillic
  // guess, or a multibyte one, stands.
  const bool other_script = (strncasecmp(guess.c_str(), "ISO-8859-", 9) == 0 && strcasecmp(guess.c_str(), "ISO-8859-5") != 0) ||
                            (strncasecmp(guess.c_str(), "WINDOWS-125", 11) == 0 && strcasecmp(guess.c_str(), "WINDOWS-1251") != 0);
  if (!other_script) return guess;
  std::u32string text;
  int score = 0;
  if (Decode(data, size, guess, text) && Plausible(text, Script::kNone, &score)) return guess;
  std::string best = guess;
  int best_score = -1;
  for (const char* set : {"WINDOWS-1251", "KOI8-R", "IBM866"}) {
    if (Decode(data, size, set, text) && Plausible(text, Script::kCyrillic, &score) && score > best_score) {
      best = set;
      best_score = score;
    }
  }
  return best;
}

}  // namespace

std::string TextParser::GuessCodePage(const char* data, size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  if (const char* utf16 = Utf16ByNuls(bytes, size)) return utf16;
  size = WithoutCutSequence(data, size);
  // Mostly-ASCII UTF-8 gives the detector too few multibyte characters to be
  // sure, and it may then name a single-byte set and garble the text.
  if (util::IsMultibyteUtf8(data, size)) return "UTF-8";
  std::string name;
  uchardet_t detector = uchardet_new();
  if (detector != nullptr) {
    if (size > 0) uchardet_handle_data(detector, data, size);
    uchardet_data_end(detector);
    const char* guess = uchardet_get_charset(detector);
    if (guess != nullptr) name = guess;
    uchardet_delete(detector);
  }
  // An ASCII prefix says nothing about the rest of the file: read it as UTF-8,
  // which ASCII is a subset of, so later multibyte text is not cut off.
  if (name.empty() || strcasecmp(name.c_str(), "ASCII") == 0) return "utf-8";
  if (LooksMacRoman(name, bytes, size)) return "MACINTOSH";
  return Superset(CheckShortGuess(data, size, name));
}

bool TextParser::Flush(char** out, size_t* space) {
  return iconv(converter_, nullptr, nullptr, out, space) != static_cast<size_t>(-1) || errno != E2BIG;
}

namespace {

// Removes the NUL bytes a NUL character converts to from [from, *end).
void DropNuls(char* from, char** end, size_t* space) {
  char* nul = static_cast<char*>(std::memchr(from, '\0', static_cast<size_t>(*end - from)));
  if (nul == nullptr) return;
  char* kept = std::remove(nul, *end, '\0');
  *space += static_cast<size_t>(*end - kept);
  *end = kept;
}

}  // namespace

void TextParser::Reguess(const char* block, size_t size, off_t offset) {
  const char* other =
      std::find_if(block, block + size, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (other == block + size) return;
  reguess_ = false;
  char sample[kBlockSize];
  ssize_t got;
  do {
    got = ::pread(fd_, sample, sizeof sample, offset + (other - block));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return;
  std::string name = GuessCodePage(sample, static_cast<size_t>(got));
  // Only a set that reads ASCII as ASCII can take over mid-file: the text
  // before this byte was converted as ASCII.
  if (strcasecmp(name.c_str(), charset_.c_str()) == 0 || name.rfind("UTF-16", 0) == 0) return;
  if (UseCharset(name)) {
    SCRIVEL_LOG(logger_, Info, "guessed encoding again at byte %lld: %s",
                static_cast<long long>(offset + (other - block)), name.c_str());
  }
}

void TextParser::Replace(char** in, size_t* pending, char** out, size_t* space) {
  if (!reported_) {
    reported_ = true;
    SCRIVEL_LOG(logger_, Info, "iconv error: %s", util::ErrnoText());
  }
  static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
  std::memcpy(*out, kReplacement, 3);
  *out += 3;
  *space -= 3;
  size_t skip = std::min(unit_, *pending);
  *in += skip;
  *pending -= skip;
  // A stateful converter starts over after the bad bytes.
  (void)iconv(converter_, nullptr, nullptr, nullptr, nullptr);
}

size_t TextParser::Read(char* out, size_t capacity) {
  if (capacity == 0) return 0;
  char* pos = out;
  size_t space = capacity - 1;
  if (!status_) {
    *pos = '\0';
    return 0;
  }
  char block[kBlockSize];
  size_t pending = 0;
  bool eof = false;
  while (space > 0) {
    if (!eof && pending < kBlockSize) {
      ssize_t n = ReadSome(fd_, block + pending, kBlockSize - pending);
      if (n < 0) {
        status_ = false;  // read error: the chunk holds what was converted
        pending = 0;
        break;
      }
      eof = n == 0;
      if (reguess_ && n > 0) Reguess(block + pending, static_cast<size_t>(n), offset_);
      offset_ += n;
      pending += static_cast<size_t>(n);
    }
    if (pending == 0) {
      // End of file: a converter holding back its last character gives it now.
      if (eof && Flush(&pos, &space)) status_ = false;
      break;
    }
    char* in = block;
    char* start = pos;
    size_t r = iconv(converter_, &in, &pending, &pos, &space);
    DropNuls(start, &pos, &space);
    if (r == static_cast<size_t>(-1) && errno == EILSEQ) {
      if (space < 3) {
        std::memmove(block, in, pending);
        break;  // U+FFFD goes first into the next chunk
      }
      Replace(&in, &pending, &pos, &space);
    } else if (r == static_cast<size_t>(-1) && errno == EINVAL && eof) {
      pending = 0;  // a character cut off by the end of the file is dropped
    } else if (r == static_cast<size_t>(-1) && errno == E2BIG) {
      std::memmove(block, in, pending);
      break;
    }
    std::memmove(block, in, pending);
  }
  // Give back what did not fit, so the next Read starts with it.
  if (pending > 0) {
    ::lseek(fd_, -static_cast<off_t>(pending), SEEK_CUR);
    offset_ -= static_cast<off_t>(pending);
  }
  *pos = '\0';
  return static_cast<size_t>(pos - out);
}

void TextParser::Close() {
  if (converter_ != kNoConverter) {
    if (iconv_close(converter_) != 0) logger_->Notice("failed to close iconv");
    converter_ = kNoConverter;
  }
  charset_.clear();
  reguess_ = false;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  status_ = false;
}

bool CPlainTextContentParser::Parse(bool ocr) {
  ocr_ = ocr;
  return text_->ParseText(path_);
}

const char* CPlainTextContentParser::GetText() {
  return text_->Read(chunk_.get(), kChunkSize) > 0 ? chunk_.get() : nullptr;
}

}  // namespace scrivel
