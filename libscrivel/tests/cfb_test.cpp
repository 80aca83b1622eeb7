#include <gtest/gtest.h>
#include <zlib.h>

#include <ios>
#include <map>
#include <string>

#include "cfb/compound_file_reader.h"
#include "office97_support.h"

namespace scrivel {
namespace {

using namespace testing;
using CFB::CompoundFileReader;

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
  return s;
}

std::string ReadStream(CompoundFileReader& reader, const std::string& name) {
  auto root = reader.GetRootEntry();
  auto entry = reader.FindObject(root->childID, name.c_str());
  if (!entry) return "<missing>";
  if (entry->size == 0) return "";
  reader.Seek(entry.get(), 0);
  std::string out(entry->size, '\0');
  out.resize(reader.ReadFile(out.data(), out.size()));
  return out;
}

const Streams kStreams = {{"A", Bytes(5000, 1)}, {"B", Bytes(4095, 2)}, {"C", Bytes(4096, 3)},
                          {"D", Bytes(100, 4)},  {"E", ""}};

TEST(CfbReader, ReadsBothVersionsOnBothSidesOfTheMiniStreamCutoff) {
  TempDir dir;
  for (const char* version : {"--version 3", "--version 4"}) {
    SCOPED_TRACE(version);
    CompoundFileReader reader;
    reader.OpenCFB(MakeCfb(dir, "v.cfb", kStreams, version));
    EXPECT_EQ(reader.SectorSize(), std::string(version) == "--version 3" ? 512u : 4096u);
    // B (4095 bytes) lives in the mini stream, C (4096) in regular sectors.
    for (const auto& [name, bytes] : kStreams) EXPECT_EQ(ReadStream(reader, name), bytes) << name;
    reader.Close();
  }
}

TEST(CfbReader, FindsFatSectorsBeyondTheHeaderThroughTheDifat) {
  TempDir dir;
  Streams streams = {{"A", Bytes(5000, 5)}, {"D", Bytes(100, 6)}};
  CompoundFileReader reader;
  // Data from sector 14000 on: its FAT entries lie in FAT sector 109 and up.
  reader.OpenCFB(MakeCfb(dir, "difat.cfb", streams, "--high-sector 14000"));
  EXPECT_GT(reader.GetFileInfo().numDIFATSector, 0u);
  EXPECT_EQ(ReadStream(reader, "A"), streams[0].second);
  EXPECT_EQ(ReadStream(reader, "D"), streams[1].second);
}

TEST(CfbReader, AChainThatEndsEarlyGivesFewerBytesOrCorruption) {
  TempDir dir;
  for (const char* cut : {"A", "D"}) {
    SCOPED_TRACE(cut);
    CompoundFileReader reader;
    reader.OpenCFB(MakeCfb(dir, "cut.cfb", kStreams, std::string("--cut ") + cut));
    auto root = reader.GetRootEntry();
    auto entry = reader.FindObject(root->childID, cut);
    ASSERT_TRUE(entry);
    std::string buf(entry->size, '\0');
    reader.Seek(entry.get(), 0);
    EXPECT_EQ(reader.ReadFile(buf.data(), buf.size()), std::string(cut) == "A" ? 512u : 64u);
    reader.Seek(entry.get(), 0);
    EXPECT_THROW(reader.MustReadFile(buf.data(), buf.size()), CFB::FileCorrupted);
    EXPECT_THROW(reader.Seek(entry.get(), 700), std::out_of_range);
  }
}

TEST(CfbReader, ADirectoryCycleIsCorruptionNotAnEndlessWalk) {
  TempDir dir;
  CompoundFileReader reader;
  reader.OpenCFB(MakeCfb(dir, "cycle.cfb", kStreams, "--dir-cycle"));
  auto root = reader.GetRootEntry();
  EXPECT_TRUE(reader.FindObject(root->childID, "A"));  // found before the loop is met
  EXPECT_THROW(reader.FindObject(root->childID, "missing"), CFB::FileCorrupted);
  EXPECT_THROW(reader.EnumFiles(root.get(), 0, [](const CFB::COMPOUND_FILE_ENTRY*, const std::u16string&, int) {}),
               CFB::FileCorrupted);
}

TEST(CfbReader, RefusesShortForeignAndMissingFiles) {
  TempDir dir;
  std::string good = ReadFile(MakeCfb(dir, "good.cfb", kStreams));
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
      EXPECT_THROW(reader.OpenCFB(dir.File("bad.cfb")), std::ios_base::failure);
    }
    if (what == "corrupt") {
      EXPECT_THROW(reader.OpenCFB(dir.File("bad.cfb")), CFB::FileCorrupted);
    }
    if (what == "format") {
      EXPECT_THROW(reader.OpenCFB(dir.File("bad.cfb")), CFB::WrongFormat);
    }
  }
  CompoundFileReader reader;
  EXPECT_THROW(reader.OpenCFB(dir.File("absent.cfb")), std::ios_base::failure);
  // 1536 bytes with a readable root entry open.
  WriteFile(dir.File("small.cfb"), good.substr(0, 1536));
  CompoundFileReader small;
  EXPECT_NO_THROW(small.OpenCFB(dir.File("small.cfb")));
}

