#include "net/http1/server.h"

#include "net/http/failure.h"
#include "net/http/forwarding_stream.h"
#include "net/http/numbers.h"
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>

#include <boost/asio/redirect_error.hpp>

#include "net/event.h"
#include "net/state.h"
#include "net/http1/parser.h"
#include "net/http1/response.h"

namespace quarrow::net::http1 {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
constexpr TimePoint kNever = TimePoint::max();

// Read buffer between requests; it grows for a large header and shrinks back once the request is
// read, so an idle keep-alive connection holds little.
constexpr size_t kIdleBuffer = 1024;
// Body bytes held back before the header goes out, so short responses get a Content-Length.
constexpr size_t kBufferedBody = 4096;
// Room for a typical response head, so that it is not regrown field by field.
constexpr size_t kHeadReserve = 512;
constexpr std::string_view kContentLength = "Content-Length";
constexpr std::string_view kTransferEncoding = "Transfer-Encoding";
constexpr std::string_view kConnection = "Connection";

void appendLength(std::string& out, int64_t length) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
  (void)ec;
  AppendField(out, kContentLength, std::string_view(digits, size_t(end - digits)));
}
// Largest chunk-size line or trailer we wait for while decoding a body.
constexpr size_t kMaxBodyFraming = 64 * 1024;
// Unread request body we still read and drop to keep the connection; past this we close it.
constexpr int64_t kMaxDiscard = 256 * 1024;
// How long a closing connection waits for its last bytes to leave and the peer to go quiet.
constexpr auto kCloseGrace = std::chrono::milliseconds(500);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A handler still running after this long gets a read that notices the client leaving; quick
// answers never need one, which keeps them (and idle connections) cheap.
constexpr auto kCancelWatchDelay = std::chrono::milliseconds(50);

TimePoint After(std::chrono::nanoseconds d, TimePoint from = Clock::now()) {
  return d.count() > 0 ? from + std::chrono::duration_cast<Clock::duration>(d) : kNever;
}

