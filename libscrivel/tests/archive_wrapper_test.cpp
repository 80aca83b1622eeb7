// The 7-Zip plug-in wrapper: COM-style values, plug-in loading and tables
// (stand-in plug-ins), opening by signature, members and extraction (the real
// plug-in on archives made by the real tools).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <fstream>

#include "archive/archive_impl.h"
#include "archive/archive_reader.h"
#include "archive/dll_handler.h"
#include "archive/memory_streams.h"
#include "archive/wide_string.h"
#include "archive_support.h"

using NWindows::NCOM::CPropVariant;

namespace scrivel {
namespace {

using namespace testing;

std::string FakePlugin(const std::string& variant) { return std::string(FAKE_7Z_DIR) + "/fake_7z_" + variant + ".so"; }

TEST(SevenZipValues, StringsAndVariants) {
  BSTR s = SysAllocString(L"abc");
  EXPECT_EQ(SysStringByteLen(s), 12u);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);

  PROPVARIANT src{}, dst{};
  src.vt = VT_BSTR;
  src.bstrVal = s;
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_NE(dst.bstrVal, s);
  EXPECT_EQ(VariantClear(&src), S_OK);  // frees s
  EXPECT_EQ(src.vt, VT_EMPTY);
  EXPECT_EQ(std::wstring(dst.bstrVal), L"abc");
  EXPECT_EQ(VariantClear(&dst), S_OK);

  PROPVARIANT big{};
  big.vt = VT_I8;
  big.hVal = -5;
  EXPECT_EQ(NWindows::NCOM::PropVariant_Clear(&big), S_OK);
  EXPECT_EQ(big.vt, VT_EMPTY);

  BSTR bytes = SysAllocStringByteLen("\x01\x02\x03", 3);
  EXPECT_EQ(SysStringByteLen(bytes), 3u);
  EXPECT_EQ(std::memcmp(bytes, "\x01\x02\x03\0\0\0\0", 7), 0);
  SysFreeString(bytes);
  SysFreeString(nullptr);

