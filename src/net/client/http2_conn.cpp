/*
 * Runs HTTP/2 client exchanges over one byte stream, with nghttp2 used in memory mode. readLoop
 * feeds received bytes into the session. writeLoop drains the session's output in batches and is
 * woken through write_event_ whenever something new may be sendable. Each request becomes an
 * H2Stream, shared by the streams_ map, RoundTrip and the Http2Body handed to the caller. The
 * nghttp2 callbacks fill in its response, trailers and body bytes, then set its event to wake
 * whoever waits. Receive windows are not updated automatically: bytes are given back only as the
 * body reader consumes or drops them. fail() tears the connection down once, marking every open
 * stream cut and, where certain, not processed.
 */
#include "net/client/http2_conn.h"

#include "net/http/numbers.h"
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "net/client/errors.h"
#include "net/client/event.h"
#include "net/http/headers.h"

namespace quarrow::net::client::detail {
namespace {

// This is the receive window each stream starts with, advertised in the SETTINGS frame that Start
// sends.
constexpr int32_t kStreamWindow = 256 * 1024;
// Start raises the connection-level receive window to this size.
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// writeLoop stops collecting output once it reaches this size, so one write may exceed it by the
// last chunk the session handed over.
constexpr size_t kWriteBatch = 64 * 1024;
constexpr size_t kBodyChunk = 16 * 1024;

// One exchange on the connection.
struct H2Stream {
  // The event runs on the connection's executor, the same one the loops and callbacks use.
  explicit H2Stream(asio::any_io_executor ex) : event(ex) {}
  // Stays -1 until nghttp2_submit_request assigns the stream id.
  int32_t id = -1;
  // Replaced by a fresh object whenever an interim 1xx head arrives.
  std::unique_ptr<ClientResponse> response = std::make_unique<ClientResponse>();
  bool headers_done = false;
  bool closed = false;
  // Filled in by onStreamClose; 0 means the stream ended cleanly.
  uint32_t error_code = 0;
  std::string data;  // received body bytes not yet read
  // Unread bytes run from data_pos to the end of data; both are cleared once everything is read.
  size_t data_pos = 0;
  std::optional<http::Headers> trailers;
  AsyncEvent event;  // wakes whoever waits for headers or body bytes
  // Set once nobody reads the body any more. New DATA is then consumed at once instead of being
  // buffered.
  bool abandoned = false;

  // The request body, owned here while it is being sent.
  std::unique_ptr<http::Body> body;
  // Holds one chunk read from the request body. body_pos..body_end is the part readBodyCb has not
  // yet passed to nghttp2.
  std::vector<char> body_buf;
  size_t body_pos = 0;
  size_t body_end = 0;
  bool body_eof = false;
  // True while a pumpBody is fetching the next chunk; it keeps to one fetch per stream at a time.
  bool body_reading = false;
  bool request_sent = false;  // the body's end went out
  bool headers_sent = false;  // the request's HEADERS frame went out
  bool not_processed = false;  // the origin said, or it is certain, that it never acted on it
  bool cut = false;  // still open when the connection failed
  std::optional<Error> body_error;
  std::optional<Error> malformed;  // the origin's response could not be read
};

// Connection-specific fields that HTTP/2 forbids.
bool isConnectionSpecific(std::string_view name) {
  // Case is ignored. Host is carried by :authority instead, and Content-Length is added again from
  // request.content_length.
  for (std::string_view n : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                             "Upgrade", "Host", "Content-Length"}) {
    if (http::EqualFold(name, n)) return true;
  }
  return false;
}

// Lowercases ASCII letters only; HTTP/2 field names must be lowercase on the wire.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

class Http2Conn;

class Http2Body : public http::Body {
 public:
  Http2Body(std::shared_ptr<Http2Conn> conn, std::shared_ptr<H2Stream> stream, int64_t length)
      : conn_(std::move(conn)), stream_(std::move(stream)), length_(length) {}
  ~Http2Body() override;
  awaitable<Result<size_t>> Read(std::span<char> out) override;
  int64_t Length() const override { return length_; }
  const http::Headers* Trailers() const override {
    return stream_->trailers ? &*stream_->trailers : nullptr;
  }
  // True when bytes are buffered, the stream has ended, or a cancel error is waiting. In each case
  // a Read would not wait.
  bool Ready() const override {
    return stream_->data_pos < stream_->data.size() || stream_->closed ||
           (stream_->body_error && stream_->abandoned);
  }

