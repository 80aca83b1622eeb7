#include "pdf/page_devices.h"

#include <Annot.h>
#include <Catalog.h>
#include <OptionalContent.h>
#include <Stream.h>

#include <algorithm>
#include <memory>

#include "pdf/fpdf_layer.h"
#include "qv/endian.h"

namespace scrivel::pdf {
namespace {

// Forms inside forms, as deep as poppler goes.
constexpr int kMaxFormDepth = 100;
// How many content bytes are read between two looks at the budget.
constexpr Goffset kContentCheck = 64 * 1024;
// How much of a JBIG2 stream is searched for its page-information segment.
constexpr size_t kJbig2Head = 4096;
constexpr uint8_t kJbig2PageInfo = 48;

void Append(void* stream, const char* text, int len) {
  if (len > 0) static_cast<std::string*>(stream)->append(text, static_cast<size_t>(len));
}

using qv::LoadBE16;
using qv::LoadBE32;

// Filters that only pictures use, each decoding a whole picture when reset.
bool ImageFiltered(Stream* str) {
  for (Stream* s = str; s != nullptr; s = s->getNextStream()) {
    StreamKind kind = s->getKind();
    if (kind == strJBIG2 || kind == strDCT || kind == strJPX || kind == strCCITTFax) return true;
  }
  return false;
}

// A page's content streams as one, read under the page's budget: the end
// comes early once the budget is spent. Read a few KiB at a time, so that
// poppler's lexer, which asks for every byte, costs one compare a byte here.
class ContentStream : public Stream {
 public:
  ContentStream(Object contents, PageBudget* budget) : budget_(budget) {
    if (contents.isArray()) {
      for (int i = 0; i < contents.arrayGetLength(); ++i) {
        Object part = contents.arrayGet(i);
        if (part.isStream()) parts_.push_back(std::move(part));
      }
    } else if (contents.isStream()) {
      parts_.push_back(std::move(contents));
    }
  }

  StreamKind getKind() const override { return strWeird; }
  void reset() override {
    read_ = 0;
    next_check_ = kContentCheck;
    next_ = end_ = buffer_;
    separator_ = false;
    Open(0);
  }
  void close() override {
    if (part_ < parts_.size()) parts_[part_].streamClose();
  }
  int getChar() override { return next_ < end_ || Refill() ? *next_++ : EOF; }
  int lookChar() override { return next_ < end_ || Refill() ? *next_ : EOF; }
  int getUnfilteredChar() override { return getChar(); }
  void unfilteredReset() override { reset(); }
  Goffset getPos() override { return read_ - (end_ - next_); }
  void setPos(Goffset, int) override {}
  bool isBinary(bool) const override { return false; }
  BaseStream* getBaseStream() override { return Current() ? Current()->getBaseStream() : nullptr; }
  Stream* getUndecodedStream() override { return this; }
  Dict* getDict() override { return Current() ? Current()->getDict() : nullptr; }
  Object* getDictObject() override { return Current() ? Current()->getDictObject() : nullptr; }

 private:
  static constexpr int kChunk = 4096;

  Stream* Current() { return part_ < parts_.size() ? parts_[part_].getStream() : nullptr; }
  // Fills the buffer with the next bytes; false at the end, or once the
  // budget is spent.
  bool Refill() {
    while (part_ < parts_.size()) {
      if (read_ >= next_check_) {
        next_check_ = read_ + kContentCheck;
        // poppler holds a token whole, however long: the bytes read bound it.
        if (static_cast<uint64_t>(read_) > budget_->max_content) budget_->stop = 2;  // FPDF_STOP_MEMORY
        if (PageBudget::Exceeded(budget_)) return false;
      }
      next_ = buffer_;
      if (separator_) {
        separator_ = false;
        buffer_[0] = ' ';
        end_ = buffer_ + 1;
        ++read_;
        return true;
      }
      int got = parts_[part_].getStream()->doGetChars(kChunk, buffer_);
      if (got > 0) {
        end_ = buffer_ + got;
        read_ += got;
        return true;
      }
      end_ = buffer_;
      // Streams of one page are joined by white space, as poppler does.
      Open(part_ + 1);
      separator_ = part_ < parts_.size();
    }
    return false;
  }
  void Open(size_t part) {
    close();
    part_ = part;
    if (part_ >= parts_.size()) return;
    if (ImageFiltered(parts_[part_].getStream())) {
      budget_->stop = 2;  // FPDF_STOP_MEMORY: never decoded
      part_ = parts_.size();
      return;
    }
    parts_[part_].streamReset();
  }

