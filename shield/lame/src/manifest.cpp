/*
 * Turns the text index of a virus database into a Manifest and back, signs and verifies it, and
 * hashes files so they can be compared with it. ParseManifest splits the text into lines, checks
 * each field, notes where the signature line begins and passes the bytes before that point to
 * Verify when a key is given. In the other direction SignManifest signs what ManifestBody writes
 * and appends the signature in hex. The functions share no mutable state, and OpenSSL keys and
 * contexts sit in owning pointers, so early error returns release them.
 */
#include "lame/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>

namespace lame {
namespace {

constexpr std::string_view kMagic = "quorvane-vdb 1";
constexpr std::string_view kSignaturePrefix = "signature ";
// Also bounds the duplicate check, which compares a new name with those already stored: 4096
// accepted entries need at most 4096 * 4095 / 2 = 8,386,560 comparisons.
constexpr size_t kMaxFiles = 4096;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// High half of the byte first: 0xA5 gives "a5". The lower-case output matches what IsLowerHex
// demands, so digests can be compared as plain strings.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// `n` counts output bytes, so the text must have exactly 2n digits, in either case: "aF" becomes
// 10 << 4 | 15 = 175. On a bad digit `out` may already be partly written; use it only after true.
bool Unhex(std::string_view hex, unsigned char* out, size_t n) {
  if (hex.size() != n * 2) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

bool IsLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Runs of spaces count as one separator, and tabs do not separate. The returned views point into
// `line`, so its text must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    // Without this, j + 1 would wrap from npos to 0 and the loop would start over without end.
    if (j == std::string_view::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

qv::Error Verify(std::string_view body, std::string_view sig_hex, std::string_view key_hex) {
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 64> sig{};
  if (!Unhex(key_hex, key.data(), key.size())) return qv::Error::New("bad public key setting");
  if (!Unhex(sig_hex, sig.data(), sig.size())) return qv::Error::New("bad signature");
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return qv::Error::New("cannot set up signature check");
  // Ed25519 takes no separate digest, hence the null type and the one-shot call. Only 1 means
  // success; a mismatch gives 0 and other errors may be negative, so a plain truth test would not
  // do.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(body.data()),
                       body.size()) != 1) {
    return qv::Error::New("signature does not verify");
  }
  return {};
}

qv::Result<Pkey> ReadPrivateKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // Other key types are refused here because the callers' buffers have Ed25519 sizes: 64 bytes for
  // a signature, 32 for a public key.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return qv::Error::New("not an Ed25519 private key");
  return key;
}

}  // namespace

// With no slash and no leading dot, a name joined to a folder cannot point outside it. The
// extension is what follows the last dot and is case-sensitive: "main.hdb" passes, "main.HDB" and
// "main.hdb.txt" do not.
bool IsDatabaseFileName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot + 1);
  // Signature formats only: no bytecode (.cbc), no configuration files.
  static constexpr std::string_view kExts[] = {"hdb", "hsb", "mdb", "msb", "ndb", "ldb", "cdb", "fp",  "sfp",
                                               "ign", "ign2", "idb", "crb", "pdb", "wdb", "gdb", "ftm", "cvd",
                                               "cld", "cud", "hdu", "hsu", "ndu", "ldu", "mdu", "msu"};
  for (auto e : kExts) {
    if (ext == e) return true;
  }
  return false;
}