 private:
  std::shared_ptr<Http2Conn> conn_;
  std::shared_ptr<H2Stream> stream_;
  int64_t length_;
  // Holds the cancel hook that RoundTrip installs for the body phase.
  http::CancelSignal::Subscription cancel_sub_;
  friend class Http2Conn;
};

class Http2Conn final : public Conn {
 public:
  Http2Conn(std::unique_ptr<http::Stream> stream, std::string peer,
            std::chrono::steady_clock::duration idle_timeout)
      : stream_(std::move(stream)),
        peer_(std::move(peer)),
        idle_timeout_(idle_timeout),
        write_event_(stream_->executor()),
        idle_timer_(stream_->executor()) {}
  // fail() leaves the session alive, so it is freed only here; session_ is null only when Start
  // could not create it.
  ~Http2Conn() override {
    if (session_) nghttp2_session_del(session_);
  }

  Result<void> Start();

  bool Multiplexed() const override { return true; }
  // Counts this side's open streams against the origin's MAX_CONCURRENT_STREAMS, then asks nghttp2
  // whether the session still accepts a new request.
  bool CanTakeRequest() const override {
    if (closed_ || goaway_ || !session_) return false;
    uint32_t max =
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return streams_.size() < max && nghttp2_session_check_request_allowed(session_);
  }
  bool Closed() const override { return closed_; }
  // Close goes through fail, so every open stream is woken with a connection-closed error.
  void Close() override { fail(Error("connection closed", ErrorKind::kNetwork)); }

  awaitable<Result<std::unique_ptr<ClientResponse>>> RoundTrip(
      ClientRequest& request, const ParsedUrl& url, const ExchangeOptions& options) override;

  awaitable<Result<size_t>> ReadBody(H2Stream& st, std::span<char> out);
  void Abandon(H2Stream& st);
  // Only a stream that has an id and is still open gets RST_STREAM(CANCEL). The frame is queued in
  // the session, and writeLoop is woken to send it.
  void Reset(H2Stream& st) {
    if (!st.closed && st.id > 0 && session_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
      write_event_.Set();
    }
  }

 private:
  // Returns the receive window that `n` body bytes of `st` held once they are read or dropped.
  void giveBack(const H2Stream& st, size_t n);
  awaitable<void> readLoop();
  awaitable<void> writeLoop();
  awaitable<void> pumpBody(std::shared_ptr<H2Stream> st);
  void fail(Error error);
  void streamEnded();
  Error streamError(const H2Stream& st) const;
  // Records why a response cannot be read and makes nghttp2 reset the stream.
  int refuseMalformed(H2Stream& st, std::string_view what);

  static ssize_t readBodyCb(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* user);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user);
  static int onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int onFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int error, void* user);

  H2Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  std::unique_ptr<http::Stream> stream_;
  std::string peer_;
  std::chrono::steady_clock::duration idle_timeout_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  AsyncEvent write_event_;
  asio::steady_timer idle_timer_;
  // Incremented by each new exchange and each time the idle timer is armed; a timer that fires
  // with an older value does nothing.
  uint64_t idle_generation_ = 0;
  bool closed_ = false;
  bool goaway_ = false;
  // INT32_MAX means no GOAWAY has been received.
  int32_t goaway_last_id_ = INT32_MAX;  // streams above it were not processed
  std::optional<Error> conn_error_;
};

