// The HTTP/3 client and doRequest against real QUIC peers: our own HTTP/3 server and Debian's
// ngtcp2 example server (gtlsserver, GnuTLS underneath), plus a TCP-only origin.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "net/client/client.h"
#include "net/client/h3/h3_transport.h"
#include "unit/client/support.h"
#include "upstream/do_request.h"
#include "upstream/protocol_cache.h"

namespace quarrow::upstream {
namespace {

using net::client::ClientRequest;
using net::client::ClientResponse;
using net::client::H3Transport;
using quarrow::testing::ChildProcess;
using quarrow::testing::FreePort;
using quarrow::testing::ReadAll;
using quarrow::testing::RunOn;
using quarrow::testing::StringBody;
using quarrow::testing::TempDir;
using ResponseResult = Result<std::unique_ptr<ClientResponse>>;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string sha256Hex(const std::string& data) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), d);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Runs `io` until `done()` or until `limit` has passed; false when the limit came first.
template <class Pred>
bool RunWithin(asio::io_context& io, std::chrono::steady_clock::duration limit, Pred done) {
  auto late = std::make_shared<bool>(false);
  asio::steady_timer timer(io, limit);
  timer.async_wait([late](boost::system::error_code ec) { *late = !ec; });
  quarrow::testing::RunUntil(io, [&] { return done() || *late; });
  return done();
}

// Our HTTP/3 server on a free UDP port, certificate for "localhost".
struct OwnH3Server : quarrow::testing::ToolOrigin {
  explicit OwnH3Server(std::vector<std::string> extra = {})
      : ToolOrigin(Kind::kH3, std::move(extra)) {}
  bool ok() const { return port() > 0; }
};

struct Result2 {
  int status = -1;
  int proto_major = 0;
  std::string body;
  std::optional<Error> error;
};

class H3Origin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(InitUpstreamClients()); }
  void SetUp() override {
    clearProtocolCache();
    SetUpstreamTimeouts(std::chrono::seconds(5), std::chrono::seconds(60));
  }
  void TearDown() override { clearProtocolCache(); }

  Result2 Read(ResponseResult res) {
    Result2 out;
    if (!res) {
      out.error = res.error();
      return out;
    }
    out.status = (*res)->status;
    out.proto_major = (*res)->proto_major;
    auto body = RunOn<Result<std::string>>(io_, [&] { return ReadAll(*(*res)->body); });
    if (body) {
      out.body = *body;
    } else {
      out.error = body.error();
    }
    return out;
  }
  Result2 Send(ClientRequest& r, bool insecure = true) {
    return Read(RunOn<ResponseResult>(io_, [&] { return doRequest(r, insecure, false); }));
  }
  Result2 Direct(net::client::Transport& t, ClientRequest& r) {
    return Read(RunOn<ResponseResult>(io_, [&] { return t.RoundTrip(r); }));
  }

  asio::io_context io_;
};

ClientRequest get(const std::string& url) {
  ClientRequest r;
  r.url = url;
  r.tls_server_name = "localhost";
  return r;
}

TEST_F(H3Origin, OwnServerStaysOnHttp3WithStreamedBodiesBothWays) {
  OwnH3Server server;
  ASSERT_TRUE(server.ok());
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  const std::string host = "127.0.0.1:" + std::to_string(server.port());

  for (int i = 0; i < 3; ++i) {
    auto r = get(base + "/bytes/300000");
    auto got = Send(r);
    ASSERT_FALSE(got.error) << got.error->Text();
    EXPECT_EQ(got.proto_major, 3);
    EXPECT_EQ(got.body, pattern(300000));
    EXPECT_EQ(getProtocol(host), ProtocolHTTP3);
  }

  // An upload larger than the stream window, with and without a declared length.
  for (int64_t declared : {int64_t{-1}, int64_t{2500000}}) {
    const std::string data = pattern(2500000);
    ClientRequest up = get(base + "/upload");
    up.method = "POST";
    up.body = std::make_unique<StringBody>(data, 7000);
    up.content_length = declared;
    auto got = Send(up);
    ASSERT_FALSE(got.error) << got.error->Text();
    EXPECT_EQ(got.proto_major, 3);
    EXPECT_EQ(got.body, "2500000 " + sha256Hex(data) + "\n");
  }

  // Several requests at once share the one connection.
  std::vector<std::string> bodies(4);
  int done = 0;
  auto& t = *upstreamClients().h3_insecure;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> awaitable<void> {
          ClientRequest r = get(base + "/bytes/" + std::to_string(50000 + i));
          auto res = co_await t.RoundTrip(r);
          if (res) {
            auto all = co_await ReadAll(*(*res)->body);
            if (all) bodies[i] = *all;
          }
          ++done;
        },
        asio::detached);
  }
  quarrow::testing::RunUntil(io_, [&] { return done == 4; });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(bodies[i], pattern(50000 + i)) << i;
}