TEST(CfbReader, SeeksSkipsAndLooksUpEntriesWithinBounds) {
  TempDir dir;
  CompoundFileReader reader;
  reader.OpenCFB(MakeCfb(dir, "v.cfb", kStreams));
  auto root = reader.GetRootEntry();
  auto empty = reader.FindObject(root->childID, "E");
  ASSERT_TRUE(empty);
  try {
    reader.Seek(empty.get(), 0);
    ADD_FAILURE() << "seek into an empty stream";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "cfb seek out of sector range");
  }
  for (const char* name : {"A", "D"}) {
    auto entry = reader.FindObject(root->childID, name);
    reader.Seek(entry.get(), 10);
    EXPECT_EQ(reader.TellG(), 10u);
    reader.Advance(entry->size - 10);  // to the exact end
    EXPECT_TRUE(reader.IsEof());
    reader.Seek(entry.get(), 0);
    EXPECT_THROW(reader.Advance(entry->size + 1), std::out_of_range);
  }
  EXPECT_FALSE(reader.GetEntry(CFB::kNoStream));
  EXPECT_THROW(reader.GetEntry(1000000), std::invalid_argument);
  EXPECT_FALSE(reader.FindObject(root->childID, "a"));  // names match case-sensitively
}

// Path, size and CRC-32 of every stream, as olefile lists them.
std::map<std::string, std::string> OlefileStreams(const std::string& path) {
  std::string script =
      "import olefile, sys, zlib\n"
      "o = olefile.OleFileIO(sys.argv[1])\n"
      "for e in o.listdir(streams=True):\n"
      "    d = o.openstream(e).read()\n"
      "    print('/'.join(e) + '\\t%d\\t%08x' % (len(d), zlib.crc32(d)))\n";
  std::map<std::string, std::string> out;
  std::istringstream lines(Shell(std::string(kPython) + " -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" '" + path + "'"));
  for (std::string line; std::getline(lines, line);) {
    auto tab = line.find('\t');
    out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

std::map<std::string, std::string> OurStreams(const std::string& path) {
  CompoundFileReader reader;
  reader.OpenCFB(path);
  auto root = reader.GetRootEntry();
  std::vector<std::pair<std::string, CFB::COMPOUND_FILE_ENTRY>> found;
  reader.EnumFiles(root.get(), 0, [&](const CFB::COMPOUND_FILE_ENTRY* e, const std::u16string& dir, int) {
    if (!CompoundFileReader::IsStream(e)) return;
    std::u16string prefix = dir;
    for (auto& c : prefix) c = c == u'\n' ? u'/' : c;
    std::string name = CFB::helper::UTF16ToUTF8(prefix) + (prefix.empty() ? "" : "/") +
                       CompoundFileReader::EntryName(e);
    found.emplace_back(name, *e);
  });
  std::map<std::string, std::string> out;
  for (auto& [name, entry] : found) {
    std::string data(entry.size, '\0');
    if (entry.size > 0) {
      reader.Seek(&entry, 0);
      reader.MustReadFile(data.data(), data.size());
    }
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    char line[64];
    std::snprintf(line, sizeof line, "%zu\t%08lx", data.size(), crc);
    out[name] = line;
  }
  return out;
}

TEST(CfbReader, AgreesWithOlefileOnLibreOfficeDocuments) {
  if (Shell(std::string(kPython) + " -c 'import olefile; print(1)'").empty()) GTEST_SKIP() << "python3-olefile";
  TempDir dir;
  for (const char* name : {"long.doc", "sheet.xls", "deck.ppt", "pictures.doc", "pictures.xls", "pictures.ppt"}) {
    SCOPED_TRACE(name);
    std::string path = Fixture(dir, name);
    auto theirs = OlefileStreams(path);
    EXPECT_GE(theirs.size(), 4u);
    EXPECT_EQ(OurStreams(path), theirs);
  }
}

}  // namespace
}  // namespace scrivel
