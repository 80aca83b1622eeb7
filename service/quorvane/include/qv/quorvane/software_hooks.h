// What the software install methods reach in software management.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "qv/appmng/installs.h"
#include "qv/clock.h"

namespace qv::quorvane {

struct InstallHooks {
  // The running software service's installs; null while none runs.
  std::function<std::shared_ptr<appmng::Installs>()> installs;
  Clock* clock = &RealClock();
  // getInstallTaskInfo asks again this often while an install runs, and
  // gives up with "install timeout" after `status_timeout`.
  std::chrono::milliseconds status_poll{2000};
  std::chrono::milliseconds status_timeout{600000};
};

}  // namespace qv::quorvane
