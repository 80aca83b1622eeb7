// A small PDF-library layer with the calls the PDF reader makes, backed by
// poppler. Page objects are the page's image objects (the only kind the
// reader asks for).
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace scrivel::pdf {

struct Document;
struct Page;
struct TextPage;
struct PageObject;
struct Bitmap;

using FPDF_DOCUMENT = Document*;
using FPDF_PAGE = Page*;
using FPDF_TEXTPAGE = TextPage*;
using FPDF_PAGEOBJECT = PageObject*;
using FPDF_BITMAP = Bitmap*;

struct FPDF_LIBRARY_CONFIG {
  int version;
  const char** m_pUserFontPaths;
  void* m_pIsolate;
  unsigned int m_v8EmbedderSlot;
};

constexpr int FPDF_PAGEOBJ_IMAGE = 3;
constexpr int FPDFBitmap_Gray = 1;
constexpr int FPDFBitmap_BGR = 2;
constexpr int FPDFBitmap_BGRx = 3;
constexpr int FPDFBitmap_BGRA = 4;

void FPDF_InitLibraryWithConfig(const FPDF_LIBRARY_CONFIG* config);
void FPDF_DestroyLibrary();

// Null when the file cannot be opened or is not a readable PDF (errno tells
// why when the file could not be opened). Anything but a regular file is
// refused without waiting on it.
FPDF_DOCUMENT FPDF_LoadDocument(const char* path, const char* password);

// Our own addition: bounds on reading one document. Reading a page (its text,
// or the list of its images) stops when the deadline passes or when its text
// would take more than memory_bytes; FPDF_GetLastStop then says so.
struct FPDF_BUDGET {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  uint64_t memory_bytes = UINT64_MAX;
};
// Characters read from one page at most. Its text is cut at 20,480 units
// anyway, and poppler's pass that puts the words in reading order grows
// faster than their number: a million words drawn at one spot would take
// many minutes, in a pass no abort check reaches. FPDF_STOP_CHARS: the page
// draws more.
constexpr uint64_t kMaxPageChars = 20480;
enum FPDF_STOP { FPDF_STOP_NONE = 0, FPDF_STOP_TIME = 1, FPDF_STOP_MEMORY = 2, FPDF_STOP_CHARS = 3 };
void FPDF_SetBudget(FPDF_DOCUMENT doc, const FPDF_BUDGET& budget);
// Our own addition: the document's images will not be asked for, so its text
// is read as pdftotext reads it, passing images over unparsed (their colour
// spaces and dictionaries too); FPDFText_MayHaveImages then always says yes.
void FPDF_SetTextOnly(FPDF_DOCUMENT doc, bool text_only);
// Why the last page read stopped short, or FPDF_STOP_NONE.
int FPDF_GetLastStop(FPDF_DOCUMENT doc);
int FPDF_GetPageCount(FPDF_DOCUMENT doc);
void FPDF_CloseDocument(FPDF_DOCUMENT doc);

FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT doc, int index);
void FPDF_ClosePage(FPDF_PAGE page);

FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page);
// Our own addition: the page's UTF-16 units in place (count of them in
// *count, no terminator), valid until the text page is closed.
const unsigned short* FPDFText_GetUnits(FPDF_TEXTPAGE text, int* count);
// Our own addition: false when reading the page's text met no image at all.
bool FPDFText_MayHaveImages(FPDF_TEXTPAGE text);
// Our own addition: the image objects (number, generation) the page draws, in
// order, when reading its text told them all: the page read whole, no inline
// image, a few dozen at most. False when they are not known.
bool FPDFText_GetImageObjects(FPDF_TEXTPAGE text, std::vector<std::pair<int, int>>* objects);
void FPDFText_ClosePage(FPDF_TEXTPAGE text);

int FPDFPage_CountObjects(FPDF_PAGE page);
FPDF_PAGEOBJECT FPDFPage_GetObject(FPDF_PAGE page, int index);
int FPDFPageObj_GetType(FPDF_PAGEOBJECT object);

// The width and height the image declares; false when unknown.
bool FPDFImageObj_GetImagePixelSize(FPDF_PAGEOBJECT object, unsigned int* width, unsigned int* height);
// Our own addition: the bytes decoding the image would hold at once, from
// what it declares before anything is decoded: its pixels at 32 bits, or
// for JBIG2 the page bitmap the data's own header asks for, if larger.
uint64_t FPDFImageObj_GetDecodeSize(FPDF_PAGEOBJECT object);
// Our own addition: the number and generation of the image's object, the
// same wherever it is drawn; false for an inline image.
bool FPDFImageObj_GetObjectRef(FPDF_PAGEOBJECT object, int* number, int* generation);
// Owned by the caller; stays valid after its page is closed.
FPDF_BITMAP FPDFImageObj_GetBitmap(FPDF_PAGEOBJECT object);
// A zero-filled bitmap of our own, in any of the four formats.
FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, int stride);
int FPDFBitmap_GetStride(FPDF_BITMAP bitmap);
int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap);
int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap);
int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap);
void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap);
void FPDFBitmap_Destroy(FPDF_BITMAP bitmap);

}  // namespace scrivel::pdf
