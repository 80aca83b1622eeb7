/*
 * Keeps nothing in memory between calls but the path, and serves them from a JSON document on
 * disk. The public methods build a record of the call and pass it with a lambda to WithState,
 * which locks, reads, runs the lambda, writes back if it returned true, and logs. Results come out
 * through locals that the lambda captures. The readers throw a JSON exception on a value that does
 * not convert; WithState catches it and runs the lambda again on an empty object, so a lambda must
 * bear running twice.
 */
#include "qv/wlan/state_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "qv/file.h"
#include "qv/paths.h"

namespace qv::wlan {
namespace {

using nlohmann::json;

// The state file is outside input: a bound keeps a huge one from eating memory.
constexpr size_t kMaxState = 4 << 20;

// The state text, up to the bound; empty when there is none.
std::string ReadState(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (ssize_t n; out.size() < kMaxState && (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, std::min(static_cast<size_t>(n), kMaxState - out.size()));
  ::close(fd);
  return out;
}

// The replace handler turns bytes that are not valid UTF-8 into U+FFFD. The default handler would
// throw, and WithState calls this outside its try block. Indent -1 keeps the result on one line,
// as the call log needs.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A missing key and an explicit null both give the fallback, and so does an o that is not an
// object, since find then returns end(). A value that does not convert, such as a string read as
// int, makes get throw json::type_error.
template <class T>
T Get(const json& o, const char* key, T fallback) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return fallback;
  return it->get<T>();
}

// Returns a reference into o, or to a static empty array that outlives the call. The type_error
// puts a wrong container on the same path as a wrong scalar in Get.
const json& Array(const json& o, const char* key) {
  static const json empty = json::array();
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return empty;
  if (!it->is_array()) throw json::type_error::create(302, std::string(key) + " is not an array", nullptr);
  return *it;
}

InterfaceState ToInterface(const json& j) {
  InterfaceState s;
  s.name = Get<std::string>(j, "name", "");
  s.power_on = Get<bool>(j, "powerOn", false);
  s.active = Get<bool>(j, "active", false);
  s.ssid = Get<std::string>(j, "ssid", "");
  s.bssid = Get<std::string>(j, "bssid", "");
  s.channel = Get<int>(j, "channel", 0);
  s.rssi = Get<int>(j, "rssiValue", 0);
  s.security = Get<int>(j, "security", 0);
  s.hardware_address = Get<std::string>(j, "hardwareAddress", "");
  s.remember_joined = Get<bool>(j, "rememberJoinedNetworks", false);
  return s;
}

Network ToNetwork(const json& j) {
  Network n;
  n.ssid = Get<std::string>(j, "ssid", "");
  n.bssid = Get<std::string>(j, "bssid", "");
  n.rssi = Get<int>(j, "rssiValue", 0);
  n.channel = Get<int>(j, "channel", 0);
  for (const json& s : Array(j, "security")) n.security.push_back(s.get<int>());
  return n;
}

// The pointer leads into state, so a caller edits the entry in place and WithState writes it. The
// first entry with the name wins. An "interfaces" value that is not an array counts as no match
// here, where Array would throw.
json* FindInterface(json& state, const std::string& name) {
  auto it = state.find("interfaces");
  if (it == state.end() || !it->is_array()) return nullptr;
  for (json& i : *it)
    if (i.is_object() && Get<std::string>(i, "name", "") == name) return &i;
  return nullptr;
}

// Empty text, which ReadState also returns for an absent file, counts as {}. Parsing runs with
// exceptions off, so bad text comes back as a discarded value.
Result<json> Parse(std::string_view text) {
  if (text.empty()) return json::object();
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error("wifi state is not a JSON object");
  return j;
}

// Reads the state under the file's lock, lets fn look at it or change it
// (fn returns true when it changed it), writes a change back and logs the
// call. Errors of the file itself read as an empty state.
void WithState(const std::string& path, const json& call, const std::function<bool(json&)>& fn) {
  // The lock is a file of its own, so its inode stays the same whatever a write does to the state
  // file. The lock belongs to this one open call, so it also holds off other threads of the
  // process that come through here.
  int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock >= 0) (void)::flock(lock, LOCK_EX);
  // Read only once the lock is held; a change written by another process between this read and the
  // write below would be lost.
  std::string text = ReadState(path);
  auto state = Parse(text);
  json j = state.ok() ? *state : json::object();
  bool changed = false;
  try {
    changed = fn(j);
  } catch (const json::exception&) {
    changed = false;  // a value of the wrong type: the call sees no state
    // fn may have edited j before it threw, so j is dropped and fn answers from an empty state.
    // With "interfaces": 5, Interfaces throws in Array, then runs again and returns an empty list.
    json empty = json::object();
    try {
      (void)fn(empty);
    } catch (const json::exception&) {
    }
  }
  if (changed) (void)WriteFileAtomic(path, Dump(j) + "\n", 0600, SyncFolder::kNo);
  // Logged after the write and still under the lock, so the lines stand in the order in which the
  // calls took effect. Calls that failed or changed nothing are logged too.
  int log = ::open((path + ".calls").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log >= 0) {
    std::string line = Dump(call) + "\n";
    (void)!::write(log, line.data(), line.size());
    ::close(log);
  }
  if (lock >= 0) ::close(lock);
}

// An empty result means that no error is set, so a text of "" in the file has no effect.
std::string ErrorText(const json& state, const char* key) {
  auto it = state.find("errors");
  if (it == state.end() || !it->is_object()) return "";
  return Get<std::string>(*it, key, "");
}

}  // namespace

