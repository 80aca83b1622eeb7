// Opening an archive: choosing a format of a handler's table, creating its
// archive handler in the plug-in and descending into a main sub-file.
#include <algorithm>
#include <cwctype>

#include "archive/archive_impl.h"
#include "archive/dll_handler.h"

using NWindows::NCOM::CPropVariant;

namespace {

// Handed to the plug-in's Open as the limit on how far into the stream it may search for the start
// of an archive: 4 MiB.
constexpr uint64_t kMaxCheckStartPosition = 4194304;
// Main sub-files nest only as deep as real formats do (an installer in a disk image).
constexpr int kMaxSubFilePasses = 8;

// Presents the caller's C7ZipInStream to the plug-in as a COM-style object. The plug-in's
// references control the life of this wrapper only; the wrapped stream is borrowed and must stay
// valid for as long as the plug-in may read from it.
class C7ZipInStreamWrapper : public IInStream, public IStreamGetSize {
 public:
  explicit C7ZipInStreamWrapper(C7ZipInStream* stream) : stream_(stream) {}
  virtual ~C7ZipInStreamWrapper() = default;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    // IUnknown is reached through two bases, so the cast has to name one of them. Answering with
    // the same base each time keeps the object's identity stable, as COM requires.
    if (iid == IID_IUnknown || iid == IID_IInStream || iid == IID_ISequentialInStream) {
      *out = static_cast<IInStream*>(this);
    } else if (iid == IID_IStreamGetSize) {
      *out = static_cast<IStreamGetSize*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    // The pointer handed out carries a reference that the receiver must release.
    AddRef();
    return S_OK;
  }
  C7ZIP_REFCOUNT
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override { return stream_->Read(data, size, processed); }
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* position) override {
    return stream_->Seek(offset, origin, position);
  }
  HRESULT GetSize(uint64_t* size) override { return stream_->GetSize(size); }

 private:
  C7ZipInStream* stream_;
};