// The raw stream handed to a handler after a 101 answer; bytes the client sent after its request
// were already read into our buffer and come first.
class HijackedStream final : public http::ForwardingStream {
 public:
  HijackedStream(std::unique_ptr<http::Stream> inner, std::string prefix)
      : ForwardingStream(std::move(inner)), prefix_(std::move(prefix)) {}
  awaitable<Result<size_t>> ReadSome(std::span<char> out) override {
    if (pos_ < prefix_.size()) {
      size_t n = std::min(out.size(), prefix_.size() - pos_);
      std::memcpy(out.data(), prefix_.data() + pos_, n);
      pos_ += n;
      if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
      co_return n;
    }
    co_return co_await inner().ReadSome(out);
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
};

// Where the connection is in its life.
enum class Phase : uint8_t {
  kWaiting,     // between requests: waiting for the client's next bytes
  kHeader,      // reading a request header
  kHandling,    // the handler runs
  kCompleting,  // the handler returned: the response is finished, an unread body dropped
  kHijacked,    // after a 101 the handler owns the stream
  kClosing,     // the last bytes leave and the client's leftovers are read away
  kClosed,
};

constexpr bool PhaseAllowed(Phase from, Phase to) {
  switch (from) {
    case Phase::kWaiting:
      return to == Phase::kHeader || to == Phase::kClosing;
    case Phase::kHeader:
      return to == Phase::kHandling || to == Phase::kClosing;
    case Phase::kHandling:
      return to == Phase::kCompleting || to == Phase::kHijacked;
    case Phase::kCompleting:
      return to == Phase::kWaiting || to == Phase::kClosing;
    case Phase::kClosing:
      return to == Phase::kClosed;
    case Phase::kHijacked:
    case Phase::kClosed:
      return false;
  }
  return false;
}

// What the client has been sent in answer to the current request.
enum class Sent : uint8_t {
  kNothing,
  kContinue,        // "100 Continue" only: the client sends its body
  kHeader,          // the response header, with no interim answer before it
  kContinueHeader,  // "100 Continue", then the response header
};

constexpr bool SentAllowed(Sent from, Sent to) {
  if (to == Sent::kNothing) return true;  // the next request
  return (from == Sent::kNothing && (to == Sent::kContinue || to == Sent::kHeader)) ||
         (from == Sent::kContinue && to == Sent::kContinueHeader);
}

// The byte stream under the connection.
enum class Link : uint8_t {
  kOpen,
  kBroken,    // a write failed: nothing more can be sent
  kTimedOut,  // a time limit cut it; reads and writes fail at once
};

constexpr bool LinkAllowed(Link from, Link to) {
  return from != to && from != Link::kTimedOut;
}

// The read that watches for a client leaving while the handler runs.
enum class Watch : uint8_t {
  kNone,
  kPending,  // a read is under way
  kFailed,   // it failed: the client is gone, and every later read sees that
};

constexpr bool WatchAllowed(Watch from, Watch to) {
  if (from == Watch::kPending) return to != Watch::kPending;
  return from == Watch::kNone && to == Watch::kPending;
}

inline constexpr char kPhaseName[] = "http1 connection";
inline constexpr char kSentName[] = "http1 response";
inline constexpr char kLinkName[] = "http1 stream";
inline constexpr char kWatchName[] = "http1 watch read";

class Writer;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::unique_ptr<http::Stream> stream, server::ConnectionInfo info,
             const server::ServerConfig& config, server::DrainSignal& drain)
      : stream_(std::move(stream)),
        info_(std::move(info)),
        config_(config),
        drain_(drain),
        bg_done_(stream_->executor()),
        timer_(stream_->executor()) {
    buf_.resize(kIdleBuffer);
  }

  // Serves until the connection ends; `self` keeps the connection alive meanwhile.
  static awaitable<void> Run(std::shared_ptr<Connection> self);

  // For the request body.
  awaitable<Result<size_t>> ReadBody(uint64_t seq, std::span<char> out);
  const http::Headers* BodyTrailers(uint64_t seq) const {
    return seq == seq_ && parser_.body_done() && !parser_.trailers().empty() ? &parser_.trailers()
                                                                             : nullptr;
  }

 private:
  friend class Writer;

  // Reading.
  awaitable<Result<void>> fill(size_t max_buffer);
  awaitable<Result<void>> readMore(size_t max_buffer);
  void startBackgroundRead(std::shared_ptr<http::CancelSignal> cancel);
  // Starts the background read once the handler has run for kCancelWatchDelay.
  void wantBackgroundRead();
  awaitable<void> backgroundRead(std::shared_ptr<http::CancelSignal> cancel);
  awaitable<bool> discardBody();
  std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
  bool headerSent() const { return sent_ == Sent::kHeader || sent_ == Sent::kContinueHeader; }
  bool continueSent() const { return sent_ == Sent::kContinue || sent_ == Sent::kContinueHeader; }
  void markHeaderSent() { sent_.Move(continueSent() ? Sent::kContinueHeader : Sent::kHeader); }
  bool broken() const { return link_.get() != Link::kOpen; }
  bool timedOut() const { return link_ == Link::kTimedOut; }
  // A timeout stays the cause: the write it fails must not relabel the link as broken.
  void cutLink(Link why) {
    if (link_.get() != why && !timedOut()) link_.Move(why);
  }

  // One request.
  enum class Step { kNext, kClose };
  // Waits for the first byte of the next request; false when the connection should end.
  awaitable<bool> waitForRequest(bool first);
  awaitable<Step> serveOne(bool first);
  void shrinkBuffer();
  void fillRequest(http::Request& request);
  awaitable<void> callHandler(http::Request& request, Writer& writer);
  void reportHandlerFailure(const http::Request& request, std::string_view what);
  awaitable<void> refuse(const Refusal& refusal);

  // Writing.
  awaitable<Result<void>> send(std::span<const asio::const_buffer> buffers);

  // Time limits.
  void setReadDeadline(TimePoint t) {
    read_deadline_ = t;
    arm();
  }
  void setWriteDeadline(TimePoint t) {
    write_deadline_ = t;
    arm();
  }
  void arm();
  void onTimer(const boost::system::error_code& ec);
  void onDrain();
  awaitable<void> finish();

  std::unique_ptr<http::Stream> stream_;
  server::ConnectionInfo info_;
  const server::ServerConfig& config_;
  server::DrainSignal& drain_;
  http::CancelSignal::Subscription drain_sub_;

  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  RequestParser parser_;
  uint64_t seq_ = 0;  // request number, so a stale body handle cannot read the next request
  StateMachine<Phase, PhaseAllowed, kPhaseName> phase_{Phase::kWaiting};
  StateMachine<Sent, SentAllowed, kSentName> sent_{Sent::kNothing};
  StateMachine<Link, LinkAllowed, kLinkName> link_{Link::kOpen};
  bool close_after_ = false;
  bool draining_ = false;
  // The request body's framing was refused: whatever the handler answers, the client gets 400.
  bool body_refused_ = false;

  // A read started after the request body ended; it notices a client that goes away while the
  // handler runs and keeps whatever the client pipelines.
  StateMachine<Watch, WatchAllowed, kWatchName> watch_{Watch::kNone};
  Error bg_error_;
  AsyncEvent bg_done_;  // set when the background read ended

  asio::steady_timer timer_;
  TimePoint read_deadline_ = kNever;
  TimePoint write_deadline_ = kNever;
  TimePoint armed_at_ = kNever;
  bool timer_armed_ = false;
  bool reading_ = false;
  bool linger_ = false;  // the client may still be sending: read it away before closing
  bool may_watch_ = false;  // the request allows a background read (no upgrade)
  TimePoint handler_start_{};
  TimePoint bg_start_at_ = kNever;
  std::shared_ptr<http::CancelSignal> current_cancel_;
};