bool Network::Supports(int s) const {
  for (int x : security)
    if (x == s) return true;
  return false;
}

std::string Network::Describe() const {
  std::string sec;
  for (int s : security) sec += (sec.empty() ? "" : ",") + std::to_string(s);
  return "<" + ssid + "> [bssid=" + bssid + ", rssi=" + std::to_string(rssi) + ", channel=" + std::to_string(channel) +
         ", security=" + sec + "]";
}

std::string DefaultStatePath() {
  const char* env = std::getenv("QUORVANE_WIFI_STATE");
  if (env && *env) return env;
  return SystemPath("/var/db/quorvane/wifi-state.json");
}

Error CheckState(std::string_view text) {
  auto state = Parse(text);
  if (!state.ok()) return state.error();
  try {
    for (const json& i : Array(*state, "interfaces")) (void)ToInterface(i);
    for (const json& n : Array(*state, "networks")) (void)ToNetwork(n);
    for (const json& i : Array(*state, "identities")) (void)Get<std::string>(i, "subject", "");
  } catch (const json::exception& e) {
    return Error(std::string("wifi state: ") + e.what());
  }
  return Error();
}

StateBackend::StateBackend(std::string path) : path_(std::move(path)) {}

std::optional<std::string> StateBackend::DefaultInterface() {
  std::optional<std::string> name;
  WithState(path_, {{"call", "interface"}}, [&](json& s) {
    const json& all = Array(s, "interfaces");
    if (!all.empty()) name = Get<std::string>(all.front(), "name", "");
    return false;
  });
  return name;
}

std::vector<InterfaceState> StateBackend::Interfaces() {
  std::vector<InterfaceState> out;
  WithState(path_, {{"call", "interfaces"}}, [&](json& s) {
    // Needed for the second run: if the third entry throws, two are already in out and would be
    // returned instead of an empty list.
    out.clear();
    for (const json& i : Array(s, "interfaces")) out.push_back(ToInterface(i));
    return false;
  });
  return out;
}

std::optional<InterfaceState> StateBackend::Interface(const std::string& name) {
  std::optional<InterfaceState> out;
  WithState(path_, {{"call", "interfaceState"}, {"args", {name}}}, [&](json& s) {
    json* i = FindInterface(s, name);
    if (i) out = ToInterface(*i);
    return false;
  });
  return out;
}

