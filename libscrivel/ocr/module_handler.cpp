#include "ocr/module_handler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <opencv2/imgproc.hpp>

#include "ocr/image_convert.h"
#include "ocr/ocr_log.h"
#include "ocr/picture_size.h"
#include "ocr/strokes.h"
#include "qv/env.h"

namespace ombrix::module::general_ocr {
namespace {

struct ModelSlot {
  const char* name;
  const char* init_text;
};

// Largest model file read into memory.
constexpr long kMaxModelBytes = 256L << 20;

// What the shipped networks expect of their input, from the pixels the
// module writes: detection gets (BGR - mean) / 255 in height, width, channel
// order but was trained on (BGR / 255 - m) / s per channel, channels first;
// orientation and recognition get raw 0..255 values but want (v / 255 - 0.5)
// / 0.5 at 48 rows.
void SetInputProfile(int type, QUESSA::Config* config) {
  config->layout = QUESSA::Layout::kNHWC;
  if (type == 1) {
    const float module_mean[3] = {122.67892f, 116.66877f, 104.00699f};
    const float mean[3] = {0.485f, 0.456f, 0.406f}, std_dev[3] = {0.229f, 0.224f, 0.225f};
    for (int c = 0; c < 3; ++c) {
      config->scale[c] = 1.f / std_dev[c];
      config->bias[c] = (module_mean[c] / 255.f - mean[c]) / std_dev[c];
    }
    return;
  }
  for (int c = 0; c < 3; ++c) {
    config->scale[c] = 2.f / 255.f;
    config->bias[c] = -1.f;
  }
  config->model_height = 48;
  if (type == 3) config->input_height = kStripHeight, config->input_width = 320;
}

bool ReadWhole(const char* path, std::vector<uint8_t>* bytes) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= 0 && size <= kMaxModelBytes && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    bytes->assign(static_cast<size_t>(size), 0);
    ok = std::fread(bytes->data(), 1, bytes->size(), f) == bytes->size();
  }
  std::fclose(f);
  return ok;
}

}  // namespace

ModuleHandler::ModuleHandler(const EngineMaker& make) {
  // Threads one picture may use: SCRIVEL_OCR_THREADS, else one (the
  // scanning service reads several documents at once).
  set_threads(static_cast<int>(std::min<uint64_t>(qv::EnvNumber("SCRIVEL_OCR_THREADS").value_or(1), kMaxThreads)));
  engine_det_ = make();
  engine_rec_ = make();
  engine_orient_ = make();
  initTable();
}

ModuleHandler::~ModuleHandler() { (void)releaseRet(); }

int ModuleHandler::releaseRet() {
  // Results of release are of no use at this point.
  for (auto* engine : {engine_rec_.get(), engine_det_.get(), engine_orient_.get()}) {
    if (engine != nullptr) (void)engine->Release();
  }
  return 0;
}

void ModuleHandler::DbgPrint() { OMBRIX_LOG("debug"); }

int ModuleHandler::LoadModel(int, const char* path) {
  std::vector<uint8_t> bytes;
  if (path == nullptr || !ReadWhole(path, &bytes)) {
    OMBRIX_LOG("Fails read model_path: %s\n", path ? path : "(null)");
    return -5;
  }
  OMBRIX_LOG("please use GeneralOCR_LoadQuessa");
  return 0;
}

int ModuleHandler::LoadModelFromBuff(int, const uint8_t*, int32_t) {
  OMBRIX_LOG("please use GeneralOCR_LoadQuessa");
  return 0;
}

int ModuleHandler::LoadQuessaModel(int type, const char* path) {
  static const ModelSlot slots[] = {{"detection", "engine_det_->Init(config)"},
                                    {"recognition", "engine_rec_->Init(config)"},
                                    {"orient", "engine_orient_->Init(config)"}};
  if (type < 1 || type > 3) return 0;
  QUESSA::QuessaEngine* engine = type == 1 ? engine_det_.get() : type == 2 ? engine_rec_.get() : engine_orient_.get();
  bool& loaded = type == 1 ? det_loaded_ : type == 2 ? rec_loaded_ : orient_loaded_;
  std::vector<uint8_t> bytes;
  FILE* probe = path ? std::fopen(path, "rb") : nullptr;
  if (probe == nullptr) {
    OMBRIX_LOG("failed to find det model file:%s\n", path ? path : "(null)");
    return -5;
  }
  std::fclose(probe);
  if (!ReadWhole(path, &bytes)) {
    OMBRIX_LOG("failed to find det model file:%s\n", path);
    return -5;
  }
  if (type == 1) OMBRIX_LOG("model size = %d", static_cast<int>(bytes.size()));
  QUESSA::Config config;
  // One thread per picture unless the caller allows more: the engine's own
  // workers then share each network's kernels (BLAS stays on one thread: its
  // workers spin between the small products of these networks).
  config.threads = threads_;
  config.model_data = bytes.data();
  config.model_size = bytes.size();
  config.fp32 = 1;
  config.cache_dir = "./";
  config.name = slots[type - 1].name;
  SetInputProfile(type, &config);
  int rc = engine->Init(config);
  if (rc != 0) {
    // An engine that did not take its model is not loaded: Do refuses to run
    // rather than read buffers that were never filled.
    OMBRIX_LOG("%s returns error code %d\n", slots[type - 1].init_text, rc);
    loaded = false;
    return -5;
  }
  OMBRIX_LOG("load model: %s finish\n", path);
  loaded = true;
  return 0;
}

