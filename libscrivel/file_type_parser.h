// Extension map and the file-type parsers.
#pragma once

#include "scrivel/scrivel.h"

namespace scrivel {

// Fills the process-wide extension map (idempotent).
void FillExtensionMap();
// The extension of the path's last component, dot included; null when none.
const char* PathExtension(const char* path);
// Type of a path by its extension; Unrecognized before FillExtensionMap.
FileType FileTypeOfPath(const char* path);

class IFileTypeParser {
 public:
  virtual ~IFileTypeParser() = default;
  virtual FileType GetFileType(const char* path) = 0;
};

class CFileSuffixParser : public IFileTypeParser {
 public:
  FileType GetFileType(const char* path) override { return FileTypeOfPath(path); }
};

// Content sniffing is not done yet: everything is unrecognised.
class CFileContentParser : public IFileTypeParser {
 public:
  FileType GetFileType(const char*) override { return Unrecognized; }
};

}  // namespace scrivel