TEST_F(H3Origin, AbortedResponseReachesTheClientAsAFailure) {
  OwnH3Server server;
  ASSERT_TRUE(server.ok());
  auto r = get("https://127.0.0.1:" + std::to_string(server.port()) + "/abort");
  auto got = Direct(*upstreamClients().h3_insecure, r);
  // The reset may overtake the header block; either way the answer is never a complete one.
  ASSERT_TRUE(got.error) << "a reset stream read as a complete body of " << got.body.size();
  EXPECT_LE(got.body.size(), 1000u);
}

TEST_F(H3Origin, MalformedResponseFromTheOriginIsRefused) {
  OwnH3Server server;
  ASSERT_TRUE(server.ok());
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  // A malformed :status never reaches us over HTTP/3: nghttp3 refuses it while decoding, and our
  // server cannot send one, so the length is the hostile field here. The failure names what our
  // side refused, never a reset the origin did not send.
  constexpr const char* kBadField = "http3: malformed field in response";
  // A body longer or shorter than its length fails the whole QUIC connection inside nghttp3, so
  // that failure carries the connection's error, which must not claim a reset either.
  constexpr const char* kBadLength = "";
  // After the header section only the trailers are left for our side to refuse.
  constexpr const char* kBadTrailers = "http3: malformed trailers in response";
  const std::pair<const char*, const char*> cases[] = {
      {"/length/5", nullptr},     {"/length/5a", kBadField},
      {"/length/-5", kBadField},  {"/length/123456789012345678901234567890", kBadField},
      {"/length/0x5", kBadField}, {"/length/4", kBadLength},
      {"/length/6", kBadLength},  {"/pseudo-trailer", kBadTrailers},
  };
  for (const auto& [path, refusal] : cases) {
    auto r = get(base + path);
    auto got = Direct(*upstreamClients().h3_insecure, r);
    if (refusal == nullptr) {
      EXPECT_FALSE(got.error) << path << ": " << got.error->Text();
      EXPECT_EQ(got.body, "hello") << path;
      continue;
    }
    ASSERT_TRUE(got.error) << path << " accepted with body " << got.body;
    EXPECT_NE(got.error->Text().find(refusal), std::string::npos)
        << path << ": " << got.error->Text();
    EXPECT_EQ(got.error->Text().find("reset by peer"), std::string::npos)
        << path << ": " << got.error->Text();
  }
}

TEST_F(H3Origin, PreparedFieldsFollowTheHandlersOwnAndReplaceThem) {
  OwnH3Server server;
  ASSERT_TRUE(server.ok());
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  // Given with the status, the prepared fields replace the handler's of their name; given after
  // it, they are merged like any field set before the section went out. Either way a field no
  // HTTP/3 section may carry stays out.
  struct Case {
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"/prepared", 200}, Case{"/prepared-late", 203}}) {
    auto r = get(base + c.path);
    auto res =
        RunOn<ResponseResult>(io_, [&] { return upstreamClients().h3_insecure->RoundTrip(r); });
    ASSERT_TRUE(res) << c.path << ": " << res.error().Text();
    const net::http::Headers& h = (*res)->headers;
    using Values = std::vector<std::string_view>;
    EXPECT_EQ((*res)->status, c.status) << c.path;
    EXPECT_EQ(h.Values("X-Kept"), Values{"own"}) << c.path;
    EXPECT_EQ(h.Values("X-Replaced"), Values{"prepared"}) << c.path;
    EXPECT_EQ(h.Values("X-Added"), (Values{"own", "prepared"})) << c.path;
    EXPECT_FALSE(h.Has("Connection")) << c.path;
    EXPECT_EQ(Read(std::move(res)).body, "hello") << c.path;
  }
}