Http2Body::~Http2Body() { conn_->Abandon(*stream_); }
awaitable<Result<size_t>> Http2Body::Read(std::span<char> out) {
  return conn_->ReadBody(*stream_, out);
}

Result<void> Http2Conn::Start() {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &onFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &onFrameNotSend);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Window updates follow the reader of each body, so a slow reader slows its origin.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The connection is the session's user data, which every static callback casts back.
  int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Fail("http2: creating session", ErrorKind::kNetwork);
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  // Server push is disabled, and each stream's initial window is set to kStreamWindow.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  // Each loop holds a shared_ptr, so the connection lives at least until both loops end. The loops
  // start after the SETTINGS frame is queued, so the first write carries it.
  auto self = std::static_pointer_cast<Http2Conn>(shared_from_this());
  auto ex = stream_->executor();
  asio::co_spawn(
      ex, [self]() { return self->readLoop(); }, asio::detached);
  asio::co_spawn(
      ex, [self]() { return self->writeLoop(); }, asio::detached);
  return {};
}

awaitable<void> Http2Conn::readLoop() {
  std::vector<char> buf(kReadChunk);
  while (!closed_) {
    auto n = co_await stream_->ReadSome(buf);
    if (!n) {
      fail(n.error().Is(ErrorKind::kEof) ? UnexpectedEofError("read") : n.error());
      co_return;
    }
    // The callbacks run synchronously inside this call and may end streams or queue frames such as
    // WINDOW_UPDATE. That is why the writer is woken after each read.
    auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf.data()), *n);
    if (used < 0) {
      fail(Error(std::string("http2: ") + nghttp2_strerror(int(used)), ErrorKind::kNetwork));
      co_return;
    }
    write_event_.Set();
  }
}

awaitable<void> Http2Conn::writeLoop() {
  std::string out;
  while (!closed_) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      // Any nonzero n is a chunk of output; 0 means nothing more is queued right now.
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fail(Error(std::string("http2: ") + nghttp2_strerror(int(n)), ErrorKind::kNetwork));
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), size_t(n));
    }
    if (!out.empty()) {
      asio::const_buffer b(out.data(), out.size());
      auto w = co_await stream_->WriteAll(std::span<const asio::const_buffer>(&b, 1));
      if (!w) {
        fail(w.error());
        co_return;
      }
      // The batch may have stopped at kWriteBatch, so the session is drained again before the loop
      // waits.
      continue;
    }
    // A session that wants neither to read nor to write is finished, for example after GOAWAY once
    // its streams are done.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      fail(Error("http2: session ended", ErrorKind::kNetwork));
      co_return;
    }
    // There is no suspension between the empty mem_send and this Reset, so no wake-up can be lost.
    write_event_.Reset();
    co_await write_event_.Wait();
  }
}

void Http2Conn::fail(Error error) {
  // Only the first failure counts; its error stays in conn_error_ for every stream that reports it
  // later.
  if (closed_) return;
  closed_ = true;
  conn_error_ = std::move(error);
  stream_->Close();
  idle_timer_.cancel();
  write_event_.Set();
  for (auto& [id, st] : streams_) {
    // A stream counts as not processed if its HEADERS never went out, or if its id is above the
    // origin's GOAWAY last id.
    if (!st->headers_sent || id > goaway_last_id_) st->not_processed = true;
    st->cut = true;
    st->closed = true;
    st->event.Set();
  }
  // The waiters still hold shared_ptrs to their streams, so the streams outlive the map.
  streams_.clear();
  // Reports a non-reusable end, telling the owner the connection is gone.
  if (on_exchange_end) on_exchange_end(false);
}