class RequestBody final : public http::Body {
 public:
  RequestBody(std::shared_ptr<Connection> conn, uint64_t seq, int64_t length)
      : conn_(std::move(conn)), seq_(seq), length_(length) {}
  awaitable<Result<size_t>> Read(std::span<char> out) override {
    return conn_->ReadBody(seq_, out);
  }
  int64_t Length() const override { return length_; }
  const http::Headers* Trailers() const override { return conn_->BodyTrailers(seq_); }

 private:
  std::shared_ptr<Connection> conn_;
  uint64_t seq_;
  int64_t length_;
};

class Writer final : public http::ResponseWriter {
 public:
  Writer(Connection& conn, const http::Request& request)
      : conn_(conn), head_(request.method == "HEAD"), http10_(request.proto_minor == 0) {}

  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = (status < 100 || status > 999) ? 500 : status;
    if (conn_.body_refused_) status_ = 400;  // the client's malformed body, not our failure
  }
  void WriteHeaderWith(int status, std::shared_ptr<const http::PreparedFields> fields) override {
    if (status_ != 0) return;
    prepared_ = std::move(fields);
    WriteHeader(status);
  }
  awaitable<Result<void>> Write(std::string_view data) override;
  awaitable<Result<void>> Flush() override;
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return written_; }
  http::Headers& Trailers() override { return trailers_; }
  void SetWriteDeadline(TimePoint deadline) override { conn_.setWriteDeadline(deadline); }
  awaitable<Result<std::unique_ptr<http::Stream>>> Hijack() override;
  void Abort() override {
    if (hijacked_) return;
    aborted_ = true;
    conn_.close_after_ = true;
  }
  bool Aborted() const override { return aborted_; }

  // Replaces whatever the handler prepared but has not sent with an empty `status` answer.
  void ResetTo(int status) {
    headers_.Clear();
    prepared_.reset();
    pending_.clear();
    status_ = status;
    written_ = 0;
  }
  // Completes the response after the handler returned.
  awaitable<Result<void>> Finish();
  bool hijacked() const { return hijacked_; }

 private:
  void decideFraming(int64_t final_length);
  awaitable<Result<void>> sendHead(std::string_view body);
  awaitable<Result<void>> sendChunk(std::string_view data);
  awaitable<Result<void>> finishAborted();

  Connection& conn_;
  bool head_;
  bool http10_;
  // The response's own fields, then the prepared ones.
  std::string_view field(std::string_view name, std::string_view prepared) const {
    std::string_view own = headers_.Get(name);
    return own.empty() && prepared_ ? prepared : own;
  }
  bool hasLength() const {
    return headers_.Has("Content-Length") || (prepared_ && !prepared_->ContentLength().empty());
  }

  http::Headers headers_;
  std::shared_ptr<const http::PreparedFields> prepared_;
  http::Headers trailers_;
  int status_ = 0;
  int64_t written_ = 0;
  int64_t declared_ = -1;  // Content-Length set by the handler
  bool chunked_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  std::string pending_;  // body held back before the header
  std::string head_buf_;
};

