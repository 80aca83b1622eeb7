// Local answers to DNS queries for the gateway's split-domain names.
#include "qv/wireguard/dns_proxy.h"

#include <arpa/inet.h>

#include <cstring>

#include "qv/endian.h"
#include "qv/wireguard/device.h"

namespace qv::wireguard::dns {

namespace {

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
    v = LoadBE16(b_.data() + pos_);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (pos_ + 4 > b_.size()) return false;
    v = LoadBE32(b_.data() + pos_);
    pos_ += 4;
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
  o.resize(o.size() + 2);
  StoreBE16(o.data() + o.size() - 2, v);
}
void PutU32(std::vector<uint8_t>& o, uint32_t v) {
  o.resize(o.size() + 4);
  StoreBE32(o.data() + o.size() - 4, v);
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
  for (size_t i = 0; i + 1 < n; i += 2) sum += LoadBE16(p + i);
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

// A name that cannot be written as labels fails the record, so no answer
// goes out with a malformed section.
bool PutRecord(std::vector<uint8_t>& o, const Record& r) {
  if (!PutName(o, r.name)) return false;
  PutU16(o, r.type);
  PutU16(o, r.cls);
  PutU32(o, r.ttl);
  PutU16(o, static_cast<uint16_t>(r.data.size()));
  o.insert(o.end(), r.data.begin(), r.data.end());
  return true;
}

// The bytes a name takes when written uncompressed.
size_t NameWireSize(const std::string& name) { return name.empty() ? 1 : name.size() + 2; }

bool ReadRecord(Reader& rd, Record& r) {
  uint16_t len;
  return rd.Name(r.name) && rd.U16(r.type) && rd.U16(r.cls) && rd.U32(r.ttl) && rd.U16(len) && rd.Bytes(len, r.data);
}

// ---- the steps of an answer: parse, look up, encode, wrap ----

// The addresses that answer the query, found while its questions are read:
// every question's name must be mapped to at least one address (the last
// question's addresses are used); the first that is not ends the search.
class LookUp {
 public:
  explicit LookUp(const DomainMap& map) : map_(map) {}
  void Add(const std::string& name) {
    if (failed_) return;
    auto it = map_.find(name);
    if (it == map_.end() || it->second.empty()) {
      failed_ = true;
      addrs_ = nullptr;
      if (it != map_.end()) emptyName_ = name;
      return;
    }
    addrs_ = &it->second;
  }
  // The addresses, or null; logs a mapped name without addresses.
  const std::vector<std::string>* Addresses(const std::function<void(const std::string&)>& debug) const {
    if (!emptyName_.empty()) debug("Ip of dns name is nil, dns name: " + emptyName_);
    return addrs_;
  }

 private:
  const DomainMap& map_;
  bool failed_ = false;
  const std::vector<std::string>* addrs_ = nullptr;
  std::string emptyName_;
};

// An IPv4/UDP/DNS query taken apart; isQuery is false for anything that is
// no DNS query to answer (it goes on through the tunnel).
struct Query {
  explicit Query(const DomainMap& map) : lookUp(map) {}
  bool isQuery = false;
  size_t ihl = 0;                  // IPv4 header length
  std::span<const uint8_t> udp;    // the UDP datagram within the packet
  uint16_t id = 0, flags = 0;
  LookUp lookUp;
  std::vector<Question> questions;
  std::vector<Record> sections[3];  // answer, authority, additional
  // Bytes the response would take uncompressed, counted while reading; past
  // what one packet can carry nothing more is kept (compressed names could
  // otherwise expand a small packet into megabytes) and the answer fails.
  size_t encoded = 12;
  bool tooLong = false;
};

// The most DNS bytes one IPv4/UDP answer can carry (smallest headers).
constexpr size_t kMaxDnsBytes = 65535 - 20 - 8;

// Counts `bytes` more of the response; false once the packet would be too long.
bool Keep(Query& q, size_t bytes) {
  q.encoded += bytes;
  if (q.encoded > kMaxDnsBytes) q.tooLong = true;
  return !q.tooLong;
}

Result<Query> ParseQuery(std::span<const uint8_t> packet, const DomainMap& map) {
  Query q(map);
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return Error("Failed to decode IPv4 layer: invalid header");
  q.ihl = size_t{packet[0] & 0x0fu} * 4;
  size_t total = LoadBE16(packet.data() + 2);
  if (q.ihl < 20 || total < q.ihl || total > packet.size()) return Error("Failed to decode IPv4 layer: invalid length");
  if (packet[9] != 17) return q;
  q.udp = packet.subspan(q.ihl, total - q.ihl);
  if (q.udp.size() < 8) return Error("Failed to decode UDP layer: too short");
  size_t udpLen = LoadBE16(q.udp.data() + 4);
  if (udpLen < 8 || udpLen > q.udp.size()) return Error("Failed to decode UDP layer: invalid length");
  if (LoadBE16(q.udp.data() + 2) != 53) return q;
  Reader rd(q.udp.subspan(8, udpLen - 8));
  uint16_t qd, an, ns, ar;
  if (!rd.U16(q.id) || !rd.U16(q.flags) || !rd.U16(qd) || !rd.U16(an) || !rd.U16(ns) || !rd.U16(ar))
    return Error("Failed to decode DNS layer: header too short");
  if ((q.flags & 0x8000) != 0) return q;
  // The counts are the sender's word: entries are added as they are read.
  for (uint16_t i = 0; i < qd; ++i) {
    Question question;
    if (!rd.Name(question.name) || !rd.U16(question.type) || !rd.U16(question.cls))
      return Error("Failed to decode DNS layer: bad question");
    q.lookUp.Add(question.name);
    if (Keep(q, NameWireSize(question.name) + 4)) q.questions.push_back(std::move(question));
  }
  uint16_t counts[3] = {an, ns, ar};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s]; ++i) {
      Record r;
      if (!ReadRecord(rd, r)) return Error("Failed to decode DNS layer: bad record");
      if (Keep(q, NameWireSize(r.name) + 10 + r.data.size())) q.sections[s].push_back(std::move(r));
    }
  }
  // A query without questions has nothing to answer: it goes on.
  q.isQuery = qd > 0;
  return q;
}

