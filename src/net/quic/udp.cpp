/*
 * Opens non-blocking UDP sockets for QUIC and moves datagrams through them in batches. A listener
 * binds dual-stack IPv6, or IPv4 when IPv6 is unavailable, with packet info on so each receive
 * records the local address it arrived at; a client socket is connected to one remote.
 * ReceiveDatagrams fills one Datagram per slot of the caller's buffer with a single recvmmsg and
 * reads each datagram's control data for that address and the GRO segment size. UdpSender sends a
 * run of equal-size datagrams in one GSO call where the kernel accepts it, else one sendmsg each,
 * and turns GSO or source-address selection off for good once the kernel refuses them.
 */
#include "net/quic/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quarrow::net::quic {
namespace {

// Reads errno when called, so it must run before anything else, such as close, can overwrite it.
Error SysError(std::string what) {
  return Error(what + ": " + std::strerror(errno), ErrorKind::kNetwork);
}

// Failures are ignored: a kernel lacking an option just runs without it.
void SetOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

// A non-blocking socket with room for bursts, receive coalescing (the kernel hands over runs of
// same-size datagrams of one flow at once) and no fragmentation of what it sends: ngtcp2
// discovers the path MTU itself.
Result<int> NewSocket(int family, const UdpSocketOptions& options) {
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket"));
  SetOption(fd, SOL_SOCKET, SO_RCVBUF, options.buffer_bytes);
  SetOption(fd, SOL_SOCKET, SO_SNDBUF, options.buffer_bytes);
  SetOption(fd, SOL_UDP, UDP_GRO, 1);
  SetOption(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  if (family == AF_INET6) SetOption(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IP_PMTUDISC_DO);
  return fd;
}

// The set-up of `fd` ends with the result `rv` of `call`: on failure `fd` is closed.
Result<int> Finish(int fd, int rv, const char* call) {
  if (rv == 0) return fd;
  // The error is built before close so errno still holds the failing call's code.
  Error err = SysError(call);
  close(fd);
  return Fail(err);
}

Result<int> Bind(int family, uint16_t port, const UdpSocketOptions& options) {
  Result<int> fd = NewSocket(family, options);
  if (!fd) return fd;
  int one = 1;
  // SO_REUSEPORT lets every worker bind its own socket to the same port; if it fails the socket is
  // closed and the error returned.
  if (auto ok =
          Finish(*fd, setsockopt(*fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), "SO_REUSEPORT");
      !ok) {
    return ok;
  }
  Address addr;
  if (family == AF_INET6) {
    // V6ONLY off makes the socket dual-stack, so IPv4 peers show up as IPv4-mapped IPv6 addresses;
    // IP_PKTINFO is enabled too so their arrival address is reported.
    SetOption(*fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    SetOption(*fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    SetOption(*fd, IPPROTO_IP, IP_PKTINFO, 1);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = in6addr_any;
    sin6->sin6_port = htons(port);
    addr.len = sizeof(sockaddr_in6);
  } else {
    SetOption(*fd, IPPROTO_IP, IP_PKTINFO, 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&addr.storage);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_ANY);
    sin->sin_port = htons(port);
    addr.len = sizeof(sockaddr_in);
  }
  return Finish(*fd, bind(*fd, addr.sa(), addr.len), "bind");
}

}  // namespace

std::string FormatAddress(const Address& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.storage.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(sin->sin_port));
  }
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
  if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
    inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(sin6->sin6_port));
  }
  inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(sin6->sin6_port));
}

std::string AddressKey(const Address& addr) {
  // Sized for the larger case, a 16-byte IPv6 address plus the 2-byte port in network order; any
  // family other than AF_INET is read as IPv6, so a peer reached through a dual-stack socket gets
  // the 18-byte key of its mapped form.
  char key[18];
  size_t n;
  if (addr.storage.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    std::memcpy(key, &sin->sin_addr, 4);
    std::memcpy(key + 4, &sin->sin_port, 2);
    n = 6;
  } else {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
    std::memcpy(key, &sin6->sin6_addr, 16);
    std::memcpy(key + 16, &sin6->sin6_port, 2);
    n = 18;
  }
  return std::string(key, n);
}

