#include "qv/appmng/installs.h"

namespace qv::appmng {

Installs::Installs(PushOptions push, UserInstallOptions user)
    : push_(std::move(push)), user_(std::move(user)), srv_(Context::Background()) {}

Installs::~Installs() { Stop(); }

void Installs::Start(const Context& parent) {
  MutexLock lock(mu_);
  if (running_) return;
  srv_ = parent.Child();
  running_ = true;
}

void Installs::Stop() {
  MutexLock lock(mu_);
  if (!running_) return;
  srv_.Cancel();
  running_ = false;
}

bool Installs::IsRunning() {
  MutexLock lock(mu_);
  return running_;
}

Context Installs::Current(bool* running) {
  MutexLock lock(mu_);
  *running = running_;
  return srv_;
}

Error Installs::SoftwarePush(const std::string& data) {
  bool running = false;
  Context srv = Current(&running);
  Error err = push_.InstallAppSilently(data, srv, running);
  if (err.ok()) return err;
  return Error("install app failed: " + err.Text(), err.Code());
}

Error Installs::DoInstall(const std::string& path, const std::string& key, const InstallAppParams& params) {
  bool running = false;
  Context srv = Current(&running);
  if (!running) return ErrNotRunning();
  return user_.DoInstall(path, key, params, srv);
}

}  // namespace qv::appmng
