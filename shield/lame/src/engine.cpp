// Engine half of the SDK over libclamav.
#include <clamav.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lame/lame.h"
#include "lame/manifest.h"
#include "lame/threat_type.h"
#include "internal.h"
#include "qv/safe_open.h"

namespace lame {
namespace {

thread_local std::string last_error;

struct Resource {
  std::string dir;
  std::vector<std::string> files;  // full paths, in index order
};

struct Engine {
  const Resource* resource = nullptr;
  cl_engine* cl = nullptr;
  cl_scan_options options{};
};

std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool GlobalInit() {
  static std::once_flag once;
  static cl_error_t rc = CL_SUCCESS;
  std::call_once(once, [] { rc = cl_init(CL_INIT_DEFAULT); });
  return rc == CL_SUCCESS;
}

// The options clamscan uses by default, so verdicts can be compared with it,
// and one more: a file the engine does not read in full because it passes a
// limit (size, nesting, count) is named so, never passed as clean.
cl_scan_options FullScan() {
  cl_scan_options o{};
  o.general = CL_SCAN_GENERAL_HEURISTICS;
  o.parse = ~0u;
  o.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX;
  return o;
}

// The engine's verdicts for a file it did not scan in full.
constexpr std::string_view kLimitsExceeded = "Heuristics.Limits.Exceeded";

// What the engine's reads go through: the caller's descriptor, and the
// caller's say on whether to go on before each read.
struct ReadSource {
  int fd;
  lame_scan_progress_cb progress;
  void* context;
  unsigned long long bytes = 0;
  bool abandoned = false;
};

off_t ReadFromSource(void* handle, void* buf, size_t count, off_t offset) {
  auto* src = static_cast<ReadSource*>(handle);
  if (src->abandoned || (src->progress && src->progress(src->context, src->bytes) != 0)) {
    src->abandoned = true;
    errno = ECANCELED;
    return -1;
  }
  ssize_t n;
  do {
    n = ::pread(src->fd, buf, count, offset);
  } while (n < 0 && errno == EINTR);
  if (n > 0) src->bytes += static_cast<unsigned long long>(n);
  return n;
}

}  // namespace

void SetLastError(std::string text) { last_error = std::move(text); }

qv::Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return qv::ErrnoError("open " + path, errno);
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
    if (out.size() > limit) {
      std::fclose(f);
      return qv::Error::New(path + " is too large");
    }
  }
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return qv::Error::New("read " + path + " failed");
  return out;
}

// Loads every listed file into a fresh engine and compiles it. Bytecode
// signatures are never loaded: they are programs the database could carry.
qv::Result<cl_engine*> LoadEngine(const std::vector<std::string>& files) {
  if (!GlobalInit()) return qv::Error::New("cannot initialise libclamav");
  cl_engine* cl = cl_engine_new();
  if (!cl) return qv::Error::New("cannot create engine");
  unsigned int sigs = 0;
  const unsigned int options = CL_DB_STDOPT & ~CL_DB_BYTECODE;
  for (const auto& f : files) {
    cl_error_t rc = cl_load(f.c_str(), cl, &sigs, options);
    if (rc != CL_SUCCESS) {
      cl_engine_free(cl);
      return qv::Error::New("load " + f + ": " + cl_strerror(rc));
    }
  }
  cl_error_t rc = cl_engine_compile(cl);
  if (rc != CL_SUCCESS) {
    cl_engine_free(cl);
    return qv::Error::New(std::string("compile database: ") + cl_strerror(rc));
  }
  return cl;
}

qv::Error TestLoad(const std::vector<std::string>& files) {
  auto cl = LoadEngine(files);
  if (!cl.ok()) return cl.error();
  cl_engine_free(*cl);
  return {};
}

}  // namespace lame

using lame::Engine;
using lame::Resource;

extern "C" {

const char* lame_last_error() { return lame::last_error.c_str(); }

void* lame_load_resource(const char* rmd_path) {
  if (!rmd_path) return nullptr;
  auto text = lame::ReadSmallFile(rmd_path, lame::kMaxManifestBytes);
  if (!text.ok()) {
    lame::SetLastError(text.error().Text());
    return nullptr;
  }
  auto m = lame::ParseManifest(*text, "");
  if (!m.ok()) {
    lame::SetLastError(m.error().Text());
    return nullptr;
  }
  auto* r = new Resource;
  r->dir = lame::Dirname(rmd_path);
  for (const auto& f : m->files) {
    std::string path = r->dir + "/" + f.name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.size) {
      lame::SetLastError("installed database file " + path + " is missing or has the wrong size");
      delete r;
      return nullptr;
    }
    r->files.push_back(std::move(path));
  }
  return r;
}

