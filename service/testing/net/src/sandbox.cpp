#include "qv/net/sandbox.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "qv/config/config.h"
#include "qv/fakemac/fakemac.h"
#include "qv/helper/base.h"
#include "qv/i18n/i18n.h"
#include "qv/paths.h"

namespace qv::net::testing {

namespace {

struct Owned {
  std::string root;
  std::unique_ptr<fakemac::FakeTools> tools;
  std::unique_ptr<mgmtserver::StandIn> server;
  Sandbox box;
  ~Owned() {
    server.reset();
    tools.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Owned* Make() {
  auto* o = new Owned;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-net-sandbox-XXXXXX").string();
  if (::mkdtemp(tmpl.data())) o->root = tmpl;
  SetSystemRoot(o->root);
  helper::SetCurrentPath(o->root);
  std::error_code ec;
  std::filesystem::create_directories(o->root + "/dev", ec);
  std::filesystem::create_directories(o->root + "/usr/local/etc/quorvane", ec);
  std::filesystem::copy(QV_RESOURCE_DIR, o->root + "/resource", std::filesystem::copy_options::recursive, ec);
  auto tools = fakemac::FakeTools::Install();
  if (tools.ok()) o->tools = std::move(*tools);
  o->server = std::make_unique<mgmtserver::StandIn>();
  o->box.root = o->root;
  o->box.tool_root = o->tools ? o->tools->Root() : "";
  o->box.server = o->server.get();
  i18n::LoadLanguageFrom(o->root, "en");
  config::SetCompanyInfo(o->server->BaseURL(), "test-company", "Test Company", true, o->server->CAText(), false, "");
  return o;
}

}  // namespace

void Sandbox::Reset() {
  config::SetDomain(server->BaseURL());
  (void)server->Command({{"op", "clear"}});  // a refusal shows in the tests' own checks
}

Sandbox& SharedSandbox() {
  static std::unique_ptr<Owned> owned(Make());
  return owned->box;
}

}  // namespace qv::net::testing
