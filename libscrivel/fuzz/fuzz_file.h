// Fuzz input written to a file, for readers that take a path.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace scrivel::fuzz {

// One file per process, rewritten for every input.
inline const std::string& WriteInput(const uint8_t* data, size_t size, const char* extension) {
  static const std::string path = "/tmp/scrivel-fuzz-" + std::to_string(getpid()) + extension;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  return path;
}

// Drives one content parser through the caller's loop, bounded.
template <typename Parser>
void Drain(Parser& parser, bool ocr) {
  if (parser.Parse(ocr)) {
    for (int guard = 0; parser.Status() && guard < 100000; ++guard) parser.GetText();
  }
  parser.Close();
}

}  // namespace scrivel::fuzz