// One request after another on one connection: the server serves later streams with the objects
// of closed ones, and no answer may carry anything of the request or answer before it (fields,
// status, body bytes, trailers, an abort).
TEST_F(H3Origin, EachStreamStartsCleanAfterTheOneBefore) {
  OwnH3Server server;
  ASSERT_TRUE(server.ok());
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  struct Step {
    const char* path;
    const char* upload;  // null: a GET without a body
    std::string body;    // empty: the request fails
    const char* content_type;
  };
  const Step steps[] = {
      {"/prepared", nullptr, "hello", ""},
      {"/bytes/5", nullptr, "abcde", "application/octet-stream"},
      {"/upload", "abc", "3 " + sha256Hex("abc") + "\n", ""},
      {"/abort", nullptr, "", ""},
      {"/upload", nullptr, "0 " + sha256Hex("") + "\n", ""},
      {"/pseudo-trailer", nullptr, "", ""},
      {"/x", nullptr, "hello localhost /x\n", "text/plain"},
  };
  auto& t = *upstreamClients().h3_insecure;
  for (int round = 0; round < 3; ++round) {
    for (const Step& step : steps) {
      ClientRequest r = get(base + step.path);
      if (step.upload != nullptr) {
        r.method = "POST";
        r.body = std::make_unique<StringBody>(step.upload);
        r.content_length = static_cast<int64_t>(std::string_view(step.upload).size());
      }
      auto res = RunOn<ResponseResult>(io_, [&] { return t.RoundTrip(r); });
      std::string where = std::string(step.path) + " in round " + std::to_string(round);
      if (step.body.empty()) {
        EXPECT_TRUE(!res || Read(std::move(res)).error) << where;
        continue;
      }
      ASSERT_TRUE(res) << where << ": " << res.error().Text();
      const net::http::Headers& h = (*res)->headers;
      EXPECT_EQ((*res)->status, 200) << where;
      EXPECT_EQ(h.Get("Content-Type"), step.content_type) << where;
      EXPECT_EQ(h.Has("X-Kept"), std::string_view(step.path) == "/prepared") << where;
      EXPECT_EQ(h.Has("X-Replaced"), std::string_view(step.path) == "/prepared") << where;
      auto got = Read(std::move(res));
      EXPECT_FALSE(got.error) << where << ": " << got.error->Text();
      EXPECT_EQ(got.body, step.body) << where;
    }
  }
}

// The client leaves out the caller's connection-specific fields and Host (sent as :authority);
// fields of the same lengths go as they are. The server spells what arrives canonically, the
// same for names nghttp3 knows by a token (User-Agent, Priority) on their first sight and later.
// Cookie fields arrive joined into one, as HTTP/2's do.
TEST_F(H3Origin, ConnectionSpecificFieldsAndHostStayBehind) {
  OwnH3Server server;
  ASSERT_TRUE(server.ok());
  for (int round = 0; round < 2; ++round) {
    ClientRequest r = get("https://127.0.0.1:" + std::to_string(server.port()) + "/fields");
    for (const char* name : {"Connection", "keep-alive", "Proxy-Connection", "Transfer-Encoding",
                             "Upgrade", "Host", "TE"}) {
      r.headers.Add(name, "x");
    }
    // The same lengths as Connection, Proxy-Connection, Transfer-Encoding, Host and Te.
    for (const char* name :
         {"user-agent", "X-Forwarded-Host", "X-Forwarded-Proto", "Link", "Tk"}) {
      r.headers.Add(name, "kept");
    }
    r.headers.Add("priority", "u=3");
    r.headers.Add("Cookie", "a=1");
    r.headers.Add("Cookie", "b=2; c=3");
    auto got = Direct(*upstreamClients().h3_insecure, r);
    ASSERT_FALSE(got.error) << got.error->Text();
    // Then the client's own ask for gzip, which it decodes transparently, and the cookies.
    EXPECT_EQ(got.body,
              "User-Agent: kept\nX-Forwarded-Host: kept\nX-Forwarded-Proto: kept\nLink: kept\n"
              "Tk: kept\nPriority: u=3\nAccept-Encoding: gzip\nCookie: a=1; b=2; c=3\n")
        << round;
  }
}

