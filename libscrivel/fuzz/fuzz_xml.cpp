/*
 * Streams each input from memory through a fresh XML text extractor, pulling lines until it stops
 * being ok or the guard runs out.
 */
#include <cstring>

#include "xml_stream.h"

namespace {

class MemoryXmlIO : public scrivel::XmlIO {
 public:
  MemoryXmlIO(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void Close() override {}
  int Read(char* buffer, int length) override {
    // pos_ never passes size_, so the subtraction cannot wrap. With 10 bytes and a length of 8 the
    // reads return 8, 2, then 0 at the end.
    size_t n = std::min(static_cast<size_t>(length), size_ - pos_);
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// False only for a c element whose t attribute is "s"; a c with t="n", or another element with
// t="s", gives true.
bool NotSharedString(const scrivel::XmlStream* s) { return !(s->name() == "c" && s->attribute("t") == "s"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryXmlIO io(data, size);
  scrivel::XmlTextExtractor ex;
  ex.setIgnores({"f", "instrText"});
  ex.setSeparators({"p", "t", "v"});
  ex.setFilter(NotSharedString);
  if (ex.openXmlStream(&io)) {
    std::string line;
    for (int guard = 0; ex.ok() && guard < 100000; ++guard) {
      line.clear();
      ex.getLine(line);
    }
  }
  ex.closeXmlStream();
  return 0;
}
