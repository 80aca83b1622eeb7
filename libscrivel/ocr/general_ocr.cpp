#include "ocr/general_ocr.h"

#include <filesystem>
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
  cv::Mat picture = cv::imdecode(cv::Mat(1, static_cast<int>(copy.size()), CV_8U, copy.data()), cv::IMREAD_COLOR);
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
