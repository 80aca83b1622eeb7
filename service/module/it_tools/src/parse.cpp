/*
 * Turns the text of network tools and a JSON listing of services into plain values. The text
 * readers cut their input with small splitters and judge each line alone, so an unreadable line
 * does not spoil the others. The JSON reader is strict: a field of the wrong kind makes a helper
 * throw DecodeError, which ParseServiceInfos catches and answers with an empty list. The splitters
 * return views into the input, so that text must stay alive until the wanted parts are copied into
 * strings.
 */
#include "qv/it_tools/parse.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "qv/it_tools/run.h"
#include "qv/service/logger.h"

namespace qv::it_tools {
namespace {

std::string_view Trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  // Empty text and text made up of nothing but chars both end here.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The "<=" yields the piece after a final newline too: "a\n" gives "a" and "", and empty text
  // gives one empty line.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// awk's fields: runs of blanks, tabs and newlines separate them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') i++;
    // Trailing blanks bring i to the end with i == b, which adds no field.
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// Unlike Fields, this keeps empty pieces: two blanks between "a" and "b" give "a", "" and "b".
std::vector<std::string_view> SplitOn(std::string_view s, char c) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(c, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// destination, gateway, flags, interface of one table row; false to skip.
bool RowPieces(std::string_view line, std::vector<std::string>& pieces) {
  auto raw = SplitOn(Trim(line, " \t"), ' ');
  // A cheap first refusal. The count still includes the empty pieces between blanks, so the real
  // count is checked at the end. The column heading has enough words to pass and is dropped by
  // name.
  if (raw.size() <= 3 || raw[0] == "Destination") return false;
  pieces.clear();
  for (auto p : raw) {
    auto t = Trim(p, "\t");
    if (!t.empty()) pieces.emplace_back(t);
  }
  return pieces.size() >= 4;
}

std::string DottedMask(int len) {
  // For len 20 the shift gives 4096, less one is 0xfff, and inverted it is 0xfffff000, or
  // 255.255.240.0. Lengths 0 and 32 are handled apart, because a shift by 32 bits is undefined.
  uint32_t m = len <= 0 ? 0 : (len >= 32 ? 0xffffffffu : ~((1u << (32 - len)) - 1));
  return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 255) + "." + std::to_string((m >> 8) & 255) + "." +
         std::to_string(m & 255);
}

bool ParseLength(std::string_view s, int max, int& out) {
  // Three digits at most keep v far from overflow. out changes on success alone.
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// A shortened macOS network ("10.8", "127", "192.168.1/24") as a route row.
bool Inet4Row(const std::vector<std::string>& p, Route& row) {
  const std::string& dest = p[0];
  if (dest == "default") {
    row = {"default", "0.0.0.0", p[1], p[3]};
    return true;
  }
  size_t dots = static_cast<size_t>(std::count(dest.begin(), dest.end(), '.')) + 1;
  auto slash = dest.find('/');
  std::string addr = dest.substr(0, slash);
  for (size_t n = dots; n < 4; n++) addr += ".0";
  int len = static_cast<int>(8 * dots);
  bool ok = true;
  if (slash != std::string::npos) ok = ParseLength(std::string_view(dest).substr(slash + 1), 32, len);
  in_addr a{};
  // More than four octets are refused: five without a slash give a length of 40, and with a slash
  // inet_pton rejects the address.
  if (!ok || len > 32 || inet_pton(AF_INET, addr.c_str(), &a) != 1) {
    QVLOGLN("ParseCIDR", addr + "/" + std::to_string(len), "invalid CIDR address");
    return false;
  }
  uint32_t mask = len == 0 ? 0 : (len >= 32 ? 0xffffffffu : ~((1u << (32 - len)) - 1));
  // Clears the host bits, so "10.8.1/16" becomes 10.8.0.0. The mask is in host order, hence the
  // conversion both ways.
  a.s_addr = htonl(ntohl(a.s_addr) & mask);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  row = {buf, DottedMask(len), p[1], p[3]};
  return true;
}

// Splits the text without checking the address. A destination without a slash is a single host and
// gets 128; a zone stays with the address, so "fe80::%en0/64" gives "fe80::%en0" and "64".
Route Inet6Row(const std::vector<std::string>& p) {
  const std::string& dest = p[0];
  if (dest == "default") return {"default", "0", p[1], p[3]};
  std::string d = dest.find('/') == std::string::npos ? dest + "/128" : dest;
  auto slash = d.find('/');
  return {d.substr(0, slash), d.substr(slash + 1), p[1], p[3]};
}

// The value of `key` in `obj`, matching the key in any letter case.
const nlohmann::json* Field(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact match wins over one that differs in case. The returned pointer leads into obj and
  // lives no longer than it does.
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return &*it;
  }
  return nullptr;
}

// Go-style decoding: an absent or null field stays empty; a field of the
// wrong kind fails the whole text.
struct DecodeError {};

std::string Text(const nlohmann::json& obj, std::string_view key) {
  // obj may be the null value that Object returns; Field then finds nothing and the text stays
  // empty.
  const nlohmann::json* v = Field(obj, key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) throw DecodeError{};
  return v->get<std::string>();
}

std::vector<std::string> Texts(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) throw DecodeError{};
  std::vector<std::string> out;
  for (auto& e : *v) {
    // A single element that is not a string fails the whole listing, not just this list.
    if (!e.is_string()) throw DecodeError{};
    out.push_back(e.get<std::string>());
  }
  return out;
}

const nlohmann::json& Object(const nlohmann::json& obj, std::string_view key) {
  // Static, so that a reference to it can be returned for an absent or null record.
  static const nlohmann::json kNull;
  // Record names are matched exactly; the tolerance for letter case in Field applies to the keys
  // inside a record.
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return kNull;
  if (!it->is_object()) throw DecodeError{};
  return *it;
}

SCIPInfo IPInfo(const nlohmann::json& v) { return {Text(v, "ConfigMethod"), Text(v, "Router")}; }

}  // namespace

