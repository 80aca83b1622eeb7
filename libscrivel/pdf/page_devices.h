// poppler output devices that read a page without rendering it: one for its
// text, one that lists its images. Neither decodes image data, and both give
// up on a page when the caller's abort check says so.
#pragma once

#include <Gfx.h>
#include <OutputDev.h>
#include <PDFDoc.h>
#include <Page.h>
#include <TextOutputDev.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace scrivel::pdf {

// What poppler's text page keeps per character, roughly: the character, its
// code, position, font and matrix, and the pools around them.
constexpr uint64_t kBytesPerChar = 128;
// What one saved graphics state costs poppler, roughly (a copy of the state
// with its colour spaces, patterns and path): "q" after "q" piles them up.
constexpr uint64_t kBytesPerSavedState = 1024;


// What a page read may spend; checked by poppler every few operators.
struct PageBudget {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  uint64_t max_chars = UINT64_MAX;
  uint64_t max_content = UINT64_MAX;  // content bytes the page may have decoded
  uint64_t max_saved_states = UINT64_MAX;
  uint64_t chars = 0;         // characters met on the page so far
  uint64_t saved_states = 0;  // graphics states saved and not yet restored
  int stop = 0;               // FPDF_STOP_* once the page was given up
  bool done = false;          // the reader has what it wanted of the page: the walk ends, with no stop

  // Counted by the devices as poppler saves and restores states.
  void SavedState() {
    if (++saved_states > max_saved_states) stop = 2;  // FPDF_STOP_MEMORY
  }
  void RestoredState() {
    if (saved_states > 0) --saved_states;
  }

  // poppler's abort callback; data is a PageBudget.
  static bool Exceeded(void* data);
};

// Reads forms (XObjects of subtype Form) as poppler does, but with their
// content through the same bounds as the page's own: a form is where a bomb
// goes once page content is checked.
class FormReader {
 public:
  FormReader(PDFDoc* doc, PageBudget* budget) : doc_(doc), budget_(budget) {}
  void set_gfx(Gfx* gfx) { gfx_ = gfx; }
  void Draw(Ref ref);
  PageBudget* budget() const { return budget_; }

 private:
  PDFDoc* doc_;
  PageBudget* budget_;
  Gfx* gfx_ = nullptr;  // the page being read; set by ReadPage
  int depth_ = 0;
};

// What both devices leave undrawn, or read through our bounds: forms go to
// the form reader; patterns and shadings hold no text or pictures of their
// own and are passed over.
template <typename Base>
class BoundedDev : public Base {
 public:
  template <typename... Args>
  explicit BoundedDev(FormReader* forms, Args&&... args) : Base(std::forward<Args>(args)...), forms_(forms) {}

  bool needNonText() override { return true; }
  void saveState(GfxState* state) override {
    forms_->budget()->SavedState();
    Base::saveState(state);
  }
  void restoreState(GfxState* state) override {
    forms_->budget()->RestoredState();
    Base::restoreState(state);
  }
  bool useDrawForm() override { return true; }
  void drawForm(Ref ref) override { forms_->Draw(ref); }
  bool useTilingPatternFill() override { return true; }
  bool tilingPatternFill(GfxState*, Gfx*, Catalog*, GfxTilingPattern*, const double*, int, int, int, int, double,
                         double) override {
    return true;
  }
  bool useShadedFills(int) override { return true; }
  bool functionShadedFill(GfxState*, GfxFunctionShading*) override { return true; }
  bool axialShadedFill(GfxState*, GfxAxialShading*, double, double) override { return true; }
  bool radialShadedFill(GfxState*, GfxRadialShading*, double, double) override { return true; }
  bool gouraudTriangleShadedFill(GfxState*, GfxGouraudTriangleShading*) override { return true; }
  bool patchMeshShadedFill(GfxState*, GfxPatchMeshShading*) override { return true; }

 protected:
  FormReader* forms_;
};

