// zlib's compression functions, re-exported so that users of the library
// take deflate and inflate from it. Debian ships no position-independent
// static zlib, so each one forwards to the system's libz.so.1.
#include <dlfcn.h>
#include <zlib.h>

#include "scrivel/scrivel.h"

namespace {

// The library is opened on the first call and never closed, because the resolved pointers stay in
// use until the process ends. Looking names up through this handle matters: the forwarders below
// carry the same names as zlib's functions, and a global search could find a forwarder, which
// would then call itself without end.
void* ZlibSymbol(const char* name) {
  static void* handle = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  return handle == nullptr ? nullptr : dlsym(handle, name);
}

// F is a function type taken from zlib.h's own declaration, so a forwarder whose arguments do not
// fit it fails to compile.
template <typename F>
F* Resolve(const char* name) {
  return reinterpret_cast<F*>(ZlibSymbol(name));
}

}  // namespace

// Each forwarder resolves once; zlib is linked in, so the lookup cannot fail.
#define SCRIVEL_ZLIB_FORWARD(ret, name, params, args)     \
  SCRIVEL_API ret name params {                           \
    static auto* real = Resolve<decltype(::name)>(#name); \
    return real args;                                     \
  }

// The second list declares the parameters and the third passes them on in the same order. The init
// functions appear under their underscore names because deflateInit, inflateInit and their like
// are macros in zlib.h, which add the header's version and the size of z_stream. Both values reach
// libz as the caller compiled them, so its compatibility check judges the caller's header.
SCRIVEL_ZLIB_FORWARD(const char*, zlibVersion, (void), ())
SCRIVEL_ZLIB_FORWARD(int, deflateInit_, (z_streamp s, int level, const char* v, int size), (s, level, v, size))
SCRIVEL_ZLIB_FORWARD(int, deflateInit2_,
                     (z_streamp s, int level, int method, int bits, int mem, int strategy, const char* v, int size),
                     (s, level, method, bits, mem, strategy, v, size))
SCRIVEL_ZLIB_FORWARD(int, deflate, (z_streamp s, int flush), (s, flush))
SCRIVEL_ZLIB_FORWARD(int, deflateEnd, (z_streamp s), (s))
SCRIVEL_ZLIB_FORWARD(int, deflateReset, (z_streamp s), (s))
SCRIVEL_ZLIB_FORWARD(uLong, deflateBound, (z_streamp s, uLong len), (s, len))
SCRIVEL_ZLIB_FORWARD(int, deflateSetDictionary, (z_streamp s, const Bytef* d, uInt n), (s, d, n))
SCRIVEL_ZLIB_FORWARD(int, deflateParams, (z_streamp s, int level, int strategy), (s, level, strategy))
SCRIVEL_ZLIB_FORWARD(int, inflateInit_, (z_streamp s, const char* v, int size), (s, v, size))
SCRIVEL_ZLIB_FORWARD(int, inflateInit2_, (z_streamp s, int bits, const char* v, int size), (s, bits, v, size))
SCRIVEL_ZLIB_FORWARD(int, inflate, (z_streamp s, int flush), (s, flush))
SCRIVEL_ZLIB_FORWARD(int, inflateEnd, (z_streamp s), (s))
SCRIVEL_ZLIB_FORWARD(int, inflateReset, (z_streamp s), (s))
SCRIVEL_ZLIB_FORWARD(int, inflateSetDictionary, (z_streamp s, const Bytef* d, uInt n), (s, d, n))
SCRIVEL_ZLIB_FORWARD(int, compress, (Bytef * d, uLongf* dn, const Bytef* s, uLong sn), (d, dn, s, sn))
SCRIVEL_ZLIB_FORWARD(int, compress2, (Bytef * d, uLongf* dn, const Bytef* s, uLong sn, int level),
                     (d, dn, s, sn, level))
SCRIVEL_ZLIB_FORWARD(uLong, compressBound, (uLong n), (n))
SCRIVEL_ZLIB_FORWARD(int, uncompress, (Bytef * d, uLongf* dn, const Bytef* s, uLong sn), (d, dn, s, sn))
SCRIVEL_ZLIB_FORWARD(uLong, crc32, (uLong crc, const Bytef* buf, uInt len), (crc, buf, len))
SCRIVEL_ZLIB_FORWARD(uLong, adler32, (uLong adler, const Bytef* buf, uInt len), (adler, buf, len))
SCRIVEL_ZLIB_FORWARD(const char*, zError, (int err), (err))
