#include <exception>
#include <string>

#include "cfb/compound_file_reader.h"
#include "fuzz_file.h"

// Opens the input as a compound file, lists it and reads every stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CFB::CompoundFileReader reader;
  static std::string buf(1 << 20, '\0');
  try {
    reader.OpenCFB(scrivel::fuzz::WriteInput(data, size, ".cfb"));
    auto root = reader.GetRootEntry();
    (void)reader.FindObject(root->childID, "WordDocument");
    reader.EnumFiles(root.get(), 0, [](const CFB::COMPOUND_FILE_ENTRY* e, const std::u16string&, int) {
      if (!CFB::CompoundFileReader::IsStream(e) || e->size == 0) return;
      try {
        reader.Seek(e, 0);
        while (!reader.IsEof() && reader.ReadFile(buf.data(), buf.size()) > 0) {
        }
        reader.Seek(e, e->size / 2);
        reader.Advance(e->size - e->size / 2);
      } catch (const std::exception&) {
      }
    });
  } catch (const std::exception&) {
  }
  reader.Close();
  return 0;
}
