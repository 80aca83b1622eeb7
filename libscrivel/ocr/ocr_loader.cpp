#include "ocr/ocr_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "archive/dll_handler.h"

namespace scrivel {

namespace {

constexpr char kModuleName[] = "libscrivel_ocr.so";

// Beside the library that holds this code (libscrivel.so once installed),
// else where the build put it.
std::string ModulePath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&MakeOcrRecognizer), &info) != 0 && info.dli_fname != nullptr) {
    const std::string beside = (std::filesystem::path(info.dli_fname).parent_path() / kModuleName).string();
    struct stat st;
    if (::stat(beside.c_str(), &st) == 0) return beside;
  }
#ifdef SCRIVEL_OCR_MODULE
  return SCRIVEL_OCR_MODULE;
#else
  return kModuleName;
#endif
}

void* LoadModule(Logger* logger) {
  const std::string path = ModulePath();
  // Code is loaded only from where no one but root or this user can change
  // it, and from the very file checked.
  std::string why;
  int fd = OpenTrustedCode(path, &why);
  if (fd < 0) {
    if (logger != nullptr) SCRIVEL_LOG(logger, Err, "ocr module %s refused: %s", path.c_str(), why.c_str());
    return nullptr;
  }
  void* module = LoadTrustedCode(fd, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* error = ::dlerror();
    if (logger != nullptr) {
      SCRIVEL_LOG(logger, Err, "failed to load the ocr module %s: %s", path.c_str(), error != nullptr ? error : "unknown");
    }
  }
  ::close(fd);
  return module;
}

// Forwards to the module's recogniser, made on the first picture.
class LazyRecognizer : public PictureRecognizer {
 public:
  LazyRecognizer(std::string model_dir, Logger* logger) : model_dir_(std::move(model_dir)), logger_(logger) {}

  bool ParseFromBuf(const uint8_t* data, uint32_t length) override {
    return Load() && real_->ParseFromBuf(data, length);
  }
  int GetResultCount() override { return real_ ? real_->GetResultCount() : 0; }
  const char* GetItemText(int index) override { return real_ ? real_->GetItemText(index) : nullptr; }

 private:
  bool Load() {
    if (tried_) return real_ != nullptr;
    tried_ = true;
    void* module = OcrModule(logger_);
    using Create = decltype(&ScrivelOcr_Create);
    Create create = nullptr;
    if (module == nullptr || !util::Resolve(module, "ScrivelOcr_Create", create)) return false;
    real_.reset(create(model_dir_.c_str(), logger_));
    return real_ != nullptr;
  }

  std::string model_dir_;
  Logger* logger_;
  bool tried_ = false;
  std::unique_ptr<PictureRecognizer> real_;
};

}  // namespace

bool HaveModelFiles(const std::string& model_dir) {
  for (const char* name : {"det.model", "rec.model", "orient.model"}) {
    struct stat st;
    const std::string path = (std::filesystem::path(model_dir) / name).string();
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

void* OcrModule(Logger* logger) {
  // Loaded once: the handle lives as long as the process, like every library
  // util::OpenLibrary opens.
  static void* const module = LoadModule(logger);
  return module;
}

std::unique_ptr<PictureRecognizer> MakeOcrRecognizer(const char* model_dir, Logger* logger) {
  const std::string dir = model_dir != nullptr ? model_dir : "";
  if (!HaveModelFiles(dir)) {
    SCRIVEL_LOG(logger, Err, "failed to init ocr model: %s lacks det.model, rec.model or orient.model", dir.c_str());
    return nullptr;
  }
  return std::make_unique<LazyRecognizer>(dir, logger);
}

}  // namespace scrivel
