#include <string>

#include "cfb/compound_file_reader.h"
#include "fuzz_file.h"

// Opens the input as a compound file, lists it and reads every stream. The
// reader answers every failure as a status: nothing here may throw.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CFB::CompoundFileReader reader;
  static std::string buf(1 << 20, '\0');
  if (reader.OpenCFB(scrivel::fuzz::WriteInput(data, size, ".cfb")).ok()) {
    auto root = reader.GetRootEntry();
    if (root.ok() && *root) {
      (void)reader.FindObject((*root)->childID, "WordDocument");
      (void)reader.EnumFiles(root->get(), 0, [](const CFB::COMPOUND_FILE_ENTRY* e, const std::u16string&, int) {
        if (!CFB::CompoundFileReader::IsStream(e) || e->size == 0) return;
        if (reader.Seek(e, 0).ok()) {
          for (;;) {
            auto got = reader.ReadFile(buf.data(), buf.size());
            if (!got.ok() || *got == 0 || reader.IsEof()) break;
          }
        }
        if (reader.Seek(e, e->size / 2).ok()) (void)reader.Advance(e->size - e->size / 2);
      });
    }
  }
  reader.Close();
  return 0;
}
