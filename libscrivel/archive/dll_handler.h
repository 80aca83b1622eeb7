// One loaded plug-in library and the tables read from it: the archive formats
// (extensions, signatures) and the compression methods. Nothing here logs.
#pragma once

#include <string>
#include <vector>

#include "archive/lib7zip.h"
#include "archive/plugin_interfaces.h"

// The entry points of one plug-in library; each may be absent.
struct _union_7zip_functions {
  HRESULT (*GetMethodProperty)(uint32_t index, PROPID id, PROPVARIANT* value) = nullptr;
  HRESULT (*GetNumberOfMethods)(uint32_t* count) = nullptr;
  HRESULT (*GetNumberOfFormats)(uint32_t* count) = nullptr;
  HRESULT (*GetHandlerProperty)(PROPID id, PROPVARIANT* value) = nullptr;
  HRESULT (*GetHandlerProperty2)(uint32_t index, PROPID id, PROPVARIANT* value) = nullptr;
  HRESULT (*CreateObject)(const GUID* cls, const GUID* iid, void** out) = nullptr;
};

using ByteBuffer = std::vector<uint8_t>;

class C7ZipFormatInfo : public virtual C7ZipObject {
 public:
  std::wstring m_Name;
  GUID m_ClassID{};
  bool m_UpdateEnabled = false;
  bool m_KeepName = false;
  std::vector<std::wstring> Exts;
  std::vector<std::wstring> AddExts;
  ByteBuffer m_Signature;
  ByteBuffer m_MultiSignature;
  uint32_t m_SignatureOffset = 0;
  std::vector<ByteBuffer> Signatures;  // what opening compares, in the plug-in's order
  uint32_t FormatIndex = 0;
};

class C7ZipCodecInfo : public virtual C7ZipObject {
 public:
  std::wstring m_Name;
  GUID m_ClassID{};
  GUID Encoder{};
  bool EncoderAssigned = false;
  GUID Decoder{};
  bool DecoderAssigned = false;
  uint32_t CodecIndex = 0;
  _union_7zip_functions* Functions = nullptr;  // of the library that offers it
};

class C7ZipDllHandler : public virtual C7ZipObject {
 public:
  // Takes over the library handle and reads the tables.
  C7ZipDllHandler(C7ZipLibrary* library, void* handle);
  ~C7ZipDllHandler() override { Deinitialize(); }

  bool IsInitialized() const { return initialized_; }
  bool GetSupportedExts(std::vector<std::wstring>& exts);
  bool OpenArchive(C7ZipInStream* stream, C7ZipArchive** archive, const std::wstring& password, HRESULT* result,
                   bool detect_by_signature);
  // With a volume set, the archive its first volume begins (the stream is
  // not used); otherwise as above.
  bool OpenArchive(C7ZipInStream* stream, C7ZipMultiVolumes* volumes, C7ZipArchive** archive,
                   const std::wstring& password, HRESULT* result, bool detect_by_signature);
  void Deinitialize();

  C7ZipLibrary* GetLibrary() const { return library_; }
  // The folder of this handler's library, found from its CreateObject entry.
  std::wstring GetHandlerPath() const;
  _union_7zip_functions* GetFunctions() { return &functions_; }
  const C7ZipObjectPtrArray& GetFormatInfoArray() const { return formats_; }
  const C7ZipObjectPtrArray& GetCodecInfoArray() const { return codecs_; }

 private:
  C7ZipLibrary* library_;
  bool initialized_ = false;
  void* handle_;
  _union_7zip_functions functions_;
  C7ZipObjectPtrArray codecs_{true};
  C7ZipObjectPtrArray formats_{true};
};

// The codec table handed to an archive handler: borrows every handler's codecs.
class C7ZipCompressCodecsInfo : public ICompressCodecsInfo, public virtual C7ZipObject {
 public:
  explicit C7ZipCompressCodecsInfo(const C7ZipLibrary* library);
  HRESULT QueryInterface(const GUID& iid, void** out) override;
  C7ZIP_REFCOUNT
  HRESULT GetNumMethods(uint32_t* count) override;
  HRESULT GetProperty(uint32_t index, PROPID id, PROPVARIANT* value) override;
  HRESULT CreateDecoder(uint32_t index, const GUID* iid, void** coder) override;
  HRESULT CreateEncoder(uint32_t index, const GUID* iid, void** coder) override;

 private:
  C7ZipObjectPtrArray methods_{false};
};

// Opens code to load (absolute path; a link is followed to the file it
// names): walks from the root by descriptor without following links and
// accepts a regular file owned by root or this process's user and closed to
// group and others, below folders that are likewise closed, or sticky and
// owned by root or this user with our entry in them closed. The descriptor,
// or -1 with *why (when given) naming the file or folder that failed.
int OpenTrustedCode(const std::string& path, std::string* why);
// Loads the library held open by fd (from OpenTrustedCode) through the
// descriptor, so what loads is what was checked; fd may be closed after.
void* LoadTrustedCode(int fd, int flags);
// Loads a plug-in library by absolute path after checking who may change it;
// null when the path is refused or does not load (*why, when given, tells why).
void* Load7ZLibrary(const std::string& path, std::string* why = nullptr);
void Free7ZLibrary(void* handle);
// Whether OpenTrustedCode accepts the path.
bool IsTrustedPluginPath(const std::string& path);

// A method property read as a string or as a GUID (the first 16 bytes of a
// string value): empty leaves the value as it was, another type is E_FAIL.
HRESULT GetMethodPropertyString(const _union_7zip_functions* functions, uint32_t index, PROPID id, std::wstring& value);
HRESULT GetMethodPropertyGUID(const _union_7zip_functions* functions, uint32_t index, PROPID id, GUID& value);
// The folder of the loaded library that holds the address, widened; "."
// when the loader knows no such library or its path has no "/".
std::wstring GetHandlerPath(void* address);

// Opens a split archive through one handler: its first volume as the stream,
// the volume set answering the plug-in's questions for the others. 0 on success.
int Lib7ZipOpenMultiVolumeArchive(C7ZipLibrary* library, C7ZipDllHandler* handler, C7ZipMultiVolumes* volumes,
                                  C7ZipArchive** archive, const std::wstring& password, HRESULT* result,
                                  bool detect_by_signature);

bool LoadFormats(_union_7zip_functions* functions, C7ZipObjectPtrArray& formats);
bool LoadCodecs(_union_7zip_functions* functions, C7ZipObjectPtrArray& codecs);
void SplitString(const std::wstring& text, std::vector<std::wstring>& parts);
// Appends the entries of a multi-signature (length byte, then the bytes).
void ParseMultiSignature(const ByteBuffer& data, std::vector<ByteBuffer>& signatures);
