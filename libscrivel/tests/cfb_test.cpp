/*
 * Builds compound files with MakeCfb in a temporary directory, reads them back through
 * CompoundFileReader and checks both the bytes and the error codes. Most tests take the same path:
 * open the file, get the root entry, look up a stream from the root's childID, seek to it, then
 * read. The Must helpers turn a failed status into a test failure and hand back the value. Damaged
 * files test the failure side, and the last test compares the reader's stream list with that of
 * olefile.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <ios>
#include <map>
#include <string>

#include "cfb/compound_file_reader.h"
#include "cfb/ole_stream.h"
#include "office97_support.h"

namespace scrivel {
namespace {

using namespace testing;
using CFB::CompoundFileReader;

// Since 131 is odd, i * 131 alone would repeat every 256 bytes and make all 512-byte sectors
// alike. The i >> 7 term prevents that: with seed 1, byte 0 is 17 and byte 512 is 21, so sectors
// read in the wrong order show up as a mismatch.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
  return s;
}

// The value of a result the test expects to be there.
template <class T>
T Must(CFB::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.status().message();
  // Moving the value out lets a result hold a type that cannot be copied.
  return std::move(*r);
}
void Must(const CFB::Status& st) { EXPECT_TRUE(st.ok()) << st.message(); }

// Returns a marker for an absent stream, so that it cannot be confused with an empty one.
std::string ReadStream(CompoundFileReader& reader, const std::string& name) {
  auto root = Must(reader.GetRootEntry());
  auto entry = Must(reader.FindObject(root->childID, name.c_str()));
  if (!entry) return "<missing>";
  // Seek refuses an empty stream with kOutOfRange, even at offset 0, so it must not be called
  // here.
  if (entry->size == 0) return "";
  Must(reader.Seek(entry.get(), 0));
  std::string out(entry->size, '\0');
  // Shrinking to the count actually read makes a short read fail the caller's comparison instead
  // of being padded with zeros.
  out.resize(Must(reader.ReadFile(out.data(), out.size())));
  return out;
}

// The sizes straddle the 4096-byte cutoff. A needs ten 512-byte sectors (9 * 512 = 4608, then 392
// bytes) and D two 64-byte mini sectors (64 + 36), so both have a chain to follow. E has no data
// at all.
const Streams kStreams = {{"A", Bytes(5000, 1)}, {"B", Bytes(4095, 2)}, {"C", Bytes(4096, 3)},
                          {"D", Bytes(100, 4)},  {"E", ""}};

TEST(CfbReader, ReadsBothVersionsOnBothSidesOfTheMiniStreamCutoff) {
  TempDir dir;
  for (const char* version : {"--version 3", "--version 4"}) {
    SCOPED_TRACE(version);
    CompoundFileReader reader;
    Must(reader.OpenCFB(MakeCfb(dir, "v.cfb", kStreams, version)));
    EXPECT_EQ(reader.SectorSize(), std::string(version) == "--version 3" ? 512u : 4096u);
    // B (4095 bytes) lives in the mini stream, C (4096) in regular sectors.
    for (const auto& [name, bytes] : kStreams) EXPECT_EQ(ReadStream(reader, name), bytes) << name;
    reader.Close();
  }
}

// The header has room for 109 FAT sector locations, and a 512-byte FAT sector maps 128 sectors,
// which covers sectors 0 to 13951. Sector 14000 belongs to FAT sector 14000 / 128 = 109, counted
// from 0, the first one that only the DIFAT can locate.
TEST(CfbReader, FindsFatSectorsBeyondTheHeaderThroughTheDifat) {
  TempDir dir;
  Streams streams = {{"A", Bytes(5000, 5)}, {"D", Bytes(100, 6)}};
  CompoundFileReader reader;
  // Data from sector 14000 on: its FAT entries lie in FAT sector 109 and up.
  Must(reader.OpenCFB(MakeCfb(dir, "difat.cfb", streams, "--high-sector 14000")));
  // Without this check the test could pass on a file that never needed the DIFAT.
  EXPECT_GT(reader.GetFileInfo().numDIFATSector, 0u);
  EXPECT_EQ(ReadStream(reader, "A"), streams[0].second);
  EXPECT_EQ(ReadStream(reader, "D"), streams[1].second);
}

// A and D cover the regular and the mini chain. The directory entry keeps the full size while the
// chain ends after one unit, so ReadFile succeeds with 512 or 64 bytes and ReadExact reports
// corruption.
TEST(CfbReader, AChainThatEndsEarlyGivesFewerBytesOrCorruption) {
  TempDir dir;
  for (const char* cut : {"A", "D"}) {
    SCOPED_TRACE(cut);
    CompoundFileReader reader;
    Must(reader.OpenCFB(MakeCfb(dir, "cut.cfb", kStreams, std::string("--cut ") + cut)));
    auto root = Must(reader.GetRootEntry());
    auto entry = Must(reader.FindObject(root->childID, cut));
    ASSERT_TRUE(entry);
    std::string buf(entry->size, '\0');
    Must(reader.Seek(entry.get(), 0));
    EXPECT_EQ(Must(reader.ReadFile(buf.data(), buf.size())), std::string(cut) == "A" ? 512u : 64u);
    // The read above moved the position, so ReadExact needs a new seek to start at the beginning.
    Must(reader.Seek(entry.get(), 0));
    EXPECT_EQ(reader.ReadExact(buf.data(), buf.size()).code(), CFB::Errc::kCorrupted);
    // For A, 700 is within the stated size of 5000 but past the single 512-byte sector that is
    // left, so the chain sets the limit here, not the size.
    EXPECT_EQ(reader.Seek(entry.get(), 700).code(), CFB::Errc::kOutOfRange);
  }
}

TEST(CfbReader, ADirectoryCycleIsCorruptionNotAnEndlessWalk) {
  TempDir dir;
  CompoundFileReader reader;
  Must(reader.OpenCFB(MakeCfb(dir, "cycle.cfb", kStreams, "--dir-cycle")));
  auto root = Must(reader.GetRootEntry());
  EXPECT_TRUE(Must(reader.FindObject(root->childID, "A")));  // found before the loop is met
  // A name that is not there forces the search on into the loop.
  EXPECT_EQ(reader.FindObject(root->childID, "missing").status().code(), CFB::Errc::kCorrupted);
  EXPECT_EQ(reader.EnumFiles(root.get(), 0, [](const CFB::COMPOUND_FILE_ENTRY*, const std::u16string&, int) {}).code(),
            CFB::Errc::kCorrupted);
}

TEST(CfbReader, RefusesShortForeignAndMissingFiles) {
  TempDir dir;
  std::string good = ReadFile(MakeCfb(dir, "good.cfb", kStreams));
  // 511 bytes is one short of a 512-byte header, and 1535 is one short of the 1536-byte prefix
  // that opens at the end of this test. The third case keeps the full length and changes only the
  // eight signature bytes.
  struct Case {
    std::string bytes;
    const char* what;
  } cases[] = {
      {good.substr(0, 511), "short"},
      {good.substr(0, 1535), "corrupt"},
      {"XXXXXXXX" + good.substr(8), "format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir.File("bad.cfb"), c.bytes);
    CompoundFileReader reader;
    std::string what = c.what;
    if (what == "short") {
      EXPECT_EQ(reader.OpenCFB(dir.File("bad.cfb")).code(), CFB::Errc::kIo);
    }
    if (what == "corrupt") {
      EXPECT_EQ(reader.OpenCFB(dir.File("bad.cfb")).code(), CFB::Errc::kCorrupted);
    }
    if (what == "format") {
      EXPECT_EQ(reader.OpenCFB(dir.File("bad.cfb")).code(), CFB::Errc::kWrongFormat);
    }
  }
  CompoundFileReader reader;
  EXPECT_EQ(reader.OpenCFB(dir.File("absent.cfb")).code(), CFB::Errc::kIo);
  // 1536 bytes with a readable root entry open.
  WriteFile(dir.File("small.cfb"), good.substr(0, 1536));
  CompoundFileReader small;
  // Stream A alone has 5000 bytes, so a successful open does not mean that the stream data is
  // present.
  EXPECT_TRUE(small.OpenCFB(dir.File("small.cfb")).ok());
}

TEST(CfbReader, SeeksSkipsAndLooksUpEntriesWithinBounds) {
  TempDir dir;
  CompoundFileReader reader;
  Must(reader.OpenCFB(MakeCfb(dir, "v.cfb", kStreams)));
  auto root = Must(reader.GetRootEntry());
  auto empty = Must(reader.FindObject(root->childID, "E"));
  ASSERT_TRUE(empty);
  CFB::Status seek = reader.Seek(empty.get(), 0);
  EXPECT_EQ(seek.code(), CFB::Errc::kOutOfRange) << "seek into an empty stream";
  EXPECT_EQ(seek.message(), "cfb seek out of sector range");
  for (const char* name : {"A", "D"}) {
    auto entry = Must(reader.FindObject(root->childID, name));
    // From offset 10, the advance below covers 4990 bytes for A and 90 for D.
    Must(reader.Seek(entry.get(), 10));
    EXPECT_EQ(reader.TellG(), 10u);
    Must(reader.Advance(entry->size - 10));  // to the exact end
    EXPECT_TRUE(reader.IsEof());
    Must(reader.Seek(entry.get(), 0));
    EXPECT_EQ(reader.Advance(entry->size + 1).code(), CFB::Errc::kOutOfRange);
  }
  // The "no stream" id is a successful lookup with an empty result, while an id beyond the
  // directory is an error.
  EXPECT_FALSE(Must(reader.GetEntry(CFB::kNoStream)));
  EXPECT_EQ(reader.GetEntry(1000000).status().code(), CFB::Errc::kInvalidEntry);
  EXPECT_FALSE(Must(reader.FindObject(root->childID, "a")));  // names match case-sensitively
}

TEST(CfbReader, BadUtf16IsAStatusNotAnException) {
  std::u16string lone_high = u"a";
  lone_high.push_back(static_cast<char16_t>(0xD800));
  auto text = CFB::helper::UTF16ToUTF8(lone_high);
  EXPECT_EQ(text.status().code(), CFB::Errc::kBadName);
  std::string out = "kept";
  const char bytes[] = {'\x00', '\xDC', 'a', '\x00'};  // a lone low surrogate first
  // The length counts UTF-16 units, not bytes: the four bytes are 0xDC00 and 'a'. A failed append
  // must leave the output string as it was.
  EXPECT_EQ(CFB::helper::AppendUTF16LEAsUTF8(bytes, 2, out).code(), CFB::Errc::kBadName);
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(Must(CFB::helper::UTF16ToUTF8(u"\u00e9t\u00e9")), "\xc3\xa9t\xc3\xa9");
}

// The Office 97 parsers' side: each kind of failure becomes the exception
// those parsers have always caught.
TEST(CfbReader, OleStreamThrowsTheExceptionOfEachKind) {
  // Returns the name of the first handler that matches. An exception of another type leaves the
  // lambda.
  auto throws = [](CFB::Errc code) -> std::string {
    try {
      CFB::Check(CFB::Status(code, "why"));
      return "nothing";
    } catch (const CFB::WrongFormat&) {
      return "WrongFormat";
    } catch (const CFB::FileCorrupted&) {
      return "FileCorrupted";
    } catch (const std::ios_base::failure&) {
      return "ios_base::failure";
    } catch (const std::out_of_range&) {
      return "out_of_range";
    } catch (const std::invalid_argument&) {
      return "invalid_argument";
    } catch (const std::range_error&) {
      return "range_error";
    }
  };
  const std::pair<CFB::Errc, std::string> cases[] = {
      {CFB::Errc::kOk, "nothing"},
      {CFB::Errc::kWrongFormat, "WrongFormat"},
      {CFB::Errc::kCorrupted, "FileCorrupted"},
      {CFB::Errc::kIo, "ios_base::failure"},
      {CFB::Errc::kOutOfRange, "out_of_range"},
      {CFB::Errc::kInvalidEntry, "invalid_argument"},
      {CFB::Errc::kBadName, "range_error"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(throws(code), want) << static_cast<int>(code);
}

// Path, size and CRC-32 of every stream, as olefile lists them.
std::map<std::string, std::string> OlefileStreams(const std::string& path) {
  // Each output line is path, size and CRC separated by tabs, in the same number format that
  // OurStreams prints, so the two maps can be compared as text.
  std::string script =
      "import olefile, sys, zlib\n"
      "o = olefile.OleFileIO(sys.argv[1])\n"
      "for e in o.listdir(streams=True):\n"
      "    d = o.openstream(e).read()\n"
      "    print('/'.join(e) + '\\t%d\\t%08x' % (len(d), zlib.crc32(d)))\n";
  std::map<std::string, std::string> out;
  // The quoted 'EOF' keeps the shell from expanding anything in the script. The path arrives as
  // sys.argv[1].
  std::istringstream lines(Shell(std::string(kPython) + " -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" '" + path + "'"));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first tab only, so the value keeps both size and CRC.
    auto tab = line.find('\t');
    out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

std::map<std::string, std::string> OurStreams(const std::string& path) {
  CompoundFileReader reader;
  Must(reader.OpenCFB(path));
  auto root = Must(reader.GetRootEntry());
  // Entries are copied during the walk and read afterwards, so seeking does not interfere with the
  // enumeration.
  std::vector<std::pair<std::string, CFB::COMPOUND_FILE_ENTRY>> found;
  Must(reader.EnumFiles(root.get(), 0, [&](const CFB::COMPOUND_FILE_ENTRY* e, const std::u16string& dir, int) {
    if (!CompoundFileReader::IsStream(e)) return;
    std::u16string prefix = dir;
    // The reader separates directory levels with newlines, while the olefile side joins them with
    // slashes.
    for (auto& c : prefix) c = c == u'\n' ? u'/' : c;
    std::string name = Must(CFB::helper::UTF16ToUTF8(prefix)) + (prefix.empty() ? "" : "/") +
                       Must(CompoundFileReader::EntryName(e));
    found.emplace_back(name, *e);
  }));
  std::map<std::string, std::string> out;
  for (auto& [name, entry] : found) {
    std::string data(entry.size, '\0');
    // An empty stream skips the seek but is still listed, with size 0 and CRC 00000000.
    if (entry.size > 0) {
      Must(reader.Seek(&entry, 0));
      Must(reader.ReadExact(data.data(), data.size()));
    }
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    char line[64];
    std::snprintf(line, sizeof line, "%zu\t%08lx", data.size(), crc);
    out[name] = line;
  }
  return out;
}

TEST(CfbReader, AgreesWithOlefileOnLibreOfficeDocuments) {
  // A failed import prints no "1", so the empty output means the module is not available.
  if (Shell(std::string(kPython) + " -c 'import olefile; print(1)'").empty()) GTEST_SKIP() << "python3-olefile";
  TempDir dir;
  for (const char* name : {"long.doc", "sheet.xls", "deck.ppt", "pictures.doc", "pictures.xls", "pictures.ppt"}) {
    SCOPED_TRACE(name);
    std::string path = Fixture(dir, name);
    auto theirs = OlefileStreams(path);
    // Two empty maps would compare equal, so a minimum count is required first.
    EXPECT_GE(theirs.size(), 4u);
    EXPECT_EQ(OurStreams(path), theirs);
  }
}

}  // namespace
}  // namespace scrivel