  PageBudget* budget_;
  std::vector<Object> parts_;
  size_t part_ = 0;
  bool separator_ = false;
  Goffset read_ = 0;  // bytes taken from the parts, separators included
  Goffset next_check_ = kContentCheck;
  unsigned char buffer_[kChunk];
  unsigned char* next_ = buffer_;
  unsigned char* end_ = buffer_;
};

}  // namespace

void FormReader::Draw(Ref ref) {
  if (gfx_ == nullptr || depth_ >= kMaxFormDepth || PageBudget::Exceeded(budget_)) return;
  Object form = doc_->getXRef()->fetch(ref);
  if (!form.isStream()) return;
  Dict* dict = form.streamGetDict();
  OCGs* layers = doc_->getCatalog()->getOptContentConfig();
  if (layers != nullptr && !layers->optContentIsVisible(&dict->lookupNF("OC"))) return;
  double bbox[4];
  Object box = dict->lookup("BBox");
  if (!box.isArray() || box.arrayGetLength() != 4) return;
  for (int i = 0; i < 4; ++i) {
    Object v = box.arrayGet(i);
    if (!v.isNum()) return;
    bbox[i] = v.getNum();
  }
  double matrix[6] = {1, 0, 0, 1, 0, 0};
  Object m = dict->lookup("Matrix");
  if (m.isArray() && m.arrayGetLength() == 6) {
    for (int i = 0; i < 6; ++i) {
      Object v = m.arrayGet(i);
      if (v.isNum()) matrix[i] = v.getNum();
    }
  }
  Object resources = dict->lookup("Resources");
  Object bounded(static_cast<Stream*>(new ContentStream(std::move(form), budget_)));
  ++depth_;
  gfx_->drawForm(&bounded, resources.isDict() ? resources.getDict() : nullptr, matrix, bbox);
  --depth_;
}

void ReadPage(::Page* page, OutputDev* dev, FormReader* forms, PageBudget* budget) {
  // As poppler's own page display, but with the content bounded.
  std::unique_ptr<Gfx> gfx(page->createGfx(dev, 72, 72, 0, /*useMediaBox=*/true, /*crop=*/false, -1, -1, -1, -1,
                                           /*printing=*/false, PageBudget::Exceeded, budget));
  forms->set_gfx(gfx.get());
  Object contents = page->getContents();
  if (contents.isStream() || contents.isArray()) {
    Object bounded(static_cast<Stream*>(new ContentStream(std::move(contents), budget)));
    gfx->saveState();
    gfx->display(&bounded);
    gfx->restoreState();
  } else {
    dev->dump();
  }
  // Annotations show form fields' and notes' text through their appearances.
  if (!PageBudget::Exceeded(budget)) {
    if (Annots* annots = page->getAnnots()) {
      for (Annot* annot : annots->getAnnots()) annot->draw(gfx.get(), false);
    }
  }
  forms->set_gfx(nullptr);
}  // destroying the Gfx ends the page on the device

bool PageBudget::Exceeded(void* data) {
  auto* budget = static_cast<PageBudget*>(data);
  if (budget->stop != 0 || budget->done) return true;
  if (budget->chars > budget->max_chars) {
    budget->stop = 2;  // FPDF_STOP_MEMORY
  } else if (budget->chars > kMaxPageChars) {
    budget->stop = 3;  // FPDF_STOP_CHARS
  } else if (std::chrono::steady_clock::now() > budget->deadline) {
    budget->stop = 1;  // FPDF_STOP_TIME
  }
  return budget->stop != 0;
}

PageTextDev::PageTextDev(std::string* out, PageBudget* budget, FormReader* forms)
    : BoundedDev<TextOutputDev>(forms, Append, out, false, 0, false, false), budget_(budget) {
  setTextPageBreaks(false);
}

void PageTextDev::startPage(int page, GfxState* state, XRef* xref) {
  BoundedDev<TextOutputDev>::startPage(page, state, xref);
  merging_ = false;
  setMergeCombining(false);
}

void PageTextDev::DrawWatchingAccents(GfxState* state, double x, double y, double dx, double dy, double ox,
                                      double oy, CharCode c, int nBytes, const Unicode* u, int uLen) {
  for (int i = 0; i < uLen && !merging_; ++i) {
    if (MayBeAccent(u[i])) {
      merging_ = true;
      setMergeCombining(true);
    }
  }
  TextOutputDev::drawChar(state, x, y, dx, dy, ox, oy, c, nBytes, u, uLen);
}

void PageTextDev::drawChar(GfxState* state, double x, double y, double dx, double dy, double ox, double oy,
                           CharCode c, int nBytes, const Unicode* u, int uLen) {
  ++budget_->chars;
  // Most characters are one ASCII letter: decided without a loop, and
  // both ways end in a tail call.
  if (!merging_ && uLen > 0 && (uLen > 1 || MayBeAccent(u[0]))) [[unlikely]] {
    return DrawWatchingAccents(state, x, y, dx, dy, ox, oy, c, nBytes, u, uLen);
  }
  TextOutputDev::drawChar(state, x, y, dx, dy, ox, oy, c, nBytes, u, uLen);
}

bool Jbig2PageSize(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height) {
  size_t pos = 0;
  while (pos + 6 <= size) {
    uint32_t number = LoadBE32(data + pos);
    uint8_t flags = data[pos + 4];
    pos += 5;
    // Referred-to segments: a count in the top three bits, or a long form.
    uint32_t refs = data[pos] >> 5;
    if (refs == 7) {
      if (pos + 4 > size) return false;
      refs = LoadBE32(data + pos) & 0x1FFFFFFF;
      pos += 4 + (refs + 8) / 8;
    } else {
      pos += 1;
    }
    size_t ref_size = number <= 256 ? 1 : number <= 65536 ? 2 : 4;
    pos += static_cast<size_t>(refs) * ref_size + ((flags & 0x40) ? 4 : 1);
    if (pos + 4 > size) return false;
    uint32_t length = LoadBE32(data + pos);
    pos += 4;
    if ((flags & 0x3F) == kJbig2PageInfo) {
      if (pos + 8 > size) return false;
      *width = LoadBE32(data + pos);
      *height = LoadBE32(data + pos + 4);
      if (*height == 0xFFFFFFFF && pos + 19 <= size) {  // striped: the page grows stripe by stripe
        *height = LoadBE16(data + pos + 17) & 0x7FFF;
      }
      return true;
    }
    if (length == 0xFFFFFFFF || length > size - pos) return false;
    pos += length;
  }
  return false;
}

void ImageListDev::Decoded() {
  decoded_->done = true;
  decoded_ = nullptr;
  if (!want_) forms_->budget()->done = true;  // the rest of the page is not read
}

bool ImageListDev::OutOfTime(int row) {
  if (row % 16 != 0 || !PageBudget::Exceeded(forms_->budget())) return false;
  *decoded_ = DecodedImage{};  // not met: nothing handed over, nothing held
  decoded_ = nullptr;
  return true;
}

void ImageListDev::DecodeColour(Stream* str, int width, int height, GfxImageColorMap* colours) {
  if (str == nullptr || colours == nullptr || !colours->isOk() || width <= 0 || height <= 0) return Decoded();
  const size_t w = static_cast<size_t>(width);
  decoded_->width = width;
  decoded_->height = height;
  // White where the data ends early.
  decoded_->pixels.assign(w * static_cast<size_t>(height), 0x00FFFFFFu);
  const int comps = colours->getNumPixelComps();
  ImageStream image(str, width, comps, colours->getBits());
  image.reset();
  const bool lines = colours->useRGBLine();
  for (int y = 0; y < height; ++y) {
    if (OutOfTime(y)) return image.close();
    unsigned char* in = image.getLine();
    if (in == nullptr) break;
    unsigned int* row = decoded_->pixels.data() + w * static_cast<size_t>(y);
    if (lines) {
      colours->getRGBLine(in, row, width);  // 0x00RRGGBB: blue first in memory
      continue;
    }
    for (int x = 0; x < width; ++x) {
      GfxRGB rgb;
      colours->getRGB(in + static_cast<size_t>(x) * comps, &rgb);
      row[x] = uint32_t{colToByte(rgb.r)} << 16 | uint32_t{colToByte(rgb.g)} << 8 | colToByte(rgb.b);
    }
  }
  image.close();
  Decoded();
}

void ImageListDev::DecodeMask(Stream* str, int width, int height, bool invert) {
  if (str == nullptr || width <= 0 || height <= 0) return Decoded();
  const size_t w = static_cast<size_t>(width);
  decoded_->width = width;
  decoded_->height = height;
  decoded_->pixels.assign(w * static_cast<size_t>(height), 0x00FFFFFFu);
  ImageStream image(str, width, 1, 1);
  image.reset();
  const unsigned char paints = invert ? 1 : 0;  // the sample value that marks the page
  for (int y = 0; y < height; ++y) {
    if (OutOfTime(y)) return image.close();
    unsigned char* in = image.getLine();
    if (in == nullptr) break;
    unsigned int* row = decoded_->pixels.data() + w * static_cast<size_t>(y);
    for (size_t x = 0; x < w; ++x) {
      if (in[x] == paints) row[x] = 0;
    }
  }
  image.close();
  Decoded();
}

bool ImageListDev::Add(Object* ref, Stream* str, int width, int height, bool inline_image) {
  ImageInfo info;
  if (!inline_image && ref != nullptr && ref->isRef()) info.ref = ref->getRef();
  info.width = std::max(width, 0);
  info.height = std::max(height, 0);
  // Every image is decoded to 32 bits a pixel at its declared size.
  info.decode_bytes = 4ull * info.width * info.height;
  if (str != nullptr && str->getKind() == strJBIG2 && inline_image) {
    // Not allowed inline, and its data cannot be looked at without losing
    // the content stream's place: never decoded.
    info.decode_bytes = UINT64_MAX;
  } else if (str != nullptr && str->getKind() == strJBIG2 && str->getNextStream() != nullptr) {
    Stream* raw = str->getNextStream();
    uint8_t head[kJbig2Head];
    raw->reset();
    int got = raw->doGetChars(static_cast<int>(sizeof head), head);
    raw->close();
    uint32_t w = 0, h = 0;
    if (got > 0 && Jbig2PageSize(head, static_cast<size_t>(got), &w, &h)) {
      info.decode_bytes = std::max<uint64_t>(info.decode_bytes, (uint64_t{w} + 7) / 8 * h);
    }
  }
  images.push_back(info);
  if (out_ == nullptr || first_ < 0) return false;
  const int index = static_cast<int>(images.size()) - 1;
  const int take = index == first_ ? 1 : index > first_ && want_ ? want_(index, info) : 0;
  if (take < 0) forms_->budget()->done = true;
  if (take <= 0) return false;
  decoded_ = &(*out_)[index];
  return true;
}

}  // namespace scrivel::pdf