bool ModuleHandler::RunEngine(QUESSA::QuessaEngine* engine, const char* name, bool reshape, int h, int w,
                              const std::function<void(float*, int64_t)>& fill, std::vector<QUESSA::Tensor>* out) {
  auto failed = [&](const char* call, int rc) {
    OMBRIX_LOG("%s->%s returns error code %d\n", name, call, rc);
    OMBRIX_LOG("%s: %s\n", name, engine->LastError().c_str());
    return false;
  };
  int rc;
  if (reshape && (rc = engine->ReInferShape(h, w)) != 0) return failed("ReInferShape", rc);
  std::vector<QUESSA::Tensor> inputs;
  if ((rc = engine->GetInputConfig(&inputs)) != 0) return failed("GetInputConfig", rc);
  if (inputs.empty() || inputs[0].data == nullptr) return failed("GetInputConfig", -1);
  fill(inputs[0].data, inputs[0].GetDataCount());
  if ((rc = engine->SetInput(inputs)) != 0) return failed("SetInput", rc);
  if ((rc = engine->Inference()) != 0) return failed("Inference", rc);
  if ((rc = engine->GetOutput(out)) != 0) return failed("GetOutput", rc);
  if (out->empty() || (*out)[0].data == nullptr) return failed("GetOutput", -1);
  return true;
}

int ModuleHandler::Do(GeneralOCRArgs* args, GeneralOCRRet* ret) {
  if (!det_loaded_ || !rec_loaded_ || !orient_loaded_) {
    OMBRIX_LOG("handle has not beed inited\n");
    return -1;
  }
  if (args == nullptr || ret == nullptr) return -1;
  det_img_h_ = det_img_w_ = args->det_size;
  if (args->det_size < 32 || args->det_size > 4096) return -1;
  const ModuleBaseArgs& in = args->base;
  cv::Mat img;
  int rc = CvtAndResize(in.pixels, in.format, in.width, in.height, in.stride, &img, kBGR, in.width, in.height,
                        cv::INTER_NEAREST);
  if (rc != 0) return rc;
  if (img.empty()) return -7;
  ret->count = 0;
  if (!scrivel::MayHoldText(static_cast<uint64_t>(img.cols), static_cast<uint64_t>(img.rows))) return 0;
  // Judged at the size the detector reads it (and the detector is handed
  // this picture): one without strokes there (a photo, a colour band) holds
  // no line the networks could find.
  cv::Mat scaled;
  cv::resize(img, scaled, ScaledSize(img.rows, img.cols, det_img_h_, det_img_w_), 0, 0, cv::INTER_LINEAR);
  if (!ShowsStrokes(scaled)) return 0;

  float ratio_h = 1, ratio_w = 1;
  DetResults det;
  if (!det_forward(img, &ratio_h, &ratio_w, &det, &scaled)) return -1;
  std::vector<std::vector<cv::Point>> lines;
  growing_text_line(det[label_name_], &lines);
  std::vector<double> scores;
  std::vector<cv::Mat> strips;
  std::vector<cv::Point2f> corners;
  filter_poly(img, &lines, det[map_name_][0], &scores, &strips, &corners,
              db_map_ ? kDbScoreThreshold : kLineScoreThreshold, ratio_w / float(output_stride_),
              ratio_h / float(output_stride_));

  std::vector<int> order = ReadingOrder(corners);
  int count = static_cast<int>(order.size());
  if (count > kGeneralOCRMaxItems) {
    OMBRIX_LOG("warning: det num > %d = %d", kGeneralOCRMaxItems, count);
    count = kGeneralOCRMaxItems;
  }
  // Orientation of every kept line first: when most lines are upside down the
  // whole picture is, and its reading order runs the other way.
  std::vector<int> upside_down(static_cast<size_t>(count), 0);
  int turned = 0;
  for (int k = 0; k < count; ++k) {
    upside_down[k] = orient_forward(strips[order[k]]);
    turned += upside_down[k] == 1;
  }
  if (2 * turned > count) {
    std::reverse(order.begin(), order.begin() + count);
    std::reverse(upside_down.begin(), upside_down.end());
  }
  // Items go bottom line first (see GeneralOCRRet).
  int stored = 0;
  for (int k = count - 1; k >= 0; --k) {
    if (upside_down[k] < 0) continue;  // the orientation engine failed on it
    int line = order[k];
    GeneralOCRItem& item = ret->items[stored];
    for (int p = 0; p < 4; ++p) {
      item.points[2 * p] = static_cast<int32_t>(corners[4 * line + p].x);
      item.points[2 * p + 1] = static_cast<int32_t>(corners[4 * line + p].y);
    }
    cv::Mat& strip = strips[line];
    if (upside_down[k] == 1) cv::flip(strip, strip, -1);
    int wc = (strip.cols / 8) * 8 + 8;
    cv::Mat canvas(kStripHeight, wc, CV_8UC3, cv::Scalar(255, 255, 255));
    strip.copyTo(canvas(cv::Rect(0, 0, strip.cols, strip.rows)));
    std::string text;
    if (!rec_forward(canvas, &text)) continue;
    // Cut at a character boundary so the field holds whole UTF-8 characters.
    size_t n = std::min(text.size(), static_cast<size_t>(kGeneralOCRTextSize - 1));
    while (n > 0 && n < text.size() && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(item.text, text.data(), n);
    item.text[n] = '\0';
    item.valid = 1;
    ++stored;
  }
  ret->count = stored;
  return 0;
}

}  // namespace ombrix::module::general_ocr
