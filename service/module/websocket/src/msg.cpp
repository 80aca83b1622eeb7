#include <deque>
#include <mutex>
#include <unordered_set>

#include "qv/gojson.h"
#include "qv/net/response.h"
#include "qv/websocket/websocket.h"

namespace qv::websocket {

namespace {

std::mutex g_seen_mu;  // guards g_seen and g_seen_order
std::unordered_set<std::string> g_seen;
std::deque<std::string> g_seen_order;

}  // namespace

Result<Msg> DecodeMsg(std::string_view text) {
  auto j = net::ParseJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error("message is not a JSON object");
  Msg m;
  for (auto [key, field] : {std::pair{"id", &m.ID}, std::pair{"action", &m.Action}, std::pair{"data", &m.Data}})
    if (Error e = net::TextField(*j, key, *field); !e.ok()) return e;
  return m;
}

std::string EncodeMsg(const Msg& m) {
  nlohmann::ordered_json j = {{"id", m.ID}, {"action", m.Action}, {"data", m.Data}};
  return GoJson(j) + "\n";
}

bool RememberId(const std::string& id) {
  std::lock_guard lock(g_seen_mu);
  if (!g_seen.insert(id).second) return false;
  g_seen_order.push_back(id);
  if (g_seen_order.size() > kSeenIdsLimit) {
    g_seen.erase(g_seen_order.front());
    g_seen_order.pop_front();
  }
  return true;
}

}  // namespace qv::websocket
