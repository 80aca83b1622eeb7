#include "pdf/fpdf_layer.h"

#include <fcntl.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <goo/GooString.h>
#include <poppler.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf/page_devices.h"
#include "util.h"

namespace scrivel::pdf {

// Text and the list of images come from poppler's own interface, which lets a
// page be read over its whole media box (as pdftotext does) with an abort
// check; images are decoded by its glib interface, the one that renders them,
// opened when images are first asked for.
//
// One text device and one image-list device serve every page of a document,
// as pdftotext keeps one: a device holds poppler's cache of ICC-based colour
// spaces, and a new device per page would build the colour transforms of
// every page again.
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
  int last_stop = FPDF_STOP_NONE;
  std::unique_ptr<TextReader> text;    // made on the first page's text
  std::unique_ptr<ImageReader> lists;  // made on the first list of images
  PopplerDocument* images = nullptr;
  bool images_tried = false;
};

struct PageObject {
  Page* page;  // not owned: the page outlives its objects
  int image_id;
  ImageInfo info;
};

struct Page {
  Document* doc = nullptr;
  int index = 0;
  PopplerPage* image_page = nullptr;
  bool mapped = false;
  std::vector<std::unique_ptr<PageObject>> images;
};

struct TextPage {
  std::u16string text;  // UTF-16, as the PDF library hands it over
  bool may_have_images = true;
};

// Either a rendered cairo surface or pixels of our own.
struct Bitmap {
  cairo_surface_t* surface = nullptr;
  int width = 0, height = 0, stride = 0, format = 0;
  std::vector<uint8_t> pixels;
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

// The glib interface, opened on first use (it drags in glib, cairo and X11).
#define SCRIVEL_IMAGE_CALLS(X)                                                                               \
  X(poppler_document_new_from_fd) X(poppler_document_get_page) X(poppler_page_get_image) X(g_object_unref)  \
  X(cairo_surface_status)                                                                                    \
  X(cairo_surface_flush) X(cairo_surface_destroy) X(cairo_image_surface_get_data)                           \
  X(cairo_image_surface_get_width) X(cairo_image_surface_get_height) X(cairo_image_surface_get_stride)      \
  X(cairo_image_surface_get_format)

struct ImageApi {
  SCRIVEL_IMAGE_CALLS(SCRIVEL_DECLARE_CALL)
  bool ok = false;  // every call resolved
  ImageApi() {
    void* lib = util::OpenLibrary({"libpoppler-glib.so.8", "libpoppler-glib.so"});
    ok = lib != nullptr;
    SCRIVEL_IMAGE_CALLS(SCRIVEL_RESOLVE_CALL)
  }
};

const ImageApi& Images() {
  static const ImageApi api;
  return api;
}

PopplerDocument* ImageDocument(Document* doc) {
  if (!doc->images_tried) {
    doc->images_tried = true;
    if (!Images().ok) return nullptr;
    int fd = ::fcntl(doc->fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) doc->images = Images().poppler_document_new_from_fd(fd, nullptr, nullptr);  // takes the fd
  }
  return doc->images;
}

void MapImages(Page* page) {
  if (page->mapped) return;
  page->mapped = true;
  Document* doc = page->doc;
  if (!doc->lists) doc->lists = std::make_unique<ImageReader>(doc->doc.get());
  ImageListDev& list = doc->lists->dev;
  list.images.clear();
  ReadPage(page, &list, doc->lists.get());
  // Decoding a picture reads the page's content again, without our bounds:
  // a page that met them hands none over.
  if (doc->lists->budget.stop != 0) list.images.clear();
  for (size_t i = 0; i < list.images.size(); ++i) {
    page->images.push_back(std::make_unique<PageObject>(PageObject{page, static_cast<int>(i), list.images[i]}));
  }
  list.images.clear();
}

PopplerPage* ImagePage(Page* page) {
  if (page->image_page == nullptr) {
    PopplerDocument* doc = ImageDocument(page->doc);
    if (doc != nullptr) page->image_page = Images().poppler_document_get_page(doc, page->index);
  }
  return page->image_page;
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

int FPDF_GetLastStop(FPDF_DOCUMENT doc) { return doc->last_stop; }

int FPDF_GetPageCount(FPDF_DOCUMENT doc) { return doc->doc->getNumPages(); }

void FPDF_CloseDocument(FPDF_DOCUMENT doc) {
  if (doc == nullptr) return;
  if (doc->images != nullptr) Images().g_object_unref(doc->images);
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
  if (page == nullptr) return;
  if (page->image_page != nullptr) Images().g_object_unref(page->image_page);
  delete page;
}

FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page) {
  Document* doc = page->doc;
  if (!doc->text) doc->text = std::make_unique<TextReader>(doc->doc.get());
  TextReader& reader = *doc->text;
  if (!reader.dev.isOk()) return nullptr;
  reader.utf8.clear();
  reader.dev.images = 0;
  ReadPage(page, &reader.dev, &reader);  // the device writes the page's text when the page ends
  auto* out = new TextPage();
  // A page read only in part may draw images past where it stopped.
  out->may_have_images = reader.dev.images > 0 || reader.budget.stop != 0;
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
  const ImageApi& api = Images();
  PopplerPage* page = ImagePage(object->page);
  if (page == nullptr) return nullptr;
  cairo_surface_t* surface = api.poppler_page_get_image(page, object->image_id);
  if (surface == nullptr) return nullptr;
  if (api.cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS || api.cairo_image_surface_get_data(surface) == nullptr) {
    api.cairo_surface_destroy(surface);
    return nullptr;
  }
  api.cairo_surface_flush(surface);
  auto* bitmap = new Bitmap();
  bitmap->surface = surface;
  bitmap->width = api.cairo_image_surface_get_width(surface);
  bitmap->height = api.cairo_image_surface_get_height(surface);
  bitmap->stride = api.cairo_image_surface_get_stride(surface);
  // cairo keeps 32-bit pixels native-endian, which is B, G, R, A in memory here.
  switch (api.cairo_image_surface_get_format(surface)) {
    case CAIRO_FORMAT_ARGB32: bitmap->format = FPDFBitmap_BGRA; break;
    case CAIRO_FORMAT_RGB24: bitmap->format = FPDFBitmap_BGRx; break;
    case CAIRO_FORMAT_A8: bitmap->format = FPDFBitmap_Gray; break;
    default: bitmap->format = 0; break;
  }
  return bitmap;
}

FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, int stride) {
  if (width < 0 || height < 0 || stride < 0) return nullptr;
  auto* bitmap = new Bitmap();
  bitmap->width = width;
  bitmap->height = height;
  bitmap->stride = stride;
  bitmap->format = format;
  bitmap->pixels.resize(static_cast<size_t>(stride) * static_cast<size_t>(height));
  return bitmap;
}

int FPDFBitmap_GetStride(FPDF_BITMAP bitmap) { return bitmap->stride; }
int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap) { return bitmap->width; }
int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap) { return bitmap->height; }
int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap) { return bitmap->format; }

void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) {
  return bitmap->surface ? Images().cairo_image_surface_get_data(bitmap->surface) : bitmap->pixels.data();
}

void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
  if (bitmap == nullptr) return;
  if (bitmap->surface != nullptr) Images().cairo_surface_destroy(bitmap->surface);
  delete bitmap;
}

}  // namespace scrivel::pdf
