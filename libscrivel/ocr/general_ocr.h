// Bridge from encoded picture files to the OCR module: decodes with OpenCV,
// runs the module through its handle functions, keeps the result record.
#pragma once

#include <cstdint>
#include <string>

#include "scrivel/general_ocr.h"

namespace cv {
class Mat;
}

class GeneralOCR {
 public:
  // Pictures with more pixels than this are refused before decoding.
  static constexpr uint64_t kMaxPixels = uint64_t{1} << 26;

  explicit GeneralOCR(std::string model_dir);
  ~GeneralOCR();
  GeneralOCR(const GeneralOCR&) = delete;
  GeneralOCR& operator=(const GeneralOCR&) = delete;

  // 0 when the detection, recognition and orientation models loaded, else -1.
  int InitModel();
  // 0 when the picture was decoded and recognised, else -1. May throw
  // cv::Exception (the decoder refuses an empty input that way).
  int Parse(const uint8_t* data, uint64_t length);
  int GetResultCount() const { return result_.count; }
  // The item's text, or null for an invalid item or an index out of range.
  const char* GetResultItem(int index) const;
  // Describes a decoded picture for the module: its pixels, size and row
  // stride; the layout by channels (one grey, three BGR, four BGRA; two
  // leave args->format as it was); upright. Always 0.
  static int CvMatToBaseArgs(const cv::Mat& picture, ModuleBaseArgs* args);
  // Recognises the picture args describes into the result record, detecting
  // at 640; GeneralOCR_DO's code.
  int Process(const ModuleBaseArgs& args);

 private:
  void* handle_ = nullptr;
  GeneralOCRRet result_{};
  std::string model_dir_;
};