void Http2Conn::streamEnded() {
  // Reports a reusable end each time a stream ends.
  if (on_exchange_end) on_exchange_end(true);
  if (!streams_.empty() || closed_) return;
  // Idle: close after the idle time unless a new exchange starts first.
  uint64_t generation = ++idle_generation_;
  idle_timer_.expires_after(idle_timeout_);
  std::weak_ptr<Conn> weak = weak_from_this();
  idle_timer_.async_wait([weak, generation](boost::system::error_code ec) {
    auto self = std::static_pointer_cast<Http2Conn>(weak.lock());
    // A stale generation, or a stream that opened in the meantime, means the connection is in use
    // again.
    if (ec || !self || self->idle_generation_ != generation || !self->streams_.empty()) return;
    self->Close();
  });
}

int Http2Conn::refuseMalformed(H2Stream& st, std::string_view what) {
  st.malformed = Error("http2: " + std::string(what) + " in response", ErrorKind::kNetwork);
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets the stream
}

// Precedence: a malformed response first, then a refused stream, then not processed (wrapping the
// connection's cause), then the connection error for cut streams, and otherwise the reset code's
// text.
Error Http2Conn::streamError(const H2Stream& st) const {
  if (st.malformed) return *st.malformed;
  if (st.error_code == NGHTTP2_REFUSED_STREAM) {
    return Error("http2: stream refused", ErrorKind::kNetwork);
  }
  if (st.not_processed) {
    Error cause = conn_error_ ? *conn_error_ : Error("connection closed", ErrorKind::kNetwork);
    return Error("http2: request not processed", std::move(cause));
  }
  if (st.cut && conn_error_) return *conn_error_;
  return Error(std::string("http2: stream reset: ") + nghttp2_http2_strerror(st.error_code),
               ErrorKind::kNetwork);
}

