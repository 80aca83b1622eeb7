// LD_PRELOAD shim for the caller-check tests: before a TCP connect, moves the
// socket to the family in QV_SHIM_FAMILY ("4" or "6": IPv4, or IPv6 with
// v4-mapped addresses) and binds it to QV_SHIM_BIND ("127.0.0.2:31055"; port
// 0 lets the kernel choose). Each bind is recorded in QV_SHIM_LOG.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*connect_fn)(int, const struct sockaddr*, socklen_t);

// IPv4 address and port of an IPv4 or v4-mapped destination; 0 when neither.
static int DestV4(const struct sockaddr* sa, struct in_addr* addr, in_port_t* port) {
  if (sa->sa_family == AF_INET) {
    const struct sockaddr_in* s = (const struct sockaddr_in*)sa;
    *addr = s->sin_addr;
    *port = s->sin_port;
    return 1;
  }
  if (sa->sa_family == AF_INET6) {
    const struct sockaddr_in6* s = (const struct sockaddr_in6*)sa;
    if (!IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) return 0;
    memcpy(addr, &s->sin6_addr.s6_addr[12], 4);
    *port = s->sin6_port;
    return 1;
  }
  return 0;
}

// Fills `out` with addr:port in the given family; returns its length.
static socklen_t Make(int family, struct in_addr addr, in_port_t port, struct sockaddr_storage* out) {
  memset(out, 0, sizeof *out);
  if (family == AF_INET) {
    struct sockaddr_in* s = (struct sockaddr_in*)out;
    s->sin_family = AF_INET;
    s->sin_addr = addr;
    s->sin_port = port;
    return sizeof *s;
  }
  struct sockaddr_in6* s = (struct sockaddr_in6*)out;
  s->sin6_family = AF_INET6;
  s->sin6_addr.s6_addr[10] = 0xff;
  s->sin6_addr.s6_addr[11] = 0xff;
  memcpy(&s->sin6_addr.s6_addr[12], &addr, 4);
  s->sin6_port = port;
  return sizeof *s;
}

static void Record(const char* line) {
  const char* path = getenv("QV_SHIM_LOG");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fputs(line, f);
  fclose(f);
}

int connect(int fd, const struct sockaddr* to, socklen_t len) {
  static connect_fn real;
  if (!real) real = (connect_fn)dlsym(RTLD_NEXT, "connect");
  const char* bind_to = getenv("QV_SHIM_BIND");
  const char* fam = getenv("QV_SHIM_FAMILY");
  int type = 0;
  socklen_t tl = sizeof type;
  struct in_addr dst;
  in_port_t dport;
  if (!bind_to || !fam || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM ||
      !DestV4(to, &dst, &dport))
    return real(fd, to, len);

  int family = strcmp(fam, "4") == 0 ? AF_INET : AF_INET6;
  int flags = fcntl(fd, F_GETFL);
  int fresh = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fresh < 0 || dup2(fresh, fd) < 0) return -1;
  close(fresh);
  fcntl(fd, F_SETFL, flags);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

  char host[64];
  snprintf(host, sizeof host, "%s", bind_to);
  char* colon = strrchr(host, ':');
  if (!colon) return errno = EINVAL, -1;
  *colon = 0;
  struct in_addr src;
  if (inet_pton(AF_INET, host, &src) != 1) return errno = EINVAL, -1;
  struct sockaddr_storage from, dest;
  socklen_t flen = Make(family, src, htons((in_port_t)atoi(colon + 1)), &from);
  socklen_t dlen = Make(family, dst, dport, &dest);
  if (bind(fd, (struct sockaddr*)&from, flen) != 0) return -1;
  struct sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  getsockname(fd, (struct sockaddr*)&bound, &blen);
  in_port_t bport = family == AF_INET ? ((struct sockaddr_in*)&bound)->sin_port : ((struct sockaddr_in6*)&bound)->sin6_port;
  char line[128];
  snprintf(line, sizeof line, "%s %s:%d\n", family == AF_INET ? "ipv4" : "mapped", host, ntohs(bport));
  Record(line);
  return real(fd, (struct sockaddr*)&dest, dlen);
}
