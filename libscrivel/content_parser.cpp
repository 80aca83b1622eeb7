#include "content_parser.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace scrivel {

bool ContentParser::ParserFromBuf(const uint8_t*, uint32_t) { return false; }

void ContentParser::GetOcrBuf(uint8_t**, uint32_t*) {}

bool ContentParser::RemoveFile() { return std::remove(path_.c_str()) == 0; }

namespace {

// libcrypto, opened on the first picture hashed: loading it costs every
// process start more than a millisecond, and a run that hands no picture
// over (text only) never needs it.
#define SCRIVEL_CRYPTO_CALLS(X) X(EVP_Digest) X(EVP_sha256)

struct CryptoApi {
  SCRIVEL_CRYPTO_CALLS(SCRIVEL_DECLARE_CALL)
  bool ok = false;  // every call resolved
  CryptoApi() {
    void* lib = util::OpenLibrary({"libcrypto.so.3", "libcrypto.so"});
    ok = lib != nullptr;
    SCRIVEL_CRYPTO_CALLS(SCRIVEL_RESOLVE_CALL)
  }
};

const CryptoApi& Crypto() {
  static const CryptoApi api;
  return api;
}

}  // namespace

bool PictureSource::SeenBefore(const uint8_t* data, size_t size) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  // Without a digest every picture counts as new: none goes unread.
  const CryptoApi& crypto = Crypto();
  if (!crypto.ok || crypto.EVP_Digest(data, size, digest.data(), &length, crypto.EVP_sha256(), nullptr) != 1) {
    return false;
  }
  return !seen_.insert(digest).second;
}

bool LeavesLineOpen(const char* chunk) {
  if (chunk == nullptr || *chunk == '\0') return false;
  return chunk[std::strlen(chunk) - 1] != '\n';
}

namespace {

// The picture's next line, after a line feed when the host left its line open.
const char* PictureLine(ContentParser* picture, bool* open_line) {
  if (open_line != nullptr && *open_line) {
    *open_line = false;
    return "\n";
  }
  return picture->GetText();
}

}  // namespace

const char* NextPictureText(bool ocr, ContentParser* picture, PictureSource* source, bool* open_line) {
  if (picture->Status()) return PictureLine(picture, open_line);
  if (!ocr || !picture->CanRecognize()) return nullptr;
  if (!source->HaveImages()) {
    source->ForgetPictures();
    return nullptr;
  }
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  picture->GetOcrBuf(&buffer, &size);
  int64_t count = source->GetImage(buffer, size);
  if (count > 0 && count <= size && !source->SeenBefore(buffer, static_cast<size_t>(count)) &&
      picture->ParserFromBuf(buffer, static_cast<uint32_t>(count))) {
    return PictureLine(picture, open_line);
  }
  return nullptr;
}

bool PicturesPending(bool ocr, ContentParser* picture, PictureSource* source) {
  if (!ocr) return false;
  return picture->Status() || (picture->CanRecognize() && source->HaveImages());
}

}  // namespace scrivel
