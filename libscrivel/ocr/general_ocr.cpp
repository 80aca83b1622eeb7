#include "ocr/general_ocr.h"

#include <cstring>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "ocr/picture_size.h"

GeneralOCR::GeneralOCR(std::string model_dir) : model_dir_(std::move(model_dir)) {
  if (GeneralOCR_CreateHandle(&handle_) != 0) handle_ = nullptr;
}

GeneralOCR::~GeneralOCR() {
  if (handle_ != nullptr) (void)GeneralOCR_ReleaseHandle(handle_);  // always 0 for a live handle
}

int GeneralOCR::InitModel() {
  static const struct {
    GeneralOCRModelType type;
    const char* file;
  } models[] = {{1, "det.model"}, {2, "rec.model"}, {3, "orient.model"}, {4, "chn.model"}};
  for (const auto& m : models) {
    std::string path = (std::filesystem::path(model_dir_) / m.file).string();
    if (GeneralOCR_LoadQuessa(handle_, m.type, path.c_str()) != 0) return -1;
  }
  return 0;
}

namespace {

// A PNG whose colour type carries alpha (grey or RGB with alpha).
bool PngWithAlpha(const uint8_t* data, uint64_t length) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return length > 25 && std::memcmp(data, kSignature, 8) == 0 && std::memcmp(data + 12, "IHDR", 4) == 0 &&
         (data[25] == 4 || data[25] == 6);
}

// Transparent pixels keep whatever colour their writer left, often the very
// colour of the text (black text on clear black, white on clear white): laid
// over a background that contrasts with the opaque pixels, the text shows.
cv::Mat OverContrastingBackground(const cv::Mat& bgra) {
  double sum = 0;
  uint64_t opaque = 0;
  for (int y = 0; y < bgra.rows; ++y) {
    const auto* row = bgra.ptr<cv::Vec4b>(y);
    for (int x = 0; x < bgra.cols; ++x) {
      if (row[x][3] < 128) continue;
      sum += 0.114 * row[x][0] + 0.587 * row[x][1] + 0.299 * row[x][2];
      ++opaque;
    }
  }
  const double background = opaque > 0 && sum / static_cast<double>(opaque) > 127 ? 0 : 255;
  cv::Mat out(bgra.rows, bgra.cols, CV_8UC3);
  for (int y = 0; y < bgra.rows; ++y) {
    const auto* in = bgra.ptr<cv::Vec4b>(y);
    auto* o = out.ptr<cv::Vec3b>(y);
    for (int x = 0; x < bgra.cols; ++x) {
      const double a = in[x][3] / 255.0;
      for (int c = 0; c < 3; ++c) o[x][c] = cv::saturate_cast<uint8_t>(in[x][c] * a + background * (1 - a));
    }
  }
  return out;
}

// Decodes as three 8-bit channels (blue, green, red); a PNG with alpha is
// laid over a contrasting background first.
cv::Mat DecodeColour(std::vector<uint8_t>& bytes) {
  const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8U, bytes.data());
  if (PngWithAlpha(bytes.data(), bytes.size())) {
    cv::Mat any = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
    if (!any.empty() && any.channels() == 4) {
      if (any.depth() != CV_8U) any.convertTo(any, CV_8U, 1.0 / 257.0);
      return OverContrastingBackground(any);
    }
  }
  return cv::imdecode(encoded, cv::IMREAD_COLOR);
}

}  // namespace

int GeneralOCR::Parse(const uint8_t* data, uint64_t length) {
  uint64_t w = 0, h = 0;
  if (scrivel::PictureSize(data, length, &w, &h)) {
    if (w == 0 || h == 0 || w * h > kMaxPixels) return -1;
    if (!scrivel::MayHoldText(w, h)) {  // never decoded
      result_.count = 0;
      return 0;
    }
  }
  std::vector<uint8_t> copy(data, data + length);
  cv::Mat picture = DecodeColour(copy);
  if (picture.data == nullptr || picture.empty()) return -1;
  if (uint64_t(picture.rows) * uint64_t(picture.cols) > kMaxPixels) return -1;
  ModuleBaseArgs base{};
  base.format = 5;  // a colour decode has three channels; any other count is read as grey
  (void)CvMatToBaseArgs(picture, &base);
  return Process(base) == 0 ? 0 : -1;
}

int GeneralOCR::CvMatToBaseArgs(const cv::Mat& picture, ModuleBaseArgs* args) {
  args->pixels = picture.data;
  switch (picture.channels()) {
    case 1: args->format = 5; break;
    case 3: args->format = 2; break;
    case 4: args->format = 1; break;
    default: break;  // two channels: left as the caller set it
  }
  args->width = picture.cols;
  args->height = picture.rows;
  args->stride = static_cast<int32_t>(picture.step[0]);
  args->orient = 0;
  return 0;
}

int GeneralOCR::Process(const ModuleBaseArgs& args) {
  GeneralOCRArgs full{};
  full.base = args;
  full.det_size = 640;
  return GeneralOCR_DO(handle_, &full, &result_);
}

const char* GeneralOCR::GetResultItem(int index) const {
  if (index < 0 || index >= result_.count) return nullptr;
  return result_.items[index].valid ? result_.items[index].text : nullptr;
}
