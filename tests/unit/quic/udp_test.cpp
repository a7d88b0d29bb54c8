// The listener's UDP layer on loopback: a GSO batch goes out as separate datagrams and comes back
// split the same way, GRO or not, with the address it was sent to.
#include "net/quic/udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace quarrow::net::quic {
namespace {

TEST(Udp, BatchedSendArrivesAsItsDatagrams) {
  Result<int> server = OpenUdpSocket(0, {});
  ASSERT_TRUE(server) << server.error().Text();
  uint16_t port = LocalPort(*server);
  ASSERT_NE(port, 0);
  Result<int> client = OpenUdpSocket(0, {});
  ASSERT_TRUE(client);

  Address bound;
  bound.len = sizeof bound.storage;
  getsockname(*server, bound.sa(), &bound.len);
  // The server's address as a client on 127.0.0.1 reaches it (IPv4-mapped on a dual-stack socket).
  Address to;
  Address client_bound;
  client_bound.len = sizeof client_bound.storage;
  getsockname(*client, client_bound.sa(), &client_bound.len);
  if (client_bound.storage.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&to.storage);
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &sin6->sin6_addr);
    sin6->sin6_port = htons(port);
    to.len = sizeof(sockaddr_in6);
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&to.storage);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin->sin_port = htons(port);
    to.len = sizeof(sockaddr_in);
  }

  std::vector<uint8_t> batch(2500);
  for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<uint8_t>(i / 1000 + 1);
  UdpSender sender(*client);
  size_t sent = 0;
  ASSERT_EQ(sender.Send(to, nullptr, batch, 1000, &sent), 0);
  EXPECT_EQ(sent, batch.size());

  std::vector<size_t> sizes;
  std::vector<uint8_t> first_bytes;
  std::string local;
  std::vector<uint8_t> buf(65536);
  for (int tries = 0; tries < 50 && sizes.size() < 3; ++tries) {
    pollfd pfd{*server, POLLIN, 0};
    poll(&pfd, 1, 100);
    Datagram dg;
    while (ReceiveDatagram(*server, buf, bound, &dg) > 0) {
      ForEachDatagram({buf.data(), dg.len}, dg, [&](std::span<uint8_t> bytes, const Datagram& one) {
        sizes.push_back(one.len);
        first_bytes.push_back(bytes[0]);
        local = FormatAddress(one.local);
        return true;
      });
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(first_bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(local, "127.0.0.1:" + std::to_string(port));
  close(*server);
  close(*client);
}

// A client's connected socket takes what is waiting in one batched receive, each datagram in its
// own slot (or several in one GRO run), in order; the next receive finds the socket drained.
TEST(Udp, ConnectedSocketReceivesWaitingDatagramsInOneBatch) {
  Result<int> server = OpenUdpSocket(0, {});
  ASSERT_TRUE(server) << server.error().Text();
  Address to;
  auto* sin = reinterpret_cast<sockaddr_in*>(&to.storage);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin->sin_port = htons(LocalPort(*server));
  to.len = sizeof(sockaddr_in);
  Result<int> client = OpenConnectedUdpSocket(to, {});
  ASSERT_TRUE(client) << client.error().Text();
  Address client_addr;
  client_addr.len = sizeof client_addr.storage;
  getsockname(*client, client_addr.sa(), &client_addr.len);
  // A dual-stack server socket answers the IPv4 client at its mapped address.
  Address reply_to = client_addr;
  Address server_addr;
  server_addr.len = sizeof server_addr.storage;
  getsockname(*server, server_addr.sa(), &server_addr.len);
  if (server_addr.storage.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&reply_to.storage);
    const in_port_t port = reinterpret_cast<sockaddr_in*>(&client_addr.storage)->sin_port;
    reply_to.storage = {};
    sin6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &sin6->sin6_addr);
    sin6->sin6_port = port;
    reply_to.len = sizeof(sockaddr_in6);
  }
  UdpSender sender(*server);
  for (size_t len : {300, 200, 100}) {
    std::vector<uint8_t> d(len, static_cast<uint8_t>(len / 100));
    size_t sent = 0;
    ASSERT_EQ(sender.Send(reply_to, nullptr, d, len, &sent), 0);
  }
  pollfd pfd{*client, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 2000), 1);
  usleep(20'000);  // all three queued

  constexpr size_t kSlot = 2048;
  std::vector<uint8_t> buf(kSlot * 4);
  std::array<Datagram, 4> got;
  int n = ReceiveDatagrams(*client, buf, kSlot, client_addr, got);
  ASSERT_GT(n, 0);
  std::vector<size_t> sizes;
  std::vector<uint8_t> first_bytes;
  for (int i = 0; i < n; ++i) {
    std::span<uint8_t> slot(buf.data() + static_cast<size_t>(i) * kSlot, got[i].len);
    ForEachDatagram(slot, got[i], [&](std::span<uint8_t> bytes, const Datagram& one) {
      sizes.push_back(one.len);
      first_bytes.push_back(bytes[0]);
      return true;
    });
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{300, 200, 100}));
  EXPECT_EQ(first_bytes, (std::vector<uint8_t>{3, 2, 1}));
  EXPECT_EQ(ReceiveDatagrams(*client, buf, kSlot, client_addr, got), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(*server);
  close(*client);
}

TEST(Udp, FormatsAddressesAsClientsSeeThem) {
  Address v4, mapped, v6;
  auto* sin = reinterpret_cast<sockaddr_in*>(&v4.storage);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &sin->sin_addr);
  sin->sin_port = htons(4711);
  auto* m = reinterpret_cast<sockaddr_in6*>(&mapped.storage);
  m->sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:192.0.2.1", &m->sin6_addr);
  m->sin6_port = htons(4711);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&v6.storage);
  s6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &s6->sin6_addr);
  s6->sin6_port = htons(443);
  EXPECT_EQ(FormatAddress(v4), "192.0.2.1:4711");
  EXPECT_EQ(FormatAddress(mapped), "192.0.2.1:4711");
  EXPECT_EQ(FormatAddress(v6), "[2001:db8::1]:443");
  EXPECT_NE(AddressKey(v4), AddressKey(v6));
}

}  // namespace
}  // namespace quarrow::net::quic