  // Counted strings take their length, not a terminator.
  NWindows::NCOM::CPropVariant counted(NWindows::NCOM::UString{L"abcdef", 3});
  ASSERT_EQ(counted.vt, VT_BSTR);
  EXPECT_EQ(std::wstring(counted.bstrVal, SysStringLen(counted.bstrVal)), L"abc");
  NWindows::NCOM::CPropVariant number(uint32_t{7});
  number = NWindows::NCOM::UString2{L"xy", 2};
  ASSERT_EQ(number.vt, VT_BSTR);
  EXPECT_EQ(std::wstring(number.bstrVal), L"xy");
  EXPECT_EQ(SysAllocStringLen(L"x", UINT32_MAX / 2), nullptr);  // its byte length would wrap
}

TEST(SevenZipValues, CompareOrdersByTypeThenValue) {
  EXPECT_EQ(CPropVariant(true).Compare(CPropVariant(false)), 1);
  EXPECT_EQ(CPropVariant(uint32_t{1}).Compare(CPropVariant(int32_t{1})), 1);  // VT_UI4 19 after VT_I4 3
  EXPECT_EQ(CPropVariant(uint32_t{0xFFFFFFFF}).Compare(CPropVariant(uint32_t{1})), 1);
  EXPECT_EQ(CPropVariant(int64_t{-1}).Compare(CPropVariant(int64_t{1})), -1);
  FILETIME early{5, 1}, late{0, 2};
  EXPECT_EQ(CPropVariant(early).Compare(CPropVariant(late)), -1);
  EXPECT_EQ(CompareFileTime(&late, &late), 0);

  CPropVariant text(L"name");
  CPropVariant copy(text);
  text = uint64_t{7};  // a number replaces the string
  EXPECT_EQ(text.vt, VT_UI8);
  EXPECT_EQ(std::wstring(copy.bstrVal), L"name");
  PROPVARIANT out{};
  ASSERT_EQ(copy.Detach(&out), S_OK);
  EXPECT_EQ(copy.vt, VT_EMPTY);
  CPropVariant back;
  ASSERT_EQ(back.Attach(&out), S_OK);
  EXPECT_EQ(out.vt, VT_EMPTY);
  EXPECT_EQ(std::wstring(back.bstrVal), L"name");
  CPropVariant bytes("\xE9t\xE9");
  EXPECT_EQ(std::wstring(bytes.bstrVal), L"\u00e9t\u00e9");
}

TEST(SevenZipValues, WideStrings) {
  EXPECT_EQ(NarrowString(L"A\u0141"), "AA");
  EXPECT_EQ(WideToUtf8(L"a/\u00e9\U0001F600"), "a/\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
  // An empty library-wide name means "C", whatever the process's locale.
  const char* previous = SetLib7ZipLocale("");
  EXPECT_EQ(WidenString("plain/7z"), L"plain/7z");
  EXPECT_STREQ(GetLib7ZipLocale(), "");
  SetLib7ZipLocale(previous);
}

struct Loaded {
  explicit Loaded(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  void* handle;
};

const C7ZipFormatInfo& FormatAt(const C7ZipDllHandler& h, size_t i) {
  return *dynamic_cast<const C7ZipFormatInfo*>(h.GetFormatInfoArray().at(i));
}

TEST(SevenZipPlugin, EmptyTablesStillMakeAPlugin) {
  Loaded lib(FakePlugin("empty"));
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  C7ZipDllHandler handler(nullptr, lib.handle);
  EXPECT_TRUE(handler.IsInitialized());
  EXPECT_TRUE(handler.GetFormatInfoArray().empty());
  EXPECT_TRUE(handler.GetCodecInfoArray().empty());
}

TEST(SevenZipPlugin, HandlerPropertyAloneGivesOneFormat) {
  Loaded lib(FakePlugin("single"));
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  C7ZipDllHandler handler(nullptr, lib.handle);
  ASSERT_TRUE(handler.IsInitialized());
  ASSERT_EQ(handler.GetFormatInfoArray().size(), 1u);  // though GetNumberOfFormats says 5
  EXPECT_EQ(FormatAt(handler, 0).m_Name, L"Only");
  EXPECT_TRUE(FormatAt(handler, 0).Signatures.empty());
}

TEST(SevenZipPlugin, FormatAndMethodTables) {
  Loaded lib(FakePlugin("table"));
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  C7ZipDllHandler handler(nullptr, lib.handle);
  ASSERT_TRUE(handler.IsInitialized());
  // "NoClass" has a class id of the wrong type and is left out.
  ASSERT_EQ(handler.GetFormatInfoArray().size(), 3u);
  const auto& zipish = FormatAt(handler, 0);
  EXPECT_EQ(zipish.Exts, (std::vector<std::wstring>{L"zip", L"jar", L"xpi"}));
  EXPECT_EQ(zipish.Signatures, (std::vector<ByteBuffer>{{'P', 'K'}, {'a', 'b', 'c'}}));  // the single one is dropped
  EXPECT_EQ(zipish.m_SignatureOffset, 0u);  // offered as VT_UI8
  const auto& shorty = FormatAt(handler, 1);
  EXPECT_TRUE(shorty.Signatures.empty());
  EXPECT_EQ(shorty.m_SignatureOffset, 7u);
  EXPECT_EQ(FormatAt(handler, 2).m_Name, L"Plain");
  EXPECT_EQ(FormatAt(handler, 2).FormatIndex, 3u);
  EXPECT_EQ(FormatAt(handler, 2).Signatures, (std::vector<ByteBuffer>{{'s', 'i', 'g'}}));

  // Method 2's decoder id is not a string: left out.
  ASSERT_EQ(handler.GetCodecInfoArray().size(), 2u);
  auto* m0 = dynamic_cast<const C7ZipCodecInfo*>(handler.GetCodecInfoArray()[0]);
  auto* m1 = dynamic_cast<const C7ZipCodecInfo*>(handler.GetCodecInfoArray()[1]);
  EXPECT_TRUE(m0->EncoderAssigned && m0->DecoderAssigned);
  EXPECT_EQ(m0->Encoder.Data4[7], 0x50);
  EXPECT_TRUE(m1->DecoderAssigned);
  EXPECT_FALSE(m1->EncoderAssigned);
  EXPECT_EQ(m1->CodecIndex, 1u);

  // The method properties read on their own, and where the library lies.
  GUID id{};
  EXPECT_EQ(GetMethodPropertyGUID(handler.GetFunctions(), 0, 3, id), S_OK);
  EXPECT_EQ(id.Data4[7], 0x50);
  EXPECT_EQ(GetMethodPropertyGUID(handler.GetFunctions(), 2, 2, id), E_FAIL);  // a number
  EXPECT_EQ(GetMethodPropertyGUID(handler.GetFunctions(), 1, 3, id), S_OK);    // empty: unchanged
  EXPECT_EQ(id.Data4[7], 0x50);
  std::wstring text = L"kept";
  EXPECT_EQ(GetMethodPropertyString(handler.GetFunctions(), 1, 3, text), S_OK);
  EXPECT_EQ(text, L"kept");
  EXPECT_EQ(GetMethodPropertyString(handler.GetFunctions(), 2, 2, text), E_FAIL);
  EXPECT_EQ(handler.GetHandlerPath(), WidenString(FAKE_7Z_DIR));
  EXPECT_EQ(GetHandlerPath(nullptr), L".");

  std::vector<std::wstring> exts{L"stale"};
  EXPECT_TRUE(handler.GetSupportedExts(exts));
  EXPECT_EQ(exts, (std::vector<std::wstring>{L"stale", L"zip", L"jar", L"xpi", L"sho", L"pln"}));
}

TEST(SevenZipPlugin, MultiSignatureAndSplitting) {
  std::vector<ByteBuffer> sigs;
  ParseMultiSignature({2, 'P', 'K', 0, 3, 'a', 'b', 'c'}, sigs);
  EXPECT_EQ(sigs, (std::vector<ByteBuffer>{{'P', 'K'}, {}, {'a', 'b', 'c'}}));
  sigs.clear();
  ParseMultiSignature({5, 'a', 'b'}, sigs);
  EXPECT_TRUE(sigs.empty());
  std::vector<std::wstring> parts{L"old"};
  SplitString(L" gz  gzip tgz ", parts);
  EXPECT_EQ(parts, (std::vector<std::wstring>{L"gz", L"gzip", L"tgz"}));
}

TEST(SevenZipPlugin, LibraryWithoutMethodPropertyIsNotKept) {
  Loaded lib(FakePlugin("no_method_property"));
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  C7ZipDllHandler handler(nullptr, lib.handle);
  EXPECT_FALSE(handler.IsInitialized());
}

TEST(SevenZipPlugin, OnlyATrustedPluginThatPassesTheSelfTestIsUsed) {
  // Loads, has tables, opens nothing: the self-test refuses it.
  C7ZipLibrary fake(FakePlugin("table"));
  EXPECT_FALSE(fake.Initialize());
  std::vector<std::wstring> exts{L"x"};
  EXPECT_FALSE(fake.GetSupportedExts(exts));
  EXPECT_TRUE(exts.empty());

  EXPECT_FALSE(IsTrustedPluginPath("7z.so"));  // no search, no "." fallback
  EXPECT_FALSE(C7ZipLibrary("7z.so").Initialize());
  C7ZipLibrary missing("/nonexistent/7z.so");
  EXPECT_FALSE(missing.Initialize());
  EXPECT_EQ(missing.refusal(), "/nonexistent/7z.so: No such file or directory");
  EXPECT_TRUE(IsTrustedPluginPath(C7ZipLibrary::kDefaultPluginPath));
  C7ZipLibrary real;
  ASSERT_TRUE(real.Initialize()) << real.refusal();
  EXPECT_TRUE(real.Initialize());
  ASSERT_TRUE(real.GetSupportedExts(exts));
  EXPECT_NE(std::find(exts.begin(), exts.end(), L"7z"), exts.end());
  EXPECT_NE(std::find(exts.begin(), exts.end(), L"tar"), exts.end());

}

// Plug-ins in folders of a fresh temporary folder, whatever the checkout's
// place: a sticky folder (as /tmp) may hold our closed entry; an open
// folder, an open entry below a sticky one, or an open file is refused,
// naming what failed.
TEST(SevenZipPlugin, TheTrustCheckAcceptsClosedEntriesOfStickyFolders) {
  struct Case {
    mode_t outer, inner, file;  // inner 0: the plug-in lies in the outer folder
    const char* failing;        // below the temporary folder; null when trusted
  };
  const Case cases[] = {
      {01777, 0755, 0755, nullptr}, {01777, 0, 0755, nullptr},         {0755, 0700, 0755, nullptr},
      {01777, 0777, 0755, "o/i"},   {0777, 0755, 0755, "o"},           {0755, 0755, 0775, "o/i/7z.so"},
      {01777, 0, 0757, "o/7z.so"},  {01777, 01777, 0755, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string folder = dir.File("o");
    std::filesystem::create_directory(folder);
    if (c.inner != 0) {
      folder += "/i";
      std::filesystem::create_directory(folder);
    }
    const std::string plugin = folder + "/7z.so";
    std::filesystem::copy_file(FakePlugin("empty"), plugin);
    ASSERT_EQ(chmod(plugin.c_str(), c.file), 0);
    if (c.inner != 0) {
      ASSERT_EQ(chmod(folder.c_str(), c.inner), 0);
    }
    ASSERT_EQ(chmod(dir.File("o").c_str(), c.outer), 0);
    SCOPED_TRACE(plugin);
    EXPECT_EQ(IsTrustedPluginPath(plugin), c.failing == nullptr);
    std::string why;
    void* handle = Load7ZLibrary(plugin, &why);
    EXPECT_EQ(handle != nullptr, c.failing == nullptr) << why;
    if (c.failing != nullptr) {
      EXPECT_EQ(why.rfind(dir.File(c.failing) + ": ", 0), 0u) << why;
      // A link to a refused plug-in is refused too.
      const std::string link = dir.File("link.so");
      ASSERT_EQ(symlink(plugin.c_str(), link.c_str()), 0);
      EXPECT_FALSE(IsTrustedPluginPath(link));
    }
    Free7ZLibrary(handle);
  }
}

// What loads is the file that was checked, even when another file takes its
// name in between.
TEST(SevenZipPlugin, TheCheckedFileIsTheOneLoaded) {
  TempDir dir;
  const std::string plugin = dir.File("7z.so");
  std::filesystem::copy_file(FakePlugin("empty"), plugin);
  std::string why;
  int fd = OpenTrustedCode(plugin, &why);
  ASSERT_GE(fd, 0) << why;
  const std::string other = dir.File("other.so");
  std::filesystem::copy_file(FakePlugin("no_method_property"), other);
  std::filesystem::rename(other, plugin);
  void* handle = LoadTrustedCode(fd, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  close(fd);
  EXPECT_NE(dlsym(handle, "GetMethodProperty"), nullptr);  // the stand-in that was checked has it
  Free7ZLibrary(handle);
}

// Opening through the stand-in's archive handler (format "Plain": "sig" at 7).
class FakeOpening : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lib_.handle, nullptr) << dlerror();
    report_ = reinterpret_cast<const char* (*)()>(dlsym(lib_.handle, "FakeReport"));
    ASSERT_NE(report_, nullptr);
  }
  // Opens bytes "xxxxxxxsig<mode>"; the result code lands in result_.
  std::unique_ptr<C7ZipArchive> Open(char mode, const std::wstring& password = L"", bool by_signature = true,
                                     const std::wstring& ext = L"") {
    bytes_ = std::string("xxxxxxxsig") + mode + "-tail";
    stream_ = std::make_unique<MemoryInStream>(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size(), ext);
    C7ZipArchive* archive = nullptr;
    result_ = S_OK;
    if (!handler_.OpenArchive(stream_.get(), &archive, password, &result_, by_signature)) return nullptr;
    return std::unique_ptr<C7ZipArchive>(archive);
  }

  Loaded lib_{FakePlugin("table")};
  C7ZipDllHandler handler_{nullptr, lib_.handle};
  const char* (*report_)() = nullptr;
  std::string bytes_;
  std::unique_ptr<MemoryInStream> stream_;
  HRESULT result_ = S_OK;
};

TEST_F(FakeOpening, MemberWithoutPathAndTheOpenCallback) {
  auto archive = Open('Q');
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(std::string(report_()),
            "max_start=4194304 4=0: 6=11:false 7=0: 9=19:0 12=3:0 volume=1");  // no volumes offered
  C7ZipArchiveItem* item = nullptr;
  ASSERT_TRUE(archive->GetItemInfo(0, &item));
  EXPECT_EQ(item->GetFullPath(), L"[Content]");
  EXPECT_EQ(item->GetSize(), 42u);  // delivered as VT_UI4

  // No password anywhere: the plug-in is handed an empty one; a bad checksum
  // report makes the extraction fail.
  MemoryOutStream out;
  EXPECT_TRUE(archive->Extract(item, &out));
  EXPECT_EQ(out.bytes, "fake");
  EXPECT_NE(std::string(report_()).find("extract-password=8:"), std::string::npos);
  archive = Open('E');
  ASSERT_NE(archive, nullptr);
  MemoryOutStream damaged;
  EXPECT_FALSE(archive->Extract(uint32_t{0}, &damaged, L"pw"));
  EXPECT_NE(std::string(report_()).find("extract-password=8:pw"), std::string::npos);
  ASSERT_TRUE(archive->GetItemInfo(0, &item));
  EXPECT_TRUE(item->IsPasswordSet());
}

// Member helpers over the stand-in's archive handler, whose member has no
// path, no extension and a size of 42 as a 32-bit number.
TEST_F(FakeOpening, MemberHelpers) {
  ComPtr<IInArchive> archive;
  const auto& plain = FormatAt(handler_, 2);
  ASSERT_EQ(handler_.GetFunctions()->CreateObject(&plain.m_ClassID, &IID_IInArchive, reinterpret_cast<void**>(archive.Out())),
            S_OK);
  bool flag = true;
  EXPECT_EQ(IsArchiveItemAnti(archive.get(), 0, flag), S_OK);
  EXPECT_FALSE(flag);
  EXPECT_EQ(IsArchiveItemProp(archive.get(), 0, 7, flag), E_FAIL);
  std::wstring path;
  EXPECT_EQ(GetArchiveItemPath(archive.get(), 0, L"member", path), S_OK);
  EXPECT_EQ(path, L"member");
  FILETIME when{}, fallback{1, 2};
  EXPECT_EQ(GetArchiveItemFileTime(archive.get(), 0, fallback, when), S_OK);
  EXPECT_EQ(when.dwHighDateTime, 2u);
  C7ZipArchiveItem* item = nullptr;
  ASSERT_TRUE(Create7ZipArchiveItem(nullptr, archive.get(), 0, &item));
  EXPECT_EQ(item->GetFullPath(), L"[Content]");
  EXPECT_FALSE(item->IsPasswordSet());
  delete item;
  for (const auto& [in, out] : std::vector<std::pair<std::wstring, std::wstring>>{{L"", L""}, {L"a", L"a/"}, {L"a/", L"a/"}}) {
    std::wstring p = in;
    NormalizeDirPathPrefix(p);
    EXPECT_EQ(p, out);
  }
}

TEST_F(FakeOpening, PasswordsSubFilesAndExtensions) {
  EXPECT_EQ(Open('P'), nullptr);
  EXPECT_EQ(result_, E_NEEDPASSWORD);
  EXPECT_NE(Open('P', L"open sesame"), nullptr);
  EXPECT_NE(std::string(report_()).find("password=8:open sesame"), std::string::npos);

  // A main sub-file named "data" has no extension to choose a format by.
  EXPECT_EQ(Open('S'), nullptr);
  EXPECT_EQ(result_, E_FAIL);

  // By extension: "PLN" fits the format that lists pln; no extension, nothing.
  EXPECT_NE(Open('-', L"", false, L"PLN"), nullptr);
  EXPECT_EQ(Open('-', L"", false, L""), nullptr);
  EXPECT_EQ(result_, CLASS_E_CLASSNOTAVAILABLE);
}

class RealArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    RequireArchiveTools();
    ASSERT_TRUE(library_.Initialize());
    WriteFile(dir_.File("a.txt"), "alpha text\n");
    std::filesystem::create_directories(dir_.File("x/y"));
    WriteFile(dir_.File("x/y/notes.txt"), std::string(5000, 'n'));
  }
  // Opens by signature; the stream stays alive with the archive.
  std::unique_ptr<C7ZipArchive> Open(const std::string& name, bool by_signature = true) {
    stream_ = std::make_unique<InputFileStream>(dir_.File(name));
    C7ZipArchive* archive = nullptr;
    if (!library_.OpenArchive(stream_.get(), &archive, by_signature)) return nullptr;
    return std::unique_ptr<C7ZipArchive>(archive);
  }
  std::vector<ListedMember> Members(C7ZipArchive& archive, const std::string& name) {
    std::vector<ListedMember> out;
    uint32_t count = 0;
    EXPECT_TRUE(archive.GetItemCount(&count));
    for (uint32_t i = 0; i < count; ++i) {
      C7ZipArchiveItem* item = nullptr;
      EXPECT_TRUE(archive.GetItemInfo(i, &item));
      std::string path = WideToUtf8(item->GetFullPath());
      // 7z names a member without a stored name after the archive.
      if (path == "[Content]") path = std::filesystem::path(name).stem().string();
      out.push_back({path, item->IsDir() ? 0 : item->GetSize(), item->IsDir()});
      if (item->IsDir()) out.back().size = 0;
    }
    return out;
  }

