// The archive and member objects over the plug-in's archive handler.
#pragma once

#include <string>
#include <vector>

#include "archive/lib7zip.h"
#include "archive/plugin_interfaces.h"

extern const wchar_t* const kEmptyFileAlias;  // "[Content]"

class C7ZipArchiveItemImpl : public C7ZipArchiveItem {
 public:
  C7ZipArchiveItemImpl(IInArchive* handler, uint32_t index) : handler_(handler), index_(index) {}
  std::wstring GetFullPath() const override;
  uint64_t GetSize() const override;
  bool IsDir() const override;
  bool IsEncrypted() const override;
  uint32_t GetArchiveIndex() const override { return index_; }
  bool GetUInt64Property(lib7zip::PropertyIndexEnum index, uint64_t& value) const override;
  bool GetBoolProperty(lib7zip::PropertyIndexEnum index, bool& value) const override;
  bool GetStringProperty(lib7zip::PropertyIndexEnum index, std::wstring& value) const override;
  bool GetFileTimeProperty(lib7zip::PropertyIndexEnum index, uint64_t& value) const override;
  std::wstring GetArchiveItemPassword() const override { return password_; }
  void SetArchiveItemPassword(const std::wstring& password) override { password_ = password; }
  bool IsPasswordSet() const override { return !password_.empty(); }

 private:
  ComPtr<IInArchive> handler_;
  uint32_t index_;
  std::wstring password_;
};

class C7ZipArchiveImpl : public C7ZipArchive {
 public:
  C7ZipArchiveImpl(IInArchive* handler, const std::vector<IInArchive*>& outer);
  bool GetItemCount(uint32_t* count) override;
  bool GetItemInfo(uint32_t index, C7ZipArchiveItem** item) override;
  bool Extract(uint32_t index, C7ZipOutStream* stream) override;
  bool Extract(uint32_t index, C7ZipOutStream* stream, const std::wstring& password) override;
  bool Extract(const C7ZipArchiveItem* item, C7ZipOutStream* stream) override;
  std::wstring GetArchivePassword() const override { return password_; }
  void SetArchivePassword(const std::wstring& password) override { password_ = password; }
  bool IsPasswordSet() const override { return !password_.empty(); }
  void Close() override;
  bool GetUInt64Property(lib7zip::PropertyIndexEnum index, uint64_t& value) override;
  bool GetBoolProperty(lib7zip::PropertyIndexEnum index, bool& value) override;
  bool GetStringProperty(lib7zip::PropertyIndexEnum index, std::wstring& value) override;
  bool GetFileTimeProperty(lib7zip::PropertyIndexEnum index, uint64_t& value) override;
  virtual bool Initialize();

 private:
  ComPtr<IInArchive> handler_;
  C7ZipObjectPtrArray items_{true};
  std::wstring password_;
  std::vector<ComPtr<IInArchive>> outer_;  // outermost first; the inner handler may read from them
};

bool Create7ZipArchive(const std::vector<IInArchive*>& outer, IInArchive* handler, C7ZipArchive** archive);
// A new member object for the member at index, holding its own reference on
// the handler, without a password; always true.
bool Create7ZipArchiveItem(C7ZipArchive* archive, IInArchive* handler, uint32_t index, C7ZipArchiveItem** item);

// A member's bool property: empty reads false, another type than bool is E_FAIL.
HRESULT IsArchiveItemProp(IInArchive* handler, uint32_t index, PROPID id, bool& value);
HRESULT IsArchiveItemFolder(IInArchive* handler, uint32_t index, bool& value);
HRESULT IsArchiveItemAnti(IInArchive* handler, uint32_t index, bool& value);
// The member's path; empty without one.
HRESULT GetArchiveItemPath(IInArchive* handler, uint32_t index, std::wstring& path);
// The member's path, or when it has none the default name followed by "."
// and the member's extension property, if it has one.
HRESULT GetArchiveItemPath(IInArchive* handler, uint32_t index, const std::wstring& default_name, std::wstring& path);
// Stores the default: member times are read through the property getters.
HRESULT GetArchiveItemFileTime(IInArchive* handler, uint32_t index, const FILETIME& default_time, FILETIME& time);
// Appends "/" to a path that is not empty and does not end with one.
void NormalizeDirPathPrefix(std::wstring& path);
