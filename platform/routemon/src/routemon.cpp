/*
 * Turns kernel rtnetlink notifications into route messages. After Open, Read waits on the netlink
 * socket and an eventfd together, hands what it receives to ParseNetlink, and waits again when
 * nothing in it could be translated. ParseNetlink walks the message headers and Translate handles
 * one body, scanning a route's attributes for its addresses and interface. Close only signals the
 * eventfd; the descriptors stay open until the destructor, so a reader must have returned before
 * the object goes away.
 */
#include "qv/routemon/routemon.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::routemon {
namespace {

uint32_t RouteAddrs(const uint8_t* body, size_t len) {
  // The netmask bit is set for every route, even one without a destination attribute, such as a
  // default route.
  uint32_t bits = kRtaNetmask;
  if (len < sizeof(rtmsg)) return bits;
  size_t off = NLMSG_ALIGN(sizeof(rtmsg));
  while (off + sizeof(rtattr) <= len) {
    rtattr a;
    std::memcpy(&a, body + off, sizeof a);
    // A length below the attribute header could keep the walk from moving on (0 would loop
    // forever), and one past the end would lead outside the body.
    if (a.rta_len < sizeof(rtattr) || off + a.rta_len > len) break;
    if (a.rta_type == RTA_DST) bits |= kRtaDst;
    if (a.rta_type == RTA_GATEWAY) bits |= kRtaGateway;
    // Attributes start on 4-byte boundaries: one of length 5 takes up 8 bytes, so the padding is
    // skipped too.
    off += RTA_ALIGN(a.rta_len);
  }
  return bits;
}

// Gives the outgoing interface from the first RTA_OIF attribute long enough to hold one, cut to 16
// bits, or 0 when there is none.
uint16_t RouteIndex(const uint8_t* body, size_t len) {
  size_t off = NLMSG_ALIGN(sizeof(rtmsg));
  while (off + sizeof(rtattr) <= len) {
    rtattr a;
    std::memcpy(&a, body + off, sizeof a);
    if (a.rta_len < sizeof(rtattr) || off + a.rta_len > len) break;
    if (a.rta_type == RTA_OIF && a.rta_len >= sizeof(rtattr) + sizeof(uint32_t)) {
      uint32_t idx;
      std::memcpy(&idx, body + off + sizeof(rtattr), sizeof idx);
      return static_cast<uint16_t>(idx);
    }
    off += RTA_ALIGN(a.rta_len);
  }
  return 0;
}

bool Translate(const nlmsghdr& h, const uint8_t* body, size_t len, RouteMessage& m) {
  switch (h.nlmsg_type) {
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      if (len < sizeof(rtmsg)) return false;
      rtmsg r;
      std::memcpy(&r, body, sizeof r);
      // A replaced route also arrives as RTM_NEWROUTE, so NLM_F_REPLACE decides between change and
      // add.
      m.type = h.nlmsg_type == RTM_NEWROUTE ? ((h.nlmsg_flags & NLM_F_REPLACE) ? kRtmChange : kRtmAdd) : kRtmDelete;
      m.addrs = RouteAddrs(body, len);
      m.flags = static_cast<int32_t>(r.rtm_flags);
      m.index = RouteIndex(body, len);
      return true;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (len < sizeof(ifaddrmsg)) return false;
      ifaddrmsg a;
      std::memcpy(&a, body, sizeof a);
      m.type = h.nlmsg_type == RTM_NEWADDR ? kRtmNewAddr : kRtmDelAddr;
      m.addrs = kRtaIfa;
      m.flags = a.ifa_flags;
      m.index = static_cast<uint16_t>(a.ifa_index);
      return true;
    }
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (len < sizeof(ifinfomsg)) return false;
      ifinfomsg i;
      std::memcpy(&i, body, sizeof i);
      m.type = kRtmIfInfo;
      m.flags = static_cast<int32_t>(i.ifi_flags);
      m.index = static_cast<uint16_t>(i.ifi_index);
      // A deleted link counts as down even if its last flags still say up.
      m.link_up = h.nlmsg_type == RTM_NEWLINK && (i.ifi_flags & IFF_UP) != 0;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::vector<RouteMessage> ParseNetlink(const uint8_t* data, size_t size) {
  std::vector<RouteMessage> out;
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= size) {
    nlmsghdr h;
    std::memcpy(&h, data + off, sizeof h);
    // The loop condition keeps off below size, so size - off cannot wrap. A bad length ends the
    // walk, but messages already translated are kept.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > size - off) break;
    RouteMessage m;
    size_t hdr = NLMSG_HDRLEN;
    if (h.nlmsg_len >= hdr && Translate(h, data + off + hdr, h.nlmsg_len - hdr, m)) out.push_back(m);
    off += NLMSG_ALIGN(h.nlmsg_len);
  }
  return out;
}

RouteSocket::~RouteSocket() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

Error RouteSocket::Open() {
  if (fd_ >= 0) return Error("route socket already open");
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return ErrnoError("route socket", errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    // errno is saved first because close may change it.
    int err = errno;
    ::close(fd);
    return ErrnoError("route socket bind", err);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("route socket eventfd", err);
  }
  // The members are set only once both descriptors exist, so a failed Open leaves the object
  // unopened and Open can be called again.
  fd_ = fd;
  wake_ = wake;
  return Error();
}

Result<std::vector<RouteMessage>> RouteSocket::Read() {
  if (fd_ < 0) return Error("route socket not open");
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("route socket poll", errno);
    }
    // Looked at before the socket, so closing wins over waiting messages. The eventfd is not read
    // here, so it stays signalled and later Reads fail as well.
    if (p[1].revents) return Error("route socket closed");
    uint8_t buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == ENOBUFS) continue;  // an overrun only loses messages
      return ErrnoError("route socket read", errno);
    }
    if (n == 0) return Error("route socket read: end");
    auto msgs = ParseNetlink(buf, static_cast<size_t>(n));
    if (!msgs.empty()) return msgs;
  }
}

void RouteSocket::Close() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);  // a full counter still wakes the reader
}

}  // namespace qv::routemon
