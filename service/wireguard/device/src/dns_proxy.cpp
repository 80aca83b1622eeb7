// Local answers to DNS queries for the gateway's split-domain names.
#include "qv/wireguard/dns_proxy.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "qv/wireguard/device.h"

namespace qv::wireguard::dns {

std::atomic<bool> DnsProxy{false};

namespace {

std::mutex g_mapMu;
std::shared_ptr<const DomainMap> g_map = std::make_shared<const DomainMap>();

struct Record {
  std::string name;
  uint16_t type = 0, cls = 0;
  uint32_t ttl = 0;
  std::vector<uint8_t> data;
};

struct Question {
  std::string name;
  uint16_t type = 0, cls = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool U16(uint16_t& v) {
    if (pos_ + 2 > b_.size()) return false;
    v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t hi, lo;
    if (!U16(hi) || !U16(lo)) return false;
    v = uint32_t{hi} << 16 | lo;
    return true;
  }
  bool Bytes(size_t n, std::vector<uint8_t>& out) {
    if (pos_ + n > b_.size()) return false;
    out.assign(b_.begin() + pos_, b_.begin() + pos_ + n);
    pos_ += n;
    return true;
  }
  // A name, following compression pointers (bounded).
  bool Name(std::string& out) {
    out.clear();
    size_t p = pos_;
    bool jumped = false;
    for (int hops = 0; hops < 64; ++hops) {
      if (p >= b_.size()) return false;
      uint8_t len = b_[p];
      if ((len & 0xc0) == 0xc0) {
        if (p + 1 >= b_.size()) return false;
        if (!jumped) pos_ = p + 2;
        jumped = true;
        p = static_cast<size_t>((len & 0x3f) << 8 | b_[p + 1]);
        continue;
      }
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        return out.size() <= 255;
      }
      if (p + 1 + len > b_.size()) return false;
      if (!out.empty()) out += '.';
      out.append(reinterpret_cast<const char*>(&b_[p + 1]), len);
      p += 1 + len;
    }
    return false;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

void PutU16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v >> 8));
  o.push_back(static_cast<uint8_t>(v));
}
void PutU32(std::vector<uint8_t>& o, uint32_t v) {
  PutU16(o, static_cast<uint16_t>(v >> 16));
  PutU16(o, static_cast<uint16_t>(v));
}
bool PutName(std::vector<uint8_t>& o, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return false;
    o.push_back(static_cast<uint8_t>(len));
    o.insert(o.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  o.push_back(0);
  return true;
}

uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The record data of one mapped address for the question's type.
Result<std::vector<uint8_t>> RecordData(uint16_t type, const std::string& addr) {
  uint8_t v4[4] = {}, v6[16] = {};
  bool is4 = inet_pton(AF_INET, addr.c_str(), v4) == 1;
  bool is6 = !is4 && inet_pton(AF_INET6, addr.c_str(), v6) == 1;
  switch (type) {
    case 1:  // A
      if (!is4) std::memset(v4, 0, 4);
      return std::vector<uint8_t>(v4, v4 + 4);
    case 28:  // AAAA
      if (is4) {
        std::memset(v6, 0, 10);
        v6[10] = v6[11] = 0xff;
        std::memcpy(v6 + 12, v4, 4);
      } else if (!is6) {
        std::memset(v6, 0, 16);
      }
      return std::vector<uint8_t>(v6, v6 + 16);
    case 2: case 5: case 12:  // NS, CNAME, PTR: the root name
      return std::vector<uint8_t>{0};
    case 6:  // SOA: two root names, five zero numbers
      return std::vector<uint8_t>(22, 0);
    case 15:  // MX
      return std::vector<uint8_t>{0, 0, 0};
    case 16: case 41:  // TXT, OPT
      return std::vector<uint8_t>{};
    case 33:  // SRV
      return std::vector<uint8_t>(7, 0);
    case 256:  // URI
      return std::vector<uint8_t>(4, 0);
    default:
      return Error("unsupported record type " + std::to_string(type));
  }
}

void PutRecord(std::vector<uint8_t>& o, const Record& r) {
  PutName(o, r.name);
  PutU16(o, r.type);
  PutU16(o, r.cls);
  PutU32(o, r.ttl);
  PutU16(o, static_cast<uint16_t>(r.data.size()));
  o.insert(o.end(), r.data.begin(), r.data.end());
}

bool ReadRecord(Reader& rd, Record& r) {
  uint16_t len;
  return rd.Name(r.name) && rd.U16(r.type) && rd.U16(r.cls) && rd.U32(r.ttl) && rd.U16(len) && rd.Bytes(len, r.data);
}

}  // namespace

void SetSplitDynamicDomain(std::shared_ptr<const DomainMap> m) {
  if (!m) m = std::make_shared<const DomainMap>();
  std::lock_guard lock(g_mapMu);
  g_map = std::move(m);
}

std::shared_ptr<const DomainMap> SplitDynamicDomain() {
  std::lock_guard lock(g_mapMu);
  return g_map;
}