TEST_F(H3Origin, RequestsBeyondTheStreamLimitWaitForCredit) {
  OwnH3Server server({"--max-streams", "2"});
  ASSERT_TRUE(server.ok());
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // All start before the connection is up, so all find it out of credit at once.
  constexpr int kRequests = 24;
  std::vector<std::string> got(kRequests);
  std::vector<int> proto(kRequests, 0);
  int done = 0;
  for (int i = 0; i < kRequests; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> awaitable<void> {
          ClientRequest r = get(base + "/upload");
          r.method = "POST";
          const std::string data = "item " + std::to_string(i);
          r.body = std::make_unique<StringBody>(data);
          r.content_length = static_cast<int64_t>(data.size());
          auto res = co_await doRequest(r, /*insecure=*/true, /*plain_http=*/false);
          if (res) {
            proto[i] = (*res)->proto_major;
            auto all = co_await ReadAll(*(*res)->body);
            got[i] = all ? *all : "read: " + all.error().Text();
          } else {
            got[i] = res.error().Text();
          }
          ++done;
        },
        asio::detached);
  }
  quarrow::testing::RunUntil(io_, [&] { return done == kRequests; });
  for (int i = 0; i < kRequests; ++i) {
    const std::string data = "item " + std::to_string(i);
    EXPECT_EQ(got[i], std::to_string(data.size()) + " " + sha256Hex(data) + "\n") << i;
    EXPECT_EQ(proto[i], 3) << i;
  }
  // Waiting for streams is no reason to leave HTTP/3.
  EXPECT_EQ(getProtocol(host), ProtocolHTTP3);
}

// Many large answers on one connection, read strictly one after the other while the rest wait
// unread, as slow downstream clients of a proxy would: the unread ones must not hold the whole
// connection window, or the one being read stalls for lack of credit.
TEST_F(H3Origin, AnswersReadOneAfterAnotherNeverStallTheConnection) {
  SetUpstreamTimeouts(std::chrono::seconds(5), std::chrono::seconds(10));  // a stall fails soon
  OwnH3Server server;
  ASSERT_TRUE(server.ok());
  constexpr int kAnswers = 32;
  constexpr size_t kSize = 1 << 20;
  const std::string url =
      "https://127.0.0.1:" + std::to_string(server.port()) + "/bytes/" + std::to_string(kSize);
  auto& t = *upstreamClients().h3_insecure;
  std::vector<std::unique_ptr<ClientResponse>> answers(kAnswers);
  int started = 0;
  for (int i = 0; i < kAnswers; ++i) {
    asio::co_spawn(
        io_,
        [&, i]() -> awaitable<void> {
          ClientRequest r = get(url);
          auto res = co_await t.RoundTrip(r);
          if (res) answers[i] = std::move(*res);
          ++started;
        },
        asio::detached);
  }
  quarrow::testing::RunUntil(io_, [&] { return started == kAnswers; });
  const std::string expected = pattern(kSize);
  for (int i = 0; i < kAnswers; ++i) {
    ASSERT_TRUE(answers[i]) << i;
    auto body = std::make_shared<std::optional<Result<std::string>>>();
    asio::co_spawn(
        io_,
        [body, &answer = *answers[i]]() -> awaitable<void> {
          body->emplace(co_await ReadAll(*answer.body));
        },
        asio::detached);
    ASSERT_TRUE(RunWithin(io_, std::chrono::seconds(20), [&] { return body->has_value(); }))
        << "answer " << i << " stalled";
    ASSERT_TRUE(**body) << i << ": " << (*body)->error().Text();
    EXPECT_TRUE(***body == expected) << i;
  }
}

