/*
 * Parse only builds an index: it walks the record tree of the main stream and notes where text
 * atoms lie, then steps through the picture stream and notes where pictures lie. GetText and
 * GetPicture fetch one indexed item per call from the file, so the compound file stays open until
 * Close. The text code seeks before it reads and so does not depend on where reader_ was left. A
 * failure while indexing text fails Parse.
 */
#include "office97/ppt_parser.h"

namespace scrivel {

namespace {

// Record types.
constexpr uint16_t kSlideListWithText = 0x0FF0;
constexpr uint16_t kHeadersFooters = 0x0FD9;
constexpr uint16_t kClientTextbox = 0xF00D;
constexpr uint16_t kTextCharsAtom = 0x0FA0;
constexpr uint16_t kCString = 0x0FBA;
constexpr uint16_t kTextBytesAtom = 0x0FA8;
constexpr uint16_t kCurrentUserAtom = 0x0FF6;

// The low four bits hold the record version, and 0xF marks a container: 0x001F is one, 0x0010 is
// an atom.
bool IsContainer(const ArtHeader& h) { return (h.ver_instance & 0xF) == 0xF; }
bool IsTextContainer(uint16_t type) {
  return type == kSlideListWithText || type == kHeadersFooters || type == kClientTextbox;
}

}  // namespace

// The buffer is allocated once and survives Close. ExtractTextAtom indexes no atom longer than it,
// so GetText reads without a length check.
PPTParser::PPTParser(Logger* logger) : Office97Format(logger), text_(new char[kMaxWideAtom + 1]) {}

void PPTParser::Close() {
  have_text_ = have_pictures_ = false;
  reader_.Close();
  atoms_.clear();
  atoms_.shrink_to_fit();
  current_atom_ = 0;
  // The list holds raw pointers to pictures_entry_, so it is emptied before that entry goes.
  pictures_.Clear();
  document_.reset();
  pictures_entry_.reset();
}

bool PPTParser::Parse(const std::filesystem::path& path) {
  Close();
  try {
    document_ = OpenStream(path, "PowerPoint Document", {{"PP40", "a PowerPoint 4.0 presentation"}});
    RefuseOlderForms();
    pictures_entry_ = FindStream("Pictures");
    WalkAllRecords(0, static_cast<uint32_t>(document_->size), 0);
  } catch (const std::exception& e) {
    return ParseFailed(path, e);
  }
  current_atom_ = 0;
  have_text_ = !atoms_.empty();
  // Pictures never cost the text.
  try {
    ParsePictures();
  } catch (const std::exception& e) {
    // Pictures added before the failure stay in the list and are still offered.
    SCRIVEL_LOG(logger_, Info, "failed to list ppt pictures: %s", e.what());
  }
  have_pictures_ = !pictures_.Empty();
  return true;
}

// A presentation saved for PowerPoint 95 and 97 together keeps the 95 form
// at the root and the 97 copy in the PP97_DUALSTORAGE storage; a PowerPoint
// 95 one has no 97 current-user record. The root stream of either holds no
// 97 records, so it would read as an empty deck: both are refused instead.
void PPTParser::RefuseOlderForms() {
  if (FindStream("PP97_DUALSTORAGE")) RefuseOlderForm("a PowerPoint 95 presentation (with a 97 copy in PP97_DUALSTORAGE)");
  auto user = FindStream("Current User");
  if (!user || user->size < 8) return;  // without it, the document stream alone decides
  reader_.Seek(user.get(), 0);
  const ArtHeader h = ReadArtHeader(&reader_);
  if (h.type != kCurrentUserAtom) RefuseOlderForm("a PowerPoint 95 presentation");
}

template <typename F>
void PPTParser::ForEachRecord(uint64_t pos, uint64_t len, F&& fn) {
  // Testing h.length against len before subtracting keeps the unsigned len from wrapping. With len
  // 20, a header leaves 12; a record of 4 leaves 8, room for one more header, and any data claimed
  // by that one ends the walk.
  while (len >= 8) {
    // Seeking anew for each record lets fn move the reader, as the nested walk does.
    reader_.Seek(document_.get(), pos);
    const ArtHeader h = ReadArtHeader(&reader_);
    pos += 8;
    len -= 8;
    if (h.length > len) return;
    fn(h, pos);
    len -= h.length;
    pos += h.length;
  }
}

void PPTParser::WalkAllRecords(uint64_t pos, uint64_t len, int depth) {
  ForEachRecord(pos, len, [&](const ArtHeader& h, uint64_t at) {
    if (IsContainer(h) && IsTextContainer(h.type)) {
      // A text container is not walked deeper; only its direct children are looked at.
      ExtractTextAtom(at, h.length);
    } else if (IsContainer(h) && depth < kMaxDepth) {
      WalkAllRecords(at, h.length, depth + 1);
    }
  });
}

// The text atoms among a text container's direct children.
void PPTParser::ExtractTextAtom(uint64_t pos, uint64_t len) {
  ForEachRecord(pos, len, [&](const ArtHeader& h, uint64_t at) {
    const bool wide = h.type == kTextCharsAtom || h.type == kCString;
    // A longer atom is skipped and the walk goes on after it.
    if ((wide && h.length <= kMaxWideAtom) || (h.type == kTextBytesAtom && h.length <= kMaxByteAtom)) {
      atoms_.push_back({static_cast<uint32_t>(at), h.length, wide});
    }
  });
}

void PPTParser::ParsePictures() {
  // LibreOffice writes an empty "Pictures" stream: no pictures.
  if (!pictures_entry_ || pictures_entry_->size == 0) return;
  const uint64_t size = pictures_entry_->size;
  uint64_t pos = 0;
  while (pos < size) {
    reader_.Seek(pictures_entry_.get(), pos);
    const BlipLocation b = OfficeArtHelper::ExtractPictureFromBStoreBlock(&reader_, document_.get());
    if (b.kind < 0 || b.kind == 2) break;
    if (b.kind == 0) pictures_.Add({pictures_entry_.get(), static_cast<int64_t>(pos) + b.offset, b.size});
    // The offset counts from the block's start, so offset 25 and size 1000 at pos 0 put the next
    // block at 1025. Kind 1 is stepped over the same way without being listed.
    pos += static_cast<uint64_t>(b.offset + b.size);
  }
}

bool PPTParser::GetText(std::string& out) {
  if (!have_text_) return false;
  const TextAtom atom = atoms_[current_atom_];
  // The index moves on before the read, so no atom is tried twice. A failed read also clears
  // have_text_, which ends the text.
  if (++current_atom_ >= atoms_.size()) have_text_ = false;
  try {
    if (atom.length > 0) {
      reader_.Seek(document_.get(), atom.offset);
      reader_.MustReadFile(text_.get(), atom.length);
    }
    if (atom.wide) {
      // An odd last byte is dropped by the division. An empty atom still gives a chunk, the bare
      // line end.
      AppendUtf16Le(text_.get(), atom.length / 2, out);
    } else {
      AppendCp1252(text_.get(), atom.length, out);
    }
  } catch (const std::exception& e) {
    have_text_ = false;
    SCRIVEL_LOG(logger_, Info, "failed to get ppt text, error: %s, exception: %s", util::ErrnoText(), e.what());
    return false;
  }
  out.push_back('\n');
  return true;
}

size_t PPTParser::GetPicture(char* buf, size_t len) {
  return pictures_.Copy(reader_, buf, len, have_pictures_, logger_, "ppt");
}

}  // namespace scrivel
