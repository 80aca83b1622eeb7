// File types of examined files: by the extension of the name, else by the
// first 262 bytes. The content tests run in a fixed order: our text test
// first, then the formats' leading signatures (Office Open XML before zip).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::agent::edlp::extractor {

// A detected type: extension name and MIME value; equal when both are.
struct FileType {
  std::string_view Extension;
  std::string_view MIME;
  bool operator==(const FileType&) const = default;
};

// Bytes the content tests look at; a shorter file is padded with zeros.
inline constexpr size_t kHeadSize = 262;

namespace types {
inline constexpr FileType kUnknown{"", "unknown"};
inline constexpr FileType kText{"txt", "text/plain; charset=UTF-8"};
inline constexpr FileType kPdf{"pdf", "application/pdf"};
inline constexpr FileType kDoc{"doc", "application/msword"};
inline constexpr FileType kDocx{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"};
inline constexpr FileType kXls{"xls", "application/vnd.ms-excel"};
inline constexpr FileType kXlsx{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"};
inline constexpr FileType kPpt{"ppt", "application/vnd.ms-powerpoint"};
inline constexpr FileType kPptx{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"};
inline constexpr FileType kJpeg{"jpg", "image/jpeg"};
inline constexpr FileType kPng{"png", "image/png"};
inline constexpr FileType kZip{"zip", "application/zip"};
inline constexpr FileType kTar{"tar", "application/x-tar"};
inline constexpr FileType kRar{"rar", "application/vnd.rar"};
inline constexpr FileType kGzip{"gz", "application/gzip"};
inline constexpr FileType k7z{"7z", "application/x-7z-compressed"};
inline constexpr FileType kXz{"xz", "application/x-xz"};
inline constexpr FileType kBzip2{"bz2", "application/x-bzip2"};
// Known to the content tests but not supported for text.
inline constexpr FileType kGif{"gif", "image/gif"};
inline constexpr FileType kBmp{"bmp", "image/bmp"};
inline constexpr FileType kWebp{"webp", "image/webp"};
inline constexpr FileType kElf{"elf", "application/x-executable"};
inline constexpr FileType kMachO{"macho", "application/x-mach-binary"};
inline constexpr FileType kMp4{"mp4", "video/mp4"};
}  // namespace types

// The extension of the path's base name: from its last "." to the end, dot
// included; empty when the base name has none.
std::string_view Extension(std::string_view path);

// The type named by the extension (compared byte for byte, so ".PDF" is not
// ".pdf"); kUnknown for any other.
FileType DetectFileTypeByExt(std::string_view path);

// The first content test that accepts the head; kUnknown when none does.
// `head` is padded with zeros to kHeadSize before the tests look at it.
FileType DetectFileTypeByContent(std::span<const uint8_t> head);

// The text test alone: more than 70 % of the characters of the (padded)
// head are printable ASCII, control white space or common CJK ideographs.
bool IsText(std::span<const uint8_t> head);

// One of the 17 types whose text the agent extracts.
bool IsSupported(const FileType& type);

}  // namespace qv::agent::edlp::extractor