// --- writer ---------------------------------------------------------------------------------

void Writer::decideFraming(int64_t final_length) {
  if (status_ == 0) status_ = 200;
  std::string_view cl = field("Content-Length", prepared_ ? prepared_->ContentLength() : "");
  if (!cl.empty()) {
    declared_ = http::ParseContentLength(cl).value_or(-1);
  }
  std::string_view connection = field("Connection", prepared_ ? prepared_->Connection() : "");
  if (status_ != 101 && http::EqualFold(connection, "close")) conn_.close_after_ = true;

  auto& out = head_buf_;
  out.clear();
  out.reserve(kHeadReserve);
  AppendStatusLine(out, status_);
  for (const auto& f : headers_) {
    const std::string_view name = f.name;
    if (name == kContentLength || name == kTransferEncoding) continue;
    if (status_ != 101 && name == kConnection) continue;
    if (prepared_ && prepared_->Replaces(name)) continue;
    AppendField(out, name, f.value);
  }
  if (prepared_) out += prepared_->Http1Lines();
  if (!headers_.Has("Date") && !(prepared_ && prepared_->HasDate())) {
    AppendField(out, "Date", HttpDate());
  }
  bool body = StatusAllowsBody(status_);
  if (body) {
    if (declared_ >= 0) {
      appendLength(out, declared_);
    } else if (final_length >= 0 && !(head_ && final_length == 0)) {
      appendLength(out, final_length);
    } else if (head_) {
      // No length known and none sent: the client reads nothing after a HEAD answer anyway.
    } else if (!http10_) {
      AppendField(out, "Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      conn_.close_after_ = true;  // the end of the body is the end of the connection
    }
  } else if (declared_ >= 0 && status_ == 304) {
    appendLength(out, declared_);
  }
  if (status_ != 101) {
    if (conn_.close_after_) {
      AppendField(out, "Connection", "close");
    } else if (http10_) {
      AppendField(out, "Connection", "keep-alive");
    }
  }
  out += "\r\n";
}

awaitable<Result<void>> Writer::sendHead(std::string_view body) {
  conn_.markHeaderSent();
  if (chunked_ && !body.empty()) {
    char size_line[24];
    int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
    asio::const_buffer parts[] = {asio::buffer(head_buf_), asio::buffer(size_line, size_t(n)),
                                  asio::buffer(body.data(), body.size()), asio::buffer("\r\n", 2)};
    co_return co_await conn_.send(parts);
  }
  asio::const_buffer parts[] = {asio::buffer(head_buf_), asio::buffer(body.data(), body.size())};
  co_return co_await conn_.send(std::span<const asio::const_buffer>(parts, body.empty() ? 1 : 2));
}

awaitable<Result<void>> Writer::sendChunk(std::string_view data) {
  if (data.empty()) co_return Result<void>{};
  if (!chunked_) {
    asio::const_buffer b = asio::buffer(data.data(), data.size());
    co_return co_await conn_.send({&b, 1});
  }
  char size_line[24];
  int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
  asio::const_buffer parts[] = {asio::buffer(size_line, size_t(n)),
                                asio::buffer(data.data(), data.size()), asio::buffer("\r\n", 2)};
  co_return co_await conn_.send(parts);
}

awaitable<Result<void>> Writer::Write(std::string_view data) {
  if (hijacked_) co_return Fail("write: connection was taken over", ErrorKind::kInvalid);
  if (aborted_) co_return Fail("write: response aborted", ErrorKind::kCanceled);
  if (status_ == 0) status_ = 200;
  if (!StatusAllowsBody(status_)) {
    co_return Fail("write: response status does not allow a body", ErrorKind::kInvalid);
  }
  if (conn_.broken()) co_return Fail("write: connection closed", ErrorKind::kNetwork);
  written_ += int64_t(data.size());
  if (!conn_.headerSent()) {
    bool has_length = hasLength();
    if (head_ || (!has_length && pending_.size() + data.size() <= kBufferedBody)) {
      if (!head_) pending_.append(data);
      co_return Result<void>{};
    }
    decideFraming(-1);
    std::string body = std::move(pending_);
    pending_.clear();
    if (declared_ >= 0 && written_ > declared_) {
      co_return Fail("write: more than the declared Content-Length", ErrorKind::kInvalid);
    }
    if (body.empty()) co_return co_await sendHead(data);
    body.append(data);
    co_return co_await sendHead(body);
  }
  if (declared_ >= 0 && written_ > declared_) {
    co_return Fail("write: more than the declared Content-Length", ErrorKind::kInvalid);
  }
  if (head_) co_return Result<void>{};
  co_return co_await sendChunk(data);
}

awaitable<Result<void>> Writer::Flush() {
  if (aborted_) co_return Fail("flush: response aborted", ErrorKind::kCanceled);
  if (hijacked_ || conn_.headerSent()) co_return Result<void>{};
  if (conn_.broken()) co_return Fail("flush: connection closed", ErrorKind::kNetwork);
  decideFraming(-1);
  std::string body = std::move(pending_);
  pending_.clear();
  co_return co_await sendHead(body);
}

// The status and what was written go out with their framing, then the connection closes without
// the end of the body: the client sees a cut-off answer, never a short one that looks whole.
awaitable<Result<void>> Writer::finishAborted() {
  if (!conn_.headerSent() && status_ != 0 && !head_ && StatusAllowsBody(status_)) {
    decideFraming(-1);
    std::string body = std::move(pending_);
    pending_.clear();
    (void)co_await sendHead(body);
  }
  conn_.close_after_ = true;
  co_return Fail("response aborted", ErrorKind::kCanceled);
}

awaitable<Result<void>> Writer::Finish() {
  if (hijacked_ || conn_.broken()) co_return Result<void>{};
  if (aborted_) co_return co_await finishAborted();
  if (!conn_.headerSent()) {
    decideFraming(head_ ? written_ : int64_t(pending_.size()));
    auto r = co_await sendHead(head_ ? std::string_view() : std::string_view(pending_));
    if (!r) co_return r;
  } else if (chunked_) {
    std::string& tail = head_buf_;
    tail.assign("0\r\n");
    for (const auto& f : trailers_) AppendField(tail, f.name, f.value);
    tail += "\r\n";
    asio::const_buffer b = asio::buffer(tail);
    if (auto r = co_await conn_.send({&b, 1}); !r) co_return r;
  }
  // A body shorter than announced leaves the client waiting for bytes that never come.
  if (declared_ >= 0 && !head_ && written_ < declared_ && StatusAllowsBody(status_)) {
    conn_.close_after_ = true;
  }
  co_return Result<void>{};
}

awaitable<Result<std::unique_ptr<http::Stream>>> Writer::Hijack() {
  if (status_ != 101 || conn_.headerSent() || hijacked_ || !conn_.stream_ ||
      conn_.watch_ == Watch::kPending) {
    co_return Fail("connection cannot be taken over", ErrorKind::kInvalid);
  }
  decideFraming(-1);
  if (auto r = co_await sendHead({}); !r) co_return Fail(r.error());
  hijacked_ = true;
  conn_.phase_.Move(Phase::kHijacked);
  // From here on the handler owns the connection and its time limits.
  conn_.read_deadline_ = conn_.write_deadline_ = kNever;
  conn_.timer_.cancel();
  std::string rest(conn_.buffered());
  conn_.begin_ = conn_.end_ = 0;
  co_return std::make_unique<HijackedStream>(std::move(conn_.stream_), std::move(rest));
}

// --- connection: time limits ------------------------------------------------------------------

void Connection::arm() {
  TimePoint next = std::min({reading_ ? read_deadline_ : kNever, write_deadline_, bg_start_at_});
  if (next == kNever || (timer_armed_ && armed_at_ <= next)) return;
  armed_at_ = next;
  timer_armed_ = true;
  timer_.expires_at(next);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (auto self = weak.lock()) self->onTimer(ec);
  });
}

