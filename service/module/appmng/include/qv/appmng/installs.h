// The install side of software management as the service's holder uses it:
// pushed installs and user-started installs of one running service. Start
// gives it the service's context; Stop cancels it (a running download or
// installer ends) and refuses new pushes.
#pragma once

#include <memory>
#include <string>

#include "qv/appmng/push_install.h"
#include "qv/appmng/user_install.h"
#include "qv/context.h"
#include "qv/mutex.h"

namespace qv::appmng {

class Installs {
 public:
  Installs(PushOptions push, UserInstallOptions user);
  ~Installs();

  void Start(const Context& parent);
  void Stop();
  bool IsRunning();

  // The "software_push" handler: "install app failed: <error>" on failure.
  Error SoftwarePush(const std::string& data);
  Error DoInstall(const std::string& path, const std::string& key, const InstallAppParams& params);
  UserInstaller& user() { return user_; }

 private:
  Context Current(bool* running);

  PushInstaller push_;
  UserInstaller user_;
  Mutex mu_;  // guards srv_ and running_; never held during an install
  Context srv_ QV_GUARDED_BY(mu_);
  bool running_ QV_GUARDED_BY(mu_) = false;
};

}  // namespace qv::appmng