Result<int> OpenUdpSocket(uint16_t port, const UdpSocketOptions& options) {
  Result<int> fd = Bind(AF_INET6, port, options);
  // Falls back to IPv4 only when the IPv6 attempt left errno saying the family or address is
  // unsupported; any other failure is returned as is.
  if (fd || (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL)) return fd;
  return Bind(AF_INET, port, options);
}

Result<int> OpenConnectedUdpSocket(const Address& remote, const UdpSocketOptions& options) {
  // The socket's family follows the remote's and it is never bound, so connect chooses the local
  // address and port.
  Result<int> fd = NewSocket(remote.storage.ss_family, options);
  if (!fd) return fd;
  return Finish(*fd, connect(*fd, remote.sa(), remote.len), "connect");
}

uint16_t LocalPort(int fd) {
  Address addr;
  addr.len = sizeof addr.storage;
  // 0 when getsockname fails.
  if (getsockname(fd, addr.sa(), &addr.len) != 0) return 0;
  if (addr.storage.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr.storage)->sin_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr.storage)->sin6_port);
}

namespace {

// Where the datagram came from and was sent to, and the GRO segment size, from its control data.
void ReadControl(msghdr& msg, const Address& bound, Datagram* out) {
  // recvmmsg rewrote msg_namelen to the sender's address length; segment starts as the whole
  // length so a receive without GRO data counts as one datagram.
  out->remote.len = msg.msg_namelen;
  out->segment = out->len;
  // Starts from the bound address (keeping its family and port) and only the IP is replaced from
  // packet info.
  out->local = bound;
  const bool v6_socket = bound.storage.ss_family == AF_INET6;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      reinterpret_cast<sockaddr_in6*>(&out->local.storage)->sin6_addr = info.ipi6_addr;
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
      if (segment > 0) out->segment = static_cast<size_t>(segment);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      if (v6_socket) {
        // IPv4 on a dual-stack socket: keep the mapped form the remote address has too.
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out->local.storage);
        std::memset(&sin6->sin6_addr, 0, sizeof sin6->sin6_addr);
        sin6->sin6_addr.s6_addr[10] = 0xff;
        sin6->sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&sin6->sin6_addr.s6_addr[12], &info.ipi_addr, 4);
      } else {
        reinterpret_cast<sockaddr_in*>(&out->local.storage)->sin_addr = info.ipi_addr;
      }
    }
  }
}

}  // namespace

int ReceiveDatagrams(int fd, std::span<uint8_t> buf, size_t slot, const Address& bound,
                     std::span<Datagram> out) {
  // Limited by the out entries, the whole slots that fit in buf and kMaxReceiveBatch: a 10000-byte
  // buf with 1500-byte slots and 16 entries gives 6; with 0 no system call is made.
  const size_t n = std::min({out.size(), buf.size() / slot, kMaxReceiveBatch});
  if (n == 0) return 0;
  // Room per message for every control message ReadControl reads: IPv6 and IPv4 packet info and
  // the int GRO segment size.
  constexpr size_t kControl =
      CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int));
  alignas(cmsghdr) uint8_t control[kMaxReceiveBatch][kControl];
  iovec iov[kMaxReceiveBatch];
  mmsghdr msgs[kMaxReceiveBatch] = {};
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {buf.data() + i * slot, slot};
    msghdr& m = msgs[i].msg_hdr;
    m.msg_name = &out[i].remote.storage;
    m.msg_namelen = sizeof out[i].remote.storage;
    m.msg_iov = &iov[i];
    m.msg_iovlen = 1;
    m.msg_control = control[i];
    m.msg_controllen = kControl;
  }
  // MSG_DONTWAIT with no timeout returns only what is already queued, -1 with EAGAIN when nothing
  // is.
  int got = recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (got <= 0) return got;
  for (int i = 0; i < got; ++i) {
    out[i].len = msgs[i].msg_len;
    ReadControl(msgs[i].msg_hdr, bound, &out[i]);
  }
  return got;
}