  TempDir dir_;
  C7ZipLibrary library_;
  std::unique_ptr<InputFileStream> stream_;
};

TEST_F(RealArchives, MembersAgreeWithSevenZipList) {
  const char* commands[][2] = {
      {"t.zip", "zip -q -r t.zip a.txt x"},
      {"t.7z", "7z a t.7z a.txt x"},
      {"t.tar", "tar cf t.tar a.txt x"},
      {"t.tar.gz", "tar czf t.tar.gz a.txt x"},
      {"a.txt.gz", "gzip -n -k a.txt"},
      {"a.txt.bz2", "bzip2 -k a.txt"},
      {"a.txt.xz", "xz -k a.txt"},
      {"t.tar.bz2", "tar cjf t.tar.bz2 a.txt x"},
  };
  for (const auto& [name, command] : commands) {
    ASSERT_TRUE(RunIn(dir_.File(""), command)) << command;
    auto archive = Open(name);
    ASSERT_NE(archive, nullptr) << name;
    auto listed = SevenZipList(dir_.File(name));
    for (auto& m : listed) {
      if (m.folder) m.size = 0;
    }
    EXPECT_FALSE(listed.empty()) << name;
    EXPECT_EQ(Members(*archive, name), listed) << name;
    archive->Close();
    uint32_t count = 0;
    EXPECT_TRUE(archive->GetItemCount(&count));  // still known after Close
    EXPECT_EQ(count, listed.size());
  }
}