void Connection::onTimer(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // re-armed or finished
  timer_armed_ = false;
  TimePoint now = Clock::now();
  if ((reading_ && now >= read_deadline_) || now >= write_deadline_) {
    // A slow or silent client: cut it. Pending reads and writes fail at once.
    cutLink(Link::kTimedOut);
    if (stream_) stream_->Close();
    return;
  }
  if (now >= bg_start_at_) {
    bg_start_at_ = kNever;
    if (phase_ == Phase::kHandling && may_watch_ && parser_.body_done()) startBackgroundRead(current_cancel_);
  }
  arm();
}

void Connection::wantBackgroundRead() {
  if (phase_.get() != Phase::kHandling || !may_watch_) return;
  if (Clock::now() >= handler_start_ + kCancelWatchDelay) {
    startBackgroundRead(current_cancel_);
    return;
  }
  bg_start_at_ = handler_start_ + kCancelWatchDelay;
  arm();
}

void Connection::onDrain() {
  draining_ = true;
  close_after_ = true;
  if (phase_ == Phase::kWaiting && stream_) stream_->Close();
}

// --- connection: reading ----------------------------------------------------------------------

awaitable<Result<void>> Connection::readMore(size_t max_buffer) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buf_.size()) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else if (buf_.size() < max_buffer) {
      buf_.resize(std::min(max_buffer, buf_.size() * 2));
    } else {
      co_return Fail("read: buffer limit", ErrorKind::kInvalid);
    }
  }
  if (!stream_ || broken()) co_return Fail("read: connection closed", ErrorKind::kNetwork);
  reading_ = true;
  arm();
  auto n = co_await stream_->ReadSome({buf_.data() + end_, buf_.size() - end_});
  reading_ = false;
  if (!n) {
    if (timedOut()) co_return Fail("read: i/o timeout", ErrorKind::kTimeout);
    co_return Fail(n.error());
  }
  end_ += *n;
  co_return Result<void>{};
}

