#include "text_parser.h"

#include <fcntl.h>
#include <strings.h>
#include <uchardet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  converter_ = iconv_open("UTF-8", name.c_str());
  if (converter_ == kNoConverter) {
    Close();
    logger_->Notice("failed to open iconv");
    return false;
  }
  if (::lseek(fd_, 0, SEEK_SET) < 0) {
    Close();
    SCRIVEL_LOG(logger_, Info, "failed to read text file %s, error: %s", path.c_str(), util::ErrnoText());
    return false;
  }
  status_ = true;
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

// True when the bytes are well-formed UTF-8 holding at least one multibyte
// character.
bool IsMultibyteUtf8(const char* data, size_t size) {
  bool multibyte = false;
  for (size_t i = 0; i < size;) {
    auto b = static_cast<unsigned char>(data[i]);
    size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > size) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(data[i + k]) & 0xC0) != 0x80) return false;
    }
    multibyte |= len > 1;
    i += len;
  }
  return multibyte;
}

}  // namespace

std::string TextParser::GuessCodePage(const char* data, size_t size) {
  size = WithoutCutSequence(data, size);
  // Mostly-ASCII UTF-8 gives the detector too few multibyte characters to be
  // sure, and it may then name a single-byte set and garble the text.
  if (IsMultibyteUtf8(data, size)) return "UTF-8";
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
  if (name.empty() || strcasecmp(name.c_str(), "ASCII") == 0) name = "utf-8";
  return name;
}

bool TextParser::Flush(char** out, size_t* space) {
  return iconv(converter_, nullptr, nullptr, out, space) != static_cast<size_t>(-1) || errno != E2BIG;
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
  while (space > 0) {
    ssize_t n = ReadSome(fd_, block + pending, kBlockSize - pending);
    if (n <= 0) {
      // End of file (an incomplete last character is dropped) or read error.
      pending = 0;
      if (n < 0 || Flush(&pos, &space)) status_ = false;
      break;
    }
    pending += static_cast<size_t>(n);
    char* in = block;
    size_t r = iconv(converter_, &in, &pending, &pos, &space);
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == EINVAL) {
      std::memmove(block, in, pending);
    } else if (errno == E2BIG) {
      std::memmove(block, in, pending);
      break;
    } else {
      status_ = false;
      *pos = '\0';
      SCRIVEL_LOG(logger_, Info, "iconv error: %s", util::ErrnoText());
      return static_cast<size_t>(pos - out);
    }
  }
  // Give back what did not fit, so the next Read starts with it.
  if (pending > 0) ::lseek(fd_, -static_cast<off_t>(pending), SEEK_CUR);
  *pos = '\0';
  return static_cast<size_t>(pos - out);
}

void TextParser::Close() {
  if (converter_ != kNoConverter) {
    if (iconv_close(converter_) != 0) logger_->Notice("failed to close iconv");
    converter_ = kNoConverter;
  }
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