Result<Answer> BuildAnswer(std::span<const uint8_t> packet, int ipVersion, const DomainMap& map,
                           const std::function<void(const std::string&)>& debug) {
  Answer out;
  if (ipVersion == 6) return out;
  if (ipVersion != 4) return Error("Invalid ipVersion " + std::to_string(ipVersion));
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return Error("Failed to decode IPv4 layer: invalid header");
  size_t ihl = size_t{packet[0] & 0x0fu} * 4;
  size_t total = size_t{packet[2]} << 8 | packet[3];
  if (ihl < 20 || total < ihl || total > packet.size()) return Error("Failed to decode IPv4 layer: invalid length");
  if (packet[9] != 17) return out;
  auto udp = packet.subspan(ihl, total - ihl);
  if (udp.size() < 8) return Error("Failed to decode UDP layer: too short");
  size_t udpLen = size_t{udp[4]} << 8 | udp[5];
  if (udpLen < 8 || udpLen > udp.size()) return Error("Failed to decode UDP layer: invalid length");
  if ((udp[2] << 8 | udp[3]) != 53) return out;
  auto msg = udp.subspan(8, udpLen - 8);
  Reader rd(msg);
  uint16_t id, flags, qd, an, ns, ar;
  if (!rd.U16(id) || !rd.U16(flags) || !rd.U16(qd) || !rd.U16(an) || !rd.U16(ns) || !rd.U16(ar))
    return Error("Failed to decode DNS layer: header too short");
  if ((flags & 0x8000) != 0) return out;
  std::vector<Question> questions(qd);
  for (auto& q : questions)
    if (!rd.Name(q.name) || !rd.U16(q.type) || !rd.U16(q.cls)) return Error("Failed to decode DNS layer: bad question");
  std::vector<Record> sections[3];
  uint16_t counts[3] = {an, ns, ar};
  for (int s = 0; s < 3; ++s) {
    sections[s].resize(counts[s]);
    for (auto& r : sections[s])
      if (!ReadRecord(rd, r)) return Error("Failed to decode DNS layer: bad record");
  }
  // A query without questions has nothing to answer: it goes on.
  if (questions.empty()) return out;
  const std::vector<std::string>* addrs = nullptr;
  for (const auto& q : questions) {
    auto it = map.find(q.name);
    if (it == map.end()) return out;
    if (it->second.empty()) {
      debug("Ip of dns name is nil, dns name: " + q.name);
      return out;
    }
    addrs = &it->second;
  }
  const Question& first = questions.front();
  for (size_t i = 0; i < std::min(addrs->size(), kMaxAnswers); ++i) {
    auto data = RecordData(first.type, (*addrs)[i]);
    if (!data.ok()) return data.error().Wrap("failed to write dns answer");
    sections[0].push_back(Record{first.name, first.type, first.cls, 0, std::move(*data)});
  }
  out.host = first.name;
  debug("Hijack dns, host is: " + first.name);

  std::vector<uint8_t> dnsOut;
  PutU16(dnsOut, id);
  PutU16(dnsOut, static_cast<uint16_t>(flags | 0x8000));
  PutU16(dnsOut, static_cast<uint16_t>(questions.size()));
  for (auto& s : sections) PutU16(dnsOut, static_cast<uint16_t>(s.size()));
  for (const auto& q : questions) {
    if (!PutName(dnsOut, q.name)) return Error("failed to write dns answer: bad name");
    PutU16(dnsOut, q.type);
    PutU16(dnsOut, q.cls);
  }
  for (auto& s : sections)
    for (auto& r : s) PutRecord(dnsOut, r);

  size_t outTotal = ihl + 8 + dnsOut.size();
  if (outTotal > 65535) return Error("failed to write dns answer: too long");
  std::vector<uint8_t>& p = out.packet;
  p.assign(packet.begin(), packet.begin() + static_cast<long>(ihl));
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  p[2] = static_cast<uint8_t>(outTotal >> 8);
  p[3] = static_cast<uint8_t>(outTotal);
  p[10] = p[11] = 0;
  uint16_t hc = Checksum(p.data(), ihl);
  p[10] = static_cast<uint8_t>(hc >> 8);
  p[11] = static_cast<uint8_t>(hc);
  size_t ulen = 8 + dnsOut.size();
  PutU16(p, static_cast<uint16_t>(udp[2] << 8 | udp[3]));
  PutU16(p, static_cast<uint16_t>(udp[0] << 8 | udp[1]));
  PutU16(p, static_cast<uint16_t>(ulen));
  PutU16(p, 0);
  p.insert(p.end(), dnsOut.begin(), dnsOut.end());
  uint32_t pseudo = 0;
  for (int i = 12; i < 20; i += 2) pseudo += uint32_t{p[static_cast<size_t>(i)]} << 8 | p[static_cast<size_t>(i) + 1];
  pseudo += 17 + static_cast<uint32_t>(ulen);
  uint16_t uc = Checksum(p.data() + ihl, ulen, pseudo);
  if (uc == 0) uc = 0xffff;
  p[ihl + 6] = static_cast<uint8_t>(uc >> 8);
  p[ihl + 7] = static_cast<uint8_t>(uc);
  out.answered = true;
  return out;
}

}  // namespace qv::wireguard::dns

namespace qv::wireguard {

Result<bool> Device::DnsProxyProcess(std::span<const uint8_t> packet, int ipVersion) {
  auto map = dns::SplitDynamicDomain();
  auto answer = dns::BuildAnswer(packet, ipVersion, *map, [this](const std::string& l) { log.Debug(l); });
  if (!answer.ok()) return answer.error();
  if (!answer->answered) return false;
  std::vector<uint8_t> buf(tun::kHeaderSize + answer->packet.size());
  std::memcpy(buf.data() + tun::kHeaderSize, answer->packet.data(), answer->packet.size());
  auto w = tun.device->Write(buf.data(), answer->packet.size(), tun::kHeaderSize);
  if (!w.ok()) log.Debug("Failed to write packet to TUN device:", w.error(), buf.size());
  return true;
}

}  // namespace qv::wireguard
