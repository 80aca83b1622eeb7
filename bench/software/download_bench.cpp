// A pushed package from the stand-in management server: download with MD5
// and SHA-256 taken as the bytes arrive, and the ECDSA check, beside the peers that do the same
// work one after the other (curl -o, md5sum, openssl dgst -sha256 -verify)
// on the same file and server, each in a child process whose peak memory is
// read back; then the rate limit's accuracy beside curl --limit-rate.
//
//   software_download_bench [size in MiB, default 1024]
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qv/appmng/downloader.h"
#include "qv/appmng/package_check.h"
#include "qv/mgmtserver/stand_in.h"
#include "qv/testkit/temp_dir.h"

namespace {

// Generates a package, signs it with a fresh P-256 key and serves it over local HTTPS, then times
// our downloader against separate tools on the same bytes. Work to be measured runs in a forked
// child, so its time and peak memory come back as one Measure, which Row prints. A child that
// fails only marks its row FAILED, and the run goes on. The peer steps depend on their order,
// since curl writes the file that md5sum and openssl then read. A last loop downloads smaller
// files under a rate limit and prints the deviation from it.
struct Measure {
  double seconds = 0;
  // Linux reports ru_maxrss in KiB, which Row divides by 1024.
  long peak_kib = 0;
  // Raw wait status, not an exit code: a child returning 2 gives 512 here. Only a normal exit with
  // 0 gives 0.
  int status = 0;
};

// Runs fn in a child process; its wall time and peak resident memory.
Measure InChild(const std::function<int()>& fn) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  // _exit skips the stdio flush and exit handlers, so output still buffered in the parent is not
  // printed a second time by the child.
  if (pid == 0) _exit(fn());
  int status = 0;
  rusage ru{};
  // wait4 gives the usage of this one child; RUSAGE_CHILDREN would give the largest peak among the
  // children waited for so far.
  wait4(pid, &status, 0, &ru);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), ru.ru_maxrss, status};
}

// Runs a program found through PATH with its output discarded. execvp returns only on failure, and
// the 127 then makes the status non-zero.
Measure Tool(const std::vector<std::string>& argv) {
  return InChild([&] {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    return 127;
  });
}

