/*
 * Runs one HTTP/2 server connection on an nghttp2 session whose static callbacks feed incoming
 * frames into per-stream StreamState objects and pull response bytes back out. A request's header
 * block collects on `receiving_`. When the block completes, requestHeadersDone fills the request,
 * arms its deadlines and spawns a runHandler coroutine. Each response moves through the Response
 * state machine: QueueSubmit parks its header, submitQueued hands it to nghttp2, and readResponse
 * and sendData frame the buffered body into `out_` for the writer loop that wakeWriter signals.
 * Streams are owned jointly by `streams_` and the handler, so either may finish first, and two
 * token buckets end the connection on reset or control-frame floods.
 */
#include "net/http2/connection.h"

#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "net/http/failure.h"
#include "logger/logger.h"
#include "net/http2/stream_io.h"

namespace quarrow::net::http2::detail {
namespace {

// Frames are gathered into writes of about this size: few syscalls and TLS records, yet a busy
// connection never builds a large backlog in memory.
constexpr size_t kWriteBatch = 64 * 1024;

// Recovers the Connection that initSession registered as the session's user data.
Connection* Self(void* user_data) { return static_cast<Connection*>(user_data); }

// Yields the raw StreamState pointer attached in onBeginHeaders, or null for a stream nghttp2 does
// not know or that has none attached.
StreamState* StreamOf(nghttp2_session* session, int32_t id) {
  return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(session, id));
}

}  // namespace

// `ex_` is read from `stream_` after the move, which works because `stream_` is declared first and
// so is initialized first. The session itself is created later by initSession.
Connection::Connection(std::unique_ptr<http::Stream> stream, net::server::ConnectionInfo info,
                       const net::server::ServerConfig& config, const Http2Settings& settings)
    : stream_(std::move(stream)),
      ex_(stream_->executor()),
      info_(std::move(info)),
      config_(config),
      settings_(settings),
      write_ready_(ex_),
      deadline_timer_(ex_),
      done_(ex_),
      resets_(settings.reset_burst, settings.reset_rate, Clock::now()),
      control_(settings.control_burst, settings.control_rate, Clock::now()) {}

// `session_` stays null if initSession never created a session.
Connection::~Connection() {
  if (session_) nghttp2_session_del(session_);
}

nghttp2_session_callbacks* Connection::callbacks() {
  // Built once per process by a function-local static and shared by every connection. readResponse
  // is absent here because each response attaches it through its data provider in submit.
  static nghttp2_session_callbacks* callbacks = [] {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, onInvalidFrame);
    nghttp2_session_callbacks_set_send_data_callback(cb, sendData);
    return cb;
  }();
  return callbacks;
}

Result<void> Connection::initSession() {
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) return Fail("http2: out of memory");
  // Window updates follow the handler's reads, not the arrival of bytes.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Caps how many queued acknowledgements (SETTINGS and PING ACKs) may pile up before nghttp2
  // gives up on the peer.
  nghttp2_option_set_max_outbound_ack(opt, settings_.max_outbound_ack);
  // Closed streams are not kept, so onStreamClose is the last time a stream's state is seen.
  nghttp2_option_set_no_closed_streams(opt, 1);
  // Our own reset accounting answers first; the library's stays behind it as a backstop.
  nghttp2_option_set_stream_reset_rate_limit(opt,
                                             std::max<uint64_t>(1000, 2 * settings_.reset_burst),
                                             std::max<uint64_t>(33, 2 * settings_.reset_rate));
  // The session takes the options' values at creation, so `opt` can be freed straight after. With
  // reset_burst 100 and reset_rate 10, the floors hand the library 1000 and 33; a burst of 800
  // would give 1600.
  int rv = nghttp2_session_server_new2(&session_, callbacks(), this, opt);
  nghttp2_option_del(opt);
  if (rv != 0) return Fail(std::string("http2: session: ") + nghttp2_strerror(rv));

  // Submitted to the client as our SETTINGS; the stream window cast assumes it fits in 32 bits.
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(settings_.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.max_header_list_size},
      // No priority tree to maintain: PRIORITY floods cost nothing.
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  if (rv == 0) {
    // Stream id 0 widens the connection-level window, which SETTINGS_INITIAL_WINDOW_SIZE does not
    // touch.
    rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               settings_.connection_window);
  }
  if (rv != 0) return Fail(std::string("http2: settings: ") + nghttp2_strerror(rv));
  return {};
}

// ---- nghttp2 callbacks ---------------------------------------------------------------------