awaitable<Result<void>> Connection::fill(size_t max_buffer) {
  if (watch_ == Watch::kNone) co_return co_await readMore(max_buffer);
  if (watch_ == Watch::kPending) {
    reading_ = true;
    arm();
    co_await bg_done_.Wait();
    reading_ = false;
  }
  if (watch_ == Watch::kFailed) {
    if (timedOut()) co_return Fail("read: i/o timeout", ErrorKind::kTimeout);
    co_return Fail(bg_error_);
  }
  co_return Result<void>{};
}

void Connection::shrinkBuffer() {
  if (watch_ == Watch::kPending || begin_ != end_ || buf_.size() <= kIdleBuffer) return;
  std::vector<char>(kIdleBuffer).swap(buf_);
  begin_ = end_ = 0;
}

void Connection::startBackgroundRead(std::shared_ptr<http::CancelSignal> cancel) {
  if (watch_.get() != Watch::kNone || !stream_) return;
  shrinkBuffer();
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buf_.size()) return;  // the client already sent more than we hold: it is there
  watch_.Move(Watch::kPending);
  bg_done_.Reset();
  asio::co_spawn(stream_->executor(), backgroundRead(std::move(cancel)), asio::detached);
}

awaitable<void> Connection::backgroundRead(std::shared_ptr<http::CancelSignal> cancel) {
  auto self = shared_from_this();
  auto n = co_await stream_->ReadSome({buf_.data() + end_, buf_.size() - end_});
  if (n) {
    watch_.Move(Watch::kNone);
    end_ += *n;
  } else {
    watch_.Move(Watch::kFailed);
    bg_error_ = n.error();
    cancel->Cancel();
  }
  bg_done_.Set();
}

awaitable<Result<size_t>> Connection::ReadBody(uint64_t seq, std::span<char> out) {
  if (seq != seq_ || phase_ == Phase::kHijacked) co_return Fail("read: request body is no longer readable");
  if (out.empty()) co_return size_t(0);
  if (parser_.body_done()) co_return size_t(0);
  if (parser_.expect_continue() && sent_ == Sent::kNothing) {
    sent_.Move(Sent::kContinue);
    asio::const_buffer b = asio::buffer(kContinue.data(), kContinue.size());
    if (auto r = co_await send({&b, 1}); !r) co_return Fail(r.error());
  }
  for (;;) {
    if (begin_ < end_) {
      auto step = parser_.ParseBody(buffered(), out);
      begin_ += step.consumed;
      if (step.refused) {
        close_after_ = true;
        body_refused_ = true;
        co_return Fail("read: malformed request body: " + parser_.refusal().reason,
                       ErrorKind::kInvalid);
      }
      if (step.produced > 0 || step.done) {
        if (step.done) wantBackgroundRead();
        co_return step.produced;
      }
      if (step.consumed > 0) continue;
    }
    if (Clock::now() >= read_deadline_) {
      close_after_ = true;
      co_return Fail("read: i/o timeout", ErrorKind::kTimeout);
    }
    if (auto r = co_await readMore(end_ - begin_ + kMaxBodyFraming); !r) {
      close_after_ = true;
      if (r.error().Is(ErrorKind::kEof)) {
        co_return Fail("read: unexpected EOF in request body", ErrorKind::kNetwork);
      }
      co_return Fail(r.error());
    }
  }
}