// Goes through a shell, so the callers' redirections work. The result is what the command wrote to
// stdout, and is empty if popen fails.
std::string Run(const std::string& line) {
  std::string out;
  FILE* p = popen(line.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// "r:s" of a DER ECDSA signature.
std::string RS(const std::string& der) {
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a separate variable.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return "";
  // The get0 calls lend numbers that sig still owns, while the hex strings are new allocations
  // that need OPENSSL_free.
  char* r = BN_bn2hex(ECDSA_SIG_get0_r(sig));
  char* s = BN_bn2hex(ECDSA_SIG_get0_s(sig));
  std::string out = std::string(r) + ":" + s;
  OPENSSL_free(r);
  OPENSSL_free(s);
  ECDSA_SIG_free(sig);
  return out;
}

void MakeFile(const std::string& path, int64_t bytes) {
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The block counter below goes in at offset 8, so these four bytes survive at the start of the
  // file.
  std::memcpy(block.data(), "xar!", 4);
  std::ofstream f(path, std::ios::binary);
  // left may end below zero. For 1.5 MiB the first pass writes 1 MiB, the second the remaining 0.5
  // MiB, and left stops at -0.5 MiB.
  for (int64_t left = bytes, n = 0; left > 0; left -= static_cast<int64_t>(block.size()), ++n) {
    std::memcpy(block.data() + 8, &n, sizeof n);  // no two blocks alike
    f.write(block.data(), std::min<int64_t>(left, static_cast<int64_t>(block.size())));
  }
}

void Row(const char* name, const Measure& m, int64_t bytes) {
  std::printf("%-44s %8.2f s %9.1f MiB/s %9.1f MiB peak  %s\n", name, m.seconds,
              static_cast<double>(bytes) / (1 << 20) / m.seconds, m.peak_kib / 1024.0, m.status == 0 ? "" : "FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t size = mib << 20;
  qv::testkit::TempDir dir("qv-dl-bench");
  qv::mgmtserver::StandIn server;
  if (!server.ok()) return 1;
  const std::string served = dir.File("package.pkg");
  MakeFile(served, size);
  server.Reply("/files/package.pkg", {{"file", served}});
  const std::string url = server.BaseURL() + "/files/package.pkg";
  Run("openssl ecparam -name prime256v1 -genkey -noout -out " + dir.File("ec.key") + " 2>/dev/null");
  Run("openssl ec -in " + dir.File("ec.key") + " -pubout -out " + dir.File("ec.pub") + " 2>/dev/null");
  Run("openssl dgst -sha256 -sign " + dir.File("ec.key") + " -out " + dir.File("sig.der") + " " + served);
  // openssl writes the signature as DER, which its own -verify reads back from the file; our check
  // is given the same signature as hex r:s.
  const std::string signature = RS(ReadAll(dir.File("sig.der")));
  const std::string pub = ReadAll(dir.File("ec.pub"));
  // md5sum prints 32 hex digits and then the file name; only the digits are kept.
  const std::string md5 = Run("md5sum " + served).substr(0, 32);
  const std::string ca = server.CAText();
  auto check = [ca] {
    qv::net::ServerCheck c;
    c.expected_name = "localhost";
    auto pool = std::make_shared<qv::helper::CertPool>();
    pool->AppendCertsFromPEM(ca);
    c.pool = pool;
    return c;
  };
  std::printf("package: %lld MiB from the stand-in server over loopback HTTPS\n\n", static_cast<long long>(mib));

  (void)qv::appmng::MakePrivateDir(dir.File("ours"));
  const std::string ours_path = dir.File("ours/package.pkg");
  // The exit code tells the stages apart: 1 for the download, 2 for the MD5, 3 for the signature.
  Measure ours = InChild([&] {
    qv::appmng::DownloadOptions o;
    o.url = url;
    o.path = ours_path;
    o.size = size;
    // Without retries a failed transfer shows as FAILED instead of adding another attempt to the
    // time.
    o.retries = 0;
    o.server_check = check;
    qv::appmng::StreamDigest digest;  // as the pushed install takes them
    o.digest = &digest;
    if (!qv::appmng::DownloadFile(qv::Context::Background(), o).ok()) return 1;
    qv::appmng::PackageDigests d = digest.Finish();
    if (!qv::appmng::CheckFileMd5(d.md5_hex, md5).ok()) return 2;
    return qv::appmng::VerifyFileSign(signature, pub, d.sha256).ok() ? 0 : 3;
  });
  (void)unlink(ours_path.c_str());
  const std::string peer_path = dir.File("peer.pkg");
  Measure curl = Tool({"curl", "-s", "--cacert", server.CAPath(), "--http1.1", "-o", peer_path, url});
  Measure md5sum = Tool({"md5sum", peer_path});
  Measure verify = Tool({"openssl", "dgst", "-sha256", "-verify", dir.File("ec.pub"), "-signature", dir.File("sig.der"), peer_path});
  (void)unlink(peer_path.c_str());
  // The tools ran in sequence, so their times add up while the peak is the largest single one.
  // OR-ing the statuses keeps any failure visible.
  Measure peers{curl.seconds + md5sum.seconds + verify.seconds,
                std::max({curl.peak_kib, md5sum.peak_kib, verify.peak_kib}), curl.status | md5sum.status | verify.status};
  Row("ours: download, MD5+SHA-256 on arrival, ECDSA", ours, size);
  Row("peer: curl -o", curl, size);
  Row("peer: md5sum", md5sum, size);
  Row("peer: openssl dgst -sha256 -verify", verify, size);
  Row("peers together (one after the other)", peers, size);

  std::printf("\nrate limit (effective rate of a download of 8 s at the limit):\n");
  for (int64_t rate : {int64_t{1} << 20, int64_t{10} << 20}) {
    // Eight seconds' worth of data: 8 MiB at 1 MiB/s and 80 MiB at 10 MiB/s.
    const int64_t n = rate * 8;
    const std::string small = dir.File("rate.pkg");
    MakeFile(small, n);
    server.Reply("/files/rate.pkg", {{"file", small}});
    const std::string rurl = server.BaseURL() + "/files/rate.pkg";
    Measure m = InChild([&] {
      qv::appmng::DownloadOptions o;
      o.url = rurl;
      o.path = dir.File("ours/rate.pkg");
      o.size = n;
      o.rate = rate;
      o.retries = 0;
      o.server_check = check;
      return qv::appmng::DownloadFile(qv::Context::Background(), o).ok() ? 0 : 1;
    });
    (void)unlink(dir.File("ours/rate.pkg").c_str());
    Measure c = Tool({"curl", "-s", "--cacert", server.CAPath(), "--http1.1", "--limit-rate", std::to_string(rate),
                      "-o", dir.File("rate.out"), rurl});
    for (auto [name, mm] : {std::pair{"ours", m}, std::pair{"curl --limit-rate", c}}) {
      // Process start and connection set-up count as well. 8 MiB in 8.2 s at a 1 MiB/s limit gives
      // 0.976 MiB/s, printed as -2.4%.
      double got = static_cast<double>(n) / mm.seconds;
      std::printf("  limit %3lld MiB/s  %-18s %7.3f MiB/s  (%+.1f%%)%s\n", static_cast<long long>(rate >> 20), name,
                  got / (1 << 20), (got / static_cast<double>(rate) - 1) * 100, mm.status == 0 ? "" : "  FAILED");
    }
  }
  return 0;
}