awaitable<Result<std::unique_ptr<ClientResponse>>> Http2Conn::RoundTrip(
    ClientRequest& request, const ParsedUrl& url, const ExchangeOptions& options) {
  if (closed_)
    co_return Fail(conn_error_ ? *conn_error_ : Error("connection closed", ErrorKind::kNetwork));
  auto self = std::static_pointer_cast<Http2Conn>(shared_from_this());
  auto st = std::make_shared<H2Stream>(stream_->executor());
  // Any idle timer already started now finds a stale generation.
  ++idle_generation_;  // no longer idle

  std::vector<std::pair<std::string, std::string>> fields;
  // A Host field given by the caller becomes :authority; otherwise the URL's authority is used.
  std::string authority(request.headers.Get("Host"));
  if (authority.empty()) authority = url.Authority();
  fields.emplace_back(":method", request.method);
  fields.emplace_back(":scheme", url.scheme);
  fields.emplace_back(":authority", authority);
  fields.emplace_back(":path", url.target);
  for (const auto& f : request.headers) {
    if (isConnectionSpecific(f.name)) continue;
    // TE is forwarded only with the value "trailers".
    if (http::EqualFold(f.name, "Te") && !http::EqualFold(f.value, "trailers")) continue;
    fields.emplace_back(lower(f.name), f.value);
  }
  if (request.body && request.content_length >= 0) {
    fields.emplace_back("content-length", std::to_string(request.content_length));
  }
  if (options.add_gzip) fields.emplace_back("accept-encoding", "gzip");
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  // The entries point into the strings of fields, which must stay alive until the submit call
  // below.
  for (auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                   n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  if (request.body) {
    // The stream takes ownership of the request body. readBodyCb receives a raw pointer to the
    // stream, which the streams_ map keeps alive.
    st->body = std::move(request.body);
    provider.source.ptr = st.get();
    provider.read_callback = &readBodyCb;
  }
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                      st->body ? &provider : nullptr, st.get());
  if (id < 0) {
    co_return Fail(Error(std::string("http2: ") + nghttp2_strerror(id), ErrorKind::kNetwork));
  }
  st->id = id;
  // The stream is entered before the writer is woken, so callbacks for its frames can find it.
  streams_[id] = st;
  write_event_.Set();

  bool canceled = false;
  bool timed_out = false;
  http::CancelSignal::Subscription sub;
  if (request.cancel) {
    // A cancel resets the stream and wakes the wait loop below.
    sub = request.cancel->OnCancel([&canceled, st, this] {
      canceled = true;
      Reset(*st);
      st->event.Set();
    });
  }
  // The wait for the answer starts once the request is out, body included.
  std::optional<Watchdog> header_limit;
  // The limit is armed only after the whole request body has gone out. It is re-checked after each
  // wake, since readBodyCb sets the event when the body's end is sent.
  auto arm_header_limit = [&] {
    if (header_limit || options.response_header_timeout.count() <= 0) return;
    if (st->body && !st->request_sent) return;
    header_limit.emplace(stream_->executor(), options.response_header_timeout,
                         [&timed_out, st, this] {
                           timed_out = true;
                           Reset(*st);
                           st->event.Set();
                         });
  };
  arm_header_limit();
  while (!st->headers_done && !st->closed && !canceled && !timed_out) {
    st->event.Reset();
    co_await st->event.Wait();
    arm_header_limit();
  }
  if (header_limit) header_limit->Disarm();
  // If headers_done is still false here, the stream closed or the connection failed before a final
  // head arrived.
  if (canceled || timed_out || !st->headers_done) {
    Reset(*st);
    // Marking the stream abandoned makes any later DATA be consumed at once.
    st->abandoned = true;
    if (canceled) co_return Fail(CanceledError());
    if (timed_out) {
      co_return Fail(Error("net/http: timeout awaiting response headers", ErrorKind::kTimeout));
    }
    // Tells the caller the request never reached the origin, so it may be retried elsewhere.
    if (st->not_processed && options.not_processed) *options.not_processed = true;
    co_return Fail(streamError(*st));
  }
  auto response = std::move(st->response);
  // The body shares the stream and holds the connection, keeping both alive while it is read.
  response->body = std::make_unique<Http2Body>(self, st, response->content_length);
  if (request.cancel) {
    auto* body = static_cast<Http2Body*>(response->body.get());
    // After the head has arrived, a cancel resets the stream and stores an error. ReadBody returns
    // that error ahead of any bytes still buffered.
    body->cancel_sub_ = request.cancel->OnCancel([st, this] {
      Reset(*st);
      st->abandoned = true;
      st->body_error = CanceledError();
      st->event.Set();
    });
  }
  co_return response;
}

awaitable<Result<size_t>> Http2Conn::ReadBody(H2Stream& st, std::span<char> out) {
  for (;;) {
    // A canceled body fails even if bytes are still buffered.
    if (st.body_error && st.abandoned) co_return Fail(*st.body_error);
    if (st.data_pos < st.data.size()) {
      size_t n = std::min(out.size(), st.data.size() - st.data_pos);
      std::memcpy(out.data(), st.data.data() + st.data_pos, n);
      st.data_pos += n;
      if (st.data_pos == st.data.size()) st.data.clear(), st.data_pos = 0;
      // Each read returns the window of the bytes it handed out, so the origin is throttled by the
      // reader.
      giveBack(st, n);
      co_return n;
    }
    if (st.closed) {
      // A stream that ended cleanly keeps its body when the connection goes afterwards (an
      // origin closing after GOAWAY).
      if (st.error_code != 0 || st.cut) co_return Fail(streamError(st));
      co_return size_t{0};
    }
    st.event.Reset();
    co_await st.event.Wait();
  }
}

void Http2Conn::giveBack(const H2Stream& st, size_t n) {
  // After fail() nothing more can be sent, so window updates are skipped.
  if (n == 0 || !session_ || closed_) return;
  // A stream that has ended has no window of its own left, but the bytes it buffered still
  // count against the connection's: without this, bodies read after their end would shrink
  // the connection window until the origin could send nothing at all.
  if (st.closed) {
    nghttp2_session_consume_connection(session_, n);
  } else {
    nghttp2_session_consume(session_, st.id, n);
  }
  write_event_.Set();
}