int Connection::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  Connection* c = Self(ud);
  // Only request HEADERS open a stream; a trailer block reuses the state already attached.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // Header blocks cannot interleave, so one deadline covers the block in progress;
  // requestHeadersDone clears it.
  if (!c->header_deadline_ && Limited(c->config_.timeouts.read_header)) {
    c->header_deadline_ = Clock::now() + c->config_.timeouts.read_header;
    c->WatchDeadline(*c->header_deadline_);
  }
  // `streams_` holds ownership, and nghttp2 only gets the raw pointer, which stays valid until
  // streamClosed erases the entry.
  auto st = std::make_shared<StreamState>(*c, frame->hd.stream_id, c->ex_);
  st->request.headers.reserve(12);  // typical browser requests: no regrowth
  st->header_map.reserve(16);       // nor typical responses (a cache HIT replays about ten)
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, st.get());
  c->receiving_ = st.get();
  c->streams_.emplace(frame->hd.stream_id, std::move(st));
  return 0;
}

int Connection::onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Connection* c = Self(ud);
  // Fields nearly always belong to the block just begun, which skips the session lookup.
  StreamState* st = c->receiving_ && c->receiving_->id == frame->hd.stream_id
                        ? c->receiving_
                        : StreamOf(session, frame->hd.stream_id);
  // Once over the limit, later fields are skipped and requestHeadersDone answers 431.
  if (!st || st->header_overflow) return 0;
  // The size the client was told it may send, counted as SETTINGS_MAX_HEADER_LIST_SIZE is.
  st->header_bytes += namelen + valuelen + 32;
  if (st->header_bytes > c->settings_.max_header_list_size) {
    st->header_overflow = true;
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Any other category on a HEADERS frame is a trailer block.
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    st->sink.Add(n, v);
  } else {
    st->has_trailers_in = true;
    st->trailers_in.AddCanonical(http::CanonicalHeaderKey(n), std::string(v));
  }
  return 0;
}

int Connection::onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  Connection* c = Self(ud);
  const bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      StreamState* st = StreamOf(session, frame->hd.stream_id);
      if (!st) break;
      // A trailer block carrying END_STREAM ends the request body.
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        c->requestHeadersDone(*st, end_stream);
      } else if (end_stream) {
        st->in_ended = true;
        st->WakeReader();
      }
      break;
    }
    case NGHTTP2_DATA: {
      // An empty DATA frame without END_STREAM carries nothing, so it is charged like a control
      // frame to bound floods.
      if (frame->hd.length == 0 && !end_stream) c->countControlFrame();
      StreamState* st = StreamOf(session, frame->hd.stream_id);
      if (st && end_stream) {
        st->in_ended = true;
        st->WakeReader();
      }
      break;
    }
    case NGHTTP2_RST_STREAM:
      c->countReset();
      break;
    case NGHTTP2_PING:
    case NGHTTP2_SETTINGS:
      // ACKs answer our own frames and cost the client nothing, so they are not charged.
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) c->countControlFrame();
      break;
    case NGHTTP2_PRIORITY:
      c->countControlFrame();
      break;
    default:
      break;
  }
  return 0;
}

int Connection::onDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                            const uint8_t* data, size_t len, void*) {
  StreamState* st = StreamOf(session, stream_id);
  // Bytes for a stream already closed, or whose handler is done, are dropped.
  if (!st || st->body_dropped || st->closed) {
    // Nobody will read these bytes; give the window back at once.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  // The window is not returned here; ConsumeBody returns it as the handler reads, so `in_buf`
  // never exceeds the stream window.
  st->in_buf.append(reinterpret_cast<const char*>(data), len);
  st->WakeReader();
  return 0;
}

int Connection::onStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t code,
                              void* ud) {
  StreamState* st = StreamOf(session, stream_id);
  if (st) Self(ud)->streamClosed(*st, code);
  return 0;
}

int Connection::onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  // Only a HEADERS or DATA frame carrying END_STREAM completes a response.
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  StreamState* st = StreamOf(session, frame->hd.stream_id);
  if (!st) return 0;
  // A response that ends with END_STREAM has been submitted with its body done, so it is in
  // kDraining, the only state allowed to move to kComplete.
  st->response.Move(Response::kComplete);
  // The answer is out but the client is still sending a body nobody will read: stop it.
  if (!st->in_ended) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Connection::onInvalidFrame(nghttp2_session*, const nghttp2_frame*, int, void* ud) {
  // Refused and malformed streams cost us work and the client nothing: count them as resets.
  Self(ud)->countReset();
  return 0;
}

