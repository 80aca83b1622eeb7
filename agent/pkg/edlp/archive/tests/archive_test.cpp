// Archives made at test time by the system's tools and by Python's tarfile
// and zipfile (which write names exactly as given, hostile ones included).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qv/agent/edlp/archive/archive.h"
#include "qv/testkit/temp_dir.h"

namespace ar = qv::agent::edlp::archive;
namespace fs = std::filesystem;
using qv::testkit::TempDir;

namespace {

// ASSERT_EQ leaves only this helper: a failed command marks the test as failed, but the test's
// next statement still runs. The macro also requires the helper to return void.
void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a Python snippet with `out` bound to the archive path.
void Py(const std::string& out, const std::string& code) {
  // The script lies beside the archive, as evil.tar.py for evil.tar; a test that lists the
  // temporary folder has to allow for it.
  std::string file = out + ".py";
  // The unnamed stream is closed at the end of this statement, so the script is fully on disk
  // before Python starts.
  std::ofstream(file) << "import tarfile, zipfile, io, sys\nout = sys.argv[1]\n" << code << "\n";
  Sh("/usr/bin/python3 " + file + " " + out);
}

// tarfile helpers for the snippets.
const char* kTarHelpers = R"(
def add(t, name, data=b'', kind=tarfile.REGTYPE, link=''):
    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data) if kind == tarfile.REGTYPE else 0
    i.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
)";

struct Fx {
  TempDir tmp{"qv-archive"};
  ar::Options opts;
  // Only the path is set; the folder is not created here, so extraction has to cope with a missing
  // root.
  Fx() { opts.extract_root = tmp.File("extract"); }
  std::string P(const std::string& name) const { return tmp.File(name); }
  // A missing root counts as empty. Extractions still alive keep their folders, so release them
  // before asking.
  bool RootEmpty() const { return !fs::exists(opts.extract_root) || fs::is_empty(opts.extract_root); }
};

// Cuts the check's folder off the front: /t/extract/check-ab/proj/.git under /t/extract/check-ab
// gives /proj/.git. It relies on conf_dir() starting with dir().
std::string Rel(const ar::Extraction& x) { return x.conf_dir().substr(x.dir().size()); }

}  // namespace

