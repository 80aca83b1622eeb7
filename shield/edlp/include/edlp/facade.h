// The document-text engine: owns libscrivel's parser objects and reads one
// document per parser object at a time. Logs the length of extracted text,
// never the text.
//
// A document is opened once, here: no component of its path is followed as
// a link (folders are walked by descriptor), only a regular file is read, a
// caller that names the file it means (device and node) gets that file or
// nothing, and files of the kernel's own file
// systems (/proc, /sys, ...) are refused. The library reads it through that
// descriptor; a document on a network or user-space file system is first
// copied into memory (edlp/snapshot.h), so that a server that stops answering
// stalls no parser. A parse that hangs all the same holds only its own parser
// object: the next call takes another (up to EdlpLimits::parsers), and a call
// that finds them all busy gives up after EdlpLimits::parser_wait.
//
// Lock: mu_ guards the engine state and the parser pool; it is never held
// across a document read and no other lock is taken under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "edlp/snapshot.h"
#include "qs_base/status.h"
#include "qv/mutex.h"

namespace scrivel {
class IFileParser;
}

namespace edlp {

using Status = qs_base::Status;

// Status codes of ExtractTextFromFile beyond 0 (text) and 1 (not set up).
inline constexpr auto kNoParser = qs_base::Status::kFileNotProcessed;  // no parser for the file's type
inline constexpr auto kRefused = qs_base::Status::kRefused;
inline constexpr auto kBusy = qs_base::Status::kBusy;
// The message of a success whose text lacks a part the library could not read.
inline constexpr char kTextIncomplete[] = "text incomplete: part of the document could not be read";

// The file a caller opened itself and asks the text of.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
};
bool SameIdentity(const struct stat& st, const FileIdentity& id);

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

struct EdlpLimits {
  size_t parsers = 2;                              // documents read at once
  std::chrono::milliseconds parser_wait{10000};    // how long a call waits for a free parser
  uint64_t text_limit = uint64_t{32} << 20;        // bytes of text one document gives
  // Documents on network and user-space file systems are copied into memory
  // first (a read there can stop for ever): how long the copy may stand
  // still, how large it may be, how many stuck copies may wait to be reaped.
  SnapshotLimits snapshot;
};

// The defaults, with the text limit of the service's settings (text_limit_mb).
EdlpLimits CurrentEdlpLimits();

class EdlpFacade {
 public:
  // The process-wide facade, made from the first caller's configuration.
  static EdlpFacade& GetInstance(const EdlpCfg& cfg, const EdlpLimits& limits = CurrentEdlpLimits());
  explicit EdlpFacade(const EdlpCfg& cfg, const EdlpLimits& limits = {});  // tests; the service uses GetInstance
  ~EdlpFacade();

  Status SetupEdlpEngine();     // always 0
  Status TeardownEdlpEngine();  // always 0
  // 0: text (possibly empty, cut at text_limit; with kTextIncomplete as the
  // message when a part could not be read); 1: engine not set up; else
  // kNoParser, kRefused or kBusy with a message for the caller. With
  // `expect`, a path that leads to another file is refused.
  Status ExtractTextFromFile(const std::filesystem::path& path, std::string* text,
                             const FileIdentity* expect = nullptr);

  bool IsEngineInited() const { return is_engine_inited_.load(); }

 private:
  scrivel::IFileParser* Take(Status* why);
  void Give(scrivel::IFileParser* parser);
  scrivel::IFileParser* NewParser() const;

  const std::string ocr_model_dir_;
  const std::string tmp_archive_dir_;
  const EdlpLimits limits_;
  std::atomic<bool> is_engine_inited_{false};
  qv::Mutex mu_;
  qv::CondVar freed_;
  std::vector<scrivel::IFileParser*> idle_ QV_GUARDED_BY(mu_);
  size_t made_ QV_GUARDED_BY(mu_) = 0;  // parser objects alive, idle or reading
  std::unique_ptr<StuckCopies> stuck_;   // copies given up while stuck in a read
};

}  // namespace edlp
