#include "net/client/http1_conn.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "net/client/errors.h"
#include "net/client/event.h"
#include "net/client/response_parser.h"
#include "net/http/headers.h"
#include "net/http/listed_name.h"
#include "net/http1/field_names.h"
#include "net/http1/response_head.h"

namespace quarrow::net::client::detail {
namespace {

namespace bhttp = boost::beast::http;
using boost::beast::error_code;

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kBodyChunk = 32 * 1024;
// The request-head buffer a pooled connection keeps between exchanges.
constexpr size_t kMaxKeptHead = 16 * 1024;

// The codec writes the request's framing itself: the caller's copies of these never go out.
constexpr std::array<std::string_view, 2> kFramingFields = {"Content-Length", "Transfer-Encoding"};

bool isFramingField(std::string_view name) { return http::IsListedName<kFramingFields>(name); }

// Reads the body of an answer whose framing needs a decoder: chunked (with any trailer), or
// delimited by the connection's end. It is handed the head our own parser already read, so the
// head's fields are not taken again; body bytes are appended to `sink`, and the caller feeds at
// most one read buffer at a time, so the sink stays small.
class BodyParser : public BodySinkParser {
 public:
  explicit BodyParser(std::string* sink)
      : BodySinkParser(sink, static_cast<std::uint32_t>(kMaxHeaderBytes)) {}
  const http::Headers* trailers() const { return trailers_ ? &*trailers_ : nullptr; }

 private:
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, string_view name, string_view value, error_code&) override {
    if (!is_header_done()) return;
    auto& into = trailers_ ? *trailers_ : trailers_.emplace();
    into.AddCanonical(http1::CanonicalFieldName(f, {name.data(), name.size()}),
                      std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}

  std::optional<http::Headers> trailers_;
};

class Http1Conn;

class Http1Body : public http::Body {
 public:
  Http1Body(std::shared_ptr<Http1Conn> conn, uint64_t exchange, int64_t length)
      : conn_(std::move(conn)), exchange_(exchange), length_(length) {}
  ~Http1Body() override;
  awaitable<Result<size_t>> Read(std::span<char> out) override;
  int64_t Length() const override { return length_; }
  const http::Headers* Trailers() const override;
  bool Ready() const override;

 private:
  std::shared_ptr<Http1Conn> conn_;
  uint64_t exchange_;  // the body belongs to this exchange of the connection only
  int64_t length_;
};

class Http1Conn final : public Conn {
 public:
  Http1Conn(std::unique_ptr<http::Stream> stream, std::string peer)
      : stream_(std::move(stream)), peer_(std::move(peer)), rbuf_(kReadChunk) {}

  bool Multiplexed() const override { return false; }
  bool CanTakeRequest() const override { return !closed_ && !busy_; }
  bool Closed() const override { return closed_; }
  bool FailedBeforeAnswer() const override { return reused && !answer_started_ && !canceled_; }
  bool NothingSent() const override { return !head_written_; }
  void Close() override {
    closed_ = true;
    stream_->Close();
  }

  awaitable<Result<std::unique_ptr<ClientResponse>>> RoundTrip(
      ClientRequest& request, const ParsedUrl& url, const ExchangeOptions& options) override;

  // Body side, used by Http1Body.
  awaitable<Result<size_t>> ReadBody(uint64_t exchange, std::span<char> out);
  void AbandonBody(uint64_t exchange);
  const http::Headers* trailers() const { return parser_ ? parser_->trailers() : nullptr; }
  // Undecoded bytes in the read buffer do not count: they may be framing that waits for more.
  bool bodyReady(uint64_t exchange) const {
    if (!busy_ || exchange != exchange_ || pending_pos_ < pending_.size()) return true;
    if (raw_body_) return raw_left_ == 0 || rstart_ < rend_;
    return parser_ && parser_->is_done();
  }

 private:
  // Writes the request head into head_ (kept between exchanges: no allocation per request).
  void serializeHead(const ClientRequest& request, const ParsedUrl& url,
                     const ExchangeOptions& options, bool chunked);
  awaitable<Result<void>> writeBody(ClientRequest& request, bool chunked);
  awaitable<Result<void>> readHead(bool stop_at_continue);
  awaitable<Result<void>> readMore();
  awaitable<Result<void>> sendWithContinue(ClientRequest& request, bool chunked,
                                           std::chrono::steady_clock::duration wait);
  void armHeaderLimit(std::chrono::steady_clock::duration limit);
  void startHeaderTimer();
  void onHeaderTimer();
  void startResponse();
  Result<void> startBody(std::string_view head);
  awaitable<Result<size_t>> readRawBody(std::span<char> out);
  Error failure(Error error) const;
  void endExchange(bool reusable);