// Returns the window of the unread bytes, drops them, and resets the stream if it is still open.
void Http2Conn::Abandon(H2Stream& st) {
  st.abandoned = true;
  giveBack(st, st.data.size() - st.data_pos);
  st.data.clear();
  st.data_pos = 0;
  Reset(st);
}

awaitable<void> Http2Conn::pumpBody(std::shared_ptr<H2Stream> st) {
  // Keeps the connection alive while the body read below is pending.
  auto self = shared_from_this();
  // co_spawn may start us inline, inside the library's send call that asked for data: let that
  // call return (and mark the stream deferred) before data can be resumed.
  co_await asio::post(stream_->executor(), asio::use_awaitable);
  if (st->body_buf.empty()) st->body_buf.resize(kBodyChunk);
  // This read may take as long as the body's source needs; other streams keep flowing meanwhile.
  auto n = co_await st->body->Read(st->body_buf);
  st->body_reading = false;
  // If the stream or the connection ended meanwhile, the chunk is dropped.
  if (closed_ || st->closed) co_return;
  // A failing request body resets the stream; the error is recorded on the stream.
  if (!n) {
    st->body_error = Error("http: reading request body", n.error());
    Reset(*st);
    co_return;
  }
  st->body_pos = 0;
  st->body_end = *n;
  // An empty read marks the end; readBodyCb then sends the END_STREAM flag on its next call.
  if (*n == 0) st->body_eof = true;
  // Resuming makes nghttp2 call readBodyCb again on its next send, and the writer is woken to make
  // that send happen.
  nghttp2_session_resume_data(session_, st->id);
  write_event_.Set();
}

// There are three cases. Buffered bytes are copied out: with length 16384 and 10000 bytes left, it
// returns 10000. At the end it returns 0 with the EOF flag. Otherwise it starts a fetch and
// defers.
ssize_t Http2Conn::readBodyCb(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Http2Conn*>(user);
  auto* st = static_cast<H2Stream*>(source->ptr);
  if (st->body_pos < st->body_end) {
    size_t n = std::min(length, st->body_end - st->body_pos);
    std::memcpy(buf, st->body_buf.data() + st->body_pos, n);
    st->body_pos += n;
    return ssize_t(n);
  }
  if (st->body_eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // request_sent lets RoundTrip arm the response-header limit once it wakes.
    st->request_sent = true;
    st->event.Set();
    return 0;
  }
  // nghttp2 may call again while data is deferred; the flag keeps it to one pumpBody.
  if (!st->body_reading) {
    st->body_reading = true;
    // The shared_ptr from the map is passed on, so the pump keeps the stream alive.
    auto it = self->streams_.find(st->id);
    if (it != self->streams_.end()) {
      asio::co_spawn(self->stream_->executor(), self->pumpBody(it->second), asio::detached);
    }
  }
  return NGHTTP2_ERR_DEFERRED;
}

int Http2Conn::onBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*) { return 0; }

int Http2Conn::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                        void* user) {
  auto* self = static_cast<Http2Conn*>(user);
  // Fields for streams no longer in the map (ended or reset) are ignored.
  H2Stream* st = self->find(frame->hd.stream_id);
  if (!st) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Fields arriving after the final head are trailers.
  if (st->headers_done) {
    if (!st->trailers) st->trailers.emplace();
    st->trailers->AddCanonical(http::CanonicalHeaderKey(n), std::string(v));
    return 0;
  }
  if (n == ":status") {
    auto status = http::ParseStatusCode(v);
    // A refused status makes nghttp2 reset the stream, and the reason is kept for streamError.
    if (!status) return self->refuseMalformed(*st, "malformed :status");
    st->response->status = *status;
    return 0;
  }
  // Pseudo-headers other than :status are dropped.
  if (!n.empty() && n.front() == ':') return 0;
  // content-length is parsed into the response and also kept as an ordinary field.
  if (n == "content-length") {
    auto len = http::ParseContentLength(v);
    if (!len) return self->refuseMalformed(*st, "malformed content-length");
    st->response->content_length = *len;
  }
  st->response->headers.AddCanonical(http::CanonicalHeaderKey(n), std::string(v));
  return 0;
}

