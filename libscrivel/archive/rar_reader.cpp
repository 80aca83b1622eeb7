/*
 * Recognises RAR files by signature and unpacks one member to disk with libarchive.
 * ExtractRarMember reads headers in order up to the wanted index, checks the name, then hands the
 * open archive to CopyData, which pumps the data into a size-limited output stream. An expected
 * failure comes back through *error and the result rather than as an exception.
 */
#include "archive/rar_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "archive/archive_reader.h"
#include "util.h"

namespace scrivel {

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { (void)archive_read_free(a); }  // nothing to do about a failed free
};

std::string ErrorOf(archive* a, const char* what) {
  const char* text = archive_error_string(a);
  return std::string(what) + ": " + (text != nullptr ? text : "unknown error");
}

// Copies the current entry's data into out; false with *error on failure.
bool CopyData(archive* a, OutputFileStream& out, std::string* error) {
  char buf[64 * 1024];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      *error = ErrorOf(a, "cannot decode the member");
      return false;
    }
    // A read never returns more than the 64 KiB buffer, so the cast to 32 bits loses nothing.
    uint32_t written = 0;
    if (out.Write(buf, static_cast<uint32_t>(n), &written) != 0) {
      *error = out.over_limit() ? "over the size limit" : "cannot write the member";
      return false;
    }
  }
}

bool IsAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool IsRarFile(const std::filesystem::path& file) {
  unsigned char head[7] = {};
  const char* why = nullptr;
  const int fd = util::OpenRegularFile(file.c_str(), &why);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  // A file shorter than seven bytes fails the length test. The seventh byte tells the two formats
  // apart: 0x00 for the older one, 0x01 for RAR 5.
  return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head, "Rar!\x1A\x07", 6) == 0 && (head[6] == 0x00 || head[6] == 0x01);
}

ExtractResult ExtractRarMember(const std::filesystem::path& file, uint32_t index, const std::string& member_path,
                               const std::filesystem::path& destination, uint64_t limit, std::string* error) {
  ExtractResult result;
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a || archive_read_support_format_rar(a.get()) != ARCHIVE_OK ||
      archive_read_support_format_rar5(a.get()) != ARCHIVE_OK) {
    *error = "libarchive has no RAR reader";
    return result;
  }
  // Opened as every document is: a FIFO or device put in its place is refused.
  const char* why = nullptr;
  const int fd = util::OpenRegularFile(file.c_str(), &why);
  if (fd < 0) {
    *error = std::string("cannot open the archive: ") + why;
    return result;
  }
  // libarchive does not close a descriptor passed to archive_read_open_fd, so this guard does, on
  // every return below.
  struct FdClose {
    int fd;
    ~FdClose() { ::close(fd); }
  } closing{fd};
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    *error = ErrorOf(a.get(), "cannot open the archive");
    return result;
  }
  archive_entry* entry = nullptr;
  for (uint32_t at = 0;; ++at) {
    const int rc = archive_read_next_header(a.get(), &entry);
    // Reached when index is at or past the member count: index 3 in an archive of three members
    // ends here.
    if (rc == ARCHIVE_EOF) {
      *error = "no such member";
      return result;
    }
    // A header read with a mere warning is still usable; only worse results stop the walk.
    if (rc < ARCHIVE_WARN) {
      *error = ErrorOf(a.get(), "cannot read the member list");
      return result;
    }
    if (at < index) continue;
    const char* name = archive_entry_pathname_utf8(entry);
    // The UTF-8 form is null when the name cannot be converted; the raw bytes then serve for the
    // comparison.
    if (name == nullptr) name = archive_entry_pathname(entry);
    // Names are compared only when both are plain ASCII, since other names may differ by character
    // set alone. With "a.txt" expected, "b.txt" is refused, but a non-ASCII or absent name is
    // accepted on its index.
    if (name != nullptr && member_path != name && IsAscii(member_path) && IsAscii(name)) {
      *error = "no such member";  // the two listings are out of step
      return result;
    }
    break;
  }
  if (archive_entry_filetype(entry) != AE_IFREG) {
    *error = "not a regular file";
    return result;
  }
  try {
    OutputFileStream out(destination, limit);
    const bool copied = CopyData(a.get(), out, error);
    // Close comes first in the condition so that it runs even after a failed copy. The message
    // below is set only if the copy succeeded, which keeps CopyData's own reason.
    result.ok = out.Close() && copied;
    if (copied && !result.ok) *error = "cannot write the member";
    result.written = out.written();
    result.over_limit = out.over_limit();
  } catch (const std::exception& e) {
    *error = std::string("cannot create the member file: ") + e.what();
  }
  return result;
}

}  // namespace scrivel