ssize_t ReceiveDatagram(int fd, std::span<uint8_t> buf, const Address& bound, Datagram* out) {
  // The whole buffer is one slot, so a GRO run can fill all of it.
  int got = ReceiveDatagrams(fd, buf, buf.size(), bound, {out, 1});
  return got <= 0 ? -1 : static_cast<ssize_t>(out->len);
}

UdpSender::UdpSender(int fd) : fd_(fd) {
  int value = 0;
  socklen_t len = sizeof value;
  // GSO is assumed when the kernel knows UDP_SEGMENT; Send clears it after a segmented send fails.
  gso_ = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len) == 0;
}

int UdpSender::sendOne(const Address& remote, const Address* local, std::span<const uint8_t> data,
                       size_t segment) {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  // Room for one packet-info message, the IPv6 one being the larger, plus the 16-bit segment size.
  alignas(cmsghdr)
      uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(remote.sa());
  msg.msg_namelen = remote.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  size_t control_len = 0;
  // After packet info is written, c moves past it so the segment message follows in the same
  // buffer.
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  if (pktinfo_ && local != nullptr) {
    if (local->storage.ss_family == AF_INET6) {
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&local->storage)->sin6_addr;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      control_len += CMSG_SPACE(sizeof(in6_pktinfo));
    } else {
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      // ipi_spec_dst picks the source address; ipi_ifindex stays zero so routing picks the
      // interface.
      info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&local->storage)->sin_addr;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      control_len += CMSG_SPACE(sizeof(in_pktinfo));
    }
    c = reinterpret_cast<cmsghdr*>(control + control_len);
  }
  // The segment size is attached only when data holds more than one datagram; the one-by-one path
  // passes segment equal to the length, so it never adds it.
  if (segment < data.size()) {
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    control_len += CMSG_SPACE(sizeof(uint16_t));
  }
  msg.msg_controllen = control_len;
  // No control buffer at all when nothing was added.
  if (control_len == 0) msg.msg_control = nullptr;
  // Interrupted calls are retried; any other failure returns its errno.
  while (sendmsg(fd_, &msg, 0) < 0) {
    if (errno == EINTR) continue;
    return errno;
  }
  return 0;
}

int UdpSender::Send(const Address& remote, const Address* local, std::span<const uint8_t> data,
                    size_t segment, size_t* sent) {
  *sent = 0;
  // One call for the whole run: 3000 bytes with segment 1200 leave the kernel as 1200, 1200 and
  // 600.
  if (gso_ && segment < data.size()) {
    int err = sendOne(remote, local, data, segment);
    if (err == 0) {
      *sent = data.size();
      return 0;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) return EAGAIN;
    if (err == ECONNREFUSED) return err;
    // The device or kernel cannot segment: send one by one from now on.
    gso_ = false;
  }
  while (*sent < data.size()) {
    // The same 3000 bytes with segment 1200 go out as 1200, 1200, then the remaining 600.
    size_t n = std::min(segment, data.size() - *sent);
    int err = sendOne(remote, local, data.subspan(*sent, n), n);
    if (err == EINVAL && pktinfo_ && local != nullptr) {
      pktinfo_ = false;  // a kernel that refuses a source address: let routing choose
      // Retries the same datagram without a source address; sent is not advanced.
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) return EAGAIN;
    // A connected socket's peer port is closed: its owner gives up.
    if (err == ECONNREFUSED) return err;
    // Other errors (unreachable peer, message too big) lose the datagram; QUIC recovers.
    *sent += n;
  }
  return 0;
}

}  // namespace quarrow::net::quic
