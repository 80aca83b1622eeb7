#include "pdf/fpdf_layer.h"

#include <fcntl.h>
#include <poppler.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "util.h"

namespace scrivel::pdf {

// Text comes from poppler's C++ interface, which reads a page in the same
// order as pdftotext; images from its glib interface, the only one that
// hands them out. The glib side is opened when images are first asked for.
struct Document {
  std::string path;
  std::unique_ptr<poppler::document> doc;
  PopplerDocument* images = nullptr;
  bool images_tried = false;
};

struct PageObject {
  PopplerPage* page;  // not owned: the page outlives its objects
  int image_id;
};

struct Page {
  Document* doc = nullptr;
  int index = 0;
  std::unique_ptr<poppler::page> page;
  PopplerPage* image_page = nullptr;
  bool mapped = false;
  std::vector<std::unique_ptr<PageObject>> images;
};

struct TextPage {
  poppler::ustring text;  // UTF-16, kept as poppler hands it over
};

// Either a rendered cairo surface or pixels of our own.
struct Bitmap {
  cairo_surface_t* surface = nullptr;
  int width = 0, height = 0, stride = 0, format = 0;
  std::vector<uint8_t> pixels;
};

namespace {

void Quiet(const std::string&, void*) {}

// The glib interface, opened on first use (it drags in glib, cairo and X11).
#define SCRIVEL_IMAGE_CALLS(X)                                                                               \
  X(poppler_document_new_from_fd) X(poppler_document_get_page) X(poppler_page_get_image_mapping)            \
  X(poppler_page_free_image_mapping) X(poppler_page_get_image) X(g_object_unref) X(cairo_surface_status)    \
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
    int fd = ::open(doc->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) doc->images = Images().poppler_document_new_from_fd(fd, nullptr, nullptr);  // takes the fd
  }
  return doc->images;
}

void MapImages(Page* page) {
  if (page->mapped) return;
  page->mapped = true;
  PopplerDocument* doc = ImageDocument(page->doc);
  if (doc == nullptr) return;
  page->image_page = Images().poppler_document_get_page(doc, page->index);
  if (page->image_page == nullptr) return;
  GList* list = Images().poppler_page_get_image_mapping(page->image_page);
  for (GList* l = list; l != nullptr; l = l->next) {
    auto* mapping = static_cast<PopplerImageMapping*>(l->data);
    page->images.push_back(std::make_unique<PageObject>(PageObject{page->image_page, mapping->image_id}));
  }
  Images().poppler_page_free_image_mapping(list);
  // poppler lists the images last first; ids count up in drawing order.
  std::sort(page->images.begin(), page->images.end(),
            [](const auto& a, const auto& b) { return a->image_id < b->image_id; });
}

}  // namespace

void FPDF_InitLibraryWithConfig(const FPDF_LIBRARY_CONFIG*) {
  // Damaged documents are reported through our own results, not poppler's chatter.
  poppler::set_debug_error_function(Quiet, nullptr);
}
void FPDF_DestroyLibrary() {}

FPDF_DOCUMENT FPDF_LoadDocument(const char* path, const char* password) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);  // for errno when it cannot be read
  if (fd < 0) return nullptr;
  ::close(fd);
  std::string pw = password ? password : "";
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path, pw, pw));
  if (!doc) {
    errno = EINVAL;
    return nullptr;
  }
  if (doc->is_locked()) {
    errno = EACCES;  // encrypted, and no password given
    return nullptr;
  }
  auto* out = new Document();
  out->path = path;
  out->doc = std::move(doc);
  return out;
}

int FPDF_GetPageCount(FPDF_DOCUMENT doc) { return doc->doc->pages(); }

void FPDF_CloseDocument(FPDF_DOCUMENT doc) {
  if (doc == nullptr) return;
  if (doc->images != nullptr) Images().g_object_unref(doc->images);
  delete doc;
}

FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT doc, int index) {
  if (index < 0 || index >= doc->doc->pages()) return nullptr;
  std::unique_ptr<poppler::page> page(doc->doc->create_page(index));
  if (!page) return nullptr;
  auto* out = new Page();
  out->doc = doc;
  out->index = index;
  out->page = std::move(page);
  return out;
}

void FPDF_ClosePage(FPDF_PAGE page) {
  if (page == nullptr) return;
  if (page->image_page != nullptr) Images().g_object_unref(page->image_page);
  delete page;
}

FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page) {
  poppler::ustring text = page->page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout);
  auto* out = new TextPage{std::move(text)};
  // poppler ends a page with a form feed, which is no part of its text.
  while (!out->text.empty() && out->text.back() == u'\f') out->text.pop_back();
  return out;
}

const unsigned short* FPDFText_GetUnits(FPDF_TEXTPAGE text, int* count) {
  *count = static_cast<int>(std::min<size_t>(text->text.size(), INT_MAX));
  return text->text.data();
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

FPDF_BITMAP FPDFImageObj_GetBitmap(FPDF_PAGEOBJECT object) {
  if (object == nullptr) return nullptr;
  const ImageApi& api = Images();
  cairo_surface_t* surface = api.poppler_page_get_image(object->page, object->image_id);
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
