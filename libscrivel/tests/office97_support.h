// Helpers of the Office 97-2003 tests: compound files written by
// cfb_writer.py, unpacked fixtures, byte builders and word comparison.
#pragma once

#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace scrivel::testing {

inline const std::string kOffice97Fixtures = std::string(SCRIVEL_FIXTURES) + "/office97";
// The system Python, which has python3-olefile.
inline const char kPython[] = "/usr/bin/python3";

using Streams = std::vector<std::pair<std::string, std::string>>;

// A compound file holding the streams, written by cfb_writer.py with options.
inline std::string MakeCfb(const TempDir& dir, const std::string& name, const Streams& streams,
                           const std::string& options = "") {
  std::string command = std::string(kPython) + " " + SCRIVEL_TESTS + "/cfb_writer.py " + options + " " +
                        dir.File(name);
  int n = 0;
  for (const auto& [stream, bytes] : streams) {
    std::string file = dir.File(name + ".s" + std::to_string(n++));
    WriteFile(file, bytes);
    command += " '" + stream + "=" + file + "'";
  }
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return dir.File(name);
}

// A fixture, unpacked into dir when it is stored gzipped.
inline std::string Fixture(const TempDir& dir, const std::string& name) {
  std::string packed = kOffice97Fixtures + "/" + name + ".gz";
  if (!fs::exists(packed)) return kOffice97Fixtures + "/" + name;
  gzFile in = gzopen(packed.c_str(), "rb");
  std::string bytes;
  char buf[65536];
  for (int n; (n = gzread(in, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  gzclose(in);
  WriteFile(dir.File(name), bytes);
  return dir.File(name);
}

template <typename T>
std::string Le(T value) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &value, sizeof(T));
  return s;
}

inline std::string Utf16(const std::u16string& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

// Words after control characters (paragraph, cell and field marks) and
// commas become spaces.
inline std::vector<std::string> LooseWords(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ',') c = ' ';
  }
  return Words(text);
}

inline bool AsNumber(const std::string& s, double& v) {
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size();
}

// Equal word lists, numbers compared by value (1.250000 and 1.25 agree).
inline ::testing::AssertionResult SameWords(const std::vector<std::string>& ours,
                                            const std::vector<std::string>& theirs) {
  for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
    double a = 0, b = 0;
    if (ours[i] == theirs[i]) continue;
    if (AsNumber(ours[i], a) && AsNumber(theirs[i], b) && std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a))) {
      continue;
    }
    return ::testing::AssertionFailure() << "word " << i << ": '" << ours[i] << "' against '" << theirs[i] << "'";
  }
  if (ours.size() != theirs.size()) {
    return ::testing::AssertionFailure() << ours.size() << " words against " << theirs.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace scrivel::testing