// Answers dropped without being read, more of them than the connection's window holds: what
// they had buffered goes back to the window, so the connection still carries a full answer.
TEST_F(H3Origin, AnswersDroppedUnreadGiveTheirWindowBack) {
  SetUpstreamTimeouts(std::chrono::seconds(5), std::chrono::seconds(10));  // a stall fails soon
  OwnH3Server server;
  ASSERT_TRUE(server.ok());
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  auto& t = *upstreamClients().h3_insecure;
  // 40 MB in all, beyond the largest window; each answer fits in its stream's window, so it
  // arrives whole and ends before it is dropped.
  for (int i = 0; i < 200; ++i) {
    ClientRequest r = get(base + "/bytes/200000");
    auto res = RunOn<ResponseResult>(io_, [&] { return t.RoundTrip(r); });
    ASSERT_TRUE(res) << i << ": " << res.error().Text();
    RunWithin(io_, std::chrono::milliseconds(5), [] { return false; });  // the rest arrives
  }
  auto last = std::make_shared<std::optional<Result<std::string>>>();
  asio::co_spawn(
      io_,
      [last, &t, url = base + "/bytes/1000000"]() -> awaitable<void> {
        ClientRequest r = get(url);
        auto res = co_await t.RoundTrip(r);
        if (!res) {
          last->emplace(Fail(res.error()));
          co_return;
        }
        last->emplace(co_await ReadAll(*(*res)->body));
      },
      asio::detached);
  ASSERT_TRUE(RunWithin(io_, std::chrono::seconds(20), [&] { return last->has_value(); }))
      << "the last answer stalled";
  ASSERT_TRUE(**last) << (*last)->error().Text();
  EXPECT_TRUE(***last == pattern(1000000));
}

TEST_F(H3Origin, ClosedUdpPortFailsAtOnceAsARefusedDial) {
  const uint16_t port = FreePort();  // nothing listens there, over TCP or UDP
  auto r = get("https://127.0.0.1:" + std::to_string(port) + "/");
  auto got = Direct(*upstreamClients().h3_insecure, r);
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->Text().find("connection refused"), std::string::npos) << got.error->Text();
  EXPECT_EQ(got.error->op(), "dial");
  // So even a POST may go over TCP after it.
  ClientRequest post = get(r.url);
  post.method = "POST";
  EXPECT_TRUE(shouldRetry(post, *got.error));
}

