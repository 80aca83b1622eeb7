/*
 * Adapts content-based type detection and archive extraction to the repository engine's reader
 * interface. A search has three outcomes: an error, a null handle when nothing was found, or a
 * handle that owns the extraction.
 */
#include "qv/agent/edlp/vcs_archive/vcs_archive.h"

#include "qv/agent/edlp/extractor/extractor.h"
#include "qv/agent/edlp/extractor/file_type.h"

namespace qv::agent::edlp::vcs_archive {
namespace {

namespace types = extractor::types;

class Conf : public repository::ExtractedConf {
 public:
  explicit Conf(std::unique_ptr<archive::Extraction> e) : e_(std::move(e)) {}
  // Use the path only while this handle lives, since the folder goes with it.
  const std::string& ConfDir() const override { return e_->conf_dir(); }

 private:
  std::unique_ptr<archive::Extraction> e_;  // its folder goes with this handle
};

class Reader : public repository::ArchiveReader {
 public:
  explicit Reader(archive::Options o) : o_(std::move(o)) {}

  bool IsArchive(const std::string& path) override {
    auto t = extractor::DetectFileType(path);
    // A failed detection counts as no archive; its error is dropped.
    if (!t.ok()) return false;
    for (const auto& kind : {types::kZip, types::kTar, types::kRar, types::kGzip, types::k7z})
      if (*t == kind) return true;
    return false;
  }

  Result<std::unique_ptr<repository::ExtractedConf>> FindVCSConf(const std::string& path) override {
    auto e = archive::FindAndExtract(path, o_);
    if (!e.ok()) return e.error();
    // Success with a null pointer means nothing was found, so callers must test the pointer as
    // well as the result.
    if (!(*e)->found()) return std::unique_ptr<repository::ExtractedConf>();
    return std::unique_ptr<repository::ExtractedConf>(std::make_unique<Conf>(std::move(*e)));
  }

 private:
  const archive::Options o_;
};

}  // namespace

std::shared_ptr<repository::ArchiveReader> NewArchiveReader(archive::Options options) {
  return std::make_shared<Reader>(std::move(options));
}

}  // namespace qv::agent::edlp::vcs_archive