TEST_F(RealArchives, ItemsPropertiesAndExtraction) {
  ASSERT_TRUE(RunIn(dir_.File(""), "zip -q -r t.zip a.txt x && zip -q -P secret t.zip x/y/notes.txt"));
  auto archive = Open("t.zip");
  ASSERT_NE(archive, nullptr);
  C7ZipArchiveItem* item = nullptr;
  uint32_t count = 0;
  ASSERT_TRUE(archive->GetItemCount(&count));
  EXPECT_FALSE(archive->GetItemInfo(count, &item));
  EXPECT_EQ(item, nullptr);

  ASSERT_TRUE(archive->GetItemInfo(0, &item));
  EXPECT_EQ(item->GetFullPath(), L"a.txt");
  uint64_t value = 0;
  EXPECT_FALSE(item->GetUInt64Property(lib7zip::kSolid, value));  // a bool, not asked
  EXPECT_TRUE(item->GetUInt64Property(lib7zip::kSize, value));
  EXPECT_EQ(value, 11u);
  EXPECT_TRUE(item->GetFileTimeProperty(lib7zip::kModificationTime, value));
  EXPECT_GT(value, 0u);
  bool flag = true;
  EXPECT_TRUE(item->GetBoolProperty(lib7zip::kIsDirectory, flag));
  EXPECT_FALSE(flag);
  EXPECT_FALSE(archive->GetBoolProperty(lib7zip::kIsDirectory, flag));
  MemoryOutStream out;
  EXPECT_TRUE(archive->Extract(item, &out));
  EXPECT_EQ(out.bytes, "alpha text\n");

  // The encrypted member: no password, then a wrong one; never a success.
  C7ZipArchiveItem* secret = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_TRUE(archive->GetItemInfo(i, &item));
    if (item->GetFullPath() == L"x/y/notes.txt") secret = item;
  }
  ASSERT_NE(secret, nullptr);
  EXPECT_TRUE(secret->IsEncrypted());
  MemoryOutStream none, wrong, right;
  EXPECT_FALSE(archive->Extract(secret, &none));
  EXPECT_FALSE(archive->Extract(secret->GetArchiveIndex(), &wrong, L"wrong"));
  EXPECT_TRUE(secret->IsPasswordSet());
  EXPECT_TRUE(archive->Extract(secret->GetArchiveIndex(), &right, L"secret"));
  EXPECT_EQ(right.bytes, std::string(5000, 'n'));
  archive->Close();
}