// Pins that the tar walk writes the .git members and leaves ordinary sources out, that the folder
// is private to its owner, and that its life is tied to the Extraction object.
TEST(EdlpArchive, TarWalkExtractsOnlyVersionControlMembers) {
  Fx fx;
  Py(fx.P("proj.tar.gz"), std::string(kTarHelpers) + R"(
t = tarfile.open(out, 'w:gz')
add(t, 'proj/', kind=tarfile.DIRTYPE); add(t, 'proj/.git/', kind=tarfile.DIRTYPE)
add(t, 'proj/.git/config', b'[remote "origin"]\n\turl = git@srv:grp/app.git\n'); add(t, 'proj/src/a.c', b'int x;')
t.close())");
  auto x = ar::FindAndExtract(fx.P("proj.tar.gz"), fx.opts);
  ASSERT_TRUE(x.ok()) << x.error().Text();
  ASSERT_TRUE((*x)->found());
  EXPECT_EQ(Rel(**x), "/proj/.git");
  EXPECT_EQ(Slurp((*x)->conf_dir() + "/config"), "[remote \"origin\"]\n\turl = git@srv:grp/app.git\n");
  // The source file is in the archive but must not reach the disk; the zip and 7z cases in the
  // next test expect the opposite for their ordinary members.
  EXPECT_FALSE(fs::exists((*x)->dir() + "/proj/src/a.c"));
  struct stat st {};
  ASSERT_EQ(::stat((*x)->dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Copied first, because the object that knows the path is gone after the reset.
  const std::string dir = (*x)->dir();
  x->reset();
  EXPECT_FALSE(fs::exists(dir)) << "the check's folder goes with it";
  EXPECT_TRUE(fx.RootEmpty());
}

TEST(EdlpArchive, ConfigurationDirectoryChoiceTable) {
  Fx fx;
  // Members under .git/ count even when the tar lists no directory entries.
  Py(fx.P("nodirs.tar"), std::string(kTarHelpers) + R"(
t = tarfile.open(out, 'w'); add(t, 'proj/.git/config', b'cfg'); add(t, 'proj/.git/refs/heads/main', b'x'); t.close())");
  // Holds a .git and, later, a .svn directory, both without files. The table expects /b/.svn, so
  // the first candidate is not simply kept.
  Py(fx.P("two.tar.gz"), std::string(kTarHelpers) + R"(
t = tarfile.open(out, 'w:gz'); add(t, 'a/.git/', kind=tarfile.DIRTYPE); add(t, 'b/.svn/', kind=tarfile.DIRTYPE); t.close())");
  // The __MACOSX copy comes first and also has a .git folder, but must not be chosen over the real
  // project.
  Py(fx.P("mac.zip"), R"(
z = zipfile.ZipFile(out, 'w'); z.writestr('__MACOSX/proj/.git/._config', 'junk'); z.writestr('proj/.git/config', 'cfg')
z.writestr('proj/readme', 'hello'); z.close())");
  // A directory whose name merely ends in .git counts as well, and here it comes before a plain
  // .git.
  Py(fx.P("backup.zip"), R"(
z = zipfile.ZipFile(out, 'w'); z.writestr('backup.git/HEAD', 'ref'); z.writestr('p/.git/config', 'cfg'); z.close())");
  Py(fx.P("root.zip"), R"(
z = zipfile.ZipFile(out, 'w'); z.writestr('.git/config', 'cfg'); z.close())");
  Py(fx.P("plain.zip"), R"(
z = zipfile.ZipFile(out, 'w'); z.writestr('docs/a.txt', 'a'); z.close())");
  Sh("mkdir -p " + fx.P("seven/proj/.git") + " && echo cfg > " + fx.P("seven/proj/.git/config") + " && echo hi > " +
     fx.P("seven/proj/main.c") + " && cd " + fx.P("seven") + " && 7z a -bd -bso0 ../proj.7z proj");
  // The same tree as the 7z case, packed as a gzip tar under the short .tgz ending for the refusal
  // check below.
  Sh("cd " + fx.P("seven") + " && tar czf ../proj.tgz proj");

  struct Case {
    const char* archive;
    std::string conf;       // relative to the check's folder; empty: nothing found
    const char* also;       // a member that must be on disk too
  } cases[] = {
      {"nodirs.tar", "/proj/.git", "proj/.git/refs/heads/main"},
      {"two.tar.gz", "/b/.svn", nullptr},
      {"mac.zip", "/proj/.git", "proj/readme"},
      {"backup.zip", "/backup.git", "p/.git/config"},
      {"root.zip", "/.git", ".git/config"},
      {"plain.zip", "", nullptr},
      {"proj.7z", "/proj/.git", "proj/main.c"},
  };
  for (const auto& c : cases) {
    auto x = ar::FindAndExtract(fx.P(c.archive), fx.opts);
    ASSERT_TRUE(x.ok()) << c.archive << ": " << x.error().Text();
    // Rel is called only when something was found; otherwise the empty string is compared with the
    // empty conf of plain.zip.
    EXPECT_EQ((*x)->found() ? Rel(**x) : "", c.conf) << c.archive;
    if (c.also) {
      EXPECT_TRUE(fs::exists((*x)->dir() + "/" + c.also)) << c.archive << " lacks " << c.also;
    }
    // A check that finds nothing still succeeds and has a folder, but must leave no extracted file
    // in it.
    if (!(*x)->found()) {
      EXPECT_TRUE(fs::is_empty((*x)->dir())) << c.archive;
    }
  }
  // Each result died at the end of its loop pass, so no check folder may be left by now.
  EXPECT_TRUE(fx.RootEmpty());
  auto tgz = ar::FindAndExtract(fx.P("proj.tgz"), fx.opts);
  // The .tar.gz ending is accepted in the other tests, while .tgz with the same kind of content is
  // expected to fail with the general archive reader's message.
  ASSERT_FALSE(tgz.ok());
  EXPECT_EQ(tgz.error().Text(), "unarr: No valid RAR, ZIP, 7Z or TAR archive");
  auto missing = ar::FindAndExtract(fx.P("missing.zip"), fx.opts);
  EXPECT_EQ(missing.error().Text(), "unarr: File not found");
}

// Tries to overwrite a file outside the check's folder by dot-dot names, absolute names, symbolic
// links and a hard link. The file's text must survive each archive, while the harmless config
// member is still extracted.
TEST(EdlpArchive, TraversalMembersNeverTouchTheCanary) {
  Fx fx;
  const std::string canary = fx.P("canary");
  std::ofstream(canary) << "untouched";
  fs::create_directories(fx.opts.extract_root);
  // Relative to a check folder (extract/check-XXXXXX), ../../canary is the canary.
  const std::string hostile = std::string(kTarHelpers) + R"(
canary = sys.argv[1].rsplit('/', 1)[0] + '/canary'
def members(t):
    add(t, 'proj/.git/', kind=tarfile.DIRTYPE)
    add(t, '../../canary', b'dotdot'); add(t, 'proj/.git/../../../../canary', b'inner')
    add(t, canary, b'absolute')
    add(t, 'proj/.git/up', kind=tarfile.SYMTYPE, link='../../../../canary'); add(t, 'proj/.git/up', b'through link')
    add(t, 'proj/.git/abs', kind=tarfile.SYMTYPE, link=canary); add(t, 'proj/.git/abs', b'through abs link')
    add(t, 'proj/.git/hard', kind=tarfile.LNKTYPE, link='../../canary')
    add(t, 'proj/.git/config', b'cfg')
)";
  // The dot-dot counts are exact: from extract/check-XXXXXX/proj/.git, four steps up pass proj,
  // the check's folder and extract, and end beside the canary. The up and abs names come twice,
  // first as a link and then as a file, to catch writing through an existing link.
  Py(fx.P("evil.tar.gz"), hostile + "t = tarfile.open(out, 'w:gz'); members(t); t.close()");
  Py(fx.P("evil.tar"), hostile + "t = tarfile.open(out, 'w'); members(t); t.close()");
  // A zip marks a symbolic link by the Unix mode in the upper 16 bits of external_attr, with the
  // target as the member's data. A plain member of the same name follows, as in the tar.
  Py(fx.P("evil.zip"), R"(
canary = sys.argv[1].rsplit('/', 1)[0] + '/canary'
z = zipfile.ZipFile(out, 'w')
z.writestr('proj/.git/config', 'cfg'); z.writestr('../../canary', 'dotdot'); z.writestr(canary, 'absolute')
z.writestr('proj/../../../canary', 'inner')
i = zipfile.ZipInfo('proj/.git/up'); i.external_attr = (0o120777 << 16); z.writestr(i, '../../../../canary')
z.writestr('proj/.git/up', 'through link'); z.close())");
  for (const char* a : {"evil.tar.gz", "evil.tar", "evil.zip"}) {
    auto x = ar::FindAndExtract(fx.P(a), fx.opts);
    // Refused members are skipped; the archive may still be read or fail,
    // but nothing outside the check's folder changes.
    ASSERT_TRUE(x.ok()) << a << ": " << x.error().Text();
    ASSERT_TRUE((*x)->found()) << a;
    // Good members beside refused ones must still arrive, so refusal works per member and not per
    // archive.
    EXPECT_EQ(Slurp((*x)->conf_dir() + "/config"), "cfg") << a;
    EXPECT_EQ(Slurp(canary), "untouched") << a;
  }
  // Nothing was created beside the canary either.
  for (const auto& e : fs::directory_iterator(fx.tmp.path())) {
    std::string n = e.path().filename();
    // The evil. prefix covers the archives and their generator scripts; another name would be a
    // file that escaped.
    EXPECT_TRUE(n == "canary" || n == "extract" || n.starts_with("evil.")) << n;
  }
  EXPECT_TRUE(fx.RootEmpty());
}

TEST(EdlpArchive, BombsAndLyingSizesStayWithinBounds) {
  Fx fx;
  // The limits are 1 MiB written, 100 members and 16 MiB scanned, small enough for each archive
  // below to break one of them quickly.
  fx.opts.limits = {.max_bytes = 1 << 20, .max_members = 100, .max_scanned = 16 << 20};
  // 32 MiB of zeros under .git (extracted by both readers), then too many members.
  Py(fx.P("bomb.tar.gz"), std::string(kTarHelpers) + R"(
t = tarfile.open(out, 'w:gz', compresslevel=1); add(t, 'p/.git/config', b'cfg'); add(t, 'p/.git/objects/big', bytes(32 << 20)); t.close())");
  // Deflate shrinks the 32 MiB of zeros to a small file, so the limit has to act on the unpacked
  // bytes and not on the archive's size.
  Py(fx.P("bomb.zip"), R"(
z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED); z.writestr('p/.git/config', 'cfg'); z.writestr('p/blob', bytes(32 << 20)); z.close())");
  // 64 MiB walked past before anything of interest.
  Py(fx.P("walk.tar.gz"), std::string(kTarHelpers) + R"(
t = tarfile.open(out, 'w:gz', compresslevel=1); add(t, 'filler', bytes(64 << 20)); add(t, 'p/.git/config', b'cfg'); t.close())");
  // 300 members of one byte each stay far below the byte limits, so only the limit of 100 members
  // can stop this one.
  Py(fx.P("many.tar"), std::string(kTarHelpers) + R"(
t = tarfile.open(out, 'w')
for i in range(300): add(t, 'p/.git/o%d' % i, b'x')
t.close())");
  // Declared sizes of 10 bytes for 4 MiB of data, in both zip headers.
  Py(fx.P("liar.zip"), R"(
import struct
b = io.BytesIO(); z = zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED); z.writestr('p/.git/config', bytes(4 << 20)); z.close()
d = bytearray(b.getvalue())
d[22:26] = struct.pack('<I', 10)
c = d.rfind(b'PK\x01\x02'); d[c+24:c+28] = struct.pack('<I', 10)
open(out, 'wb').write(d))");
  for (const char* a : {"bomb.tar.gz", "bomb.zip", "walk.tar.gz", "many.tar"}) {
    auto x = ar::FindAndExtract(fx.P(a), fx.opts);
    ASSERT_FALSE(x.ok()) << a;
    EXPECT_TRUE(x.error().Is(ar::ErrLimit())) << a << ": " << x.error().Text();
    // A failed extraction hands out no object to clean up after it, so the call itself must have
    // removed its folder.
    EXPECT_TRUE(fx.RootEmpty()) << a;
  }
  // Both outcomes are accepted: the reader may refuse the false size, or succeed as long as the
  // files on disk stay within 1 MiB, though the data unpacks to 4 MiB.
  auto liar = ar::FindAndExtract(fx.P("liar.zip"), fx.opts);
  if (liar.ok()) {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator((*liar)->dir())) {
      if (e.is_regular_file()) total += e.file_size();
    }
    EXPECT_LE(total, fx.opts.limits.max_bytes);
  }
  // Overwriting the result drops a possible Extraction, and its folder with it, before the root is
  // checked.
  liar = qv::Error("released");
  EXPECT_TRUE(fx.RootEmpty());
}