  std::unique_ptr<http::Stream> stream_;
  std::string peer_;
  std::vector<char> rbuf_;
  size_t rstart_ = 0;
  size_t rend_ = 0;
  std::vector<char> wbuf_;
  std::string head_;

  std::unique_ptr<ClientResponse> response_;
  http1::ResponseHead rhead_;
  size_t head_scan_ = 0;  // where the search for the head's end resumes, from rstart_
  // Only for a chunked or close-delimited body.
  std::optional<BodyParser> parser_;
  std::string pending_;  // decoded body bytes not yet handed out
  size_t pending_pos_ = 0;
  // A body of known length bypasses the parser: it is copied from the read buffer, or read
  // straight into the caller's buffer once that is empty.
  bool raw_body_ = false;
  uint64_t raw_left_ = 0;

  // The response-header limit: one timer per connection, armed once and re-armed only when it
  // wakes before the current deadline, so an exchange costs a clock read rather than a timer
  // started and cancelled.
  std::optional<asio::steady_timer> header_timer_;
  std::chrono::steady_clock::time_point header_deadline_;
  bool header_timer_armed_ = false;
  bool awaiting_head_ = false;

  http::CancelSignal::Subscription cancel_sub_;
  uint64_t exchange_ = 0;
  bool head_request_ = false;
  bool busy_ = false;
  bool closed_ = false;
  bool canceled_ = false;
  bool header_timed_out_ = false;
  bool answer_started_ = false;
  bool head_written_ = false;
  bool body_sent_ = true;  // false while the request body is not completely written
  bool must_close_ = false;
};

Http1Body::~Http1Body() { conn_->AbandonBody(exchange_); }
awaitable<Result<size_t>> Http1Body::Read(std::span<char> out) {
  return conn_->ReadBody(exchange_, out);
}
const http::Headers* Http1Body::Trailers() const { return conn_->trailers(); }
bool Http1Body::Ready() const { return conn_->bodyReady(exchange_); }

void Http1Conn::serializeHead(const ClientRequest& request, const ParsedUrl& url,
                              const ExchangeOptions& options, bool chunked) {
  std::string& head = head_;
  head.clear();
  head += request.method;
  head += ' ';
  head += url.target;
  head += " HTTP/1.1\r\n";
  if (!request.headers.Has("Host")) {
    head += "Host: ";
    head += url.Authority();
    head += "\r\n";
  }
  for (const auto& f : request.headers) {
    if (isFramingField(f.name)) continue;
    head += f.name;
    head += ": ";
    head += f.value;
    head += "\r\n";
  }
  if (request.body) {
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += "Content-Length: ";
      head += std::to_string(request.content_length);
      head += "\r\n";
    }
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    head += "Content-Length: 0\r\n";
  }
  if (options.add_gzip) head += "Accept-Encoding: gzip\r\n";
  head += "\r\n";
}

Error Http1Conn::failure(Error error) const {
  if (canceled_) return CanceledError();
  if (header_timed_out_) {
    return Error("net/http: timeout awaiting response headers", ErrorKind::kTimeout);
  }
  return error;
}

awaitable<Result<void>> Http1Conn::writeBody(ClientRequest& request, bool chunked) {
  body_sent_ = false;
  if (wbuf_.size() < kBodyChunk + 32) wbuf_.resize(kBodyChunk + 32);
  int64_t sent = 0;
  for (;;) {
    // Room before the data for the chunk-size line, after it for CRLF.
    constexpr size_t kPrefix = 18;
    auto n = co_await request.body->Read(std::span<char>(wbuf_.data() + kPrefix, kBodyChunk));
    if (!n) co_return Fail("http: reading request body", n.error());
    if (*n == 0) break;
    sent += static_cast<int64_t>(*n);
    if (!chunked && sent > request.content_length) {
      co_return Fail("http: ContentLength=" + std::to_string(request.content_length) +
                         " with Body length " + std::to_string(sent),
                     ErrorKind::kInvalid);
    }
    char* start = wbuf_.data() + kPrefix;
    size_t len = *n;
    if (chunked) {
      char line[kPrefix];
      int w = std::snprintf(line, sizeof line, "%zx\r\n", *n);
      start -= w;
      std::memcpy(start, line, static_cast<size_t>(w));
      len += static_cast<size_t>(w);
      std::memcpy(start + len, "\r\n", 2);
      len += 2;
    }
    asio::const_buffer buf(start, len);
    auto w = co_await stream_->WriteAll(std::span<const asio::const_buffer>(&buf, 1));
    if (!w) co_return Fail(w.error());
  }
  if (chunked) {
    asio::const_buffer end("0\r\n\r\n", 5);
    auto w = co_await stream_->WriteAll(std::span<const asio::const_buffer>(&end, 1));
    if (!w) co_return Fail(w.error());
  } else if (sent != request.content_length) {
    co_return Fail("http: ContentLength=" + std::to_string(request.content_length) +
                       " with Body length " + std::to_string(sent),
                   ErrorKind::kInvalid);
  }
  body_sent_ = true;
  co_return Result<void>();
}

awaitable<Result<void>> Http1Conn::readMore() {
  if (rstart_ == rend_) rstart_ = rend_ = 0;
  if (rend_ == rbuf_.size()) {
    if (rstart_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
      rend_ -= rstart_;
      rstart_ = 0;
    } else if (rbuf_.size() < kMaxHeaderBytes + kReadChunk) {
      rbuf_.resize(rbuf_.size() * 2);
    }
  }
  auto n = co_await stream_->ReadSome(std::span<char>(rbuf_.data() + rend_, rbuf_.size() - rend_));
  if (!n) co_return Fail(n.error());
  rend_ += *n;
  answer_started_ = true;
  co_return Result<void>();
}

void Http1Conn::armHeaderLimit(std::chrono::steady_clock::duration limit) {
  header_deadline_ = std::chrono::steady_clock::now() + limit;
  awaiting_head_ = true;
  if (!header_timer_) header_timer_.emplace(stream_->executor());
  // A timer still armed for an earlier deadline wakes, finds this one later and waits again.
  if (!header_timer_armed_ || header_timer_->expiry() > header_deadline_) startHeaderTimer();
}

void Http1Conn::startHeaderTimer() {
  header_timer_->expires_at(header_deadline_);  // a pending wait ends with operation_aborted
  header_timer_armed_ = true;
  std::weak_ptr<Conn> weak = weak_from_this();
  header_timer_->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed, or the connection is gone
    if (auto self = weak.lock()) static_cast<Http1Conn&>(*self).onHeaderTimer();
  });
}

