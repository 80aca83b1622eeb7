// A small PDF-library layer with the calls the PDF reader makes, backed by
// poppler. Page objects are the page's image objects (the only kind the
// reader asks for).
#pragma once

#include <cstdint>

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
// why when the file could not be opened).
FPDF_DOCUMENT FPDF_LoadDocument(const char* path, const char* password);
int FPDF_GetPageCount(FPDF_DOCUMENT doc);
void FPDF_CloseDocument(FPDF_DOCUMENT doc);

FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT doc, int index);
void FPDF_ClosePage(FPDF_PAGE page);

FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page);
// Our own addition: the page's UTF-16 units in place (count of them in
// *count, no terminator), valid until the text page is closed.
const unsigned short* FPDFText_GetUnits(FPDF_TEXTPAGE text, int* count);
void FPDFText_ClosePage(FPDF_TEXTPAGE text);

int FPDFPage_CountObjects(FPDF_PAGE page);
FPDF_PAGEOBJECT FPDFPage_GetObject(FPDF_PAGE page, int index);
int FPDFPageObj_GetType(FPDF_PAGEOBJECT object);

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
