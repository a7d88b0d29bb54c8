// The buffer an HTTP/3 answer's body waits in for its reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/client/h3/body_buffer.h"

namespace quarrow::net::client {
namespace {

// A reader that never catches up: the origin keeps the window full (as flow control lets it)
// and each read takes less than is waiting, so the buffer never drains. Memory stays bounded by
// what is unread, and the bytes come out in order.
TEST(BodyBufferTest, ReaderThatNeverCatchesUpKeepsMemoryBounded) {
  constexpr size_t kWindow = 256 << 10;
  constexpr size_t kPacket = 1400;
  constexpr size_t kTotal = 64 << 20;
  BodyBuffer buf;
  std::string piece(kPacket, '\0');
  std::vector<char> out(16 << 10);
  size_t appended = 0, read = 0, max_capacity = 0;
  auto next = [](size_t i) { return static_cast<char>('a' + (i * 7) % 26); };
  while (read < kTotal) {
    while (appended < kTotal && buf.Unread() < kWindow) {
      for (size_t i = 0; i < kPacket; ++i) piece[i] = next(appended + i);
      buf.Append(piece.data(), kPacket);
      appended += kPacket;
    }
    max_capacity = std::max(max_capacity, buf.Capacity());
    const size_t n = buf.Read(out);
    ASSERT_GT(n, 0u);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], next(read + i)) << "at byte " << read + i;
    read += n;
  }
  EXPECT_EQ(buf.Unread(), appended - read);
  EXPECT_LE(max_capacity, 4 * kWindow);
}

}  // namespace
}  // namespace quarrow::net::client
