// ServeHttp2 end to end on loopback TCP, with an nghttp2 client session in the test thread: what
// the handler sees of the request and connection, and what the client gets back.
#include <optional>

#include "net/http2/server.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/server/tcp_stream.h"
#include "net/server/workers.h"

namespace quarrow::net::http2 {
namespace {

using asio::ip::tcp;

// Filled by the client session callbacks through the user-data pointer. closed and close_code come
// from the stream-close callback, so close_code is 0 after a clean end and the reset code
// otherwise.
struct Response {
  std::multimap<std::string, std::string> fields;  // header and trailer fields, ":status" too
  std::string body;
  std::vector<size_t> data_frames;  // payload lengths of the DATA frames, in order
  bool closed = false;
  uint32_t close_code = 0;
};

// A minimal blocking HTTP/2 client: one request, read until its stream closes.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    struct timeval tv = {10, 0};
    // A 10 s receive timeout makes a blocked read return an error, so Exchange gives up instead of
    // hanging when the stream never closes.
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen,
               const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
          static_cast<Response*>(ud)->fields.emplace(
              std::string(reinterpret_cast<const char*>(name), namelen),
              std::string(reinterpret_cast<const char*>(value), valuelen));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* ud) {
          static_cast<Response*>(ud)->body.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* frame, void* ud) {
          if (frame->hd.type == NGHTTP2_DATA) {
            static_cast<Response*>(ud)->data_frames.push_back(frame->hd.length);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t, uint32_t code, void* ud) {
          auto* r = static_cast<Response*>(ud);
          r->closed = true;
          r->close_code = code;
          return 0;
        });
    // Every callback casts its user data back to Response, so response_ must be the pointer passed
    // here. The callbacks object may be freed once the session exists.
    nghttp2_session_client_new(&session_, cb, &response_);
    nghttp2_session_callbacks_del(cb);
    // Windows large enough that flow control never cuts a frame short.
    nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 30};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
    // The settings raise only the per-stream window. The connection window starts at 65535, so it
    // is raised by the difference to reach the same 2^30.
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, (1 << 30) - 65535);
  }
  ~Client() { nghttp2_session_del(session_); }

  Response Exchange(std::vector<std::pair<std::string, std::string>> fields, std::string body,
                    bool send_body) {
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      // The nv entries point into fields, which the by-value parameter keeps alive for the whole
      // call.
      nva.push_back(
          {(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // body_off_ only ever grows, so each Client sends one request body.
    body_ = std::move(body);
    nghttp2_data_provider provider;
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
      auto* self = static_cast<Client*>(src->ptr);
      size_t n = std::min(length, self->body_.size() - self->body_off_);
      std::memcpy(buf, self->body_.data() + self->body_off_, n);
      self->body_off_ += n;
      // EOF is flagged on the call that hands over the last byte. For an empty body, the first
      // call returns 0 bytes with EOF.
      if (self->body_off_ == self->body_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return ssize_t(n);
    };
    nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                           send_body ? &provider : nullptr, nullptr);
    char buf[16384];
    // Each turn first writes everything the session has queued, then blocks for one read. A read
    // error, timeout included, or a rejected frame also ends the loop and returns the response as
    // far as it got, so tests assert closed.
    while (!response_.closed) {
      const uint8_t* data = nullptr;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
        asio::write(socket_, asio::buffer(data, size_t(n)));
      }
      boost::system::error_code ec;
      size_t got = socket_.read_some(asio::buffer(buf), ec);
      if (ec) break;
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), got) < 0) break;
    }
    return response_;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  Response response_;
  std::string body_;
  size_t body_off_ = 0;
};

// What the handler saw, copied out of the request.
struct Seen {
  std::string method, target, path, raw_query, host, remote_addr, tls_server_name, body, accept;
  bool is_tls = false;
  bool has_body = false;
  net::http::Protocol protocol = net::http::Protocol::kHttp1;
  int proto_major = 0, proto_minor = 0;
  // -2 differs from the -1 and 0 that content length takes elsewhere, so an unassigned field
  // cannot pass for either.
  int64_t content_length = -2;
};