// A split 7z archive made by 7z itself, read through its volumes: each taken
// from the first one's folder only, and all of them within the budget.
TEST_F(RealArchives, SplitArchiveThroughItsVolumes) {
  ASSERT_TRUE(RunIn(dir_.File(""), "head -c 30000 /dev/urandom > r.bin && 7z a -v8k split.7z r.bin a.txt >/dev/null"));
  ASSERT_TRUE(std::filesystem::exists(dir_.File("split.7z.004")));
  FolderVolumes volumes(dir_.File("split.7z.001"), 1 << 20);
  C7ZipArchive* raw = nullptr;
  ASSERT_TRUE(library_.OpenMultiVolumeArchive(&volumes, &raw, true));
  std::unique_ptr<C7ZipArchive> archive(raw);
  EXPECT_EQ(Members(*archive, "split.7z"), SevenZipList(dir_.File("split.7z.001")));
  uint32_t count = 0;
  ASSERT_TRUE(archive->GetItemCount(&count));
  std::string extracted;
  for (uint32_t i = 0; i < count; ++i) {
    C7ZipArchiveItem* item = nullptr;
    ASSERT_TRUE(archive->GetItemInfo(i, &item));
    if (item->GetFullPath() != L"r.bin") continue;
    MemoryOutStream out;
    EXPECT_TRUE(archive->Extract(item, &out));
    extracted = out.bytes;
  }
  EXPECT_EQ(extracted, ReadFile(dir_.File("r.bin")));
  archive->Close();
  archive.reset();

  for (const wchar_t* name : {L"../split.7z.002", L"sub/split.7z.002", L"..", L"", L"missing.7z.002"}) {
    EXPECT_FALSE(volumes.SelectVolume(name)) << WideToUtf8(name);
  }
  // Volumes past the budget are not opened: the archive cannot be read whole.
  FolderVolumes small(dir_.File("split.7z.001"), 20000);
  raw = nullptr;
  bool whole = library_.OpenMultiVolumeArchive(&small, &raw, true);
  if (whole) {
    std::unique_ptr<C7ZipArchive> partial(raw);
    C7ZipArchiveItem* item = nullptr;
    MemoryOutStream out;
    whole = partial->GetItemInfo(0, &item) && partial->Extract(item, &out) && out.bytes == ReadFile(dir_.File("r.bin"));
    partial->Close();
  }
  EXPECT_FALSE(whole);
}