awaitable<bool> Connection::discardBody() {
  if (parser_.expect_continue() && !continueSent()) co_return false;  // the client never sent it
  char scratch[16 * 1024];
  int64_t total = 0;
  while (!parser_.body_done()) {
    auto n = co_await ReadBody(seq_, scratch);
    if (!n) co_return false;
    total += int64_t(*n);
    if (total > kMaxDiscard) co_return false;
  }
  co_return true;
}

// --- connection: serving ----------------------------------------------------------------------

awaitable<Result<void>> Connection::send(std::span<const asio::const_buffer> buffers) {
  if (!stream_ || broken()) co_return Fail("write: connection closed", ErrorKind::kNetwork);
  auto r = co_await stream_->WriteAll(buffers);
  if (!r) {
    cutLink(Link::kBroken);
    close_after_ = true;
    if (timedOut()) co_return Fail("write: i/o timeout", ErrorKind::kTimeout);
  }
  co_return r;
}

void Connection::fillRequest(http::Request& request) {
  request.remote_addr = info_.remote_addr;
  request.is_tls = info_.is_tls;
  request.tls_server_name = info_.tls_server_name;
  request.protocol = http::Protocol::kHttp1;
}

awaitable<void> Connection::refuse(const Refusal& refusal) {
  std::string text = std::to_string(refusal.status) + " " + std::string(StatusText(refusal.status));
  if (!refusal.reason.empty() && refusal.reason != StatusText(refusal.status)) {
    text += ": " + refusal.reason;
  }
  std::string out;
  AppendStatusLine(out, refusal.status);
  out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out += text;
  setWriteDeadline(Clock::now() + kCloseGrace * 4);
  asio::const_buffer b = asio::buffer(out);
  (void)co_await send({&b, 1});
  close_after_ = true;
  linger_ = true;
}

void Connection::reportHandlerFailure(const http::Request& request, std::string_view what) {
  http::ReportFailure(
      {.what = what, .method = request.method, .target = request.target, .remote = info_.remote_addr});
}

awaitable<void> Connection::callHandler(http::Request& request, Writer& writer) {
  std::exception_ptr failure;
  try {
    co_await config_.handler(request, writer);
  } catch (const std::exception& e) {
    reportHandlerFailure(request, e.what());
    failure = std::current_exception();
  } catch (...) {
    reportHandlerFailure(request, "unknown exception");
    failure = std::current_exception();
  }
  if (failure && !headerSent() && !writer.hijacked()) {
    writer.ResetTo(500);
  } else if (failure) {
    writer.Abort();  // part of a response is out; the only safe end is to close
  }
}

awaitable<bool> Connection::waitForRequest(bool first) {
  if (begin_ != end_) co_return true;  // pipelined
  if (draining_) co_return false;
  const auto& t = config_.timeouts;
  // Between requests the idle limit applies (the read limit when no idle limit is set).
  auto idle = t.idle.count() > 0 ? t.idle : t.read;
  setReadDeadline(first ? After(t.read_header.count() > 0 ? t.read_header : t.read) : After(idle));
  shrinkBuffer();
  // Straight to the stream when no background read is under way: one frame less while idle.
  bool ok;
  if (watch_.get() != Watch::kNone) {
    ok = bool(co_await fill(config_.max_header_bytes + 1));
  } else {
    ok = bool(co_await readMore(config_.max_header_bytes + 1));
  }
  co_return ok;
}

