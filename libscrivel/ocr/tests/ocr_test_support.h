// Shared by the OCR tests that run the real models on rendered pictures.
#pragma once

#include <cblas.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace scrivel::testing {

// The rendered pictures, made once per build folder and script version (each
// test runs in its own process); a finished set is renamed into place, so
// parallel tests never see half of one.
inline std::string RenderedPictures() {
  namespace fs = std::filesystem;
  // One BLAS thread: tests run side by side on small machines.
  openblas_set_num_threads(1);
  fs::path dir = fs::current_path() / "ocr-pictures";
  std::error_code ec;
  fs::path done = dir / "expected.json";
  if (fs::exists(done) && fs::last_write_time(done, ec) >= fs::last_write_time(OCR_RENDER, ec)) return dir.string();
  fs::path tmp = fs::current_path() / ("ocr-pictures-" + std::to_string(getpid()));
  Shell(std::string("/usr/bin/python3 ") + OCR_RENDER + " " + tmp.string() + " 2>&1");
  if (fs::exists(dir)) fs::remove_all(dir, ec);  // made by an older script
  fs::rename(tmp, dir, ec);
  if (ec) fs::remove_all(tmp, ec);  // another test got there first
  return dir.string();
}

}  // namespace scrivel::testing
