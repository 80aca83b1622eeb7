// C7ZipLibrary: loading the plug-in and checking that it speaks our interface.
#include <algorithm>

#include "archive/dll_handler.h"
#include "archive/memory_streams.h"
#include "archive/wide_string.h"

namespace {

// A stored zip: a.txt ("alpha\n") and d/b.txt ("beta\n").
const uint8_t kSelfTestZip[] = {
#include "archive/self_test_zip.inc"
};

}  // namespace

// Construction only stores the path, so nothing is loaded until Initialize runs and a failed load
// can be reported through its result and refusal().
C7ZipLibrary::C7ZipLibrary(std::string plugin_path) : plugin_path_(std::move(plugin_path)) {}

C7ZipLibrary::~C7ZipLibrary() { Deinitialize(); }

// Loads the plug-in, wraps its handle in a handler and proves the handler with SelfTest. Every
// failure leaves the library uninitialized with no handler in the list, so a later call starts
// over. Once loaded, further calls return true at once.
bool C7ZipLibrary::Initialize() {
  if (initialized_) return true;
  refusal_.clear();
  void* handle = Load7ZLibrary(plugin_path_, &refusal_);
  if (handle == nullptr) return false;
  auto* handler = new C7ZipDllHandler(this, handle);
  // The handler joins the list only after it has set itself up. Until then this method owns it and
  // has to delete it.
  if (!handler->IsInitialized()) {
    delete handler;
    return false;
  }
  handlers_.push_back(handler);
  // Set before the self-test, because SelfTest goes through OpenArchive, which returns false while
  // this flag is unset.
  initialized_ = true;
  if (!SelfTest()) {
    Deinitialize();
    return false;
  }
  return true;
}

// Interfaces declared with a slot too many or too few crash or answer nonsense
// on the first real archive; a plug-in that cannot list and extract a known
// zip is not used at all.
bool C7ZipLibrary::SelfTest() {
  // Declared before the archive, so the stream is still alive when the archive that reads from it
  // is closed and deleted below.
  MemoryInStream in(kSelfTestZip, sizeof kSelfTestZip, L"zip");
  C7ZipArchive* archive = nullptr;
  if (!OpenArchive(&in, &archive, true)) return false;
  uint32_t count = 0;
  C7ZipArchiveItem* first = nullptr;
  C7ZipArchiveItem* second = nullptr;
  MemoryOutStream out;
  // The chain stops at the first failure, so first and second are dereferenced only after
  // GetItemInfo has succeeded for them. Size 6 is "alpha" plus its newline. The second member is
  // the one extracted, which also exercises a path with a folder.
  bool ok = archive->GetItemCount(&count) && count == 2 && archive->GetItemInfo(0, &first) &&
            archive->GetItemInfo(1, &second) && first->GetFullPath() == L"a.txt" && first->GetSize() == 6 &&
            !first->IsDir() && second->GetFullPath() == L"d/b.txt" && archive->Extract(second, &out) &&
            out.bytes == "beta\n";
  archive->Close();
  delete archive;
  return ok;
}

// Also runs from the destructor and after a failed self-test; the flag makes a repeated call do
// nothing. Archives still open at this point must already have been deleted.
void C7ZipLibrary::Deinitialize() {
  if (!initialized_) return;
  handlers_.clear();
  initialized_ = false;
}

bool C7ZipLibrary::OpenMultiVolumeArchive(C7ZipMultiVolumes* volumes, C7ZipArchive** archive, bool detect_by_signature) {
  return OpenMultiVolumeArchive(volumes, archive, std::wstring(), detect_by_signature);
}

bool C7ZipLibrary::OpenMultiVolumeArchive(C7ZipMultiVolumes* volumes, C7ZipArchive** archive,
                                          const std::wstring& password, bool detect_by_signature) {
  if (!initialized_ || volumes == nullptr) return false;
  for (C7ZipObject* o : handlers_) {
    HRESULT result = S_OK;
    if (dynamic_cast<C7ZipDllHandler*>(o)->OpenArchive(nullptr, volumes, archive, password, &result,
                                                      detect_by_signature)) {
      (*archive)->SetArchivePassword(password);
      return true;
    }
    // A missing password ends the search: the format was recognised, and trying the remaining
    // handlers would replace that answer with a less useful one.
    if (result == E_NEEDPASSWORD) return false;
  }
  return false;
}

bool C7ZipLibrary::GetSupportedExts(std::vector<std::wstring>& exts) {
  // Emptied before the check, so a caller never keeps old entries, even when the library is not
  // initialized and the answer is false.
  exts.clear();
  if (!initialized_) return false;
  for (C7ZipObject* h : handlers_) (void)dynamic_cast<C7ZipDllHandler*>(h)->GetSupportedExts(exts);
  return true;
}

bool C7ZipLibrary::OpenArchive(C7ZipInStream* stream, C7ZipArchive** archive, bool detect_by_signature) {
  return OpenArchive(stream, archive, std::wstring(), detect_by_signature);
}

// Asks the handlers in turn and stops at the first that opens the stream. The password is also
// stored on the new archive, so that it is there for later extraction and not just for opening.
bool C7ZipLibrary::OpenArchive(C7ZipInStream* stream, C7ZipArchive** archive, const std::wstring& password,
                               bool detect_by_signature) {
  if (!initialized_) return false;
  for (C7ZipObject* o : handlers_) {
    HRESULT result = S_OK;
    if (dynamic_cast<C7ZipDllHandler*>(o)->OpenArchive(stream, archive, password, &result, detect_by_signature)) {
      (*archive)->SetArchivePassword(password);
      return true;
    }
    if (result == E_NEEDPASSWORD) return false;
  }
  return false;
}