// A page's text in reading order, UTF-8, as pdftotext gives it. Image data
// is never decoded: text does not need it, and it is where bombs hide. A
// text-only device would have poppler read an inline image's data through
// to skip it; this one takes every image and draws nothing.
class PageTextDev : public BoundedDev<TextOutputDev> {
 public:
  PageTextDev(std::string* out, PageBudget* budget, FormReader* forms);

  void startPage(int page, GfxState* state, XRef* xref) override;
  void drawChar(GfxState* state, double x, double y, double dx, double dy, double ox, double oy, CharCode c,
                int nBytes, const Unicode* u, int uLen) override;
  // Images are only counted, and the image objects among them noted, so
  // that a page without any, or whose images were all met before, is never
  // read again for its pictures.
  void drawImageMask(GfxState*, Object* ref, Stream*, int, int, bool, bool, bool inl) override { Met(ref, inl); }
  void setSoftMaskFromImageMask(GfxState*, Object* ref, Stream*, int, int, bool, bool inl, double*) override {
    Met(ref, inl);
  }
  void unsetSoftMaskFromImageMask(GfxState*, double*) override {}
  void drawImage(GfxState*, Object* ref, Stream*, int, int, GfxImageColorMap*, bool, const int*, bool inl) override {
    Met(ref, inl);
  }
  void drawMaskedImage(GfxState*, Object* ref, Stream*, int, int, GfxImageColorMap*, bool, Stream*, int, int, bool,
                       bool) override {
    Met(ref, false);
  }
  void drawSoftMaskedImage(GfxState*, Object* ref, Stream*, int, int, GfxImageColorMap*, bool, Stream*, int, int,
                           GfxImageColorMap*, bool) override {
    Met(ref, false);
  }

  // Image objects noted on a page at most; a page drawing more is read again.
  static constexpr size_t kMaxNotedImages = 64;
  uint64_t images = 0;  // images the page draws
  std::vector<Ref> image_refs;     // the image objects it draws, in order
  bool image_refs_whole = true;    // no inline image, and none past kMaxNotedImages
  // Images passed over unparsed, as pdftotext's device does (not counted).
  bool text_only = false;
  bool needNonText() override { return !text_only; }

 private:
  void Met(Object* ref, bool inline_image) {
    ++images;
    if (!inline_image && ref != nullptr && ref->isRef() && image_refs.size() < kMaxNotedImages) {
      image_refs.push_back(ref->getRef());
    } else {
      image_refs_whole = false;
    }
  }

  PageBudget* budget_;
  // Whether poppler merges accents with their letters on this page. It
  // merges a character with the one before it in its word only when one of
  // the two is a spacing accent, and looking for one costs every character
  // a search of its table: the search starts with the page's first
  // character that may be one (see MayBeAccent), and the text comes out
  // the same.
  bool merging_ = false;
  [[gnu::noinline]] void DrawWatchingAccents(GfxState* state, double x, double y, double dx, double dy, double ox,
                                             double oy, CharCode c, int nBytes, const Unicode* u, int uLen);
};

// Whether poppler could take the character for a spacing accent (U+0060,
// U+00A8, U+00B4, U+02C6 ... in its table): ASCII's three accents and
// anything beyond ASCII, so that a longer table in another poppler is still
// covered.
constexpr bool MayBeAccent(Unicode u) { return u >= 0x80 || u == '`' || u == '^' || u == '~'; }

struct ImageInfo {
  int width = 0;
  int height = 0;
  uint64_t decode_bytes = 0;  // see FPDFImageObj_GetDecodeSize
  Ref ref = Ref::INVALID();   // the image object, for one that is not inline
};

// One decoded image: 32-bit pixels (blue, green, red, an unused byte in
// memory), rows top down, as the image stores them.
struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  bool done = false;  // the image was met and decoded
};

