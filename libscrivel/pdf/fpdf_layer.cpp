#include "pdf/fpdf_layer.h"

#include <GlobalParams.h>
#include <PDFDoc.h>
#include <goo/GooString.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ocr/picture_size.h"
#include "pdf/page_devices.h"
#include "util.h"

namespace scrivel::pdf {

// Text, the list of images and the images themselves come from poppler's own
// interface, which lets a page be read over its whole media box (as pdftotext
// does) with an abort check.
//
// One text device and one image device serve every page of a document, as
// pdftotext keeps one: a device holds poppler's cache of ICC-based colour
// spaces, and a new device per page (or per image) would build the colour
// transforms again each time.
struct PageReader {
  PageBudget budget;  // made anew for each page
  FormReader forms;
  explicit PageReader(PDFDoc* doc) : forms(doc, &budget) {}
};

struct TextReader : PageReader {
  std::string utf8;  // the page's text, as the device writes it at the page's end
  PageTextDev dev;
  explicit TextReader(PDFDoc* doc) : PageReader(doc), dev(&utf8, &budget, &forms) {}
};

struct ImageReader : PageReader {
  ImageListDev dev;
  explicit ImageReader(PDFDoc* doc) : PageReader(doc), dev(&forms) {}
};

struct Document {
  int fd = -1;  // the file checked when it was opened; both interfaces read it
  std::unique_ptr<PDFDoc> doc;
  FPDF_BUDGET budget;
  bool text_only = false;
  int last_stop = FPDF_STOP_NONE;
  std::unique_ptr<TextReader> text;    // made on the first page's text
  std::unique_ptr<ImageReader> lists;  // made on the first list of images
  // The reader loads a page anew for each of its pictures: the page listed
  // last keeps its list, and the images decoded ahead on it, so that a page
  // is listed once and its pictures come from one walk.
  int listed_page = -1;
  std::vector<ImageInfo> listed;
  std::map<int, DecodedImage> ahead;  // by index in the list
  std::set<std::pair<int, int>> decoded_refs;  // image objects decoded in the document
};

struct PageObject {
  Page* page;  // not owned: the page outlives its objects
  int image_id;
  ImageInfo info;
};

struct Page {
  Document* doc = nullptr;
  int index = 0;
  bool mapped = false;
  std::vector<std::unique_ptr<PageObject>> images;
};

struct TextPage {
  std::u16string text;  // UTF-16, as the PDF library hands it over
  bool may_have_images = true;
  bool objects_known = false;
  std::vector<std::pair<int, int>> objects;  // the image objects drawn, when known
};

struct Bitmap {
  int width = 0, height = 0, stride = 0, format = 0;
  std::vector<uint32_t> pixels;  // whole words, so that decoded pixels are written as such
};

namespace {

void Quiet(ErrorCategory, Goffset, const char*) {}

// The text buffer a document keeps between its pages.
constexpr size_t kKeptText = 1 << 20;

// The path under which the system names an open file: the library then
// reads exactly the file that was checked.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// UTF-8 as the text device writes it to UTF-16. A sequence cut short or
// malformed becomes U+FFFD. Written in place: a byte gives at most one unit.
void Utf8ToUtf16(const std::string& in, std::u16string& out) {
  out.resize(in.size());
  char16_t* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  while (p < end) {
    unsigned char b = *p;
    if (b < 0x80) {
      *o++ = b;
      ++p;
      continue;
    }
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || end - p < len) {
      *o++ = 0xFFFD;
      ++p;
      continue;
    }
    char32_t cp = b & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      ok = ok && (p[k] & 0xC0) == 0x80;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (!ok) {
      *o++ = 0xFFFD;
      ++p;
      continue;
    }
    p += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *o++ = static_cast<char16_t>(cp);
    }
  }
  out.resize(static_cast<size_t>(o - out.data()));
}

// Reads one page with a device under the document's budget.
void ReadPage(Page* page, OutputDev* dev, PageReader* reader) {
  Document* doc = page->doc;
  PageBudget* budget = &reader->budget;
  *budget = PageBudget{};
  budget->deadline = doc->budget.deadline;
  budget->max_chars = doc->budget.memory_bytes / kBytesPerChar;
  budget->max_content = doc->budget.memory_bytes;
  budget->max_saved_states = doc->budget.memory_bytes / kBytesPerSavedState;
  if (::Page* p = doc->doc->getPage(page->index + 1)) pdf::ReadPage(p, dev, &reader->forms, budget);
  doc->last_stop = budget->stop;
}