// A UDP relay on loopback between the client and an origin, on its own thread, that counts the
// datagrams each way by size.
class CountingRelay {
 public:
  explicit CountingRelay(uint16_t origin_port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    front_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int fd : {front_, back_}) {
      int bytes = 4 << 20;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    socklen_t len = sizeof addr;
    if (bind(front_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(front_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    addr.sin_port = htons(origin_port);
    if (connect(back_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) port_ = 0;
    thread_ = std::thread([this] { run(); });
  }
  ~CountingRelay() {
    Stop();
    close(front_);
    close(back_);
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  // After Stop: datagrams from the origin larger than `size`, the largest one from the client.
  size_t ToClientLargerThan(size_t size) const {
    return static_cast<size_t>(std::count_if(to_client_.begin(), to_client_.end(),
                                             [size](size_t n) { return n > size; }));
  }
  size_t LargestToOrigin() const { return largest_to_origin_; }

 private:
  void run() {
    sockaddr_in client{};
    socklen_t client_len = 0;
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) continue;
      for (;;) {  // everything waiting from the client
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(front_, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) break;
        client = from;
        client_len = from_len;
        largest_to_origin_ = std::max<size_t>(largest_to_origin_, static_cast<size_t>(n));
        send(back_, buf.data(), static_cast<size_t>(n), 0);
      }
      for (;;) {  // everything waiting from the origin
        ssize_t n = recv(back_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0 || client_len == 0) break;
        to_client_.push_back(static_cast<size_t>(n));
        sendto(front_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
               client_len);
      }
    }
  }
  int front_ = -1, back_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Written by the relay's thread, read after it stopped.
  std::vector<size_t> to_client_;
  size_t largest_to_origin_ = 0;
  std::thread thread_;
};

// Both ends start at QUIC's smallest datagram and probe for more; the answer then travels in
// packets as large as the path takes, and GSO runs of them arrive sliced right.
TEST_F(H3Origin, PathMtuDiscoveryGrowsPacketsOnBothEnds) {
  OwnH3Server server;
  ASSERT_TRUE(server.ok());
  CountingRelay relay(server.port());
  ASSERT_NE(relay.port(), 0);
  auto r = get("https://127.0.0.1:" + std::to_string(relay.port()) + "/bytes/1000000");
  auto got = Direct(*upstreamClients().h3_insecure, r);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.body, pattern(1000000));
  relay.Stop();
  // A probe from the client: anything above the 1200 bytes every Initial is padded to.
  EXPECT_GT(relay.LargestToOrigin(), 1200u);
  // About 700 datagrams carry the million bytes at the discovered size.
  EXPECT_GT(relay.ToClientLargerThan(1300), 400u);
}

// A UDP socket that takes datagrams and never answers, as a firewall that drops them would, and
// a transport that gives up a handshake after `limit`.
struct SilentPeer {
  explicit SilentPeer(std::chrono::milliseconds limit) {
    net::client::H3TransportOptions o;
    o.insecure = true;
    o.handshake_timeout = limit;
    if (auto t = H3Transport::New(o)) transport = *t;
  }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(socket.local_endpoint().port());
  }
  asio::io_context io;
  asio::ip::udp::socket socket{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<H3Transport> transport;
};

TEST_F(H3Origin, SilentPeerEndsTheHandshakeAtItsLimit) {
  SilentPeer silent(std::chrono::milliseconds(300));
  ASSERT_TRUE(silent.transport);
  auto r = get(silent.url() + "/");
  auto got = Direct(*silent.transport, r);
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->Text().find("no recent network activity"), std::string::npos)
      << got.error->Text();
  EXPECT_TRUE(got.error->IsTimeout() || got.error->cause()->IsTimeout());
  EXPECT_EQ(got.error->op(), "dial");
}

// Two requests wait for one dial to a silent peer. Cancelling the first returns it at once, whether
// its dial is still resolving the name or already handshaking; the dial goes on for the second,
// which ends at the handshake limit.
TEST_F(H3Origin, CancelledDialReturnsAtOnceWhileOthersStillWaitForIt) {
  for (auto cancel_after : {std::chrono::milliseconds(0), std::chrono::milliseconds(100)}) {
    SCOPED_TRACE("cancelled after " + std::to_string(cancel_after.count()) + " ms");
    SilentPeer silent(std::chrono::milliseconds(1500));
    ASSERT_TRUE(silent.transport);
    ClientRequest first = get(silent.url() + "/1"), second = get(silent.url() + "/2");
    first.cancel = std::make_shared<net::http::CancelSignal>();
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::optional<Error> first_error, second_error;
    Clock::duration first_took{}, second_took{};
    int done = 0;
    auto send = [&](ClientRequest& r, std::optional<Error>& error,
                    Clock::duration& took) -> awaitable<void> {
      auto res = co_await silent.transport->RoundTrip(r);
      if (!res) error = res.error();
      took = Clock::now() - start;
      ++done;
    };
    asio::co_spawn(io_, send(first, first_error, first_took), asio::detached);
    asio::co_spawn(io_, send(second, second_error, second_took), asio::detached);
    asio::steady_timer cancel_at(io_, cancel_after);
    cancel_at.async_wait([&](boost::system::error_code) { first.cancel->Cancel(); });
    quarrow::testing::RunUntil(io_, [&] { return done == 2; });

    ASSERT_TRUE(first_error);
    EXPECT_EQ(first_error->kind(), ErrorKind::kCanceled) << first_error->Text();
    EXPECT_LT(first_took, std::chrono::milliseconds(1000));
    ASSERT_TRUE(second_error);
    EXPECT_NE(second_error->Text().find("no recent network activity"), std::string::npos)
        << second_error->Text();
    EXPECT_GE(second_took, std::chrono::milliseconds(1400));
  }
}

TEST_F(H3Origin, TcpOnlyOriginFallsBackAndIsThenReachedStraightOverTcp) {
  TempDir dir;
  ASSERT_TRUE(quarrow::testing::MakeSelfSigned(dir.path(), "localhost"));
  quarrow::testing::PyOrigin origin(
      {"--cert", dir.path() + "/cert.pem", "--key", dir.path() + "/key.pem"});
  origin.set_tls(true);
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());