// A RAR member the plug-in cannot decode is read again from the archive the
// plug-in reads, not from whatever has the archive's name by then.
TEST_F(RealArchives, RarMembersComeFromTheArchiveOpenedFirst) {
  std::filesystem::copy_file(SCRIVEL_FIXTURES "/realworld/rar-compressed.rar", dir_.File("a.rar"));
  ASSERT_TRUE(RunIn(dir_.File(""), "zip -q other.zip a.txt"));
  RecordingLogger log;
  C7ZipParser reader(&log);
  ASSERT_TRUE(reader.Parse7Zip(dir_.File("a.rar")));
  std::filesystem::rename(dir_.File("other.zip"), dir_.File("a.rar"));
  int member = -1;
  for (uint32_t i = 0; i < reader.GetItemCount(); ++i) {
    std::filesystem::path name;
    bool folder = false, encrypted = false, password = false;
    if (reader.GetItemProp(static_cast<int>(i), name, folder, encrypted, password) && reader.last_path() == "testdir/test.txt") {
      member = static_cast<int>(i);
    }
  }
  ASSERT_GE(member, 0);
  ExtractResult got = reader.ExtractArchiveFile(member, dir_.File("out.txt"), 1 << 20);
  EXPECT_TRUE(got.ok);
  EXPECT_NE(ReadFile(dir_.File("out.txt")).find("test text document"), std::string::npos);
  reader.Close();
}

