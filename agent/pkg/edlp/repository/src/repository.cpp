#include "qv/agent/edlp/repository/repository.h"

#include <nlohmann/json.hpp>

#include "qv/gojson.h"

namespace qv::agent::edlp::repository {
namespace {

struct JsonField {
  const char* key;
  std::string Repository::*field;
};

// Field order of the stored form.
constexpr JsonField kFields[] = {
    {"repo_path", &Repository::RepoPath},
    {"local_path", &Repository::LocalPath},
    {"project_name", &Repository::ProjectName},
    {"repo_server_address", &Repository::RepoServerAddress},
    {"user_email", &Repository::UserEmail},
    {"user_name", &Repository::UserName},
    {"repo_type", &Repository::RepoType},
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

const Error& ErrorVCSConfNotExists() {
  static const Error e("cannot find git or svn conf file");
  return e;
}

const Error& ErrorIncludeRefused() {
  static const Error e("configuration with an include section refused");
  return e;
}

bool Repository::MatchServerWithAddress(std::string_view address) const {
  return !address.empty() && address == RepoServerAddress;
}

std::string RepositoryToJson(const Repository& repo) {
  std::string out = "{";
  for (const auto& f : kFields) {
    if (out.size() > 1) out += ',';
    AppendGoJsonString(out, f.key);
    out += ':';
    AppendGoJsonString(out, repo.*f.field);
  }
  out += '}';
  return out;
}

Result<Repository> RepositoryFromJson(std::string_view json) {
  auto v = nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return Error("repository record is no JSON object");
  Repository repo;
  for (const auto& f : kFields) {
    auto it = v.find(f.key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return Error(std::string("repository record: ") + f.key + " is not a text");
    repo.*f.field = it->get<std::string>();
  }
  return repo;
}

bool HasIncludeSection(std::string_view text) {
  static constexpr std::string_view kWord = "include";
  for (size_t i = text.find('['); i != std::string_view::npos; i = text.find('[', i + 1)) {
    size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (text.size() - j < kWord.size()) return false;
    size_t k = 0;
    while (k < kWord.size() && Lower(text[j + k]) == kWord[k]) ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

AuthEntry ParseAuthText(std::string_view text) {
  static constexpr size_t kMaxLine = 65536;
  AuthEntry out;
  std::string_view rest = text;
  std::string_view prev;
  bool have_prev = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxLine) break;  // ends the reading with what was found
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 2) == "K " || line.substr(0, 2) == "V ") continue;
    if (have_prev && prev == "svn:realmstring") out.Realm = std::string(line);
    if (have_prev && prev == "username") out.UserName = std::string(line);
    prev = line;
    have_prev = true;
  }
  return out;
}

}  // namespace qv::agent::edlp::repository
