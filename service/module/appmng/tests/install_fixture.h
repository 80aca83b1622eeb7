// A sandbox for install tests: a system root, a tool root with the recording
// fakes and the package and disk-image tool stand-ins, package makers, and an
// ECDSA key for pushed-package signatures.
#pragma once

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qv/fakemac/fakemac.h"
#include "qv/paths.h"
#include "qv/process/process.h"
#include "qv/testkit/temp_dir.h"

namespace qv::appmng::testing {

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

inline std::string Run(const std::string& program, const std::vector<std::string>& args) {
  process::Command c;
  c.program = program;
  c.args = args;
  c.err = process::Output::kToOut;
  auto r = process::Run(c);
  EXPECT_TRUE(r.ok() && process::ExitError(r->status).ok())
      << program << " " << (args.empty() ? "" : args[0]) << ": " << (r.ok() ? r->out : r.error().Text());
  return r.ok() ? r->out : "";
}

struct EcKey {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  ~EcKey() { EVP_PKEY_free(pkey); }
  std::string Pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    std::string out(p, n);
    BIO_free(bio);
    return out;
  }
  // "r:s" over the SHA-256 of the bytes.
  std::string Sign(const std::string& bytes) const {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    size_t len = 0;
    EVP_PKEY_sign(ctx, nullptr, &len, d, sizeof d);
    std::vector<unsigned char> der(len);
    EVP_PKEY_sign(ctx, der.data(), &len, d, sizeof d);
    EVP_PKEY_CTX_free(ctx);
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    char* r = BN_bn2hex(ECDSA_SIG_get0_r(sig));
    char* s = BN_bn2hex(ECDSA_SIG_get0_s(sig));
    std::string out = std::string(r) + ":" + s;
    OPENSSL_free(r);
    OPENSSL_free(s);
    ECDSA_SIG_free(sig);
    return out;
  }
};

inline std::string Md5Hex(const std::string& bytes) {
  unsigned char d[16];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_md5(), nullptr);
  static const char* x = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {x[d[i] >> 4], x[d[i] & 15]};
  return out;
}

class Sandbox {
 public:
  Sandbox() : dir_("qv-appmng") {
    auto fake = fakemac::FakeTools::Install();
    EXPECT_TRUE(fake.ok());
    fake_ = std::move(*fake);
    Run("/bin/bash", {std::string(QV_MACSYS_DIR) + "/install.sh", fake_->Root()});
    std::ofstream(fake_->Root() + "/.fakemac/passthrough") << "sudo\n";
    std::filesystem::create_directories(Root() + "/Applications");
    SetSystemRoot(Root());
    setenv("QUORVANE_ROOT", Root().c_str(), 1);
    Run("/usr/bin/python3", {Maker(), "--ca", Dir("ca")});
  }
  ~Sandbox() {
    unsetenv("QUORVANE_ROOT");
    SetSystemRoot("");
  }

  std::string Root() const { return dir_.File("root"); }
  std::string ToolRoot() const { return fake_->Root(); }
  std::string Dir(const std::string& name) const { return dir_.File(name); }
  static std::string Maker() { return std::string(QV_MACSYS_DIR) + "/make_pkg.py"; }

  // Trusts the test CA for package signatures (a root-owned anchor file).
  void TrustPackageCA() {
    std::filesystem::create_directories(ToolRoot() + "/Library/Security");
    std::filesystem::copy_file(Dir("ca/ca.pem"), ToolRoot() + "/Library/Security/PackageAnchors.pem",
                               std::filesystem::copy_options::overwrite_existing);
  }
  void SetInstallerMode(const std::string& mode) {
    std::filesystem::create_directories(ToolRoot() + "/.macsys");
    std::ofstream(ToolRoot() + "/.macsys/installer.mode") << mode << "\n";
  }
  // The installer's log: one JSON line per run.
  std::string InstallerLog() const { return ReadAll(ToolRoot() + "/.macsys/installer.log"); }

  // A flat package whose payload is Applications/<app>/Contents/Info.plist.
  std::string MakePkg(const std::string& name, const std::string& app, bool sign) {
    std::string tree = Dir("tree-" + name);
    std::filesystem::create_directories(tree + "/Applications/" + app + "/Contents");
    std::ofstream(tree + "/Applications/" + app + "/Contents/Info.plist") << "<plist>" << app << "</plist>\n";
    std::string out = Dir(name);
    std::vector<std::string> args = {Maker(), "--root", tree, "--out", out};
    if (sign) args.insert(args.end(), {"--key", Dir("ca/leaf.key"), "--cert", Dir("ca/leaf.pem"), "--chain", Dir("ca/ca.pem")});
    Run("/usr/bin/python3", args);
    return out;
  }

  // An ext2 disk image holding <app> and, when asked, a link to /Applications.
  std::string MakeDmg(const std::string& name, const std::string& app, bool link) {
    std::string tree = Dir("img-" + name);
    std::filesystem::create_directories(tree + "/" + app + "/Contents/MacOS");
    std::ofstream(tree + "/" + app + "/Contents/Info.plist") << "<plist>" << app << "</plist>\n";
    std::ofstream(tree + "/" + app + "/Contents/MacOS/run") << std::string(5000, 'r');
    if (link) std::filesystem::create_symlink("/Applications", tree + "/Applications");
    std::string out = Dir(name);
    Run("/usr/sbin/mke2fs", {"-q", "-F", "-t", "ext2", "-L", "Vol-" + name.substr(0, 6), "-d", tree, out, "4M"});
    return out;
  }

  // Loop mounts of images below this sandbox.
  int MountsHere() const {
    std::string info = ReadAll("/proc/self/mountinfo");
    int n = 0;
    for (size_t at = 0; (at = info.find(Root() + "/Volumes/", at)) != std::string::npos; ++at) ++n;
    return n;
  }

 private:
  testkit::TempDir dir_;
  std::unique_ptr<fakemac::FakeTools> fake_;
};

}  // namespace qv::appmng::testing