Error StateBackend::SetPower(const std::string& iface, bool on) {
  Error err;
  WithState(path_, {{"call", "setPower"}, {"args", {iface, on}}}, [&](json& s) {
    if (std::string e = ErrorText(s, "power"); !e.empty()) {
      err = Error(e);
      return false;
    }
    json* i = FindInterface(s, iface);
    if (!i) return false;
    (*i)["powerOn"] = on;
    return true;
  });
  return err;
}

Result<std::vector<Network>> StateBackend::Scan(const std::string& iface, const std::optional<std::string>& ssid) {
  Error err;
  std::vector<Network> out;
  json args = {iface};
  if (ssid) args.push_back(*ssid);
  WithState(path_, {{"call", "scan"}, {"args", args}}, [&](json& s) {
    out.clear();
    if (std::string e = ErrorText(s, "scan"); !e.empty()) {
      err = Error(e);
      return false;
    }
    json* i = FindInterface(s, iface);
    if (!i || !Get<bool>(*i, "powerOn", false)) return false;  // a radio that is off hears nothing
    for (const json& n : Array(s, "networks")) {
      Network net = ToNetwork(n);
      // Without an ssid all networks pass. One that is present but empty is still a filter and
      // matches only networks whose ssid is empty or missing.
      if (!ssid || net.ssid == *ssid) out.push_back(std::move(net));
    }
    return false;
  });
  if (!err.ok()) return err;
  return out;
}

// An "associate" text sets err; "associateFails" returns early with neither err nor ok set;
// otherwise ok is true. The args serve only the log, while the interface entry is filled from net.
Association StateBackend::Join(const char* call, const std::string& iface, const Network& net, json args) {
  Association out;
  WithState(path_, {{"call", call}, {"args", std::move(args)}}, [&](json& s) {
    if (std::string e = ErrorText(s, "associate"); !e.empty()) {
      out.err = Error(e);
      return false;
    }
    auto errors = s.find("errors");
    if (errors != s.end() && errors->is_object() && Get<bool>(*errors, "associateFails", false)) return false;
    // Set before the interface is looked up, so an unknown interface or "joinTakesEffect": false
    // still reports success with nothing written. Otherwise the entry takes the network's values,
    // with only the first security number: [4, 2] is stored as 4, an empty list as 0.
    out.ok = true;
    json* i = FindInterface(s, iface);
    if (!i || !Get<bool>(s, "joinTakesEffect", true)) return false;
    (*i)["ssid"] = net.ssid;
    (*i)["bssid"] = net.bssid;
    (*i)["channel"] = net.channel;
    (*i)["rssiValue"] = net.rssi;
    (*i)["security"] = net.security.empty() ? 0 : net.security.front();
    (*i)["active"] = true;
    return true;
  });
  return out;
}

Association StateBackend::Associate(const std::string& iface, const Network& net, const std::string& password) {
  return Join("associate", iface, net, {iface, net.ssid, net.bssid, password});
}

Association StateBackend::AssociateEnterprise(const std::string& iface, const Network& net, const Identity* identity,
                                              const std::string& username, const std::string& password) {
  // A null fills the identity's place when there is none, so username and password stay fifth and
  // sixth in the logged args.
  json id = identity ? json{{"subject", identity->subject}, {"serial", identity->serial}} : json(nullptr);
  return Join("associateEnterprise", iface, net, {iface, net.ssid, net.bssid, id, username, password});
}

void StateBackend::Disassociate(const std::string& iface) {
  WithState(path_, {{"call", "disassociate"}, {"args", {iface}}}, [&](json& s) {
    json* i = FindInterface(s, iface);
    if (!i) return false;
    for (const char* k : {"ssid", "bssid"}) (*i)[k] = "";
    (*i)["rssiValue"] = 0;
    (*i)["security"] = 0;
    return true;
  });
}

