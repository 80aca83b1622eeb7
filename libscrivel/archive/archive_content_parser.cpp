#include "archive/archive_content_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "archive/archive_settings.h"

namespace scrivel {
namespace fs = std::filesystem;

namespace {

bool IsArchive(FileType t) { return t >= SevenZip && t <= Xz; }
bool IsCompressionLayer(FileType t) { return t == Gz || t == Bz2 || t == Xz; }

// A folder of ours: made now with 0700, or already there as a real folder.
bool MakePrivateFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  struct stat st;
  return errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The member's name when the archive stores none: the archive's own name
// without its last extension (report.docx.gz gives report.docx).
std::string NameFromArchive(const std::string& archive_path) { return fs::path(archive_path).stem().string(); }

}  // namespace

bool LooksLikeText(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  size_t control = 0;
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = buf[i];
    if (c == 0) return false;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != 0x1b) ++control;
  }
  return control * 50 <= static_cast<size_t>(n);
}

C7zipContentParser::C7zipContentParser(IFileParser* files, IFileTypeParser* types, fs::path tmp_dir, int level,
                                       Logger* logger)
    : logger_(logger), files_(files), types_(types), tmp_dir_(std::move(tmp_dir)), level_(level) {
  (void)MakePrivateFolder(tmp_dir_);  // a missing folder shows when the first archive is read
}

C7zipContentParser::C7zipContentParser(C7zipContentParser& parent, fs::path dir, int level)
    : logger_(parent.logger_),
      files_(parent.files_),
      types_(parent.types_),
      tmp_dir_(std::move(dir)),
      level_(level),
      budget_(parent.budget_),
      parent_usage_(&parent.usage()) {}

C7zipContentParser::~C7zipContentParser() { Close(); }

bool C7zipContentParser::Parse(bool ocr) {
  Close();
  ocr_ = ocr;
  if (top()) {
    std::string tmpl = (tmp_dir_ / "scrivel-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      SCRIVEL_LOG(logger_, Info, "failed to create a private folder in %s, error: %s", tmp_dir_.c_str(),
                  util::ErrnoText());
      return false;
    }
    work_dir_ = tmpl;
    usage_ = DiskUsage{GetArchiveSettings().archive_limit, 0, 0};
  } else {
    if (!MakePrivateFolder(tmp_dir_)) return false;
    work_dir_ = tmp_dir_;
  }
  if (reader_ == nullptr) reader_ = std::make_unique<C7ZipParser>(logger_, GetArchiveSettings().plugin_path);
  opened_ = reader_->Parse7Zip(path_);
  next_ = 0;
  count_ = 0;
  if (!opened_) {
    Close();
    return false;
  }
  count_ = reader_->GetItemCount();
  return true;
}

bool C7zipContentParser::Status() {
  return open_line_ || (current_ != nullptr && current_->Status()) || next_ < count_;
}

const char* C7zipContentParser::GetText() {
  for (;;) {
    if (current_ != nullptr) {
      if (current_->Status()) return Track(current_->GetText());
      FinishMember();
    }
    // A member's last words never run into the next member's first.
    if (open_line_) {
      open_line_ = false;
      return "\n";
    }
    if (next_ >= count_) return nullptr;
    const char* text = nullptr;
    if (StartMember(next_++, &text) == Start::kStarted) return Track(text);
  }
}

const char* C7zipContentParser::Track(const char* chunk) {
  if (chunk != nullptr && *chunk != '\0') open_line_ = LeavesLineOpen(chunk);
  return chunk;
}

C7zipContentParser::Start C7zipContentParser::StartMember(uint32_t index, const char** text) {
  fs::path stored;
  bool folder = false, encrypted = false, password = false;
  if (!reader_->GetItemProp(static_cast<int>(index), stored, folder, encrypted, password)) return Start::kSkipped;
  if (folder || encrypted || password) return Start::kSkipped;
  // A link's data is the path it points at, not text of the archive.
  if (reader_->IsLink(static_cast<int>(index))) return Start::kSkipped;
  std::string name = reader_->last_path() == "[Content]" ? NameFromArchive(path_) : reader_->last_path();
  std::string leaf = fs::path(name).filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") return Start::kSkipped;
  fs::path file = work_dir_ / leaf;
  FileType type = types_->GetFileType(file.c_str());
  // Without an extension, the bytes decide: text is read as text.
  bool sniff = type == Unrecognized && PathExtension(leaf.c_str()) == nullptr;
  if (!sniff && !ChooseParser(type)) return Start::kSkipped;
  if (!ExtractMember(index, name, file)) {
    DropParser();
    return Start::kSkipped;
  }
  if (sniff) {
    type = Text;
    if (!LooksLikeText(file) || !ChooseParser(type)) {
      DropParser();
      ForgetMemberFile(file);
      return Start::kSkipped;
    }
  }
  current_->SetFile(file.string(), type);
  if (current_->Parse(ocr_) && current_->Status()) *text = current_->GetText();
  return Start::kStarted;
}

