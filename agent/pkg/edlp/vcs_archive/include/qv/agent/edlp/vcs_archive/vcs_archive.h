// The repository engine's archive readers: the archive walks of the
// data-loss prevention archives, chosen by the archive's name, each call in a
// private folder of its own that goes with the handle.
#pragma once

#include <memory>

#include "qv/agent/edlp/archive/archive.h"
#include "qv/agent/edlp/repository/engine.h"

namespace qv::agent::edlp::vcs_archive {

// Archives are recognised by their content (zip, tar, rar, gzip, 7z).
std::shared_ptr<repository::ArchiveReader> NewArchiveReader(archive::Options options);

}  // namespace qv::agent::edlp::vcs_archive