int Http2Conn::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Conn*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    self->goaway_ = true;
    // Taking the minimum keeps the lowest last id across several GOAWAY frames.
    self->goaway_last_id_ = std::min(self->goaway_last_id_, frame->goaway.last_stream_id);
    // The connection stays open for streams in flight, but CanTakeRequest now refuses new ones.
    if (self->on_exchange_end) self->on_exchange_end(true);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* st = self->find(frame->hd.stream_id);
  if (!st || st->headers_done) return 0;
  // For a 1xx head, the response is replaced and headers_done stays false, so the interim fields
  // are dropped and the wait goes on.
  if (st->response->status >= 100 && st->response->status < 200) {
    st->response = std::make_unique<ClientResponse>();  // interim answer: the real one follows
    return 0;
  }
  st->headers_done = true;
  st->response->proto = "HTTP/2.0";
  st->response->proto_major = 2;
  st->response->proto_minor = 0;
  st->event.Set();
  return 0;
}

int Http2Conn::onDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                           const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Http2Conn*>(user);
  H2Stream* st = self->find(stream_id);
  // Data for an unknown or abandoned stream has no reader, so its window is returned at once.
  if (!st || st->abandoned) {
    // Nobody reads it: give the window back at once.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  // The bytes are buffered until ReadBody hands them out and returns their window.
  st->data.append(reinterpret_cast<const char*>(data), len);
  st->event.Set();
  return 0;
}

int Http2Conn::onStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* self = static_cast<Http2Conn*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  // The stream is copied out before the erase, so it survives until its waiters are woken.
  auto st = it->second;
  self->streams_.erase(it);
  st->closed = true;
  st->error_code = error_code;
  // RFC 9113 §8.7: a refused stream, or one above the last ID of a GOAWAY (nghttp2 closes those
  // as refused), was not processed and may go out again on another connection.
  if (error_code == NGHTTP2_REFUSED_STREAM || stream_id > self->goaway_last_id_) {
    // A stream that already received its final head counts as processed.
    if (!st->headers_done) st->not_processed = true;
  }
  st->event.Set();
  // May start the idle timer if this was the last open stream.
  self->streamEnded();
  return 0;
}

int Http2Conn::onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<Http2Conn*>(user);
  // fail() uses this mark to tell whether the request reached the origin.
  if (H2Stream* st = self->find(frame->hd.stream_id)) st->headers_sent = true;
  return 0;
}

// A request whose HEADERS could not go out (the origin sent GOAWAY first) never reached it.
int Http2Conn::onFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<Http2Conn*>(user);
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  auto st = it->second;
  // The stream is ended here, with no RST_STREAM involved, and its waiter is woken with a
  // not-processed error.
  self->streams_.erase(it);
  st->not_processed = true;
  st->closed = true;
  st->event.Set();
  self->streamEnded();
  return 0;
}

}  // namespace

std::shared_ptr<Conn> NewHttp2Conn(std::unique_ptr<http::Stream> stream, std::string peer,
                                   std::chrono::steady_clock::duration idle_timeout) {
  auto conn = std::make_shared<Http2Conn>(std::move(stream), std::move(peer), idle_timeout);
  // A failed Start still returns a connection, but a closed one: CanTakeRequest refuses it, and
  // RoundTrip fails with its error.
  if (auto r = conn->Start(); !r) {
    conn->Close();
  }
  return conn;
}

}  // namespace quarrow::net::client::detail