bool C7zipContentParser::ChooseParser(FileType type) {
  if (IsArchive(type)) {
    // A tar inside a compression layer is the same level to a reader.
    bool same_level = IsCompressionLayer(file_type_) && type == Tar;
    if (!same_level && level_ >= budget_) return false;
    fs::path dir = work_dir_ / ("uncompressed-level-" + std::to_string(level_));
    current_ = new C7zipContentParser(*this, dir, same_level ? level_ : level_ + 1);
    owns_current_ = true;
    return true;
  }
  current_ = static_cast<ContentParser*>(files_->GetContentParser(type));
  owns_current_ = false;
  return current_ != nullptr;
}

bool C7zipContentParser::ExtractMember(uint32_t index, const std::string& name, const fs::path& file) {
  DiskUsage& use = usage();
  uint64_t limit = std::min(GetArchiveSettings().member_limit, use.left);
  uint64_t declared = 0;
  if (reader_->GetItemSize(static_cast<int>(index), declared) && declared > limit) {
    SCRIVEL_LOG(logger_, Info, "member %s of %s is over the size limit of %llu bytes, skipped", name.c_str(),
                path_.c_str(), static_cast<unsigned long long>(limit));
    return false;
  }
  ExtractResult r = reader_->ExtractArchiveFile(static_cast<int>(index), file, limit);
  use.left -= std::min(use.left, r.written);
  if (!r.ok) {
    if (r.over_limit) {
      SCRIVEL_LOG(logger_, Info, "member %s of %s is over the size limit of %llu bytes, skipped", name.c_str(),
                  path_.c_str(), static_cast<unsigned long long>(limit));
    }
    // A damaged, cut or refused member is never read as if it were whole,
    // and its text is missing: that is an error, not a quiet skip.
    if (!r.over_limit) {
      SCRIVEL_LOG(logger_, Err, "member %s of %s cannot be extracted: its text is missing", name.c_str(),
                  path_.c_str());
    }
    std::error_code ec;
    fs::remove(file, ec);
    return false;
  }
  current_size_ = r.written;
  use.on_disk += r.written;
  use.peak = std::max(use.peak, use.on_disk);
  return true;
}

void C7zipContentParser::FinishMember() {
  if (current_ == nullptr) return;
  current_->Close();
  (void)current_->RemoveFile();  // a member file already gone needs nothing
  DiskUsage& use = usage();
  use.on_disk -= std::min(use.on_disk, current_size_);
  current_size_ = 0;
  DropParser();
}

// Before the parser was handed the member file: its path is still another
// file's, so nothing is removed through it.
void C7zipContentParser::DropParser() {
  if (owns_current_) delete current_;
  current_ = nullptr;
  owns_current_ = false;
}

void C7zipContentParser::ForgetMemberFile(const fs::path& file) {
  (void)::unlink(file.c_str());  // the folder goes at Close in any case
  DiskUsage& use = usage();
  use.on_disk -= std::min(use.on_disk, current_size_);
  current_size_ = 0;
}

void C7zipContentParser::Close() {
  FinishMember();
  open_line_ = false;
  if (reader_ != nullptr) reader_->Close();
  opened_ = false;
  next_ = 0;
  count_ = 0;
  if (top() && !work_dir_.empty()) {
    SCRIVEL_LOG(logger_, Debug, "archive %s: at most %llu bytes on disk at once", path_.c_str(),
                static_cast<unsigned long long>(usage_.peak));
    RemoveWorkDir();
  }
  work_dir_.clear();
}

void C7zipContentParser::RemoveWorkDir() {
  std::error_code ec;
  fs::remove_all(work_dir_, ec);
  if (ec) SCRIVEL_LOG(logger_, Info, "failed to remove %s, error: %s", work_dir_.c_str(), ec.message().c_str());
}

}  // namespace scrivel
