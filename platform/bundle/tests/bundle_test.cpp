#include "qv/bundle/bundle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>
#include <cstdlib>
#include <fstream>

#include "qv/testkit/temp_dir.h"

namespace qv::bundle {
namespace {

namespace fs = std::filesystem;

std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

TEST(InfoPlist, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* identifier;
    const char* display;
  };
  const Case cases[] = {
      {"name", Plist("<dict><key>CFBundleIdentifier</key><string>com.a</string>"
                     "<key>CFBundleName</key><string>A</string></dict>"),
       true, "com.a", "A"},
      {"display name first", Plist("<dict><key>CFBundleName</key><string>A</string>"
                                   "<key>CFBundleDisplayName</key><string>Ä b</string></dict>"),
       true, "", "Ä b"},
      {"not text", Plist("<dict><key>CFBundleIdentifier</key><integer>7</integer></dict>"), true, "", ""},
      {"array", Plist("<array><string>com.a</string></array>"), false, "", ""},
      {"garbage", "\x01\x02not a plist", false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const auto& c : cases) {
    auto info = ParseInfoPlist(c.text);
    ASSERT_EQ(info.has_value(), c.ok) << c.name;
    if (!info) continue;
    EXPECT_EQ(info->identifier, c.identifier) << c.name;
    EXPECT_EQ(info->name, c.display) << c.name;
    EXPECT_EQ(info->path, "") << c.name;
  }
}

// Outer.app/Contents/Plugins/Inner.app/Contents/MacOS/tool, and a Broken.app
// without an Info.plist around another tool.
TEST(InfoPlist, EnclosingBundleIsTheInnermostReadableOne) {
  testkit::TempDir dir("qv-bundle");
  auto write = [&](const fs::path& app, const std::string& id) {
    fs::create_directories(app / "Contents/MacOS");
    std::ofstream(app / "Contents/Info.plist")
        << Plist("<dict><key>CFBundleIdentifier</key><string>" + id + "</string></dict>");
  };
  const fs::path outer = dir / "Outer.app", inner = outer / "Contents/Plugins/Inner.app";
  write(outer, "com.outer");
  write(inner, "com.inner");
  fs::create_directories(outer / "Contents/Broken.app/Contents/MacOS");

  auto got = EnclosingBundle((inner / "Contents/MacOS/tool").string());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->identifier, "com.inner");
  EXPECT_EQ(got->path, inner.string());
  got = EnclosingBundle((outer / "Contents/Broken.app/Contents/MacOS/tool").string());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->identifier, "com.outer");
  EXPECT_FALSE(EnclosingBundle("/usr/bin/env").has_value());
}

// The same dictionary as XML and as the binary form plistutil writes: text
// values only, other types left out; an oversized file is refused.
TEST(InfoPlist, StringKeysFromXmlAndBinary) {
  testkit::TempDir dir("qv-bundle");
  const std::string xml = dir.File("Info.xml"), bin = dir.File("Info.bin");
  std::ofstream(xml) << Plist(
      "<dict><key>CFBundleIdentifier</key><string>com.a</string>"
      "<key>CFBundleShortVersionString</key><string>1.2</string>"
      "<key>LSRequiresIPhoneOS</key><true/><key>CFBundleVersion</key><integer>3</integer>"
      "<key>Nested</key><dict><key>CFBundleName</key><string>no</string></dict></dict>");
  ASSERT_EQ(std::system(("plistutil -i " + xml + " -o " + bin + " -f bin").c_str()), 0);
  for (const auto& path : {xml, bin}) {
    auto got = ReadInfoPlistFile(path, {"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion",
                                        "LSRequiresIPhoneOS", "CFBundleName"});
    ASSERT_TRUE(got.has_value()) << path;
    EXPECT_EQ(*got, (PlistStrings{{"CFBundleIdentifier", "com.a"}, {"CFBundleShortVersionString", "1.2"}})) << path;
  }
  EXPECT_FALSE(ReadInfoPlistFile(dir.File("missing"), {"k"}).has_value());
  const std::string big = dir.File("big");
  std::ofstream(big) << Plist("<dict><key>k</key><string>" + std::string(1 << 20, 'a') + "</string></dict>");
  EXPECT_FALSE(ReadInfoPlistFile(big, {"k"}).has_value());
}

// A binary property list of objects given as bytes, one-byte references.
std::string Binary(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::vector<uint32_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    out += o;
  }
  const uint64_t table = out.size();
  for (uint32_t off : offsets) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(off >> shift));
  }
  out += std::string(6, '\0') + "\x04\x01";
  for (uint64_t v : {uint64_t{objects.size()}, uint64_t{0}, table}) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  }
  return out;
}
std::string Array(int n, char ref) { return std::string(1, static_cast<char>(0xA0 | n)) + std::string(n, ref); }

// References that expand to billions of nodes, or loop, are refused before
// the parser builds anything; the same shape small enough is read.
TEST(InfoPlist, BinaryReferenceBombsAreRefused) {
  auto nested = [](int depth, int fan) {
    // {"k": a1}, a1 = [a2 x fan], ..., a<depth> = "x"
    std::vector<std::string> objs = {std::string("\xD1") + static_cast<char>(depth + 1) + "\x01"};
    for (int i = 1; i <= depth; ++i) objs.push_back(i < depth ? Array(fan, static_cast<char>(i + 1)) : "\x51x");
    objs.push_back("\x51k");
    return Binary(objs);
  };
  const std::string bomb = nested(12, 14), small = nested(3, 4);
  const std::string cycle = Binary({std::string("\xD1\x01\x02"), "\x51k", Array(1, 0)});
  EXPECT_FALSE(ReadInfoPlistStrings(bomb, {"k"}).has_value());
  EXPECT_FALSE(ParseInfoPlist(bomb).has_value());
  EXPECT_FALSE(ReadInfoPlistStrings(cycle, {"k"}).has_value());
  EXPECT_FALSE(ReadInfoPlistStrings(bomb.substr(0, bomb.size() - 5), {"k"}).has_value());
  // A text and a key with a NUL byte inside (the library aborts when either
  // is read as a C string): the text reads up to the NUL.
  const std::string nul_value = Binary({std::string("\xD1\x01\x02", 3), "\x5C" "CFBundleName", std::string("\x53" "a\0b", 4)});
  auto v = ReadInfoPlistStrings(nul_value, {"CFBundleName"});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->at("CFBundleName"), "a");
  EXPECT_EQ(ParseInfoPlist(nul_value)->name, "a");
  const std::string nul_key = Binary({std::string("\xD1\x01\x02", 3), std::string("\x53k\0k", 4), "\x51v"});
  EXPECT_TRUE(ReadInfoPlistStrings(nul_key, {"k"}).has_value());

  auto ok = ReadInfoPlistStrings(small, {"k"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->empty());  // "k" holds an array, not a text
}

}  // namespace
}  // namespace qv::bundle
