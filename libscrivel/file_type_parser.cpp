#include "file_type_parser.h"

#include <strings.h>

#include <cstring>
#include <map>

namespace scrivel {
namespace {

struct FileNameCmp {
  bool operator()(const char* a, const char* b) const { return strcasecmp(a, b) < 0; }
};

std::map<const char*, FileType, FileNameCmp>& ExtensionMap() {
  static std::map<const char*, FileType, FileNameCmp> map;
  return map;
}

}  // namespace

void FillExtensionMap() {
  static const std::pair<const char*, FileType> kEntries[] = {
      {".pdf", Pdf},         {".txt", Text},      {".h", SourceCode},    {".cpp", SourceCode}, {".hpp", SourceCode},
      {".c", SourceCode},    {".md", Text},       {".go", SourceCode},   {".java", SourceCode}, {".csv", Text},
      {".xml", Xml},         {".json", Json},     {".log", Log},         {".html", SourceCode}, {".dll", Executable},
      {".exe", Executable},  {".doc", Doc},       {".docx", Docx},       {".xlsx", Xlsx},      {".xls", Xls},
      {".pptx", Pptx},       {".ppt", Ppt},       {".png", Png},         {".jpg", Jpg},        {".jpeg", Jpeg},
      {".bmp", Bmp},         {".7z", SevenZip},   {".zip", Zip},         {".rar", Rar},        {".gz", Gz},
      {".bz2", Bz2},         {".tar", Tar},       {".xz", Xz},
  };
  auto& map = ExtensionMap();
  for (const auto& [ext, type] : kEntries) map.emplace(ext, type);
}

const char* PathExtension(const char* path) {
  if (path == nullptr) return nullptr;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  const char* dot = std::strrchr(name, '.');
  // No dot, or a leading dot only (".profile", ".", ".."): no extension.
  if (dot == nullptr || dot == name) return nullptr;
  if (std::strcmp(name, "..") == 0) return nullptr;
  return dot;
}

FileType FileTypeOfPath(const char* path) {
  const char* ext = PathExtension(path);
  if (ext == nullptr) return Unrecognized;
  const auto& map = ExtensionMap();
  auto it = map.find(ext);
  return it == map.end() ? Unrecognized : it->second;
}

}  // namespace scrivel