class ServeHttp2Test : public ::testing::Test {
 protected:
  void Start(net::http::Handler handler) {
    config_.handler = std::move(handler);
    // The coroutine accepts exactly one connection and serves it on io_, which runs on thread_. A
    // second connection needs Stop, io_.restart() and a new Start.
    asio::co_spawn(
        io_,
        [this]() -> awaitable<void> {
          auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
          co_await ServeHttp2(std::make_unique<net::server::TcpStream>(std::move(socket)), info_,
                              config_, drain_);
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Joins the server thread, so what the handler recorded may be read.
  void Stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { Stop(); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  asio::io_context io_{1};
  asio::io_context io_client_;
  // Port 0 lets the system pick a free port, read back through port().
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  net::server::ServerConfig config_;
  net::server::DrainSignal drain_;
  // These connection details are passed to ServeHttp2, and the handler test expects them back in
  // the request.
  net::server::ConnectionInfo info_{"192.0.2.9:5555", true, "a.example", "h2"};
  std::thread thread_;
};

TEST_F(ServeHttp2Test, HandlerSeesRequestAndConnection) {
  Seen seen;
  Start([&seen](net::http::Request& r, net::http::ResponseWriter& w) -> awaitable<void> {
    seen.method = r.method;
    seen.target = r.target;
    seen.path = r.path;
    seen.raw_query = r.raw_query;
    seen.host = r.host;
    seen.remote_addr = r.remote_addr;
    seen.tls_server_name = r.tls_server_name;
    seen.accept = r.headers.Get("Accept");
    seen.is_tls = r.is_tls;
    seen.has_body = r.body != nullptr;
    seen.protocol = r.protocol;
    seen.proto_major = r.proto_major;
    seen.proto_minor = r.proto_minor;
    seen.content_length = r.content_length;
    char buf[3];  // small reads: the body arrives over several
    for (;;) {
      // The 11 bytes through a 3-byte buffer take at least four reads. A read of 0 or an error
      // ends the loop.
      auto n = co_await r.body->Read(buf);
      if (!n || *n == 0) break;
      seen.body.append(buf, *n);
    }
    w.Header().Set("X-Reply", "yes");
    co_await w.Write("ok");
  });
  Client client(port());
  Response res = client.Exchange({{":method", "PUT"},
                                  {":scheme", "https"},
                                  {":authority", "a.example"},
                                  {":path", "/p%41th?q=1"},
                                  {"accept", "text/plain"},
                                  {"content-length", "11"}},
                                 "hello world", true);
  ASSERT_TRUE(res.closed);
  EXPECT_EQ(res.close_code, uint32_t(NGHTTP2_NO_ERROR));
  EXPECT_EQ(res.fields.find(":status")->second, "200");
  EXPECT_EQ(res.fields.find("x-reply")->second, "yes");
  // The handler writes "ok" once and returns, and the response carries content-length 2 for it.
  EXPECT_EQ(res.fields.find("content-length")->second, "2");
  EXPECT_EQ(res.body, "ok");

  // Stop joins the server thread, so the handler's writes to seen are visible from here on.
  Stop();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/p%41th?q=1");
  EXPECT_EQ(seen.path, "/pAth");
  EXPECT_EQ(seen.raw_query, "q=1");
  EXPECT_EQ(seen.host, "a.example");
  EXPECT_EQ(seen.accept, "text/plain");
  EXPECT_EQ(seen.remote_addr, "192.0.2.9:5555");
  EXPECT_TRUE(seen.is_tls);
  EXPECT_EQ(seen.tls_server_name, "a.example");
  EXPECT_EQ(seen.protocol, net::http::Protocol::kHttp2);
  EXPECT_EQ(seen.proto_major, 2);
  EXPECT_EQ(seen.proto_minor, 0);
  EXPECT_TRUE(seen.has_body);
  EXPECT_EQ(seen.content_length, 11);
  EXPECT_EQ(seen.body, "hello world");
}

// A frame and its header fill one 16 KiB TLS record: large bodies go out in frames of 16375
// bytes, whatever the sizes the handler wrote in.
TEST_F(ServeHttp2Test, DataFramesFillWholeRecords) {
  // The body is 102407 bytes: six frames of 16375 make 98250, leaving a final frame of 4157. The
  // handler's split at 1000 bytes does not show in the frame sizes.
  std::string body(100 * 1024 + 7, 0);
  for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + i % 26);
  Start([&body](net::http::Request&, net::http::ResponseWriter& w) -> awaitable<void> {
    (void)co_await w.Write(std::string_view(body).substr(0, 1000));
    (void)co_await w.Write(std::string_view(body).substr(1000));
  });
  Client client(port());
  Response r = client.Exchange(
      {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.example"}, {":path", "/"}},
      "", false);
  // A bare boolean keeps a mismatch from printing both 100 KiB strings.
  EXPECT_TRUE(r.body == body);
  ASSERT_GE(r.data_frames.size(), 2u);
  size_t total = 0;
  for (size_t i = 0; i + 1 < r.data_frames.size(); ++i) {
    EXPECT_EQ(r.data_frames[i], 16375u) << i;
    total += r.data_frames[i];
  }
  EXPECT_EQ(total + r.data_frames.back(), body.size());
}

TEST_F(ServeHttp2Test, FailureBeforeHeadersAnswers500) {
  Start([](net::http::Request&, net::http::ResponseWriter& w) -> awaitable<void> {
    w.Header().Set("X-Half-Built", "1");
    w.WriteHeader(201);
    throw std::runtime_error("boom");
    // This co_return makes the lambda a coroutine, since its body has no co_await.
    co_return;
  });
  Client client(port());
  Response res = client.Exchange(
      {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/"}}, "", false);
  ASSERT_TRUE(res.closed);
  // The staged 201 and X-Half-Built were never sent, so the 500 goes out without them.
  EXPECT_EQ(res.fields.find(":status")->second, "500");
  EXPECT_EQ(res.fields.count("x-half-built"), 0u);
}

TEST_F(ServeHttp2Test, AbortedResponseResetsTheStream) {
  // Aborted after part of the body went out, or before anything did: either way a reset, never
  // a clean end of stream.
  for (bool after_flush : {true, false}) {
    // Each round serves a fresh connection on the same acceptor. Stop ends the last round's thread
    // and does nothing on the first round, and restart lets io_ run again after a stop.
    Stop();
    io_.restart();
    bool late_write_failed = false;
    Start([after_flush, &late_write_failed](net::http::Request&,
                                            net::http::ResponseWriter& w) -> awaitable<void> {
      w.WriteHeader(200);
      (void)co_await w.Write(std::string(1000, 'x'));
      if (after_flush) (void)co_await w.Flush();
      w.Abort();
      // A Write after Abort must fail. Its result is read only after Stop joins the thread.
      auto late = co_await w.Write("more");
      late_write_failed = !late;
    });
    Client client(port());
    Response res = client.Exchange(
        {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/"}}, "",
        false);
    ASSERT_TRUE(res.closed) << after_flush;
    EXPECT_EQ(res.close_code, uint32_t(NGHTTP2_INTERNAL_ERROR)) << after_flush;
    // Only the 1000 bytes written before Abort can reach the client.
    EXPECT_LE(res.body.size(), 1000u);
    Stop();
    EXPECT_TRUE(late_write_failed) << after_flush;
  }
}

TEST_F(ServeHttp2Test, ConnectionWithoutStreamsLivesForTheIdleLimit) {
  // Browsers open connections ahead of need: until its first request one is idle, so the short
  // header limit does not cut it.
  config_.timeouts.read_header = std::chrono::milliseconds(200);
  config_.timeouts.idle = std::chrono::milliseconds(1500);
  Start([](net::http::Request&, net::http::ResponseWriter& w) -> awaitable<void> {
    co_await w.Write("ok");
  });
  // A raw socket on io_client_ is used instead of Client, so no request is ever sent.
  tcp::socket s(io_client_);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
  // The client preface is followed by a 9-byte frame header with length 0, type SETTINGS and
  // stream 0, and nothing after it.
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\0\0\0\4\0\0\0\0\0", 9);  // empty SETTINGS
  asio::write(s, asio::buffer(preface));
  const auto start = std::chrono::steady_clock::now();
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) s.read_some(asio::buffer(buf), ec);  // until the server closes
  const auto lived = std::chrono::steady_clock::now() - start;
  // With a 200 ms header limit and a 1500 ms idle limit, living at least 1200 ms shows the header
  // limit did not apply, with room left for timer slack. The 8 s bound catches a connection that
  // never closes.
  EXPECT_GE(lived, std::chrono::milliseconds(1200));
  EXPECT_LT(lived, std::chrono::seconds(8));
}

TEST_F(ServeHttp2Test, EmptyResponseWithTrailersAndStatus) {
  Start([](net::http::Request&, net::http::ResponseWriter& w) -> awaitable<void> {
    w.WriteHeader(202);
    w.Trailers().Set("X-Checksum", "abc");
    co_return;
  });
  Client client(port());
  Response res = client.Exchange(
      {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/"}}, "", false);
  ASSERT_TRUE(res.closed);
  // With no body written, the response still carries content-length 0. The trailer field lands in
  // the same multimap as the headers.
  EXPECT_EQ(res.fields.find(":status")->second, "202");
  EXPECT_EQ(res.fields.find("content-length")->second, "0");
  ASSERT_EQ(res.fields.count("x-checksum"), 1u);
  EXPECT_EQ(res.fields.find("x-checksum")->second, "abc");
  EXPECT_EQ(res.body, "");
}

}  // namespace
}  // namespace quarrow::net::http2