// The DNS response: the query's id, questions and records, with the answers.
Result<std::vector<uint8_t>> EncodeResponse(const Query& q) {
  if (q.tooLong) return Error("failed to write dns answer: too long");
  std::vector<uint8_t> out;
  out.reserve(q.encoded);
  PutU16(out, q.id);
  PutU16(out, static_cast<uint16_t>(q.flags | 0x8000));
  PutU16(out, static_cast<uint16_t>(q.questions.size()));
  for (auto& s : q.sections) PutU16(out, static_cast<uint16_t>(s.size()));
  for (const auto& question : q.questions) {
    if (!PutName(out, question.name)) return Error("failed to write dns answer: bad name");
    PutU16(out, question.type);
    PutU16(out, question.cls);
  }
  for (auto& s : q.sections)
    for (auto& r : s)
      if (!PutRecord(out, r)) return Error("failed to write dns answer: bad record name");
  return out;
}

// The IPv4/UDP packet carrying the response back: addresses and ports
// swapped, lengths and checksums new.
Result<std::vector<uint8_t>> WrapIPv4UDP(std::span<const uint8_t> packet, const Query& q,
                                         const std::vector<uint8_t>& dns) {
  const size_t ihl = q.ihl;
  size_t outTotal = ihl + 8 + dns.size();
  if (outTotal > 65535) return Error("failed to write dns answer: too long");
  std::vector<uint8_t> p(packet.begin(), packet.begin() + static_cast<long>(ihl));
  std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
  StoreBE16(p.data() + 2, static_cast<uint16_t>(outTotal));
  p[10] = p[11] = 0;
  uint16_t hc = Checksum(p.data(), ihl);
  StoreBE16(p.data() + 10, hc);
  size_t ulen = 8 + dns.size();
  PutU16(p, LoadBE16(q.udp.data() + 2));
  PutU16(p, LoadBE16(q.udp.data()));
  PutU16(p, static_cast<uint16_t>(ulen));
  PutU16(p, 0);
  p.insert(p.end(), dns.begin(), dns.end());
  uint32_t pseudo = 0;
  for (size_t i = 12; i < 20; i += 2) pseudo += LoadBE16(p.data() + i);
  pseudo += 17 + static_cast<uint32_t>(ulen);
  uint16_t uc = Checksum(p.data() + ihl, ulen, pseudo);
  if (uc == 0) uc = 0xffff;
  StoreBE16(p.data() + ihl + 6, uc);
  return p;
}

}  // namespace

Result<Answer> BuildAnswer(std::span<const uint8_t> packet, int ipVersion, const DomainMap& map,
                           const std::function<void(const std::string&)>& debug) {
  Answer out;
  if (ipVersion == 6) return out;
  if (ipVersion != 4) return Error("Invalid ipVersion " + std::to_string(ipVersion));
  auto query = ParseQuery(packet, map);
  if (!query.ok()) return query.error();
  if (!query->isQuery) return out;
  const std::vector<std::string>* addrs = query->lookUp.Addresses(debug);
  if (addrs == nullptr) return out;
  if (query->questions.empty()) return Error("failed to write dns answer: too long");
  const Question& first = query->questions.front();
  for (size_t i = 0; i < std::min(addrs->size(), kMaxAnswers); ++i) {
    auto data = RecordData(first.type, (*addrs)[i]);
    if (!data.ok()) return data.error().Wrap("failed to write dns answer");
    Record r{first.name, first.type, first.cls, 0, std::move(*data)};
    if (Keep(*query, NameWireSize(r.name) + 10 + r.data.size())) query->sections[0].push_back(std::move(r));
  }
  out.host = first.name;
  debug("Hijack dns, host is: " + first.name);
  auto dns = EncodeResponse(*query);
  if (!dns.ok()) return dns.error();
  auto wrapped = WrapIPv4UDP(packet, *query, *dns);
  if (!wrapped.ok()) return wrapped.error();
  out.packet = std::move(*wrapped);
  out.answered = true;
  return out;
}

}  // namespace qv::wireguard::dns

namespace qv::wireguard {

void Device::SetSplitDynamicDomain(std::shared_ptr<const dns::DomainMap> map) {
  if (!map) map = std::make_shared<const dns::DomainMap>();
  qv::MutexLock lock(dnsProxy.mutex);
  dnsProxy.map = std::move(map);
}

void Device::SetDnsProxy(bool on) { dnsProxy.on.store(on); }

Result<bool> Device::DnsProxyProcess(std::span<const uint8_t> packet, int ipVersion) {
  std::shared_ptr<const dns::DomainMap> map;
  {
    qv::MutexLock lock(dnsProxy.mutex);
    map = dnsProxy.map;
  }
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
