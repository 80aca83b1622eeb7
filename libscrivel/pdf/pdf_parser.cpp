#include "pdf/pdf_parser.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ocr/picture_size.h"
#include "qv/endian.h"
#include "qv/env.h"

namespace scrivel {

using namespace pdf;

namespace {

constexpr uint64_t kBmpHeader = 54;
constexpr uint64_t kGreyPalette = 256 * 4;

// The bytes of an 8-bit grey BMP of that size: header, palette, rows padded to 4.
uint64_t GreyBmpSize(uint64_t width, uint64_t height) { return kBmpHeader + kGreyPalette + ((width + 3) & ~3ull) * height; }

void StoreBmpHeader(uint8_t* buffer, uint64_t total, uint64_t offset, int width, int height, uint16_t bits) {
  std::memset(buffer, 0, kBmpHeader);
  buffer[0] = 'B';
  buffer[1] = 'M';
  qv::StoreLE32(buffer + 2, static_cast<uint32_t>(total));
  qv::StoreLE32(buffer + 10, static_cast<uint32_t>(offset));
  qv::StoreLE32(buffer + 14, 40);
  qv::StoreLE32(buffer + 18, static_cast<uint32_t>(width));
  qv::StoreLE32(buffer + 22, static_cast<uint32_t>(-height));  // rows top down
  qv::StoreLE16(buffer + 26, 1);
  qv::StoreLE16(buffer + 28, bits);
  qv::StoreLE32(buffer + 38, 2835);
  qv::StoreLE32(buffer + 42, 2835);
}

// Pictures that cannot hold a line of text are never decoded.
bool MayHoldText(FPDF_PAGEOBJECT object) {
  unsigned int width = 0, height = 0;
  return !FPDFImageObj_GetImagePixelSize(object, &width, &height) || scrivel::MayHoldText(width, height);
}

}  // namespace

PdfLimits PdfLimits::FromEnvironment() {
  PdfLimits limits;
  if (uint64_t ms = qv::EnvNumber("SCRIVEL_PDF_TIME_BUDGET_MS").value_or(0); ms > 0) {
    limits.time_budget = std::chrono::milliseconds(std::min<uint64_t>(ms, INT64_MAX / 1000000));
  }
  if (uint64_t mb = qv::EnvNumber("SCRIVEL_PDF_MEMORY_MB").value_or(0); mb > 0) limits.memory_bytes = std::min<uint64_t>(mb, 1ull << 40) << 20;
  return limits;
}

bool Utf16ToUtf8(const unsigned short* units, size_t count, std::string& out) {
  // Written in place: a unit takes at most three bytes, and a pair four for its two.
  size_t start = out.size();
  out.resize(start + 3 * count);
  auto* p = reinterpret_cast<unsigned char*>(out.data() + start);
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    // Four ASCII units at a time: most text is ASCII.
    uint64_t four;
    while (i + 4 <= count && (std::memcpy(&four, units + i, 8), (four & 0xFF80FF80FF80FF80ull) == 0)) {
      p[0] = static_cast<unsigned char>(units[i]);
      p[1] = static_cast<unsigned char>(units[i + 1]);
      p[2] = static_cast<unsigned char>(units[i + 2]);
      p[3] = static_cast<unsigned char>(units[i + 3]);
      p += 4;
      i += 4;
    }
    if (i == count) break;
    uint32_t cp = units[i];
    if (cp < 0x80) {
      *p++ = static_cast<unsigned char>(cp);
    } else if (cp < 0x800) {
      *p++ = static_cast<unsigned char>(0xC0 | (cp >> 6));
      *p++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else if (cp < 0xD800 || cp > 0xDFFF) {
      *p++ = static_cast<unsigned char>(0xE0 | (cp >> 12));
      *p++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
      *p++ = static_cast<unsigned char>(0xF0 | (cp >> 18));
      *p++ = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else {
      ok = false;  // a lone half of a pair
      break;
    }
  }
  out.resize(reinterpret_cast<char*>(p) - out.data());
  return ok;
}

bool PDFParser::ParsePdfFile(const std::string& path, bool pictures) {
  Close();
  // The file is checked and held open here, and the library reads it by the
  // name the system gives the open file, so the file read is the one checked.
  const char* error = nullptr;
  int fd = util::OpenRegularFile(path.c_str(), &error);
  if (fd < 0) {
    SCRIVEL_LOG(logger_, Info, "failed to load pdf file %s, error: %s", path.c_str(), error);
    return false;
  }
  errno = 0;
  document_ = FPDF_LoadDocument(("/proc/self/fd/" + std::to_string(fd)).c_str(), nullptr);
  int saved = errno;
  ::close(fd);  // the library keeps a descriptor of its own
  errno = saved;
  if (document_ == nullptr) {
    SCRIVEL_LOG(logger_, Info, "failed to load pdf file %s, error: %s", path.c_str(), util::ErrnoText());
    return false;
  }
  page_count_ = FPDF_GetPageCount(document_);
  if (page_count_ <= 0) {
    logger_->Info("no pdf pages");
    Close();
    return false;
  }
  path_ = path;
  limits_ = PdfLimits::FromEnvironment();
  deadline_ = std::chrono::steady_clock::now() + limits_.time_budget;
  FPDF_SetBudget(document_, FPDF_BUDGET{deadline_, limits_.memory_bytes});
  FPDF_SetTextOnly(document_, !pictures);
  text_page_ = image_page_ = image_object_ = 0;
  without_images_.assign(static_cast<size_t>(page_count_), false);
  images_met_.clear();
  repeats_only_ = false;
  page_objects_.clear();
  noted_objects_ = 0;
  text_status_ = image_status_ = true;
  image_located_ = false;
  return true;
}

void PDFParser::NextTextPage() {
  ++text_page_;
  if (text_page_ >= page_count_) text_status_ = false;
}

bool PDFParser::WithinBudget() {
  if (std::chrono::steady_clock::now() <= deadline_) return true;
  return CheckStop(-1);
}

bool PDFParser::CheckStop(int page) {
  int stop = page < 0 ? FPDF_STOP_TIME : FPDF_GetLastStop(document_);
  if (stop == FPDF_STOP_MEMORY) {
    SCRIVEL_LOG(logger_, Err, "pdf page %d of %s needs more than the memory bound of %llu MiB: its text is cut",
                page + 1, path_.c_str(), static_cast<unsigned long long>(limits_.memory_bytes >> 20));
    return true;
  }
  if (stop == FPDF_STOP_CHARS) {
    SCRIVEL_LOG(logger_, Notice, "pdf page %d of %s draws more than %llu characters: the rest of its text is not read",
                page + 1, path_.c_str(), static_cast<unsigned long long>(pdf::kMaxPageChars));
    return true;
  }
  if (stop != FPDF_STOP_TIME) return true;
  if (text_status_) {
    SCRIVEL_LOG(logger_, Err, "pdf time budget of %lld ms spent on %s: the rest of the document is skipped",
                static_cast<long long>(limits_.time_budget.count()), path_.c_str());
  } else {
    // Every page's text came first; only pictures go unread.
    SCRIVEL_LOG(logger_, Notice,
                "pdf time budget of %lld ms spent on %s: the pictures from page %d on are skipped, the text of "
                "every page was read",
                static_cast<long long>(limits_.time_budget.count()), path_.c_str(), image_page_ + 1);
  }
  text_status_ = image_status_ = false;
  return false;
}

bool PDFParser::GetPageText(std::string& out) {
  if (!text_status_ || !WithinBudget()) return false;
  // A page that cannot be read costs its own text only, not the pages after it.
  FPDF_PAGE page = FPDF_LoadPage(document_, text_page_);
  if (page == nullptr) {
    logger_->Info("failed to load pdf page");
    NextTextPage();
    return false;
  }
  FPDF_TEXTPAGE text = FPDFText_LoadPage(page);
  if (text == nullptr) {
    logger_->Info("failed to load text_page from pdf page");
    FPDF_ClosePage(page);
    NextTextPage();
    return false;
  }
  int page_index = text_page_;
  // Read in place: a page's text is converted straight from the library's units.
  if (!FPDFText_MayHaveImages(text)) without_images_[static_cast<size_t>(page_index)] = true;
  std::vector<std::pair<int, int>> objects;
  if (FPDFText_MayHaveImages(text) && FPDFText_GetImageObjects(text, &objects) &&
      noted_objects_ + objects.size() <= kMaxNotedObjects) {
    noted_objects_ += objects.size();
    page_objects_[page_index] = std::move(objects);
  }
  int total = 0;
  const unsigned short* units = FPDFText_GetUnits(text, &total);
  size_t start = out.size();
  // The cut never splits a pair: its first half would make the page undecodable.
  size_t count = static_cast<size_t>(std::min(total, kPageUnits));
  if (static_cast<size_t>(total) > count && units[count - 1] >= 0xD800 && units[count - 1] <= 0xDBFF) --count;
  bool ok = Utf16ToUtf8(units, count, out);
  FPDFText_ClosePage(text);
  FPDF_ClosePage(page);
  NextTextPage();
  if (!ok) {
    out.resize(start);
    logger_->Info("failed to decode pdf text");
    return false;
  }
  // A glyph mapped to U+0000 is no text, and a chunk ends at its first NUL.
  if (std::memchr(out.data() + start, '\0', out.size() - start) != nullptr) {
    out.erase(std::remove(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\0'), out.end());
  }
  // Callers join pages directly: end each page's text with a line end.
  if (out.size() > start && out.back() != '\n') out.push_back('\n');
  (void)CheckStop(page_index);  // the page's text so far is kept either way
  return true;
}

bool PDFParser::HaveImages() {
  if (!image_located_ && image_status_) {
    image_located_ = true;
    NextImage();
  }
  return image_status_;
}

void PDFParser::NextImage() {
  while (image_page_ < page_count_) {
    if (!WithinBudget()) return;
    // A page whose text met no image is not read a second time.
    if (without_images_[static_cast<size_t>(image_page_)]) {
      ++image_page_;
      continue;
    }
    // Nor one whose images were all met before; it still goes through the
    // hand-off's budget check, as each repeat did.
    if (image_object_ == 0 && AllMetBefore(image_page_)) {
      repeats_only_ = true;
      return;
    }
    FPDF_PAGE page = FPDF_LoadPage(document_, image_page_);
    if (page != nullptr) {
      int count = FPDFPage_CountObjects(page);
      if (FPDF_GetLastStop(document_) == FPDF_STOP_TIME && !CheckStop(image_page_)) {
        FPDF_ClosePage(page);
        return;
      }
      for (; image_object_ < count; ++image_object_) {
        FPDF_PAGEOBJECT object = FPDFPage_GetObject(page, image_object_);
        if (object == nullptr || FPDFPageObj_GetType(object) != FPDF_PAGEOBJ_IMAGE) continue;
        if (MayHoldText(object)) {
          FPDF_ClosePage(page);
          return;
        }
        (void)MetBefore(object);  // passed over: given up for the document, wherever it is drawn again
      }
      image_object_ = 0;
      FPDF_ClosePage(page);
    }
    ++image_page_;
  }
  image_status_ = false;
}

bool PDFParser::AllMetBefore(int32_t page) const {
  auto it = page_objects_.find(page);
  if (it == page_objects_.end()) return false;
  for (const auto& ref : it->second) {
    if (images_met_.count(ref) == 0) return false;
  }
  return true;
}

bool PDFParser::MetBefore(FPDF_PAGEOBJECT object) {
  int number = 0, generation = 0;
  if (!FPDFImageObj_GetObjectRef(object, &number, &generation)) return false;  // inline: its own picture
  return !images_met_.insert(std::make_pair(number, generation)).second;
}

bool PDFParser::Decodable(FPDF_PAGEOBJECT object, uint32_t size) {
  uint64_t need = FPDFImageObj_GetDecodeSize(object);
  if (need > limits_.memory_bytes) {
    SCRIVEL_LOG(logger_, Err, "pdf image on page %d of %s declares %llu bytes, over the memory bound of %llu MiB: skipped",
                image_page_ + 1, path_.c_str(), static_cast<unsigned long long>(need),
                static_cast<unsigned long long>(limits_.memory_bytes >> 20));
    return false;
  }
  // Images come as 32-bit pixels, handed over as grey when those do not fit
  // (a page scanned at 300 dpi): one that cannot fit even so is not decoded.
  unsigned int width = 0, height = 0;
  if (FPDFImageObj_GetImagePixelSize(object, &width, &height) && GreyBmpSize(width, height) > size) {
    logger_->Notice("no enough buffer for the pdf picture");
    return false;
  }
  return true;
}

int64_t PDFParser::GetImage(uint8_t* buffer, uint32_t size) {
  if (!HaveImages() || !WithinBudget()) return 0;
  if (repeats_only_) {
    repeats_only_ = false;
    ++image_page_;
    NextImage();
    return 0;
  }
  FPDF_PAGE page = FPDF_LoadPage(document_, image_page_);
  if (page == nullptr) {
    logger_->Info("failed to load page in pdf.get_image");
    image_status_ = false;
    return 0;
  }
  FPDF_PAGEOBJECT object = FPDFPage_GetObject(page, image_object_++);
  if (object == nullptr) {
    logger_->Info("failed to get object in pdf.get_image");
    FPDF_ClosePage(page);
    image_status_ = false;
    return 0;
  }
  // An image object met before is not decoded again; it is still handed
  // over to the budget check above, so a budget spent among the pictures is
  // reported whether or not the pictures left are repeats.
  if (MetBefore(object) || !Decodable(object, size)) {
    FPDF_ClosePage(page);
    NextImage();
    return 0;
  }
  FPDF_BITMAP bitmap = FPDFImageObj_GetBitmap(object);
  FPDF_ClosePage(page);
  int64_t count = 0;
  if (bitmap == nullptr) {
    // One unreadable image must not cost the images after it.
    logger_->Info("failed to get bmp from pdf in pdf.get_image");
  } else {
    count = DumpBMPFile(bitmap, buffer, size);
    FPDFBitmap_Destroy(bitmap);
  }
  NextImage();
  return count;
}

int64_t PDFParser::DumpBMPFile(FPDF_BITMAP bitmap, uint8_t* buffer, uint32_t size) {
  int stride = FPDFBitmap_GetStride(bitmap);
  int width = FPDFBitmap_GetWidth(bitmap);
  int height = FPDFBitmap_GetHeight(bitmap);
  int format = FPDFBitmap_GetFormat(bitmap);
  const void* pixels = FPDFBitmap_GetBuffer(bitmap);
  if (format < FPDFBitmap_Gray || format > FPDFBitmap_BGRA) {
    logger_->Notice("invalid pdf bmp format");
    return 0;
  }
  constexpr uint64_t kHeader = kBmpHeader;
  if (stride < 0 || height < 0 || pixels == nullptr) {
    logger_->Notice("invalid pdf bmp format");
    return 0;
  }
  uint64_t data_size = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
  uint64_t total = kHeader + data_size;
  const bool four_bytes = format == FPDFBitmap_BGRx || format == FPDFBitmap_BGRA;
  if (buffer != nullptr && total > size && four_bytes && width >= 0 &&
      stride >= 4ll * width && GreyBmpSize(static_cast<uint64_t>(width), static_cast<uint64_t>(height)) <= size) {
    return DumpGreyBMPFile(static_cast<const uint8_t*>(pixels), stride, width, height, buffer);
  }
  if (buffer == nullptr || total > size) {
    logger_->Notice("no enough buffer for the pdf picture");
    return 0;
  }
  static const uint16_t kBits[] = {0, 8, 24, 32, 32};
  StoreBmpHeader(buffer, total, kHeader, width, height, kBits[format]);
  std::memcpy(buffer + kHeader, pixels, data_size);
  return static_cast<int64_t>(total);
}

int64_t PDFParser::DumpGreyBMPFile(const uint8_t* pixels, int stride, int width, int height, uint8_t* buffer) {
  const uint64_t row = (static_cast<uint64_t>(width) + 3) & ~3ull;
  const uint64_t total = GreyBmpSize(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
  StoreBmpHeader(buffer, total, kBmpHeader + kGreyPalette, width, height, 8);
  qv::StoreLE32(buffer + 46, 256);  // colours used
  uint8_t* palette = buffer + kBmpHeader;
  for (int i = 0; i < 256; ++i) {
    palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = static_cast<uint8_t>(i);
    palette[4 * i + 3] = 0;
  }
  uint8_t* out = palette + kGreyPalette;
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = pixels + static_cast<uint64_t>(stride) * static_cast<uint64_t>(y);
    uint8_t* o = out + row * static_cast<uint64_t>(y);
    for (int x = 0; x < width; ++x, in += 4) o[x] = static_cast<uint8_t>((29 * in[0] + 150 * in[1] + 77 * in[2]) >> 8);
    std::memset(o + width, 0, row - static_cast<uint64_t>(width));
  }
  return static_cast<int64_t>(total);
}

void PDFParser::Close() {
  if (document_ != nullptr) {
    FPDF_CloseDocument(document_);
    document_ = nullptr;
  }
  text_status_ = image_status_ = false;
}

bool CPdfContentParser::Parse(bool ocr) {
  ocr_ = ocr;
  open_line_ = false;
  reader_->ForgetPictures();
  // Without recognition no picture is handed over: the text is read alone.
  return reader_->ParsePdfFile(path_, ocr && picture_->CanRecognize());
}

const char* CPdfContentParser::GetText() {
  if (reader_->Status()) {
    page_text_.clear();
    reader_->GetPageText(page_text_);
    if (!page_text_.empty()) open_line_ = LeavesLineOpen(page_text_.c_str());
    return page_text_.c_str();
  }
  return NextPictureText(ocr_, picture_, reader_.get(), &open_line_);
}

bool CPdfContentParser::Status() {
  return reader_->Status() || PicturesPending(ocr_, picture_, reader_.get());
}

void CPdfContentParser::Close() {
  page_text_.clear();
  picture_->Close();
  reader_->Close();
}

}  // namespace scrivel
