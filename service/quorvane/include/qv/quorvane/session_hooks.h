// What the setup, session and notification methods drive in modules that
// are not part of every build. Each hook may be empty: it then does nothing
// (or gives an empty answer).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "qv/config/config.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/websocket/websocket.h"

namespace qv::quorvane {

struct SessionHooks {
  // Makes the push channel's client for a path; empty: no push channel.
  std::function<std::unique_ptr<websocket::SocketIF>(const std::string& path)> new_socket;
  // How long startWebSocket waits before asking an unconnected client again.
  std::chrono::milliseconds socket_recheck{3000};
  // Registers "software_push" (pushed software installations) on a new push
  // channel: the software-management holder's RegisterSoftwarePushHandler.
  std::function<void(websocket::SocketIF& channel)> register_software_push;
  // StartService of software management, then of process management.
  std::function<void()> start_management;
  // StopService of both, in the same order.
  std::function<void()> stop_management;
  // The agent child: company information, and the user token with the
  // logout flag.
  std::function<void(const config::CompanyInfo&)> agent_company_info;
  std::function<void(bool logout)> agent_user_token;
  // The Wi-Fi address report, with its number of retries; ends early when
  // stop is cancelled.
  std::function<void(const Context& stop, int retries)> report_wifi_ip;
  // Re-runs the security baseline and replaces the cached items with its
  // result (the Wi-Fi watch calls it when the network changes).
  std::function<void()> wifi_baseline;
  // MAC address of the default interface.
  std::function<std::string()> default_interface_mac;
  // The device-information record that device reports carry; empty: the
  // device facts (brand, model, OS, version, computer name, processor).
  std::function<nlohmann::json()> device_facts;
};

}  // namespace qv::quorvane