void MapImages(Page* page) {
  if (page->mapped) return;
  page->mapped = true;
  Document* doc = page->doc;
  if (!doc->lists) doc->lists = std::make_unique<ImageReader>(doc->doc.get());
  if (doc->listed_page != page->index) {
    ImageListDev& list = doc->lists->dev;
    list.images.clear();
    ReadPage(page, &list, doc->lists.get());
    // A page read only in part hands no image over: its list may be short.
    if (doc->lists->budget.stop != 0) list.images.clear();
    doc->listed = std::move(list.images);
    list.images.clear();
    doc->listed_page = page->index;
    doc->ahead.clear();
  }
  for (size_t i = 0; i < doc->listed.size(); ++i) {
    page->images.push_back(std::make_unique<PageObject>(PageObject{page, static_cast<int>(i), doc->listed[i]}));
  }
}

// Images decoded ahead in the walk that decodes one asked for: those the
// reader will ask for next (big enough to hold text, not decoded before),
// each of at most kAheadImage bytes and kAheadBytes in all, so that a page of
// many pictures is walked once for them, not once a picture.
constexpr uint64_t kAheadImage = uint64_t{8} << 20;
constexpr uint64_t kAheadBytes = uint64_t{32} << 20;

// Decodes the image at index first of the page, and what follows it that is
// worth decoding ahead.
void DecodeFrom(Page* page, int first) {
  Document* doc = page->doc;
  doc->ahead.clear();
  uint64_t held = 0;
  auto want = [doc, &held](int, const ImageInfo& info) {
    if (held >= kAheadBytes) return -1;
    if (!scrivel::MayHoldText(static_cast<uint64_t>(info.width), static_cast<uint64_t>(info.height)) ||
        info.decode_bytes > kAheadImage || info.decode_bytes > doc->budget.memory_bytes ||
        (info.ref != Ref::INVALID() && doc->decoded_refs.count({info.ref.num, info.ref.gen}) > 0)) {
      return 0;
    }
    if (held + info.decode_bytes > kAheadBytes) return -1;
    held += info.decode_bytes;
    if (info.ref != Ref::INVALID()) doc->decoded_refs.insert({info.ref.num, info.ref.gen});
    return 1;
  };
  ImageListDev& list = doc->lists->dev;
  list.images.clear();
  list.DecodeFrom(first, want, &doc->ahead);
  ReadPage(page, &list, doc->lists.get());
  list.DecodeFrom(-1, nullptr, nullptr);
  list.images.clear();
}

// poppler's settings, set up once and kept for the life of the process;
// damaged documents are reported through our own results, not poppler's chatter.
void SetUpPoppler() {
  static GlobalParamsIniter* settings = new GlobalParamsIniter(Quiet);
  (void)settings;
}

}  // namespace

void FPDF_InitLibraryWithConfig(const FPDF_LIBRARY_CONFIG*) { SetUpPoppler(); }
void FPDF_DestroyLibrary() {}

FPDF_DOCUMENT FPDF_LoadDocument(const char* path, const char* password) {
  SetUpPoppler();  // also for a caller that skipped Init
  const char* error = nullptr;
  int fd = util::OpenRegularFile(path, &error);
  if (fd < 0) return nullptr;
  std::optional<GooString> pw;
  if (password != nullptr) pw.emplace(password);
  auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(FdPath(fd)), pw, pw);
  if (!doc->isOk()) {
    bool locked = doc->getErrorCode() == errEncrypted;
    ::close(fd);
    errno = locked ? EACCES : EINVAL;  // encrypted and no password given, or not a PDF
    return nullptr;
  }
  auto* out = new Document();
  out->fd = fd;
  out->doc = std::move(doc);
  return out;
}

void FPDF_SetBudget(FPDF_DOCUMENT doc, const FPDF_BUDGET& budget) { doc->budget = budget; }

void FPDF_SetTextOnly(FPDF_DOCUMENT doc, bool text_only) { doc->text_only = text_only; }

int FPDF_GetLastStop(FPDF_DOCUMENT doc) { return doc->last_stop; }

int FPDF_GetPageCount(FPDF_DOCUMENT doc) { return doc->doc->getNumPages(); }

void FPDF_CloseDocument(FPDF_DOCUMENT doc) {
  if (doc == nullptr) return;
  doc->text.reset();  // the devices before the document they read
  doc->lists.reset();
  doc->doc.reset();
  if (doc->fd >= 0) ::close(doc->fd);
  delete doc;
}

FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT doc, int index) {
  if (index < 0 || index >= doc->doc->getNumPages() || doc->doc->getPage(index + 1) == nullptr) return nullptr;
  auto* out = new Page();
  out->doc = doc;
  out->index = index;
  return out;
}

void FPDF_ClosePage(FPDF_PAGE page) {
  delete page;
}

FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page) {
  Document* doc = page->doc;
  if (!doc->text) doc->text = std::make_unique<TextReader>(doc->doc.get());
  TextReader& reader = *doc->text;
  if (!reader.dev.isOk()) return nullptr;
  reader.utf8.clear();
  reader.dev.images = 0;
  reader.dev.image_refs.clear();
  reader.dev.image_refs_whole = true;
  reader.dev.text_only = doc->text_only;
  ReadPage(page, &reader.dev, &reader);  // the device writes the page's text when the page ends
  auto* out = new TextPage();
  // A page read only in part may draw images past where it stopped.
  out->may_have_images = doc->text_only || reader.dev.images > 0 || reader.budget.stop != 0;
  out->objects_known = out->may_have_images && !doc->text_only && reader.budget.stop == 0 && reader.dev.image_refs_whole;
  if (out->objects_known) {
    for (const Ref& r : reader.dev.image_refs) out->objects.emplace_back(r.num, r.gen);
  }
  Utf8ToUtf16(reader.utf8, out->text);
  // A huge page keeps no memory once read: its text buffer, and poppler's
  // words of it, which stay until the next page starts.
  if (reader.utf8.capacity() > kKeptText) {
    std::string().swap(reader.utf8);
    reader.dev.takeText()->decRefCnt();
  }
  return out;
}

const unsigned short* FPDFText_GetUnits(FPDF_TEXTPAGE text, int* count) {
  *count = static_cast<int>(std::min<size_t>(text->text.size(), INT_MAX));
  return reinterpret_cast<const unsigned short*>(text->text.data());
}

bool FPDFText_MayHaveImages(FPDF_TEXTPAGE text) { return text->may_have_images; }

bool FPDFText_GetImageObjects(FPDF_TEXTPAGE text, std::vector<std::pair<int, int>>* objects) {
  if (!text->objects_known) return false;
  *objects = text->objects;
  return true;
}

void FPDFText_ClosePage(FPDF_TEXTPAGE text) { delete text; }

int FPDFPage_CountObjects(FPDF_PAGE page) {
  MapImages(page);
  return static_cast<int>(page->images.size());
}

FPDF_PAGEOBJECT FPDFPage_GetObject(FPDF_PAGE page, int index) {
  MapImages(page);
  if (index < 0 || static_cast<size_t>(index) >= page->images.size()) return nullptr;
  return page->images[index].get();
}

int FPDFPageObj_GetType(FPDF_PAGEOBJECT object) { return object == nullptr ? 0 : FPDF_PAGEOBJ_IMAGE; }

bool FPDFImageObj_GetImagePixelSize(FPDF_PAGEOBJECT object, unsigned int* width, unsigned int* height) {
  if (object == nullptr) return false;
  *width = static_cast<unsigned int>(object->info.width);
  *height = static_cast<unsigned int>(object->info.height);
  return true;
}

uint64_t FPDFImageObj_GetDecodeSize(FPDF_PAGEOBJECT object) {
  return object == nullptr ? 0 : object->info.decode_bytes;
}

bool FPDFImageObj_GetObjectRef(FPDF_PAGEOBJECT object, int* number, int* generation) {
  if (object == nullptr || object->info.ref == Ref::INVALID()) return false;
  *number = object->info.ref.num;
  *generation = object->info.ref.gen;
  return true;
}

FPDF_BITMAP FPDFImageObj_GetBitmap(FPDF_PAGEOBJECT object) {
  if (object == nullptr) return nullptr;
  Page* page = object->page;
  Document* doc = page->doc;  // its image reader was made when the page was listed
  if (doc->listed_page != page->index) return nullptr;
  auto found = doc->ahead.find(object->image_id);
  if (found == doc->ahead.end()) {
    const ImageInfo& info = object->info;
    if (info.ref != Ref::INVALID()) doc->decoded_refs.insert({info.ref.num, info.ref.gen});
    DecodeFrom(page, object->image_id);
    found = doc->ahead.find(object->image_id);
  }
  // Not met (the page drew less this time, or the budget ended the walk first).
  if (found == doc->ahead.end() || !found->second.done || found->second.pixels.empty()) return nullptr;
  DecodedImage decoded = std::move(found->second);
  doc->ahead.erase(found);
  auto* bitmap = new Bitmap();
  bitmap->width = decoded.width;
  bitmap->height = decoded.height;
  bitmap->stride = 4 * decoded.width;
  bitmap->format = FPDFBitmap_BGRx;
  bitmap->pixels = std::move(decoded.pixels);
  return bitmap;
}

FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, int stride) {
  if (width < 0 || height < 0 || stride < 0) return nullptr;
  auto* bitmap = new Bitmap();
  bitmap->width = width;
  bitmap->height = height;
  bitmap->stride = stride;
  bitmap->format = format;
  bitmap->pixels.resize((static_cast<size_t>(stride) * static_cast<size_t>(height) + 3) / 4);
  return bitmap;
}

int FPDFBitmap_GetStride(FPDF_BITMAP bitmap) { return bitmap->stride; }
int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap) { return bitmap->width; }
int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap) { return bitmap->height; }
int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap) { return bitmap->format; }

void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) { return bitmap->pixels.data(); }

void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) { delete bitmap; }

}  // namespace scrivel::pdf
