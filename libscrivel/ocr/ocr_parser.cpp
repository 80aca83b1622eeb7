/*
 * Turns a picture into text lines through GeneralOCR. ParseFile reads a file into memory and hands
 * it to ParseFromBuf, and both pass through Load, which tries the models once and remembers the
 * outcome. A caller parses first, then reads the lines with GetResultCount and GetItemText, which
 * ask the same recognition_ object. A std::exception raised while loading, parsing or reading
 * results ends as false, 0 or null with a log line.
 */
#include "ocr/ocr_parser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "ocr/ocr_loader.h"

namespace scrivel {

OcrParser::OcrParser(const char* model_dir, Logger* logger)
    : logger_(logger), model_dir_(model_dir != nullptr ? model_dir : "") {}

OcrParser::~OcrParser() { Close(); }

bool OcrParser::Load() {
  // After a failed attempt recognition_ stays null, so later pictures return false at once, with
  // no second load and no second log line.
  if (tried_) return recognition_ != nullptr;
  tried_ = true;
  try {
    auto recognition = std::make_unique<GeneralOCR>(model_dir_);
    if (recognition->InitModel() != 0) {
      SCRIVEL_LOG(logger_, Err, "failed to load the ocr models from %s: pictures give no text", model_dir_.c_str());
      return false;
    }
    // Stored only once InitModel has returned 0, so a non-null recognition_ means usable models;
    // loaded() and the result methods rely on that.
    recognition_ = std::move(recognition);
    return true;
  } catch (const std::exception& e) {
    // Memory running out while the networks load.
    SCRIVEL_LOG(logger_, Err, "failed to load the ocr models from %s: %s", model_dir_.c_str(), e.what());
    return false;
  }
}

bool OcrParser::ParseFile(const std::string& path) {
  if (!Load()) return false;
  // file_ holds one stream, so the previous picture's must be closed before it is overwritten.
  Close();
  const char* error = nullptr;
  file_ = util::OpenRegularStream(path.c_str(), &error);
  if (file_ == nullptr) {
    SCRIVEL_LOG(logger_, Info, "failed to open file %s, error: %s", path.c_str(), error);
    return false;
  }
  try {
    struct stat st {};
    const uint64_t size = ::fstat(::fileno(file_), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // A short read leaves zeros; a larger picture is not read whole, as
    // the picture parser's buffer would not hold it either.
    std::vector<uint8_t> bytes(std::min<uint64_t>(size, COcrContentParser::kBufferSize), 0);
    (void)std::fread(bytes.data(), 1, bytes.size(), file_);
    return ParseFromBuf(bytes.data(), static_cast<uint32_t>(bytes.size()));
  } catch (const std::exception&) {
    SCRIVEL_LOG(logger_, Info, "failed ocr from buffer");
    return false;
  }
}

void OcrParser::Close() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

bool OcrParser::ParseFromBuf(const uint8_t* data, uint32_t length) {
  if (!Load()) return false;
  try {
    return recognition_->Parse(data, length) == 0;
  } catch (const std::exception& e) {
    SCRIVEL_LOG(logger_, Info, "failed ocr from buffer");
    SCRIVEL_LOG(logger_, Debug, "ocr error: %s", e.what());
    return false;
  }
}

int OcrParser::GetResultCount() {
  if (!recognition_) return 0;
  try {
    return recognition_->GetResultCount();
  } catch (const std::exception&) {
    SCRIVEL_LOG(logger_, Info, "failed ocr for get item count");
    return 0;
  }
}

const char* OcrParser::GetItemText(int index) {
  if (!recognition_) return nullptr;
  try {
    // line_ backs the returned pointer, so the text lasts only until the next GetItemText call or
    // the parser's end. A null item gives a bare newline.
    line_.clear();
    if (const char* text = recognition_->GetResultItem(index)) line_ += text;
    line_ += '\n';
    return line_.c_str();
  } catch (const std::exception&) {
    SCRIVEL_LOG(logger_, Info, "failed ocr for get item text");
    return nullptr;
  }
}

std::unique_ptr<PictureRecognizer> MakePictureRecognizer(const char* model_dir, Logger* logger) {
  const std::string dir = model_dir != nullptr ? model_dir : "";
  // Checks only for the files; a model that is present but does not load shows up later, in Load.
  if (!HaveModelFiles(dir)) {
    SCRIVEL_LOG(logger, Err, "failed to init ocr model: %s lacks det.model, rec.model or orient.model", dir.c_str());
    return nullptr;
  }
  return std::make_unique<OcrParser>(model_dir, logger);
}

}  // namespace scrivel