// Lists a page's images: every image, mask and soft mask drawn, outside
// tiling patterns, in drawing order. Asked to, it decodes images of that list
// as the walk meets them: a page's images are decoded by the device that
// lists them, so the colour spaces it has parsed (ICC-based ones build costly
// transforms) serve every image of the document.
class ImageListDev : public BoundedDev<OutputDev> {
 public:
  explicit ImageListDev(FormReader* forms) : BoundedDev<OutputDev>(forms) {}
  std::vector<ImageInfo> images;
  // Which images after the first to decode as well: 1 this one, 0 not this
  // one, -1 none more (the walk ends there).
  using Want = std::function<int(int index, const ImageInfo& info)>;
  // The next walk decodes the image at index first, and after it those that
  // want takes, into (*out)[index]; it ends once first is decoded and want
  // (when given) takes no more. out null: the walk only lists.
  void DecodeFrom(int first, Want want, std::map<int, DecodedImage>* out) {
    first_ = first;
    want_ = std::move(want);
    out_ = out;
  }

  bool upsideDown() override { return true; }
  bool useDrawChar() override { return false; }
  bool interpretType3Chars() override { return false; }
  bool useFillColorStop() override { return false; }

  void drawImageMask(GfxState*, Object* ref, Stream* str, int w, int h, bool invert, bool, bool inl) override {
    if (Add(ref, str, w, h, inl)) DecodeMask(str, w, h, invert);
  }
  void setSoftMaskFromImageMask(GfxState*, Object* ref, Stream* str, int w, int h, bool invert, bool inl,
                                double*) override {
    if (Add(ref, str, w, h, inl)) DecodeMask(str, w, h, invert);
  }
  void unsetSoftMaskFromImageMask(GfxState*, double*) override {}
  void drawImage(GfxState*, Object* ref, Stream* str, int w, int h, GfxImageColorMap* colours, bool, const int*,
                 bool inl) override {
    if (Add(ref, str, w, h, inl)) DecodeColour(str, w, h, colours);
  }
  // A masked image goes without its mask: what the mask hides is no text
  // the picture lacks otherwise, and hidden pixels would come out black.
  void drawMaskedImage(GfxState*, Object* ref, Stream* str, int w, int h, GfxImageColorMap* colours, bool, Stream*,
                       int, int, bool, bool) override {
    if (Add(ref, str, w, h, false)) DecodeColour(str, w, h, colours);
  }
  void drawSoftMaskedImage(GfxState*, Object* ref, Stream* str, int w, int h, GfxImageColorMap* colours, bool,
                           Stream*, int, int, GfxImageColorMap*, bool) override {
    if (Add(ref, str, w, h, false)) DecodeColour(str, w, h, colours);
  }

 private:
  // Lists the image; true when it is the one to decode.
  bool Add(Object* ref, Stream* str, int width, int height, bool inline_image);
  void DecodeColour(Stream* str, int width, int height, GfxImageColorMap* colours);
  // A stencil mask: ink black where it paints, white elsewhere, whatever
  // the fill colour (white text on a dark band reads as well as black).
  void DecodeMask(Stream* str, int width, int height, bool invert);
  // Marks the image decoded; ends the walk when nothing more is wanted.
  void Decoded();
  // Whether the page's budget is spent, checked between rows: one image is
  // decoded between two of the walk's own checks and may take seconds (a
  // tint transform run for every pixel). The image is then given up.
  bool OutOfTime(int row);

  int first_ = -1;
  Want want_;
  std::map<int, DecodedImage>* out_ = nullptr;
  DecodedImage* decoded_ = nullptr;  // the image being decoded
};

// Reads a page with a device under a budget: over its whole media box, not
// clipped to the crop box, so no character of the page is lost. The page's
// content streams are read through a check of the budget every few KiB (an
// operator-free flood never reaches poppler's own abort check), and a content
// stream behind an image filter (JBIG2, JPEG, JPEG 2000, fax), which would
// decode a whole picture at once, gives the page up.
void ReadPage(::Page* page, OutputDev* dev, FormReader* forms, PageBudget* budget);

// The page size that JBIG2 data declares in its page-information segment,
// read from the head of the still-encoded data; false when none is found.
bool Jbig2PageSize(const uint8_t* data, size_t size, uint32_t* width, uint32_t* height);

}  // namespace scrivel::pdf