awaitable<Connection::Step> Connection::serveOne(bool first) {
  parser_.Reset(config_.max_header_bytes);
  ++seq_;
  phase_.Move(Phase::kHeader);
  sent_.Move(Sent::kNothing);
  body_refused_ = false;
  const auto& t = config_.timeouts;
  const size_t header_cap = config_.max_header_bytes + 1;
  if (!first) setReadDeadline(After(t.read_header.count() > 0 ? t.read_header : t.read));

  http::Request request;
  TimePoint request_start = Clock::now();
  for (;;) {
    auto state = parser_.ParseHeader(buffered(), request);
    if (state == RequestParser::State::kHeaderDone) break;
    if (state == RequestParser::State::kRefused) {
      co_await refuse(parser_.refusal());
      co_return Step::kClose;
    }
    if (auto r = co_await fill(header_cap); !r) {
      // A client that never finishes its header is cut without an answer.
      co_return Step::kClose;
    }
  }
  begin_ += parser_.header_bytes();
  fillRequest(request);
  current_cancel_ = request.cancel;
  setReadDeadline(After(t.read, request_start));
  setWriteDeadline(After(t.write));
  close_after_ = close_after_ || !parser_.keep_alive() || draining_;

  if (parser_.has_body()) {
    request.body = std::make_unique<RequestBody>(shared_from_this(), seq_, request.content_length);
  }
  Writer writer(*this, request);
  handler_start_ = Clock::now();
  phase_.Move(Phase::kHandling);
  may_watch_ = !parser_.upgrade();
  if (parser_.body_done()) wantBackgroundRead();
  co_await callHandler(request, writer);
  bg_start_at_ = kNever;
  if (writer.hijacked()) co_return Step::kClose;
  phase_.Move(Phase::kCompleting);
  if (body_refused_ && !headerSent()) writer.ResetTo(400);
  if (auto r = co_await writer.Finish(); !r) co_return Step::kClose;
  if (!parser_.body_done() && !close_after_) {
    if (!co_await discardBody()) close_after_ = linger_ = true;
  } else if (!parser_.body_done()) {
    linger_ = true;
  }
  setWriteDeadline(kNever);
  if (close_after_ || broken()) co_return Step::kClose;
  phase_.Move(Phase::kWaiting);
  co_return Step::kNext;
}

awaitable<void> Connection::finish() {
  phase_.Move(Phase::kClosing);
  timer_.cancel();
  timer_armed_ = false;
  if (!stream_) co_return;
  if (!broken()) {
    // Let the last response leave before the socket goes; bounded so a peer that stopped
    // reading cannot hold us.
    write_deadline_ = Clock::now() + kCloseGrace;
    arm();
    co_await stream_->ShutdownWrite();
    if (linger_ && watch_.get() != Watch::kPending) {
      // Closing with unread input makes the kernel answer with a reset, which can destroy the
      // response we just sent before the client reads it.
      read_deadline_ = Clock::now() + kCloseGrace;
      begin_ = end_ = 0;
      while (!timedOut()) {
        reading_ = true;
        arm();
        auto n = co_await stream_->ReadSome({buf_.data(), buf_.size()});
        reading_ = false;
        if (!n) break;
      }
    }
    timer_.cancel();
  }
  stream_->Close();
  phase_.Move(Phase::kClosed);
}

awaitable<void> Connection::Run(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  c.drain_sub_ = c.drain_.OnCancel([weak = c.weak_from_this()] {
    if (auto s = weak.lock()) s->onDrain();
  });
  bool first = true;
  while (c.stream_ && c.phase_.get() != Phase::kHijacked) {
    if (!co_await c.waitForRequest(first)) break;
    Step step = co_await c.serveOne(first);
    first = false;
    if (step == Step::kClose) break;
  }
  c.drain_sub_.Reset();
  if (c.phase_.get() != Phase::kHijacked) co_await c.finish();
  // Wait for a background read to notice the close, so it never outlives its buffer's use.
  if (c.watch_ == Watch::kPending) co_await c.bg_done_.Wait();
}

}  // namespace

awaitable<void> ServeHttp1(std::unique_ptr<http::Stream> stream, server::ConnectionInfo info,
                           const server::ServerConfig& config, server::DrainSignal& drain) {
  // Not a coroutine itself: one frame less per connection.
  return Connection::Run(
      std::make_shared<Connection>(std::move(stream), std::move(info), config, drain));
}

}  // namespace quarrow::net::http1
