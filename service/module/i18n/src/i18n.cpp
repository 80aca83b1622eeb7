/*
 * Keeps one process-wide set of translations behind a mutex: loading replaces the set and then
 * selects a language, and lookups work on a copy of the selected one.
 */
#include "qv/i18n/i18n.h"

#include <mutex>

#include "qv/config/config.h"
#include "qv/helper/base.h"

namespace qv::i18n {
namespace {

std::mutex mu;
lingo::L l;  // read-only after loading
lingo::T t;

}  // namespace

void LoadLanguageFrom(const std::string& base_dir, std::string_view lang) {
  lingo::L loaded = lingo::New("en", {base_dir + "/resource", base_dir + "/cache/lang"});
  {
    // The scope ends before SelectLanguage, which takes the same non-recursive mutex and would
    // otherwise deadlock.
    std::lock_guard lock(mu);
    l = std::move(loaded);
  }
  SelectLanguage(lang);
}

void LoadLanguage() { LoadLanguageFrom(helper::GetCurrentPath(), config::Share().UserConfig.Lang); }

void SelectLanguage(std::string_view code) {
  std::string name = code.size() >= 2 && code.starts_with("zh") ? "zh" : std::string(code);
  std::lock_guard lock(mu);
  t = l.TranslationsForLocale(name);
}

lingo::T Current() {
  std::lock_guard lock(mu);
  return t;
}

std::string Value(std::string_view key, const std::vector<std::string>& args) { return Current().Value(key, args); }

}  // namespace qv::i18n