void lame_unload_resource(void* resource) { delete static_cast<Resource*>(resource); }

void* lame_create(void* resource) {
  if (!resource) return nullptr;
  auto* e = new Engine;
  e->resource = static_cast<Resource*>(resource);
  e->options = lame::FullScan();
  return e;
}

void lame_destroy(void* engine) {
  auto* e = static_cast<Engine*>(engine);
  if (!e) return;
  if (e->cl) cl_engine_free(e->cl);
  delete e;
}

long lame_init(void* engine) {
  auto* e = static_cast<Engine*>(engine);
  if (!e || e->cl) return LAME_E_ARG;
  auto cl = lame::LoadEngine(e->resource->files);
  if (!cl.ok()) {
    lame::SetLastError(cl.error().Text());
    return LAME_E_LOAD;
  }
  e->cl = *cl;
  return LAME_OK;
}

long lame_param_set(void* engine, const char* param) {
  auto* e = static_cast<Engine*>(engine);
  if (!e || !param) return LAME_E_ARG;
  std::string p(param);
  if (p == "fast=0") {
    e->options = lame::FullScan();
  } else if (p == "fast=1") {
    e->options = lame::FullScan();
    e->options.parse = 0;  // the file's own bytes only
  } else {
    lame::SetLastError("unknown parameter " + p);
    return LAME_E_ARG;
  }
  return LAME_OK;
}

long lame_scan_file(void* engine, const char* path, lame_scan_result* result) {
  if (!engine || !path || !result) return LAME_E_ARG;
  // A user may swap the file for a FIFO, a device or a link at any time: one
  // open that neither blocks nor follows, the type checked on the descriptor.
  auto fd = qv::OpenRegularFile(path, qv::PathLinks::kNone);
  if (!fd.ok()) {
    lame::CopyField(result->error, fd.error().Text());
    return LAME_E_SCAN;
  }
  return lame_scan_fd(engine, fd->Get(), path, nullptr, nullptr, result);
}

long lame_scan_fd(void* engine, int fd, const char* name, lame_scan_progress_cb progress, void* context,
                  lame_scan_result* result) {
  auto* e = static_cast<Engine*>(engine);
  if (!e || !e->cl || fd < 0 || !result) return LAME_E_ARG;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    lame::CopyField(result->error, "not a regular file");
    return LAME_E_SCAN;
  }
  lame::ReadSource src{fd, progress, context};
  cl_fmap_t* map = cl_fmap_open_handle(&src, 0, static_cast<size_t>(st.st_size), &lame::ReadFromSource, 1);
  if (!map) {
    lame::CopyField(result->error, "cannot map the file");
    return LAME_E_SCAN;
  }
  const char* virname = nullptr;
  unsigned long scanned = 0;
  cl_scan_options options = e->options;
  cl_error_t rc = cl_scanmap_callback(map, name, &virname, &scanned, e->cl, &options, nullptr);
  cl_fmap_close(map);
  if (src.abandoned) {
    lame::CopyField(result->error, "scan abandoned");
    return LAME_E_SCAN;
  }
  if (rc == CL_CLEAN) return LAME_CLEAN;
  if (rc == CL_VIRUS && !virname) {
    // A file past the size limit is not opened at all; the engine names the
    // verdict only to a callback.
    lame::CopyField(result->error, std::string("not scanned in full: ") + std::string(lame::kLimitsExceeded) +
                                       ".MaxFileSize");
    return LAME_E_SCAN;
  }
  if (rc != CL_VIRUS) {
    lame::CopyField(result->error, cl_strerror(rc));
    return LAME_E_SCAN;
  }
  if (std::string_view(virname).starts_with(lame::kLimitsExceeded)) {
    lame::CopyField(result->error, std::string("not scanned in full: ") + virname);
    return LAME_E_SCAN;
  }
  auto verdict = lame::ClassifyVerdict(virname);
  lame::CopyField(result->mklass, verdict.type);
  lame::CopyField(result->kclass_desc, verdict.description);
  lame::CopyField(result->vname, virname);
  return LAME_OK;
}

}  // extern "C"
