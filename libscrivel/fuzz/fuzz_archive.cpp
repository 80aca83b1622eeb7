// The archive content parser behind a parser object, through the real 7-Zip
// plug-in. The first byte picks the kind (zip, 7z, tar, tar.gz, txt.bz2, xz);
// with its top bit set the rest is the archive as it stands, otherwise the
// rest patches the kind's seed archive (two bytes of offset, one of value),
// so that the run reaches members even without a corpus. After each input the
// temporary archive folder must be empty: nothing escapes or stays behind.
#include <cstdlib>

#include "archive/archive_settings.h"
#include "file_parser.h"
#include "qv/endian.h"
#include "test_support.h"

namespace {

#include "archive_seeds.inc"

struct Kind {
  const char* file;
  const uint8_t* seed;
  size_t size;
};

const Kind kKinds[] = {
    {"in.zip", kSeed_zip, sizeof kSeed_zip},    {"in.7z", kSeed_7z, sizeof kSeed_7z},
    {"in.tar", kSeed_tar, sizeof kSeed_tar},    {"in.tar.gz", kSeed_gz, sizeof kSeed_gz},
    {"in.txt.bz2", kSeed_bz2, sizeof kSeed_bz2}, {"in.xz", kSeed_xz, sizeof kSeed_xz},
};

std::string Input(const uint8_t* data, size_t size, const Kind& kind) {
  if (data[0] & 0x80) return std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string bytes(reinterpret_cast<const char*>(kind.seed), kind.size);
  for (size_t i = 1; i + 2 < size; i += 3) bytes[qv::LoadLE16(data + i) % bytes.size()] = static_cast<char>(data[i + 2]);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace scrivel;
  static scrivel::testing::RecordingLogger log;
  static scrivel::testing::TempDir in, tmp;
  static CFileParser* parser = [] {
    Init();
    GetArchiveSettings().member_limit = 1 << 20;
    GetArchiveSettings().archive_limit = 4 << 20;
    auto* p = new CFileParser(".", tmp.File("").c_str(), &log);
    p->SetDecompressionLevel(3);
    return p;
  }();
  if (size == 0) return 0;
  const Kind& kind = kKinds[(data[0] & 0x7F) % std::size(kKinds)];
  std::string path = in.File(kind.file);
  scrivel::testing::WriteFile(path, Input(data, size, kind));
  log.lines.clear();
  IContentParser* cp = parser->GetParserObject(path.c_str());
  if (cp->Parse(false)) {
    for (int guard = 0; cp->Status() && guard < 100000; ++guard) cp->GetText();
  }
  cp->Close();
  if (!std::filesystem::is_empty(tmp.File(""))) std::abort();
  return 0;
}
