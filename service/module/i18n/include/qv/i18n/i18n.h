// The service's current translations: bundles from "resource" and then
// "cache/lang" in the base directory (a downloaded file overrides the shipped
// one key by key), and the bundle of the configured language in force.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qv/i18n/lingo.h"

namespace qv::i18n {

// Reads the bundles from the base directory and selects the configured
// language (this read is the configuration's first load). Called once at start.
void LoadLanguage();
// The same with the folders of `base_dir` and the language given.
void LoadLanguageFrom(const std::string& base_dir, std::string_view lang);

// "zh" for every code that begins with "zh" (zh_CN, zh-Hant), else the code
// itself; the default bundle when there is no such bundle.
void SelectLanguage(std::string_view code);

// The translations in force (the old or the new bundle, never a mix).
lingo::T Current();
// Value of the current translations: the key itself when it has no text.
std::string Value(std::string_view key, const std::vector<std::string>& args = {});

}  // namespace qv::i18n