// NO_COPY path: nghttp2 supplies the 9-byte frame header, and the payload is copied straight from
// `out_buf`. padlen counts the pad-length byte itself, so padlen 5 writes the byte 4 and then four
// zero bytes.
int Connection::sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                         size_t length, nghttp2_data_source* source, void* ud) {
  Connection* c = Self(ud);
  auto* st = static_cast<StreamState*>(source->ptr);
  c->out_.append(reinterpret_cast<const char*>(framehd), 9);
  const size_t padlen = frame->data.padlen;
  if (padlen > 0) c->out_.push_back(char(padlen - 1));
  c->out_.append(st->out_buf.data() + st->out_off, length);
  if (padlen > 1) c->out_.append(padlen - 1, '\0');
  st->out_off += length;
  // Once fully framed, the buffer is reset so later writes start at offset zero.
  if (st->out_off == st->out_buf.size()) {
    st->out_buf.clear();
    st->out_off = 0;
  }
  // Wakes a handler blocked on buffer space.
  st->WakeWriter();
  // Pausing makes nghttp2 stop producing frames so the writer can flush a batch of about 64 KiB.
  return c->out_.size() >= kWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

// Under NO_COPY this only reports the length of the next DATA frame; sendData copies the bytes
// afterwards.
ssize_t Connection::readResponse(nghttp2_session*, int32_t, uint8_t*, size_t length,
                                 uint32_t* data_flags, nghttp2_data_source* source, void* ud) {
  Connection* c = Self(ud);
  auto* st = static_cast<StreamState*>(source->ptr);
  if (st->Aborted()) return NGHTTP2_ERR_DEFERRED;  // its RST_STREAM is queued
  const size_t avail = st->OutPending();
  if (avail > 0) {
    // For example, with a frame budget of 16384 and 40000 bytes buffered, 16384 go now and 23616
    // wait for the next call.
    size_t n = std::min(length, avail);
    *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    // EOF is set only when this frame takes the last bytes of a finished body.
    if (st->BodyDone() && n == avail) c->finishBody(*st, data_flags);
    return ssize_t(n);
  }
  // The body is finished and nothing is left, so a zero-length final DATA frame is sent, or
  // trailers follow it.
  if (st->BodyDone()) {
    c->finishBody(*st, data_flags);
    return 0;
  }
  // Nothing buffered yet: resumed by the handler's next Write or by its return.
  st->response.Move(Response::kStalled);
  return NGHTTP2_ERR_DEFERRED;
}

// ---- frame handling ------------------------------------------------------------------------

void Connection::requestHeadersDone(StreamState& st, bool end_stream) {
  receiving_ = nullptr;
  header_deadline_.reset();
  if (end_stream) st.in_ended = true;
  http::Request& r = st.request;
  r.protocol = http::Protocol::kHttp2;
  r.proto_major = 2;
  r.proto_minor = 0;
  r.remote_addr = info_.remote_addr;
  r.is_tls = info_.is_tls;
  r.tls_server_name = info_.tls_server_name;
  // Overflow is checked before the sink finishes, because the sink never saw the skipped fields.
  if (st.header_overflow) {
    answerStatus(st, 431);
    return;
  }
  if (!st.sink.Finish(end_stream)) {
    answerStatus(st, 400);
    return;
  }
  st.is_head = r.method == "HEAD";
  st.expect_continue = http::EqualFold(r.headers.Get("Expect"), "100-continue");
  // The shared owner is needed for the body and the handler; a stream already erased gets neither.
  auto it = streams_.find(st.id);
  if (it == streams_.end()) return;
  if (!end_stream) r.body = MakeRequestBody(it->second, r.content_length);

  const auto now = Clock::now();
  // The read limit applies only while body bytes remain to arrive; the write limit always applies.
  if (!end_stream && Limited(config_.timeouts.read)) {
    st.read_deadline = now + config_.timeouts.read;
    WatchDeadline(st.read_deadline);
  }
  if (Limited(config_.timeouts.write)) {
    st.write_deadline = now + config_.timeouts.write;
    WatchDeadline(st.write_deadline);
  }
  startHandler(it->second);
}

void Connection::countControlFrame() {
  // Take fails once the bucket is empty, which ends the whole connection with ENHANCE_YOUR_CALM.
  if (!control_.Take(Clock::now())) {
    terminate(NGHTTP2_ENHANCE_YOUR_CALM, "http2: control frame flood");
  }
}

void Connection::countReset() {
  if (!resets_.Take(Clock::now())) {
    terminate(NGHTTP2_ENHANCE_YOUR_CALM, "http2: too many reset streams");
  }
}

void Connection::postCancel(StreamState& st) {
  // Posting keeps the handler's cancellation out of the nghttp2 callback. The lambda holds its own
  // copy of the cancel handle rather than a reference into `st`.
  asio::post(ex_, [signal = st.request.cancel] { signal->Cancel(); });
}

void Connection::streamClosed(StreamState& st, uint32_t code) {
  // Keeps the state alive, since the erase below may drop the last owner.
  auto keep = st.shared_from_this();
  if (receiving_ == &st) receiving_ = nullptr;
  st.closed = true;
  st.close_code = code;
  streams_.erase(st.id);
  // The handler is cancelled unless its response fully went out.
  if (!st.Complete()) postCancel(st);
  // Unread body bytes have their window returned.
  if (!st.in_ended) dropBody(st);
  // Wakes any handler waiting to read or write so it sees the stream closed.
  st.WakeReader();
  st.WakeWriter();
  becameIdleMaybe();
  // While draining, the writer rechecks whether the connection can now close.
  if (draining_) wakeWriter();
}

void Connection::dropBody(StreamState& st) {
  st.body_dropped = true;
  // Flow control is touched only while the transport is alive.
  if (st.InPending() > 0 && !dead_) nghttp2_session_consume(session_, st.id, st.InPending());
  st.in_buf = std::string();
  st.in_off = 0;
}

// With trailers present, EOF is paired with NO_END_STREAM so the trailer HEADERS frame carries
// END_STREAM instead.
void Connection::finishBody(StreamState& st, uint32_t* data_flags) {
  *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  if (st.trailer_map.empty()) return;
  HeaderBlock& trailers = st.trailer_block;
  trailers.Clear();
  trailers.AddFields(st.trailer_map);
  // If the trailer fields produce no entries, the DATA frame ends the stream plainly.
  if (trailers.empty()) return;
  trailers.ToNv(nv_);
  if (nghttp2_submit_trailer(session_, st.id, nv_.data(), nv_.size()) == 0) {
    *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
  }
}

// ---- handlers ------------------------------------------------------------------------------

void Connection::startHandler(std::shared_ptr<StreamState> st) {
  // idle() needs `handlers_` at zero, so the count rises before the coroutine exists.
  ++handlers_;
  // The shared_from_this copy keeps the connection alive while any handler runs, so a Connection
  // must be owned by a shared_ptr.
  asio::co_spawn(ex_, runHandler(shared_from_this(), std::move(st)), asio::detached);
}

awaitable<void> Connection::runHandler(std::shared_ptr<Connection> self,
                                       std::shared_ptr<StreamState> st) {
  StreamResponseWriter writer(st);
  std::string failure;
  bool failed = false;
  try {
    co_await self->config_.handler(st->request, writer);
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "unknown exception";
  }
  // Failure handling comes first: it may replace the answer with a 500 and end the body, and
  // finishResponse then returns early.
  if (failed) self->handlerFailed(*st, failure.c_str());
  self->finishResponse(*st);
  // The count drops only after the response is settled, so idle() cannot turn true while a
  // response is still being set up.
  --self->handlers_;
  self->becameIdleMaybe();
  self->notifyDone();
  if (self->draining_) self->wakeWriter();
}

void Connection::handlerFailed(StreamState& st, const char* what) {
  http::ReportFailure({.what = what,
                       .method = st.request.method,
                       .target = st.request.target,
                       .remote = info_.remote_addr});
  // An aborted stream's reset is queued already; nothing is left to answer.
  if (st.closed || dead_ || st.Aborted()) return;
  // Headers not yet handed to nghttp2 can still be replaced wholesale.
  if (!st.Submitted()) {
    // Nothing has gone out: the client gets a plain 500 instead of what was half-built.
    st.status = 0;
    st.header_map.Clear();
    st.trailer_map.Clear();
    st.out_buf = std::string();
    st.out_off = 0;
    st.bytes_written = 0;
    answerStatus(st, 500);
    return;
  }
  // Headers already went out, so the only signal left is a reset.
  AbortStream(st);
}

// Repeat calls do nothing, so a second failure does not queue a second reset.
void Connection::AbortStream(StreamState& st) {
  if (st.Aborted()) return;
  st.response.Move(Response::kAborted);
  st.WakeWriter();
  // Even with no session to tell, the stream is marked aborted so a waiting writer stops.
  if (st.closed || dead_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
  wakeWriter();
}

void Connection::finishResponse(StreamState& st) {
  // Unread request body is discarded first, whatever happens to the response.
  dropBody(st);
  if (st.BodyDone() || st.Aborted()) return;
  if (st.closed || dead_) {
    st.EndBody();
    return;
  }
  // A handler that never set a status answers 200.
  if (st.status == 0) FixStatus(st, 200);
  // kWriting goes to kEnded and is queued as kEndQueued. kQueued goes straight to kEndQueued, and
  // QueueSubmit then returns early.
  if (!st.Submitted()) {
    st.EndBody();
    QueueSubmit(st);
  } else {
    // The order matters: DataAvailable moves kStalled to kStreaming and resumes the provider, then
    // EndBody moves it to kDraining. Reversed, the stream would leave kStalled first and never be
    // resumed.
    DataAvailable(st);  // resumes a stalled provider, which then sees the end
    st.EndBody();
  }
}

void Connection::answerStatus(StreamState& st, int status) {
  // Used before any handler runs; any body the client still sends is discarded.
  st.body_dropped = true;
  FixStatus(st, status);
  st.EndBody();
  QueueSubmit(st);
}

// ---- output --------------------------------------------------------------------------------

void Connection::QueueSubmit(StreamState& st) {
  // Nothing is queued once the stream or the transport is gone.
  if (st.closed || dead_) return;
  if (st.response == Response::kWriting) {
    st.response.Move(Response::kQueued);
  } else if (st.response == Response::kEnded) {
    st.response.Move(Response::kEndQueued);
  } else {
    return;  // queued or submitted already, or aborted
  }
  submit_queue_.push_back(st.shared_from_this());
  wakeWriter();
}

void Connection::DataAvailable(StreamState& st) {
  // Resumes a stalled provider; the writer is woken either way, since new bytes may need framing.
  if (st.response == Response::kStalled && !st.closed && !dead_) {
    st.response.Move(Response::kStreaming);
    nghttp2_session_resume_data(session_, st.id);
  }
  wakeWriter();
}

// Returns `n` bytes of window to the client once the handler has read them; the writer is woken
// only if nghttp2 has frames such as WINDOW_UPDATE to send.
void Connection::ConsumeBody(StreamState& st, size_t n) {
  if (dead_) return;
  nghttp2_session_consume(session_, st.id, n);
  if (nghttp2_session_want_write(session_)) wakeWriter();
}

void Connection::SendContinue(StreamState& st) {
  // A 100 is sent at most once, and only before the response header is queued.
  if (st.sent_continue || st.response.get() != Response::kWriting || st.closed || dead_) return;
  st.sent_continue = true;
  static const char kStatus[] = ":status";
  static const char k100[] = "100";
  // Static storage keeps the name and value valid for the NO_COPY flags.
  nghttp2_nv nv = {(uint8_t*)kStatus, (uint8_t*)k100, sizeof kStatus - 1, sizeof k100 - 1,
                   NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, st.id, nullptr, &nv, 1, nullptr);
  wakeWriter();
}

void Connection::submitQueued() {
  // An index stays valid even if the vector grows while the loop runs.
  for (size_t i = 0; i < submit_queue_.size(); ++i) {
    StreamState& st = *submit_queue_[i];
    // Queued, then aborted: the reset goes out instead.
    if (st.response.get() != Response::kQueued && st.response.get() != Response::kEndQueued) {
      continue;
    }
    if (!st.closed) {
      submit(st);
    } else {
      // A stream closed while queued returns to its pre-queue state.
      st.response.Move(st.response == Response::kQueued ? Response::kWriting : Response::kEnded);
    }
  }
  submit_queue_.clear();
}

void Connection::submit(StreamState& st) {
  // A handler that finished before its headers went out has its whole body here: say how long.
  const bool body_done = st.BodyDone();
  // For example, a finished handler that wrote 1234 bytes gets "content-length: 1234", but never
  // for HEAD or bodiless statuses.
  if (body_done && !st.is_head && BodyAllowed(st.status) && !st.head.Has("content-length")) {
    st.head.Add("content-length", std::to_string(st.bytes_written));
  }
  // With nothing to send, the response goes out as headers with END_STREAM and no provider.
  const bool no_body = body_done && st.OutPending() == 0 && st.trailer_map.empty();
  st.head.ToNv(nv_);
  nghttp2_data_provider provider;
  provider.source.ptr = &st;
  provider.read_callback = readResponse;
  int rv = nghttp2_submit_response(session_, st.id, nv_.data(), nv_.size(),
                                   no_body ? nullptr : &provider);
  // The state advances even when submission fails; the failure is only logged.
  st.response.Move(body_done ? Response::kDraining : Response::kStreaming);
  if (rv != 0) {
    logger::App()
        .Debug()
        .Str("clientIP", info_.remote_addr)
        .Err(nghttp2_strerror(rv))
        .Msg("http2: response not submitted");
  }
}

void Connection::wakeWriter() { write_ready_.Set(); }

}  // namespace quarrow::net::http2::detail