TEST(EdlpArchive, NonUtf8NamesAreRefusedOneByOne) {
  Fx fx;
  // Latin-1 stores the two characters as the single bytes FF and FE, which are not valid UTF-8.
  // The GNU format matters because Python's default pax format would add a UTF-8 copy of the name.
  Py(fx.P("names.tar"), std::string(kTarHelpers) + R"(
t = tarfile.open(out, 'w', encoding='latin-1', format=tarfile.GNU_FORMAT)
add(t, 'p/.git/\xff\xfe', b'bad'); add(t, 'p/.git/config', b'cfg'); t.close())");
  auto x = ar::FindAndExtract(fx.P("names.tar"), fx.opts);
  ASSERT_TRUE(x.ok()) << x.error().Text();
  ASSERT_TRUE((*x)->found());
  EXPECT_EQ(Slurp((*x)->conf_dir() + "/config"), "cfg");
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator((*x)->conf_dir())) ++n;
  EXPECT_EQ(n, 1u) << "the badly named member was not written";
}

// Both extractions of one archive are alive at once, so a folder named after the archive alone
// would clash here.
TEST(EdlpArchive, ChecksUseSeparateFolders) {
  Fx fx;
  Py(fx.P("a.zip"), "z = zipfile.ZipFile(out, 'w'); z.writestr('.git/config', 'a'); z.close()");
  auto x1 = ar::FindAndExtract(fx.P("a.zip"), fx.opts);
  auto x2 = ar::FindAndExtract(fx.P("a.zip"), fx.opts);
  ASSERT_TRUE(x1.ok() && x2.ok());
  EXPECT_NE((*x1)->dir(), (*x2)->dir());
  x1->reset();
  EXPECT_EQ(Slurp((*x2)->conf_dir() + "/config"), "a") << "one check's clean-up leaves the other's files";
}

TEST(EdlpArchive, ClearExtractDestDir) {
  TempDir tmp("qv-archive");
  const std::string d = tmp.File("x/tmp");
  fs::create_directories(d + "/sub/deep");
  std::ofstream(d + "/f") << "1";
  std::ofstream(tmp.File("keep")) << "kept";
  fs::create_symlink(tmp.File("keep"), d + "/link");
  // This link leads back to the folder that holds both the directory being cleared and the keep
  // file, so following it would delete far more than the target.
  fs::create_directory_symlink(tmp.path(), d + "/dirlink");
  ASSERT_TRUE(ar::ClearExtractDestDir(d).ok());
  // Only the contents go; the directory itself has to remain.
  EXPECT_TRUE(fs::exists(d));
  EXPECT_TRUE(fs::is_empty(d));
  EXPECT_EQ(Slurp(tmp.File("keep")), "kept") << "links are removed, never followed";
  EXPECT_TRUE(ar::ClearExtractDestDir("/tmp").ok());
  EXPECT_TRUE(fs::exists(tmp.File("keep")));
}