void Http1Conn::onHeaderTimer() {
  header_timer_armed_ = false;
  if (!awaiting_head_ || closed_) return;
  if (std::chrono::steady_clock::now() < header_deadline_) {
    startHeaderTimer();
    return;
  }
  header_timed_out_ = true;
  Close();
}

void Http1Conn::startResponse() {
  response_ = std::make_unique<ClientResponse>();
  // Room for a typical answer's fields: the vector is not regrown field by field.
  response_->headers.reserve(16);
  pending_.clear();
  pending_pos_ = 0;
  raw_body_ = false;
  raw_left_ = 0;
  rhead_ = {};
  head_scan_ = 0;
  parser_.reset();
}

// Reads one response head into response_. Interim 1xx answers are skipped, except "100
// Continue" when the caller waits for it.
awaitable<Result<void>> Http1Conn::readHead(bool stop_at_continue) {
  for (;;) {
    size_t end;
    while ((end = http1::FindHeadEnd({rbuf_.data() + rstart_, rend_ - rstart_}, head_scan_)) == 0) {
      if (rend_ - rstart_ > kMaxHeaderBytes) {
        must_close_ = true;
        co_return Fail(Error("malformed HTTP response: header too large", ErrorKind::kNetwork));
      }
      auto r = co_await readMore();
      if (!r) {
        if (r.error().Is(ErrorKind::kEof)) {
          co_return Fail(answer_started_ ? UnexpectedEofError("read")
                                         : Error("EOF", ErrorKind::kNetwork).set_op("read"));
        }
        co_return Fail(r.error());
      }
    }
    std::string_view head(rbuf_.data() + rstart_, end);
    std::string_view refused = http1::ParseResponseHead(head, rhead_, response_->headers);
    if (!refused.empty()) {
      must_close_ = true;
      co_return Fail(Error("malformed HTTP response: " + std::string(refused), ErrorKind::kNetwork));
    }
    const int status = rhead_.status;
    response_->status = status;
    response_->proto_major = 1;
    response_->proto_minor = rhead_.version - 10;
    response_->proto = rhead_.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    if (status >= 200 || status == 101) co_return startBody(head);
    rstart_ += end;
    if (status == 100 && stop_at_continue) co_return Result<void>();
    startResponse();  // an interim answer: the real one follows
  }
}