TEST_F(RealArchives, DamagedMemberIsAFailure) {
  ASSERT_TRUE(RunIn(dir_.File(""), "zip -q -0 t.zip a.txt"));
  std::string bytes = ReadFile(dir_.File("t.zip"));
  size_t at = bytes.find("alpha");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'A';  // the stored CRC no longer fits
  WriteFile(dir_.File("t.zip"), bytes);
  auto archive = Open("t.zip");
  ASSERT_NE(archive, nullptr);
  MemoryOutStream out;
  EXPECT_FALSE(archive->Extract(uint32_t{0}, &out));
  archive->Close();
}

// A tar whose first member's name starts with "ER" (the signature of a disk
// partition map) and a stored zip with "BD" at byte 1024 (a Mac volume's):
// the first format that fits fails, the next one opens it.
TEST_F(RealArchives, NextFittingFormatOpensWhenTheFirstFails) {
  WriteFile(dir_.File("ERRATA.txt"), "errata\n");
  ASSERT_TRUE(RunIn(dir_.File(""), "tar cf errata.tar ERRATA.txt a.txt"));
  std::string pad(2000, 'p');
  pad.replace(1024 - 30 - 7, 2, "BD");  // after a 30-byte header and the name pad.txt
  WriteFile(dir_.File("pad.txt"), pad);
  ASSERT_TRUE(RunIn(dir_.File(""), "zip -q -0 -X bd.zip pad.txt a.txt"));
  ASSERT_EQ(ReadFile(dir_.File("bd.zip")).substr(1024, 2), "BD");
  for (const char* name : {"errata.tar", "bd.zip"}) {
    auto archive = Open(name);
    ASSERT_NE(archive, nullptr) << name;
    EXPECT_EQ(Members(*archive, name), SevenZipList(dir_.File(name))) << name;
    archive->Close();
  }
}

