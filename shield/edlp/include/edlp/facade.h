// The document-text engine: owns libscrivel's one parser object and lets one
// document at a time through it. Logs the length of extracted text, never
// the text.
//
// file_parsing_lock_ serialises set-up, teardown and every extraction (the
// parser object reuses one content parser per document kind).
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "qs_base/status.h"

namespace scrivel {
class IFileParser;
}

namespace edlp {

using Status = qs_base::Status;

class EdlpCfg {
 public:
  const std::string& GetOcrModelDir() const { return ocr_model_dir_; }
  void SetOcrModelDir(std::string v) { ocr_model_dir_ = std::move(v); }
  const std::string& GetTmpArchiveDir() const { return tmp_archive_dir_; }
  void SetTmpArchiveDir(std::string v) { tmp_archive_dir_ = std::move(v); }

 private:
  std::string ocr_model_dir_;
  std::string tmp_archive_dir_;
};

class EdlpFacade {
 public:
  // The process-wide facade, made from the first caller's configuration.
  static EdlpFacade& GetInstance(const EdlpCfg& cfg);
  explicit EdlpFacade(const EdlpCfg& cfg);  // tests; the service uses GetInstance
  ~EdlpFacade();

  Status SetupEdlpEngine();     // always 0
  Status TeardownEdlpEngine();  // always 0
  // 0: text (possibly empty); 1: engine not set up; 2: no parser for the type.
  Status ExtractTextFromFile(const std::filesystem::path& path, std::string* text);

  bool IsEngineInited() const { return is_engine_inited_.load(); }

 private:
  const std::string ocr_model_dir_;
  const std::string tmp_archive_dir_;
  std::atomic<bool> is_engine_inited_{false};
  std::mutex file_parsing_lock_;
  scrivel::IFileParser* parser_ = nullptr;  // guarded by file_parsing_lock_
};

}  // namespace edlp
