#include "edlp/facade.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <scrivel/scrivel.h>

#include "qs_config/loggers.h"
#include "qs_config/settings.h"
#include "qv/error.h"
#include "qv/safe_open.h"
#include "edlp/snapshot.h"

namespace edlp {
namespace {

std::shared_ptr<spdlog::logger> Log() { return qs_config::Logger(qs_config::kEdlpLoggerName); }

// File systems whose "files" are the kernel's own state (a process's
// environment, the kernel log, which blocks): never documents.
bool KernelFileSystem(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case NSFS_MAGIC:
    case BINFMTFS_MAGIC:
    case 0x62656570:  // configfs
    case 0x65735543:  // fusectl
      return true;
    default:
      return false;
  }
}

// The library's messages, into the shield's document log.
class LibraryLog : public scrivel::Logger {
 public:
  void Fault(const char* m) override { Write(spdlog::level::critical, m); }
  void Err(const char* m) override { Write(spdlog::level::err, m); }
  void Notice(const char* m) override { Write(spdlog::level::warn, m); }
  void Info(const char* m) override { Write(spdlog::level::info, m); }
  void Debug(const char* m) override { Write(spdlog::level::debug, m); }

 private:
  static void Write(spdlog::level::level_enum level, const char* m) {
    if (m != nullptr) Log()->log(level, "[scrivel] {}", m);
  }
};

LibraryLog& TheLibraryLog() {
  static LibraryLog* log = new LibraryLog;  // parser objects may outlive any scope
  return *log;
}

// Owns the document's descriptor for one read.
struct Document {
  int fd = -1;
  bool may_hang = false;  // on a file system whose reads wait on a server
  ~Document() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens path for reading as a document: no link as any component (every
// folder is walked without following one, so a folder swapped for a link
// leads nowhere), a regular file only (the open never waits on a FIFO or
// device), the very file the caller names when it gives one, nothing of the
// kernel's own file systems.
Status OpenDocument(const std::filesystem::path& path, const FileIdentity* expect, Document* doc) {
  struct stat st {};
  auto opened = qv::OpenRegularFile(path.string(), qv::PathLinks::kNone, &st);
  if (!opened.ok()) {
    const int err = opened.error().Code();
    if (err == ELOOP) return Status::Fail(kRefused, "refused: the path holds a symbolic link");
    if (err == EINVAL) return Status::Fail(kRefused, "refused: not a regular file");
    return Status::Fail(kRefused, "cannot open the file: " + qv::ErrnoText(err));
  }
  doc->fd = opened->Release();
  if (expect != nullptr && !SameIdentity(st, *expect)) {
    return Status::Fail(kRefused, "refused: not the file the caller opened");
  }
  struct statfs fs {};
  if (::fstatfs(doc->fd, &fs) != 0) return Status::Fail(kRefused, "cannot read the file: " + qv::ErrnoText(errno));
  if (KernelFileSystem(fs)) return Status::Fail(kRefused, "refused: a file of the kernel's own file systems");
  doc->may_hang = MayHang(fs);
  return Status::Ok();
}

}  // namespace

bool SameIdentity(const struct stat& st, const FileIdentity& id) {
  return static_cast<uint64_t>(st.st_ino) == id.inode && static_cast<uint64_t>(st.st_dev) == id.device;
}

EdlpLimits CurrentEdlpLimits() {
  EdlpLimits limits;
  limits.text_limit = static_cast<uint64_t>(qs_config::CurrentSettings().text_limit_mb) << 20;
  return limits;
}

EdlpFacade& EdlpFacade::GetInstance(const EdlpCfg& cfg, const EdlpLimits& limits) {
  static std::once_flag once;
  static EdlpFacade* instance = nullptr;
  std::call_once(once, [&] { instance = new EdlpFacade(cfg, limits); });  // lives until the process ends
  return *instance;
}

EdlpFacade::EdlpFacade(const EdlpCfg& cfg, const EdlpLimits& limits)
    : ocr_model_dir_(cfg.GetOcrModelDir()),
      tmp_archive_dir_(cfg.GetTmpArchiveDir()),
      limits_(limits),
      stuck_(std::make_unique<StuckCopies>()) {}

EdlpFacade::~EdlpFacade() {
  qv::MutexLock lock(mu_);
  for (auto* p : idle_) ReleaseFileParserObj(p);
  idle_.clear();
}

scrivel::IFileParser* EdlpFacade::NewParser() const {
  scrivel::IFileParser* parser =
      CreateFileParserObj(ocr_model_dir_.c_str(), tmp_archive_dir_.c_str(), &TheLibraryLog());
  if (parser) parser->SetDecompressionLevel(3);
  return parser;
}

Status EdlpFacade::SetupEdlpEngine() {
  qv::MutexLock lock(mu_);
  if (is_engine_inited_.load()) {
    Log()->info("edlp engine has been setup before");
    return Status::Ok();
  }
  if (idle_.empty()) {
    scrivel::IFileParser* parser = NewParser();
    if (!parser) return Status::Ok();
    idle_.push_back(parser);
    ++made_;
  }
  is_engine_inited_.store(true);
  return Status::Ok();
}

Status EdlpFacade::TeardownEdlpEngine() {
  qv::MutexLock lock(mu_);
  if (!is_engine_inited_.load()) {
    Log()->info("edlp engine has not been initialized before");
    return Status::Ok();
  }
  // Parsers still reading are released when they come back.
  for (auto* p : idle_) ReleaseFileParserObj(p);
  made_ -= idle_.size();
  idle_.clear();
  is_engine_inited_.store(false);
  freed_.notify_all();
  return Status::Ok();
}

scrivel::IFileParser* EdlpFacade::Take(Status* why) {
  const auto until = std::chrono::steady_clock::now() + limits_.parser_wait;
  qv::MutexLock lock(mu_);
  for (;;) {
    if (!is_engine_inited_.load()) {
      *why = Status::Fail(Status::kFailed, "");
      return nullptr;
    }
    if (!idle_.empty()) {
      scrivel::IFileParser* p = idle_.back();
      idle_.pop_back();
      return p;
    }
    if (made_ < limits_.parsers) {
      ++made_;  // counted before it is made, so two callers cannot overshoot
      scrivel::IFileParser* p = NewParser();
      if (p) return p;
      --made_;
      *why = Status::Fail(kBusy, "document reader could not be made");
      return nullptr;
    }
    if (freed_.wait_until(mu_, until) == std::cv_status::timeout && idle_.empty()) {
      *why = Status::Fail(kBusy, "every document reader is busy; try again later");
      return nullptr;
    }
  }
}

void EdlpFacade::Give(scrivel::IFileParser* parser) {
  {
    qv::MutexLock lock(mu_);
    if (is_engine_inited_.load()) {
      idle_.push_back(parser);
      parser = nullptr;
    } else {
      --made_;
    }
    freed_.notify_one();
  }
  if (parser) ReleaseFileParserObj(parser);
  // A document can leave hundreds of MiB freed but kept by the allocator:
  // hand them back to the system so the next call starts small.
  ::malloc_trim(0);
}

Status EdlpFacade::ExtractTextFromFile(const std::filesystem::path& path, std::string* text,
                                       const FileIdentity* expect) {
  if (!is_engine_inited_.load()) {
    Log()->info("edlp engine has not been initialized before");
    return Status::Fail(Status::kFailed, "");
  }
  text->clear();
  Status why;
  scrivel::IFileParser* parser = Take(&why);
  if (!parser) {
    if (why.code != 1) Log()->warn("[EdlpFacade::ExtractText] {}", why.message);
    return why;
  }
  // The name says the type; a type without a reader is answered before the
  // file is even opened.
  scrivel::FileType type = GetDocumentFileType(path.c_str());
  if (type == scrivel::Unrecognized || parser->GetContentParser(type) == nullptr) {
    Give(parser);
    Log()->error("[EdlpFacade::ExtractText] no parser for the type of {}", qs_config::LoggedPath(path.string()));
    return Status::Fail(kNoParser, "failed to extract text from indicated file");
  }
  Document doc;
  if (Status st = OpenDocument(path, expect, &doc); !st.ok()) {
    Give(parser);
    Log()->warn("[EdlpFacade::ExtractText] {}: {}", qs_config::LoggedPath(path.string()), st.message);
    return st;
  }
  if (doc.may_hang) {
    // The library then reads memory, never the server.
    Snapshot copy = CopyToMemory(doc.fd, limits_.snapshot, *stuck_);
    if (copy.fd < 0) {
      Give(parser);
      Log()->warn("[EdlpFacade::ExtractText] {}: {}", qs_config::LoggedPath(path.string()), copy.error);
      return Status::Fail(kRefused, copy.error);
    }
    ::close(doc.fd);
    doc.fd = copy.fd;
  }
  // The library reads the very file opened above, whatever happens to the name.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(doc.fd);
  scrivel::IContentParser* cp = GetParserObjectOfType(parser, by_fd.c_str(), type);
  if (cp == nullptr) {
    Give(parser);
    return Status::Fail(kNoParser, "failed to extract text from indicated file");
  }
  bool cut = false;
  if (cp->Parse(true)) {
    while (cp->Status()) {
      const char* chunk = cp->GetText();
      if (chunk == nullptr) continue;
      size_t size = std::strlen(chunk);
      if (text->size() + size > limits_.text_limit) {
        // Cut at the start of a UTF-8 sequence: the reply stays valid text.
        size_t keep = static_cast<size_t>(limits_.text_limit - text->size());
        while (keep > 0 && (static_cast<unsigned char>(chunk[keep]) & 0xC0) == 0x80) --keep;
        text->append(chunk, keep);
        cut = true;
        break;
      }
      text->append(chunk, size);
    }
  }
  // A reader that lost part of the text (a page over the memory bound, a
  // member it could not extract) logged why; the caller learns it too.
  const bool complete = IsTextComplete(cp);
  cp->Close();
  Give(parser);
  if (cut) Log()->warn("[EdlpFacade::ExtractText] text cut at {} bytes", limits_.text_limit);
  // The text may be the very content data-loss prevention protects: its size only.
  Log()->debug("[EdlpFacade::ExtractText] extract text result: {} bytes", text->size());
  if (!complete) {
    Log()->warn("[EdlpFacade::ExtractText] {}: part of its text could not be read", qs_config::LoggedPath(path.string()));
    return Status{Status::kOk, kTextIncomplete};
  }
  return Status::Ok();
}

}  // namespace edlp
