// Shared by the OCR tests that run the real models on rendered pictures.
#pragma once

#include <cblas.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace scrivel::testing {

// The rendered pictures, made once per build folder and script version (each
// test runs in its own process). One process renders at a time, under a lock
// file, and the others then find the finished set: a set in use is never
// replaced (on a fresh build several tests start at once, and one that
// replaced another's finished set pulled the pictures from under its readers).
inline std::string RenderedPictures() {
  namespace fs = std::filesystem;
  // One BLAS thread: tests run side by side on small machines.
  openblas_set_num_threads(1);
  fs::path dir = fs::current_path() / "ocr-pictures";
  std::error_code ec;
  fs::path done = dir / "expected.json";
  auto fresh = [&] {
    return fs::exists(done) && fs::last_write_time(done, ec) >= fs::last_write_time(OCR_RENDER, ec);
  };
  if (fresh()) return dir.string();
  const std::string lock_path = (fs::current_path() / "ocr-pictures.lock").string();
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);  // released when the descriptor closes
  if (!fresh()) {
    fs::path tmp = fs::current_path() / ("ocr-pictures-" + std::to_string(getpid()));
    Shell(std::string("/usr/bin/python3 ") + OCR_RENDER + " " + tmp.string() + " 2>&1");
    if (fs::exists(dir)) fs::remove_all(dir, ec);  // made by an older script
    fs::rename(tmp, dir, ec);
    if (ec) fs::remove_all(tmp, ec);
  }
  if (lock >= 0) ::close(lock);
  return dir.string();
}

}  // namespace scrivel::testing