TEST_F(RealArchives, ExtensionDecidesWhenNoSignatureFits) {
  // A tar without the ustar magic fits no signature; its extension names it.
  ASSERT_TRUE(RunIn(dir_.File(""), "tar --format=v7 -cf old.tar a.txt"));
  std::filesystem::copy_file(dir_.File("old.tar"), dir_.File("old.bin"));
  auto archive = Open("old.tar");
  ASSERT_NE(archive, nullptr);
  archive->Close();
  archive.reset();
  EXPECT_EQ(Open("old.bin"), nullptr);
  WriteFile(dir_.File("junk.zip"), "not an archive at all");
  EXPECT_EQ(Open("junk.zip"), nullptr);
}

TEST_F(RealArchives, HeaderEncryptedArchiveNeedsItsPassword) {
  ASSERT_TRUE(RunIn(dir_.File(""), "7z a -psecret -mhe=on h.7z a.txt"));
  EXPECT_EQ(Open("h.7z"), nullptr);
  stream_ = std::make_unique<InputFileStream>(dir_.File("h.7z"));
  C7ZipArchive* raw = nullptr;
  ASSERT_TRUE(library_.OpenArchive(stream_.get(), &raw, L"secret", true));
  std::unique_ptr<C7ZipArchive> archive(raw);
  EXPECT_EQ(archive->GetArchivePassword(), L"secret");
  MemoryOutStream out;
  EXPECT_TRUE(archive->Extract(uint32_t{0}, &out));
  EXPECT_EQ(out.bytes, "alpha text\n");
  archive->Close();
}

TEST(SevenZipStreams, InputStreamReadsSeeksAndReportsShortReads) {
  TempDir dir;
  WriteFile(dir.File("f.zip"), "0123456789");
  InputFileStream in(dir.File("f.zip"));
  EXPECT_EQ(in.GetExt(), L"zip");
  uint64_t pos = 0;
  ASSERT_EQ(in.Seek(0, 2, &pos), 0);
  EXPECT_EQ(pos, 10u);
  ASSERT_EQ(in.Seek(8, 0, &pos), 0);
  char buf[8];
  uint32_t got = 0;
  EXPECT_EQ(in.Read(buf, 8, &got), 0);  // a short count that is reported
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(in.Read(buf, 8, &got), 0);
  EXPECT_EQ(got, 0u);
  ASSERT_EQ(in.Seek(8, 0, nullptr), 0);
  EXPECT_NE(in.Read(buf, 8, nullptr), 0);  // a short read nobody can see is an error
  EXPECT_THROW(InputFileStream(dir.File("missing.zip")), std::runtime_error);
  InputFileStream moved(std::move(in));
  EXPECT_EQ(in.Read(buf, 1, &got), 1);  // NOLINT: the source has no file after a move
  EXPECT_EQ(moved.Read(buf, 1, &got), 0);
}

TEST(SevenZipStreams, OutputStreamCreatesOnlyNewFilesWithinItsLimit) {
  TempDir dir;
  {
    OutputFileStream out(dir.File("m.txt"), 10);
    uint32_t n = 0;
    EXPECT_EQ(out.Write("12345678", 8, &n), 0);
    EXPECT_NE(out.Write("abc", 3, &n), 0);
    EXPECT_TRUE(out.over_limit());
    EXPECT_EQ(out.written(), 8u);
  }
  struct stat st;
  ASSERT_EQ(stat(dir.File("m.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THROW(OutputFileStream(dir.File("m.txt")), std::runtime_error);  // there already
  WriteFile(dir.File("target"), "keep");
  std::filesystem::create_symlink(dir.File("target"), dir.File("link"));
  EXPECT_THROW(OutputFileStream(dir.File("link")), std::runtime_error);
  EXPECT_EQ(ReadFile(dir.File("target")), "keep");
}

}  // namespace
}  // namespace scrivel