  // A POST whose HTTP/3 dial was refused goes over TCP with its body produced again.
  const std::string data = "form=1&x=" + pattern(5000);
  ClientRequest post = get(origin.Url("/echo"));
  post.method = "POST";
  post.body = std::make_unique<StringBody>(data, 999);
  post.content_length = static_cast<int64_t>(data.size());
  post.get_body = [data]() -> Result<std::unique_ptr<net::http::Body>> {
    return std::make_unique<StringBody>(data, 999);
  };
  auto got = Send(post);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.proto_major, 1);
  EXPECT_EQ(got.body, data);
  EXPECT_EQ(getProtocol(host), ProtocolHTTP1);

  // Now remembered: the next one goes straight over TCP, even with no way to replay its body.
  ClientRequest once = get(origin.Url("/echo"));
  once.method = "POST";
  once.body = std::make_unique<StringBody>("just once");
  once.content_length = 9;
  got = Send(once);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.body, "just once");
}

TEST_F(H3Origin, FailureAfterSendingRepeatsGetButNotPost) {
  OwnH3Server server;
  ASSERT_TRUE(server.ok());
  // No TCP listener on that port: a repeat over TCP shows as a TCP dial error.
  SetUpstreamTimeouts(std::chrono::seconds(5), std::chrono::milliseconds(400));
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/slow/3000";

  ClientRequest g = get(url);
  auto got = Send(g);
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->Text().find("dial tcp"), std::string::npos) << got.error->Text();

  ClientRequest p = get(url);
  p.method = "POST";
  p.body = std::make_unique<StringBody>("abc");
  p.content_length = 3;
  p.get_body = []() -> Result<std::unique_ptr<net::http::Body>> {
    return std::make_unique<StringBody>("abc");
  };
  got = Send(p);
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->Text().find("QUIC"), std::string::npos) << got.error->Text();
  EXPECT_EQ(got.error->Text().find("dial tcp"), std::string::npos) << got.error->Text();
}

TEST_F(H3Origin, VerifyingClientChecksTheCertificateAndServerName) {
  OwnH3Server server;
  ASSERT_TRUE(server.ok());
  auto r = get("https://127.0.0.1:" + std::to_string(server.port()) + "/bytes/10");
  auto got = Direct(*upstreamClients().h3_verifying, r);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->op(), "dial");
  EXPECT_NE(got.error->Text().find("QUIC"), std::string::npos) << got.error->Text();
}

TEST_F(H3Origin, ThirdPartyServerOverHttp3) {
  if (access("/usr/sbin/gtlsserver", X_OK) != 0) GTEST_SKIP() << "gtlsserver not installed";
  TempDir dir;
  ASSERT_TRUE(quarrow::testing::MakeSelfSigned(dir.path(), "localhost"));
  const std::string htdocs = dir.path() + "/htdocs";
  ASSERT_EQ(mkdir(htdocs.c_str(), 0755), 0);
  const std::string content = pattern(200000);
  std::ofstream(htdocs + "/file.txt") << content;
  const uint16_t port = FreePort();
  ChildProcess peer({"/usr/sbin/gtlsserver", "-q", "-d", htdocs, "127.0.0.1", std::to_string(port),
                     dir.path() + "/key.pem", dir.path() + "/cert.pem"},
                    /*read_first_line=*/false);
  const std::string url = "https://localhost:" + std::to_string(port) + "/file.txt";
  auto& t = *upstreamClients().h3_insecure;
  Result2 got;
  for (int i = 0; i < 50; ++i) {  // until it listens
    ClientRequest r = get(url);
    got = Direct(t, r);
    if (!got.error) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.proto_major, 3);
  EXPECT_EQ(got.body, content);

  ClientRequest r = get(url);
  got = Send(r);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.body, content);
  EXPECT_EQ(getProtocol("localhost:" + std::to_string(port)), ProtocolHTTP3);
}

}  // namespace
}  // namespace quarrow::upstream
