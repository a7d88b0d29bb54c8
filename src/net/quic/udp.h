// The UDP side of QUIC. The listener has a socket per worker sharing the port through
// SO_REUSEPORT, datagrams received with the local address they were sent to (for replies from the
// same address on multi-homed hosts); a client has a socket connected to its origin. Both receive
// (GRO) and send (GSO) in batches where the kernel offers them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace quarrow::net::quic {

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
};

// "192.0.2.1:4711" or "[2001:db8::1]:4711"; IPv4-mapped IPv6 addresses print as IPv4.
std::string FormatAddress(const Address& addr);
// The raw bytes of the IP address and port, for binding tokens to a client.
std::string AddressKey(const Address& addr);

struct UdpSocketOptions {
  int buffer_bytes = 4 << 20;
};

// Binds ":" + port: dual-stack IPv6 where the kernel has IPv6, else IPv4; non-blocking, with
// SO_REUSEPORT. Returns the descriptor.
Result<int> OpenUdpSocket(uint16_t port, const UdpSocketOptions& options);
uint16_t LocalPort(int fd);
// A non-blocking socket connected to `remote`, for a client connection: GRO on, no fragmentation.
// Returns the descriptor.
Result<int> OpenConnectedUdpSocket(const Address& remote, const UdpSocketOptions& options);

struct Datagram {
  Address remote;
  Address local;  // the address the datagram was sent to; the socket's own when unknown
  size_t len = 0;
  // With GRO, `len` bytes hold datagrams of `segment` bytes each (the last may be shorter).
  size_t segment = 0;
};

// One datagram, or a GRO run of them, into `buf`; -1 with errno (EAGAIN when none is waiting).
ssize_t ReceiveDatagram(int fd, std::span<uint8_t> buf, const Address& bound, Datagram* out);

// What is waiting, in one system call: up to `out.size()` receives (each one datagram or a GRO
// run of them), the i-th into buf[i * slot, (i + 1) * slot). Returns how many, 0 or -1 with errno
// (EAGAIN when none is waiting). Fewer than asked means the socket was drained.
inline constexpr size_t kMaxReceiveBatch = 16;
int ReceiveDatagrams(int fd, std::span<uint8_t> buf, size_t slot, const Address& bound,
                     std::span<Datagram> out);

// Calls fn(bytes, datagram) for each datagram of a receive (several after GRO).
template <class Fn>
void ForEachDatagram(std::span<uint8_t> buf, const Datagram& dg, Fn&& fn) {
  size_t segment = dg.segment > 0 ? dg.segment : dg.len;
  for (size_t off = 0; off < dg.len; off += segment) {
    Datagram one = dg;
    one.len = std::min(segment, dg.len - off);
    one.segment = one.len;
    if (!fn(buf.subspan(off, one.len), one)) return;
  }
}

class UdpSender {
 public:
  explicit UdpSender(int fd);
  // Sends `data` as datagrams of `segment` bytes (the last may be shorter): one call with GSO,
  // else one per datagram. Returns 0, or an errno (EAGAIN: nothing more could be sent; `sent`
  // says how many bytes went out; ECONNREFUSED: a connected socket's peer refused).
  int Send(const Address& remote, const Address* local, std::span<const uint8_t> data,
           size_t segment, size_t* sent);
  bool gso() const { return gso_; }

 private:
  int sendOne(const Address& remote, const Address* local, std::span<const uint8_t> data,
              size_t segment);
  int fd_;
  bool gso_ = false;
  bool pktinfo_ = true;
};

}  // namespace quarrow::net::quic