// The object the plug-in talks back to while it opens an archive. It supplies the password, the
// further volumes of a split archive and the properties of the file being opened. One callback
// serves all passes of InternalOpenArchive, so what it records in one pass, such as the
// sub-archive name, is still there in the next.
class C7ZipArchiveOpenCallback : public IArchiveOpenCallback,
                                 public ICryptoGetTextPassword,
                                 public IArchiveOpenVolumeCallback,
                                 public IArchiveOpenSetSubArchiveName {
 public:
  // volumes: the split archive's volume set, or null for one stream.
  explicit C7ZipArchiveOpenCallback(const std::wstring& password, C7ZipMultiVolumes* volumes = nullptr)
      : password_defined_(!password.empty()), password_(password), volumes_(volumes) {}
  virtual ~C7ZipArchiveOpenCallback() = default;

  // Each interface has its own function table inside this object, so every branch casts to the
  // exact base asked for. Handing out a pointer to another base would make the plug-in call the
  // wrong operations.
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IArchiveOpenVolumeCallback) {
      *out = static_cast<IArchiveOpenVolumeCallback*>(this);
    } else if (iid == IID_IArchiveOpenCallback) {
      *out = static_cast<IArchiveOpenCallback*>(this);
    } else if (iid == IID_ICryptoGetTextPassword) {
      *out = static_cast<ICryptoGetTextPassword*>(this);
    } else if (iid == IID_IArchiveOpenSetSubArchiveName) {
      *out = static_cast<IArchiveOpenSetSubArchiveName*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  C7ZIP_REFCOUNT
  HRESULT SetTotal(const uint64_t*, const uint64_t*) override { return S_OK; }
  // Progress is ignored, but S_OK is still needed: another result would tell the plug-in to stop
  // opening.
  HRESULT SetCompleted(const uint64_t*, const uint64_t*) override { return S_OK; }
  HRESULT CryptoGetTextPassword(BSTR* password) override {
    // An empty password counts as none. The refusal is remembered because the plug-in may turn
    // this result into another error code on its way out of Open; OpenFirstThatFits reads the flag
    // instead.
    if (!password_defined_) {
      password_refused_ = true;
      return E_NEEDPASSWORD;
    }
    *password = SysAllocString(password_.c_str());
    // The string is allocated afresh for each request, since the receiver of a BSTR out parameter
    // frees it.
    return *password != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // Switches GetProperty over to describing the sub-file. From then on it answers just the name,
  // as the size and name of the outer volume would be wrong for the inner stream.
  HRESULT SetSubArchiveName(const wchar_t* name) override {
    sub_archive_mode_ = true;
    sub_archive_name_ = name != nullptr ? name : L"";
    return S_OK;
  }
  HRESULT GetProperty(PROPID id, PROPVARIANT* value) override;
  // The next volume of a split archive, from the volume set; none for one stream.
  HRESULT GetStream(const wchar_t* name, IInStream** stream) override;

  bool password_refused() const { return password_refused_; }

 private:
  bool password_defined_;
  std::wstring password_;
  std::wstring sub_archive_name_;
  bool sub_archive_mode_ = false;
  bool password_refused_ = false;
  C7ZipMultiVolumes* volumes_;  // not owned
};

// The plug-in calls this when it wants a further volume. S_FALSE says that there is no such
// volume, which is an ordinary answer and not an error, and *stream is already null by then.
HRESULT C7ZipArchiveOpenCallback::GetStream(const wchar_t* name, IInStream** stream) {
  if (stream == nullptr) return E_FAIL;
  *stream = nullptr;
  if (volumes_ == nullptr || name == nullptr) return S_FALSE;
  try {
    if (!volumes_->SelectVolume(name)) return S_FALSE;
    C7ZipInStream* volume = volumes_->OpenCurrentVolume();
    if (volume == nullptr) return S_FALSE;
    auto* wrapper = new C7ZipInStreamWrapper(volume);
    // The count starts at 0, so this makes it 1. Without it, the plug-in's first Release would not
    // bring the count to zero and delete the wrapper correctly.
    wrapper->AddRef();  // the caller's reference
    *stream = wrapper;
    return S_OK;
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;  // nothing may leave into the plug-in
  }
}

// Describes the file being opened. A property with no answer here still returns an empty variant,
// which tells the plug-in that the value is unknown. Name and size come from the volume set, so
// for a single stream both stay empty.
HRESULT C7ZipArchiveOpenCallback::GetProperty(PROPID id, PROPVARIANT* value) {
  try {
    CPropVariant answer;
    if (sub_archive_mode_) {
      if (id == kpidName) answer = sub_archive_name_;
    } else if (id == kpidName && volumes_ != nullptr) {
      answer = volumes_->FirstVolumeName();
    } else if (id == kpidSize && volumes_ != nullptr) {
      // The size is that of the volume selected last, so the answer depends on the most recent
      // SelectVolume call made by GetStream or by the opening code.
      answer = volumes_->CurrentVolumeSize();
    } else if (id == kpidIsDir) {
      answer = false;
    } else if (id == kpidAttrib) {
      answer = uint32_t{0};
    } else if (id == kpidCTime || id == kpidATime || id == kpidMTime) {
      answer = int32_t{0};
    }
    (void)NWindows::NCOM::PropVariant_Clear(value);  // always S_OK
    // Detach moves the value, including any string it holds, to the receiver, so the local variant
    // does not free it on return.
    return answer.Detach(value);
  } catch (const char*) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace

// Orders two strings without regard to case and returns -1, 0 or 1. ASCII letters are folded by
// arithmetic, so they compare alike in every locale; characters from 128 on depend on the current
// one. "ZIP" and "zip" give 0, while "7z" against "7zip" gives -1 because the first string ends
// where the second has "z" then "i".
int MyStringCompareNoCase(const wchar_t* a, const wchar_t* b) {
  auto upper = [](wchar_t c) -> int32_t {
    if (c >= L'a' && c <= L'z') return c - 32;
    if (c >= 128) return static_cast<int32_t>(std::towupper(static_cast<wint_t>(c)));
    return c;
  };
  for (;; ++a, ++b) {
    if (*a != *b) {
      int32_t ua = upper(*a), ub = upper(*b);
      if (ua != ub) return ua < ub ? -1 : 1;
    }
    // Reached only when both characters are equal after folding, so a zero here means that both
    // strings end together.
    if (*a == 0) return 0;
  }
}

// Reads size bytes at offset and puts the stream back where it was.
bool ReadStream(IInStream* stream, int64_t offset, uint32_t origin, uint8_t* buffer, uint32_t size) {
  uint64_t saved = 0;
  // A seek by 0 from the current position moves nothing and just reports where the stream stands.
  if (stream->Seek(0, 1, &saved) != S_OK) return false;
  bool ok = stream->Seek(offset, origin, nullptr) == S_OK;
  uint32_t got = 0;
  // A stream may deliver less than was asked for, so reading goes on until the buffer is full.
  // Zero bytes mean the end, and the incomplete result is then reported as false.
  while (ok && got < size) {
    uint32_t n = 0;
    if (stream->Read(buffer + got, size - got, &n) != S_OK) ok = false;
    if (n == 0) break;
    got += n;
  }
  // The seek back comes first in the condition so that it also runs after a failed or short read.
  return stream->Seek(static_cast<int64_t>(saved), 0, nullptr) == S_OK && ok && got == size;
}

// Takes what follows the last dot: "disk.tar.gz" gives "gz", and a path ending in a dot gives an
// empty extension. A path without a dot fails and leaves ext untouched.
HRESULT GetFilePathExt(const std::wstring& path, std::wstring& ext) {
  size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos) return E_FAIL;
  ext = path.substr(dot + 1);
  return S_OK;
}

HRESULT GetArchiveItemPath(IInArchive* handler, uint32_t index, std::wstring& path) {
  CPropVariant value;
  HRESULT hr = handler->GetProperty(index, kpidPath, &value);
  if (hr != S_OK) return hr;
  // A member without a path is valid and yields an empty string, unlike a value of an unexpected
  // type, which is an error.
  if (value.vt == VT_EMPTY) {
    path.clear();
    return S_OK;
  }
  if (value.vt != VT_BSTR) return E_FAIL;
  // Built with the stored length, so the copy does not depend on a terminating zero.
  path = value.bstrVal != nullptr ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : std::wstring();
  return S_OK;
}

namespace {

bool HasExtension(const C7ZipFormatInfo& f, const std::wstring& ext) {
  for (const auto& e : f.Exts) {
    if (MyStringCompareNoCase(e.c_str(), ext.c_str()) == 0) return true;
  }
  return false;
}

// Compares the stream with each signature at the format's offset. ReadStream restores the position
// every time, so the checks do not disturb each other. A stream too short for one signature may
// still match a shorter one, hence the continue.
bool SignatureFits(IInStream* stream, const C7ZipFormatInfo& f) {
  bool dmg = HasExtension(f, L"dmg");
  for (const ByteBuffer& sig : f.Signatures) {
    ByteBuffer got(sig.size());
    auto size = static_cast<uint32_t>(sig.size());
    if (!ReadStream(stream, f.m_SignatureOffset, 0, got.data(), size)) continue;
    if (got == sig) return true;
    // A disk image of this kind keeps its identifying block in the last 512 bytes, so the same
    // signature is also tried there, counted from the end.
    if (dmg && ReadStream(stream, -512, 2, got.data(), size) && got == sig) return true;
  }
  return false;
}

// The formats to try, best first: every format whose signature fits, then
// those that list the stream's extension. A short or offset signature that
// happens to fit ("ER" of a disk map at the start of a tar) no longer hides
// the format that can really open the stream.
std::vector<const C7ZipFormatInfo*> Candidates(const C7ZipObjectPtrArray& formats, IInStream* stream,
                                               const std::wstring& ext, bool by_signature) {
  std::vector<const C7ZipFormatInfo*> out;
  if (by_signature) {
    for (C7ZipObject* o : formats) {
      auto* f = dynamic_cast<const C7ZipFormatInfo*>(o);
      // A format without signatures can be chosen by extension only.
      if (!f->Signatures.empty() && SignatureFits(stream, *f)) out.push_back(f);
    }
  }
  if (ext.empty()) return out;
  for (C7ZipObject* o : formats) {
    auto* f = dynamic_cast<const C7ZipFormatInfo*>(o);
    // The search in out keeps a format that already fitted by signature from being tried twice.
    // With signatures of A and B fitting and B and C listing the extension, the order is A, B, C.
    if (HasExtension(*f, ext) && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

// Creates a fresh archive object of one format and tries to open the stream with it. out is
// assigned only after Open succeeds, so a failed attempt leaves it as it was and the temporary
// object is released on return.
HRESULT OpenWithFormat(C7ZipDllHandler* handler, const C7ZipFormatInfo& format, IInStream* stream,
                       C7ZipArchiveOpenCallback* callback, ComPtr<IInArchive>& out) {
  ComPtr<IInArchive> archive;
  HRESULT hr = handler->GetFunctions()->CreateObject(&format.m_ClassID, &IID_IInArchive,
                                                     reinterpret_cast<void**>(archive.Out()));
  if (hr != S_OK) return hr;
  if (archive.get() == nullptr) return E_FAIL;
  // Some formats need to reach the plug-in's codecs through this interface. It is set before Open
  // because opening may already have to decompress headers; formats without the interface skip the
  // step.
  if (auto setter = QueryAs<ISetCompressCodecsInfo>(archive.get(), IID_ISetCompressCodecsInfo); setter.get()) {
    ComPtr<C7ZipCompressCodecsInfo> codecs(new C7ZipCompressCodecsInfo(handler->GetLibrary()));
    hr = setter->SetCompressCodecsInfo(codecs.get());
    if (hr != S_OK) return hr;
  }
  // A format tried earlier may have left the stream anywhere, so each attempt starts from the
  // beginning.
  if (stream->Seek(0, 0, nullptr) != S_OK) return E_FAIL;
  hr = archive->Open(stream, &kMaxCheckStartPosition, callback);
  if (hr != S_OK) return hr;
  out = archive;
  return S_OK;
}

// Tries each candidate format until one opens the stream. A format that asks
// for a password it does not get ends the search.
HRESULT OpenFirstThatFits(C7ZipDllHandler* handler, IInStream* stream, const std::wstring& ext,
                          C7ZipArchiveOpenCallback* callback, bool by_signature, ComPtr<IInArchive>& out) {
  // The result when there is no candidate at all; otherwise the caller gets the error of the last
  // format tried.
  HRESULT hr = CLASS_E_CLASSNOTAVAILABLE;
  for (const C7ZipFormatInfo* f : Candidates(handler->GetFormatInfoArray(), stream, ext, by_signature)) {
    hr = OpenWithFormat(handler, *f, stream, callback, out);
    if (hr == S_OK) return S_OK;
    if (callback->password_refused()) return E_NEEDPASSWORD;
  }
  return hr;
}

// Opens the stream and then follows main sub-files inward, so that the caller gets the innermost
// archive. Each pass opens current, asks for the main sub-file and, when there is one that can be
// read as a seekable stream, makes it the next current. Returns 0 for success; result receives the
// plug-in's code from the latest stored step.
int InternalOpenArchive(C7ZipDllHandler* handler, C7ZipInStream* stream, C7ZipArchiveOpenCallback* raw_callback,
                        C7ZipArchive** archive, HRESULT* result, bool by_signature) {
  auto store = [result](HRESULT hr) {
    if (result != nullptr) *result = hr;
    return hr;
  };
  std::wstring ext = stream->GetExt();
  ComPtr<IInStream> current(new C7ZipInStreamWrapper(stream));
  // Takes the first reference to the callback, whose count starts at 0, so it is freed on every
  // later return.
  ComPtr<C7ZipArchiveOpenCallback> callback(raw_callback);
  std::vector<ComPtr<IInArchive>> outer;
  ComPtr<IInArchive> archive_handler;
  for (int pass = 0; pass < kMaxSubFilePasses; ++pass) {
    // The archive of the previous pass is kept, since the inner stream reads through it. In the
    // first pass there is none yet.
    if (archive_handler.get() != nullptr) outer.push_back(archive_handler);
    archive_handler.Reset();
    HRESULT hr = store(OpenFirstThatFits(handler, current.get(), ext, callback.get(), by_signature, archive_handler));
    if (hr != S_OK) return hr;
    CPropVariant sub_file;
    if ((hr = store(archive_handler->GetArchiveProperty(kpidMainSubfile, &sub_file))) != S_OK) return hr;
    // No main sub-file means that this archive is the one wanted. The breaks below end the descent
    // the same way, with the archive opened last as the answer.
    if (sub_file.vt != VT_UI4) break;
    uint32_t count = 0;
    if ((hr = store(archive_handler->GetNumberOfItems(&count))) != S_OK) return hr;
    // The index comes from the archive's own data, so it is checked against the item count before
    // it is used.
    if (sub_file.ulVal >= count) break;
    auto get_stream = QueryAs<IInArchiveGetStream>(archive_handler.get(), IID_IInArchiveGetStream);
    if (get_stream.get() == nullptr) break;
    ComPtr<ISequentialInStream> sub_stream;
    if (get_stream->GetStream(sub_file.ulVal, sub_stream.Out()) != S_OK || sub_stream.get() == nullptr) break;
    // Opening needs Seek, which a sequential stream need not offer. When it does not, the descent
    // stops here.
    current = QueryAs<IInStream>(sub_stream.get(), IID_IInStream);
    if (current.get() == nullptr) break;
    std::wstring path;
    if ((hr = store(GetArchiveItemPath(archive_handler.get(), sub_file.ulVal, path))) != S_OK) return hr;
    (void)callback->SetSubArchiveName(path.c_str());  // always S_OK
    // The sub-file's extension replaces the outer one and steers the choice of format in the next
    // pass; for a sub-file "2.hfs" it is "hfs".
    if ((hr = store(GetFilePathExt(path, ext))) != S_OK) return hr;
  }
  // Lists the enclosing archives from the outermost inward. The references held here end with this
  // function, so the new archive needs its own to keep the handlers alive.
  std::vector<IInArchive*> outer_raw;
  for (auto& o : outer) outer_raw.push_back(o.get());
  return Create7ZipArchive(outer_raw, archive_handler.get(), archive) ? 0 : 1;
}

}  // namespace

// Selects the first volume and opens it like a single stream. The callback is given the volume
// set, and that is how the plug-in gets from this stream to the other volumes.
int Lib7ZipOpenMultiVolumeArchive(C7ZipLibrary*, C7ZipDllHandler* handler, C7ZipMultiVolumes* volumes,
                                  C7ZipArchive** archive, const std::wstring& password, HRESULT* result,
                                  bool detect_by_signature) {
  if (!volumes->SelectVolume(volumes->FirstVolumeName())) return 1;
  C7ZipInStream* first = volumes->OpenCurrentVolume();
  if (first == nullptr) return 1;
  return InternalOpenArchive(handler, first, new C7ZipArchiveOpenCallback(password, volumes), archive, result,
                             detect_by_signature);
}

// The volume set decides: when it is present, stream is not looked at and may be null, as
// C7ZipLibrary passes it.
bool C7ZipDllHandler::OpenArchive(C7ZipInStream* stream, C7ZipMultiVolumes* volumes, C7ZipArchive** archive,
                                  const std::wstring& password, HRESULT* result, bool detect_by_signature) {
  if (volumes != nullptr) {
    return Lib7ZipOpenMultiVolumeArchive(library_, this, volumes, archive, password, result, detect_by_signature) == 0;
  }
  return OpenArchive(stream, archive, password, result, detect_by_signature);
}

bool C7ZipDllHandler::OpenArchive(C7ZipInStream* stream, C7ZipArchive** archive, const std::wstring& password,
                                  HRESULT* result, bool detect_by_signature) {
  // Checked here because InternalOpenArchive asks the stream for its extension straight away.
  if (stream == nullptr) return false;
  return InternalOpenArchive(this, stream, new C7ZipArchiveOpenCallback(password), archive, result,
                             detect_by_signature) == 0;
}