Error StateBackend::CommitRememberJoined(const std::string& iface) {
  Error err;
  WithState(path_, {{"call", "commitConfiguration"}, {"args", {iface}}}, [&](json& s) {
    if (std::string e = ErrorText(s, "commit"); !e.empty()) {
      err = Error(e);
      return false;
    }
    json* i = FindInterface(s, iface);
    if (!i) return false;
    (*i)["rememberJoinedNetworks"] = true;
    return true;
  });
  return err;
}

int StateBackend::SetEAPUsernameAndPassword(int domain, const std::string& ssid, const std::string& username,
                                            const std::string& password) {
  WithState(path_, {{"call", "setEAPUsernameAndPassword"}, {"args", {domain, ssid, username}}}, [&](json& s) {
    // Indexing creates a null "keychain" when the key is missing, and push_back turns null into an
    // array. Nothing looks for an older entry, so two calls for one SSID leave two. The password
    // goes into the state but not into the logged args.
    s["keychain"].push_back({{"domain", domain}, {"ssid", ssid}, {"kind", "eap"}, {"username", username},
                             {"password", password}});
    return true;
  });
  return 0;
}

int StateBackend::SetEAPIdentity(int domain, const std::string& ssid, const Identity& identity) {
  WithState(path_, {{"call", "setEAPIdentity"}, {"args", {domain, ssid, identity.subject, identity.serial}}},
            [&](json& s) {
              s["keychain"].push_back({{"domain", domain}, {"ssid", ssid}, {"kind", "identity"},
                                       {"subject", identity.subject}, {"serial", identity.serial}});
              return true;
            });
  return 0;
}

// errSecItemNotFound, as the keychain answers a deletion of nothing.
constexpr int kItemNotFound = -25300;

// Removes every entry that agrees on domain, ssid and kind, since the setters can add duplicates.
// Two "eap" entries and one "identity" for the same SSID become the one "identity" entry.
int StateBackend::DeleteKeychain(const char* call, int domain, const std::string& ssid, const char* kind) {
  int status = kItemNotFound;
  WithState(path_, {{"call", call}, {"args", {domain, ssid}}}, [&](json& s) {
    auto it = s.find("keychain");
    if (it == s.end() || !it->is_array()) return false;
    json kept = json::array();
    for (json& e : *it) {
      bool match = e.is_object() && Get<int>(e, "domain", -1) == domain && Get<std::string>(e, "ssid", "") == ssid &&
                   Get<std::string>(e, "kind", "") == kind;
      if (match)
        status = 0;
      else
        kept.push_back(e);
    }
    *it = std::move(kept);
    // With no match the list is unchanged, so the file is not rewritten and the caller gets
    // kItemNotFound.
    return status == 0;
  });
  return status;
}

int StateBackend::DeleteEAPUsernameAndPassword(int domain, const std::string& ssid) {
  return DeleteKeychain("deleteEAPUsernameAndPassword", domain, ssid, "eap");
}

int StateBackend::DeletePassword(int domain, const std::string& ssid) {
  return DeleteKeychain("deletePassword", domain, ssid, "password");
}

Result<std::vector<Identity>> StateBackend::QueryIdentities(const std::string& subject) {
  int status = 0;
  std::vector<Identity> out;
  WithState(path_, {{"call", "queryIdentities"}, {"args", {subject}}}, [&](json& s) {
    out.clear();
    auto errors = s.find("errors");
    if (errors != s.end() && errors->is_object()) status = Get<int>(*errors, "identityStatus", 0);
    if (status != 0) return false;
    for (const json& i : Array(s, "identities")) {
      Identity id{Get<std::string>(i, "subject", ""), Get<std::string>(i, "serial", "")};
      // A substring test: "lab" finds "CN=lab-7", and an empty subject finds every identity.
      if (id.subject.find(subject) != std::string::npos) out.push_back(std::move(id));
    }
    return false;
  });
  if (status != 0) return Error("identity query status " + std::to_string(status), status);
  return out;
}

}  // namespace qv::wlan
