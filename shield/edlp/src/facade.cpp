#include "edlp/facade.h"

#include <scrivel/scrivel.h>

#include "qs_config/loggers.h"

namespace edlp {
namespace {

std::shared_ptr<spdlog::logger> Log() { return qs_config::Logger(qs_config::kEdlpLoggerName); }

}  // namespace

EdlpFacade& EdlpFacade::GetInstance(const EdlpCfg& cfg) {
  static std::once_flag once;
  static EdlpFacade* instance = nullptr;
  std::call_once(once, [&] { instance = new EdlpFacade(cfg); });  // lives until the process ends
  return *instance;
}

EdlpFacade::EdlpFacade(const EdlpCfg& cfg)
    : ocr_model_dir_(cfg.GetOcrModelDir()), tmp_archive_dir_(cfg.GetTmpArchiveDir()) {}

EdlpFacade::~EdlpFacade() {
  std::lock_guard lock(file_parsing_lock_);
  if (parser_) ReleaseFileParserObj(parser_);
}

Status EdlpFacade::SetupEdlpEngine() {
  std::lock_guard lock(file_parsing_lock_);
  if (is_engine_inited_.load()) {
    Log()->info("edlp engine has been setup before");
    return Status::Ok();
  }
  scrivel::IFileParser* parser = CreateFileParserObj(ocr_model_dir_.c_str(), tmp_archive_dir_.c_str(), nullptr);
  if (!parser) return Status::Ok();
  parser->SetDecompressionLevel(3);
  parser_ = parser;
  is_engine_inited_.store(true);
  return Status::Ok();
}

Status EdlpFacade::TeardownEdlpEngine() {
  std::lock_guard lock(file_parsing_lock_);
  if (!is_engine_inited_.load()) {
    Log()->info("edlp engine has not been initialized before");
    return Status::Ok();
  }
  if (parser_) {
    ReleaseFileParserObj(parser_);
    parser_ = nullptr;
    is_engine_inited_.store(false);
  }
  return Status::Ok();
}

Status EdlpFacade::ExtractTextFromFile(const std::filesystem::path& path, std::string* text) {
  std::lock_guard lock(file_parsing_lock_);
  if (!is_engine_inited_.load() || !parser_) {
    Log()->info("edlp engine has not been initialized before");
    return Status::Fail(Status::kFailed, "");
  }
  Log()->debug("[EdlpFacade::ExtractText] extract file text of {}", path.string());
  text->clear();
  scrivel::IContentParser* cp = parser_->GetParserObject(path.c_str());
  if (!cp) {
    Log()->error("[EdlpFacade::ExtractText] failed to extract text of {}", path.string());
    return Status::Fail(Status::kFileNotProcessed, "failed to extract text from indicated file");
  }
  if (cp->Parse(true)) {
    while (cp->Status()) {
      if (const char* chunk = cp->GetText()) text->append(chunk);
    }
  }
  cp->Close();
  // The text may be the very content data-loss prevention protects: its size only.
  Log()->debug("[EdlpFacade::ExtractText] extract text result: {} bytes", text->size());
  return Status::Ok();
}

}  // namespace edlp
