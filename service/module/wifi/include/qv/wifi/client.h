// The service's Wi-Fi client: the current Wi-Fi facts, joining and leaving
// networks through the Wi-Fi tool, forgetting them, scanning, and handing a
// wired 802.1X profile to the console user. Clients are made on the spot and
// keep nothing between calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qv/clock.h"
#include "qv/config/config.h"
#include "qv/context.h"
#include "qv/error.h"
#include "qv/task_group.h"
#include "qv/wlan/backend.h"

namespace qv::wifi {

struct Settings {
  std::string SSID;
  std::string Type;  // "peap", "wep", "wpa" (any case), handed on unchanged
  std::string Username;
  std::string Password;
  int NetAccessType = 0;
  std::vector<std::string> TrustedServerNames;
};

struct Info {
  bool Enable = false;
  bool Connected = false;
  std::string SSID;
  std::string BSSID;
  std::string AuthType;
  int Channel = 0;
  bool Safe = false;
  std::string IPv4;
  std::vector<std::string> IPv6;
  int Signal = 0;
};
// "{Enable:true Connected:true SSID:Corp ...}" for the log.
std::string Describe(const Info& i);

struct SSIDInfo {
  std::string SSID;
};

// Results of Connect.
enum ConnectCode { kJoined = 0, kToolFailed = 1, kNoSuchNetwork = 2, kRejected = 4, kNotJoined = 5 };
// Results of ConnectWired.
enum WiredCode { kWiredOffered = 0, kNoConsoleUser = 1, kWiredNotWritten = 4, kWiredOpenFailed = 5 };

struct Timings {
  // The join wait: polls of the interface after the tool accepted a join.
  std::chrono::milliseconds join_poll{1000};
  int join_polls = 30;
  // Every tool run ends by then, so a hung tool cannot stall a caller.
  std::chrono::milliseconds tool_timeout{60000};
  // How long a handed-over wired profile stays on disk.
  std::chrono::milliseconds profile_lifetime{2000};
};

struct ClientOptions {
  std::string wlanjoin;  // path of the Wi-Fi tool
  Clock* clock = &RealClock();
  Timings timings;
  // Ends the join wait and the profile's wait (the file is then removed).
  Context stop = Context::Background();
  // Owns the profile removal task; without it the profile goes at once.
  TaskGroup* tasks = nullptr;
  // The Wi-Fi layer; empty: the state file of the machine.
  std::function<std::unique_ptr<wlan::Backend>()> wifi;
  // The company settings (certificate authority); empty: the configuration.
  std::function<config::CompanyInfo()> company;
  // The account at the console; empty: the owner of /dev/console.
  std::function<Result<std::string>()> console_owner;
  // Where profiles are written; empty: TMPDIR, else /tmp.
  std::string temp_dir;
};

class NativeClient {
 public:
  explicit NativeClient(ClientOptions options);

  // Never fails: all empty when the Wi-Fi state cannot be read.
  Info GetCurrentInfo();
  int Connect(const Settings& s);
  int Disconnect(const std::string& ssid);
  int Remove(const std::string& ssid);
  std::vector<SSIDInfo> Scan();
  int ConnectWired(const Settings& s);

 private:
  std::unique_ptr<wlan::Backend> Wifi();
  std::string ProfileRoot() const;
  ClientOptions o_;
};

// The folder below the temporary folder that holds wired profiles.
std::string WiredProfileRoot(const std::string& temp_dir);
// Removes profile folders a crashed run left below the root.
void RemoveLeftoverProfiles(const std::string& temp_dir);

}  // namespace qv::wifi
