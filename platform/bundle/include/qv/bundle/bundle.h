// Application bundles: an "X.app" folder whose Contents/Info.plist names the
// application. Both the scanning service and the agent read them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::bundle {

struct BundleInfo {
  std::string path;  // ".../X.app"
  std::string identifier;  // CFBundleIdentifier
  std::string name;  // CFBundleDisplayName, else CFBundleName
};

// Identifier and name from an Info.plist's bytes (XML or binary, at most
// 1 MiB); none when they are not a property-list dictionary. `path` stays empty.
std::optional<BundleInfo> ParseInfoPlist(std::string_view text);

// A property list's root node (libplist's plist_t), freed when it goes.
struct PlistFree {
  void operator()(void* node) const;
};
using PlistRoot = std::unique_ptr<void, PlistFree>;
// The root of a property list (XML or binary, at most 1 MiB; a binary one
// whose shared references would expand past 65536 nodes is refused); null
// when the bytes are not one.
PlistRoot ParsePlist(std::string_view text);

// The top-level `keys` of an Info.plist whose values are texts (XML or
// binary, at most 1 MiB); none when the bytes are not a property-list
// dictionary.
using PlistStrings = std::map<std::string, std::string>;
std::optional<PlistStrings> ReadInfoPlistStrings(std::string_view text, const std::vector<std::string>& keys);
// The same for a file; none when it cannot be read or is larger than 1 MiB.
std::optional<PlistStrings> ReadInfoPlistFile(const std::string& path, const std::vector<std::string>& keys);

// A file's bytes up to one past the Info.plist limit (so a larger file is
// refused by the parsers); empty when it cannot be read.
std::string ReadFileLimited(const std::string& path);

// The innermost "X.app" folder that holds `executable` and has a readable
// Contents/Info.plist.
std::optional<BundleInfo> EnclosingBundle(const std::string& executable);

// Where the system keeps the application with a bundle identifier, as the
// macOS path of its ".app" folder; empty when none. The bundles of the
// application folders are preferred to those on mounted volumes under
// /Volumes, and those to the users' Trash. Looked up under the system root.
std::string LocateApplication(const std::string& bundle_id);

}  // namespace qv::bundle