std::vector<Route> ParseRoutes(std::string_view netstat, bool inet6) {
  std::vector<Route> rows;
  std::vector<std::string> pieces;
  // Blanks at the ends are left for RowPieces, which trims each line again.
  for (auto line : Lines(Trim(netstat, "\t\r\n"))) {
    if (!RowPieces(line, pieces)) continue;
    if (inet6) {
      rows.push_back(Inet6Row(pieces));
      continue;
    }
    Route row;
    if (Inet4Row(pieces, row)) rows.push_back(std::move(row));
  }
  return rows;
}

int IfconfigStatus(std::string_view ifconfig) {
  bool found = false;
  for (auto line : Lines(ifconfig)) {
    if (line.find("status") == std::string_view::npos) continue;
    found = true;
    // One inactive line decides at once, even after a status line that set found.
    if (line.find("inactive") != std::string_view::npos) return 2;
  }
  return found ? 1 : 2;
}

std::string IfconfigType(std::string_view ifconfig) {
  for (auto line : Lines(ifconfig)) {
    if (line.find("type: ") == std::string_view::npos) continue;
    auto f = Fields(line);
    // The first matching line decides, even when it has no second word. Fields ignores leading
    // blanks, so an indented "type: Wi-Fi" still gives "Wi-Fi".
    return f.size() >= 2 ? std::string(f[1]) : "";
  }
  return "";
}

std::vector<std::string> ScutilNameservers(std::string_view scutil) {
  std::vector<std::string> out;
  for (auto line : Lines(scutil)) {
    if (line.find("nameserver") == std::string_view::npos) continue;
    auto f = Fields(line);
    // In "nameserver[0] : ADDR" the colon is the second word. A shorter line adds an empty string,
    // so the list has one entry for each matching line.
    out.emplace_back(f.size() >= 3 ? f[2] : std::string_view());
  }
  return out;
}

std::string RouteGetInterface(std::string_view route) {
  for (auto line : Lines(route)) {
    if (line.find("interface") == std::string_view::npos) continue;
    auto f = Fields(line);
    std::string name = f.size() >= 2 ? std::string(f[1]) : "";
    // An invalid name ends the search with an empty result; later lines are not tried.
    return ValidInterfaceName(name) ? name : "";
  }
  return "";
}

std::vector<ServiceInfo> ParseServiceInfos(std::string_view json) {
  // With exceptions switched off, bad JSON gives a discarded value, which is not an array and so
  // returns an empty list below.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_array()) return {};
  std::vector<ServiceInfo> out;
  try {
    for (auto& e : doc) {
      if (e.is_null()) {
        // A null element keeps its place as a service with empty fields; GetInterfaces passes over
        // it, since it has no device name.
        out.emplace_back();
        continue;
      }
      if (!e.is_object()) return {};
      ServiceInfo s;
      s.ServiceName = Text(Object(e, "service"), "UserDefinedName");
      // Refers into doc or to the static null value, and both outlive this pass of the loop.
      const auto& itf = Object(e, "interface");
      s.InterfaceName = Text(itf, "UserDefinedName");
      s.InterfaceType = Text(itf, "Type");
      s.Hardware = Text(itf, "Hardware");
      s.DeviceName = Text(itf, "DeviceName");
      s.SetupIPv4 = IPInfo(Object(e, "setup_ipv4"));
      s.SetupIPv6 = IPInfo(Object(e, "setup_ipv6"));
      s.StateIPv4 = IPInfo(Object(e, "state_ipv4"));
      s.StateIPv6 = IPInfo(Object(e, "state_ipv6"));
      s.SetupDNS.ServerAddresses = Texts(Object(e, "setup_dns"), "ServerAddresses");
      s.StateDNS.ServerAddresses = Texts(Object(e, "state_dns"), "ServerAddresses");
      out.push_back(std::move(s));
    }
  } catch (const DecodeError&) {
    // Services already decoded are dropped too, so a caller gets the full list or none.
    return {};
  }
  return out;
}

}  // namespace qv::it_tools