// A body of known length (or none) is read by the connection itself; chunked and
// close-delimited ones go through the decoder, which is first handed the head.
Result<void> Http1Conn::startBody(std::string_view head) {
  response_->content_length =
      rhead_.content_length ? static_cast<int64_t>(*rhead_.content_length) : -1;
  const bool bodiless = head_request_ || rhead_.Bodiless();
  if (bodiless || (rhead_.content_length && !rhead_.transfer_encoding)) {
    rstart_ += head.size();
    raw_body_ = true;
    raw_left_ = bodiless ? 0 : *rhead_.content_length;
    return Result<void>();
  }
  parser_.emplace(&pending_);
  error_code ec;
  size_t used = parser_->put(asio::buffer(head.data(), head.size()), ec);
  if (ec || used != head.size() || !parser_->is_header_done()) {
    must_close_ = true;
    return Fail(Error("malformed HTTP response: " + (ec ? ec.message() : std::string("head")),
                      ErrorKind::kNetwork));
  }
  rstart_ += head.size();
  return Result<void>();
}

awaitable<Result<size_t>> Http1Conn::readRawBody(std::span<char> out) {
  if (raw_left_ == 0) {
    endExchange(rhead_.KeepAlive() && body_sent_ && !must_close_ && rstart_ == rend_);
    co_return size_t{0};
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), raw_left_));
  if (rstart_ < rend_) {
    const size_t n = std::min(want, rend_ - rstart_);
    std::memcpy(out.data(), rbuf_.data() + rstart_, n);
    rstart_ += n;
    raw_left_ -= n;
    co_return n;
  }
  rstart_ = rend_ = 0;
  auto n = co_await stream_->ReadSome(out.first(want));
  if (!n) {
    Error err = n.error().Is(ErrorKind::kEof) ? UnexpectedEofError("read") : n.error();
    err = failure(std::move(err));
    endExchange(false);
    co_return Fail(std::move(err));
  }
  raw_left_ -= *n;
  co_return *n;
}

awaitable<Result<void>> Http1Conn::sendWithContinue(ClientRequest& request, bool chunked,
                                                    std::chrono::steady_clock::duration wait) {
  auto ex = stream_->executor();
  auto head_done = std::make_shared<AsyncEvent>(ex);
  auto head_result = std::make_shared<Result<void>>();
  auto self = std::static_pointer_cast<Http1Conn>(shared_from_this());
  asio::co_spawn(
      ex,
      [self, head_done, head_result]() -> awaitable<void> {
        *head_result = co_await self->readHead(true);
        head_done->Set();
      },
      asio::detached);
  bool answered = co_await head_done->WaitFor(wait);
  if (answered && !*head_result) co_return Fail(head_result->error());
  if (answered && response_->status != 100) {
    // The origin answered without the body: it is not sent, and the connection cannot carry
    // another request since the origin may still expect one.
    must_close_ = true;
    co_return Result<void>();
  }
  auto w = co_await writeBody(request, chunked);
  if (!w) {
    Close();  // ends the pending read too
    co_await head_done->Wait();
    co_return Fail(w.error());
  }
  co_await head_done->Wait();
  if (!*head_result) co_return Fail(head_result->error());
  if (response_->status == 100) {
    startResponse();
    auto r = co_await readHead(false);
    if (!r) co_return Fail(r.error());
  }
  co_return Result<void>();
}