// Version and file lines may come in any order after the first line. Without a key, a signature
// line needs just two fields; its hex is not examined.
qv::Result<Manifest> ParseManifest(std::string_view text, std::string_view public_key_hex) {
  Manifest m;
  size_t pos = 0;
  size_t line_no = 0;
  bool signed_seen = false;
  std::string_view sig_hex;
  size_t body_end = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A text cut off in the middle of a line is refused here, even when no signature is checked.
    if (nl == std::string_view::npos) return qv::Error::New("manifest: last line has no newline");
    std::string_view line = text.substr(pos, nl - pos);
    size_t start = pos;
    pos = nl + 1;
    ++line_no;
    auto where = [&] { return "manifest line " + std::to_string(line_no); };
    // The signature does not cover what follows it, so even a blank line or a comment there is an
    // error.
    if (signed_seen) return qv::Error::New(where() + ": text after the signature");
    if (line_no == 1) {
      if (line != kMagic) return qv::Error::New("manifest: not a virus-database configuration");
      continue;
    }
    auto f = Fields(line);
    // Skipped lines still belong to the signed bytes; altering a comment breaks the signature.
    if (f.empty() || f[0].starts_with('#')) continue;
    if (f[0] == "version" && f.size() == 2) {
      if (!m.version.empty()) return qv::Error::New(where() + ": second version");
      m.version = std::string(f[1]);
    } else if (f[0] == "file" && f.size() == 4) {
      ManifestFile file;
      file.name = std::string(f[1]);
      if (!IsDatabaseFileName(file.name)) return qv::Error::New(where() + ": bad file name");
      auto [p, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), file.size);
      // The end pointer catches trailing characters ("12x" stops at x); `ec` catches "-1" and
      // values beyond 64 bits.
      if (ec != std::errc() || p != f[2].data() + f[2].size()) return qv::Error::New(where() + ": bad size");
      if (!IsLowerHex(f[3], 64)) return qv::Error::New(where() + ": bad sha256");
      file.sha256 = std::string(f[3]);
      for (const auto& other : m.files) {
        if (other.name == file.name) return qv::Error::New(where() + ": file listed twice");
      }
      if (m.files.size() >= kMaxFiles) return qv::Error::New(where() + ": too many files");
      m.files.push_back(std::move(file));
    } else if (line.starts_with(kSignaturePrefix) && f.size() == 2) {
      signed_seen = true;
      sig_hex = f[1];
      // The start of this line, not its end: a signature line at offset 200 leaves bytes 0 to 199
      // as the body, including the newline before it.
      body_end = start;
    } else {
      return qv::Error::New(where() + ": unknown line");
    }
  }
  if (line_no == 0) return qv::Error::New("manifest: empty");
  if (m.version.empty()) return qv::Error::New("manifest: no version");
  if (m.files.empty()) return qv::Error::New("manifest: no database file");
  if (!public_key_hex.empty()) {
    if (!signed_seen) return qv::Error::New("manifest: not signed");
    // Verifies the text as received, not a rebuilt ManifestBody, which would lose comments and
    // extra spaces.
    auto err = Verify(text.substr(0, body_end), sig_hex, public_key_hex);
    if (!err.ok()) return err.Wrap("manifest");
  }
  return m;
}

// Writes fields unchecked and keeps the order of `files`; the same entries in another order need a
// new signature.
std::string ManifestBody(const Manifest& m) {
  std::string out(kMagic);
  out += "\nversion " + m.version + "\n";
  for (const auto& f : m.files) out += "file " + f.name + " " + std::to_string(f.size) + " " + f.sha256 + "\n";
  return out;
}

qv::Result<std::string> SignManifest(const Manifest& m, const std::string& private_key_pem) {
  auto key = ReadPrivateKey(private_key_pem);
  if (!key.ok()) return key.error();
  std::string body = ManifestBody(m);
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<unsigned char, 64> sig{};
  // Capacity going in, bytes written coming out.
  size_t sig_len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sig_len, reinterpret_cast<const unsigned char*>(body.data()),
                     body.size()) != 1) {
    return qv::Error::New("cannot sign manifest");
  }
  return body + std::string(kSignaturePrefix) + Hex(sig.data(), sig_len) + "\n";
}

qv::Result<std::string> PublicKeyHex(const std::string& private_key_pem) {
  auto key = ReadPrivateKey(private_key_pem);
  if (!key.ok()) return key.error();
  std::array<unsigned char, 32> raw{};
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), raw.data(), &len) != 1) return qv::Error::New("no public key");
  return Hex(raw.data(), len);
}

// Reads in 64 KiB pieces, so memory use does not grow with the file. An empty file yields the
// digest of zero bytes.
qv::Result<std::string> FileSha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return qv::ErrnoError("open " + path, errno);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return qv::Error::New("sha256 unavailable");
  }
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return qv::ErrnoError("read " + path, err);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return Hex(md, len);
}

}  // namespace lame