awaitable<Result<std::unique_ptr<ClientResponse>>> Http1Conn::RoundTrip(
    ClientRequest& request, const ParsedUrl& url, const ExchangeOptions& options) {
  busy_ = true;
  ++exchange_;
  head_request_ = request.method == "HEAD";
  answer_started_ = false;
  head_written_ = false;
  must_close_ = false;
  body_sent_ = true;
  header_timed_out_ = false;
  if (request.cancel) {
    cancel_sub_ = request.cancel->OnCancel([this] {
      canceled_ = true;
      Close();
    });
  }
  if (canceled_) {
    endExchange(false);
    co_return Fail(CanceledError());
  }
  // The caller asked the origin to close after this answer.
  for (const auto& f : request.headers) {
    if (f.name.size() == 10 && http::EqualFold(f.name, "Connection") &&
        http::EqualFold(f.value, "close")) {
      must_close_ = true;
    }
  }
  const bool chunked = request.body && request.content_length < 0;
  const bool expect =
      request.body && http::EqualFold(request.headers.Get("Expect"), "100-continue");
  serializeHead(request, url, options, chunked);
  startResponse();

  Result<void> sent;
  {
    asio::const_buffer buf(head_.data(), head_.size());
    sent = co_await stream_->WriteAll(std::span<const asio::const_buffer>(&buf, 1));
    head_written_ = sent.has_value();
    if (head_.capacity() > kMaxKeptHead) std::string().swap(head_);  // an outsized one-off
  }
  if (sent && request.body && !expect) sent = co_await writeBody(request, chunked);
  if (sent) {
    if (options.response_header_timeout.count() > 0) armHeaderLimit(options.response_header_timeout);
    if (expect) {
      sent = co_await sendWithContinue(request, chunked, options.expect_continue_timeout);
    } else {
      sent = co_await readHead(false);
    }
  }
  awaiting_head_ = false;
  if (!sent) {
    Error err = failure(sent.error());
    endExchange(false);
    co_return Fail(std::move(err));
  }
  auto response = std::move(response_);
  auto self = std::static_pointer_cast<Http1Conn>(shared_from_this());
  response->body = std::make_unique<Http1Body>(self, exchange_, response->content_length);
  co_return response;
}

awaitable<Result<size_t>> Http1Conn::ReadBody(uint64_t exchange, std::span<char> out) {
  if (!busy_ || exchange != exchange_) co_return size_t{0};
  if (raw_body_) co_return co_await readRawBody(out);
  for (;;) {
    if (pending_pos_ < pending_.size()) {
      size_t n = std::min(out.size(), pending_.size() - pending_pos_);
      std::memcpy(out.data(), pending_.data() + pending_pos_, n);
      pending_pos_ += n;
      if (pending_pos_ == pending_.size()) pending_.clear(), pending_pos_ = 0;
      co_return n;
    }
    if (parser_->is_done()) {
      endExchange(parser_->keep_alive() && body_sent_ && !must_close_ && rstart_ == rend_);
      co_return size_t{0};
    }
    if (rstart_ < rend_) {
      parser_->eager(true);
      error_code ec;
      size_t used = parser_->put(asio::buffer(rbuf_.data() + rstart_, rend_ - rstart_), ec);
      rstart_ += used;
      if (ec && ec != bhttp::error::need_more) {
        endExchange(false);
        co_return Fail(Error("malformed HTTP response body: " + ec.message(), ErrorKind::kNetwork));
      }
      if (used > 0 || parser_->is_done()) continue;
    }
    auto r = co_await readMore();
    if (!r) {
      if (r.error().Is(ErrorKind::kEof) && parser_->need_eof()) {
        error_code ec;
        parser_->put_eof(ec);
        must_close_ = true;
        continue;
      }
      Error err = r.error().Is(ErrorKind::kEof) ? UnexpectedEofError("read") : r.error();
      err = failure(std::move(err));
      endExchange(false);
      co_return Fail(std::move(err));
    }
  }
}

void Http1Conn::AbandonBody(uint64_t exchange) {
  // The caller stopped reading before the end: the rest of the answer is still on the wire.
  if (busy_ && exchange == exchange_) endExchange(false);
}

void Http1Conn::endExchange(bool reusable) {
  if (!busy_) return;
  busy_ = false;
  cancel_sub_.Reset();
  if (!reusable) Close();
  if (on_exchange_end) on_exchange_end(reusable);
}

}  // namespace

std::shared_ptr<Conn> NewHttp1Conn(std::unique_ptr<http::Stream> stream, std::string peer) {
  return std::make_shared<Http1Conn>(std::move(stream), std::move(peer));
}

}  // namespace quarrow::net::client::detail
