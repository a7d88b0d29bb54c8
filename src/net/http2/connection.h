// Internals of one HTTP/2 server connection: the nghttp2 session, its reader, writer and deadline
// loops, and the per-stream state that the request body and response writer work on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "net/asio.h"
#include "net/event.h"
#include "net/http/request.h"
#include "net/http/stream.h"
#include "net/http2/fields.h"
#include "net/http2/server.h"
#include "net/http2/token_bucket.h"
#include "net/state.h"
#include "net/server/connection.h"

namespace quarrow::net::http2::detail {

using Clock = std::chrono::steady_clock;

// A zero time limit means none.
inline bool Limited(std::chrono::nanoseconds d) { return d.count() > 0; }

class Connection;

// How far a stream's response has got.
enum class Response : uint8_t {
  kWriting,    // the handler runs; nothing handed to nghttp2 yet
  kQueued,     // the header waits in the connection's submit queue; the handler runs
  kStreaming,  // the header is submitted; the handler still writes
  kStalled,    // as kStreaming, but nghttp2 waits for the handler's next bytes
  kEnded,      // the handler is done; nothing queued yet (or the stream is gone)
  kEndQueued,  // the handler is done; the header waits in the submit queue
  kDraining,   // the handler is done and the header submitted; the rest is being framed
  kComplete,   // END_STREAM sent
  kAborted,    // we reset the stream mid-response
};

constexpr bool ResponseAllowed(Response from, Response to) {
  using R = Response;
  switch (from) {
    case R::kWriting:
      return to == R::kQueued || to == R::kEnded || to == R::kAborted;
    case R::kQueued:  // back to kWriting when the stream closed while queued
      return to == R::kStreaming || to == R::kWriting || to == R::kEndQueued ||
             to == R::kAborted;
    case R::kStreaming:
      return to == R::kStalled || to == R::kDraining || to == R::kAborted;
    case R::kStalled:
      return to == R::kStreaming || to == R::kDraining || to == R::kAborted;
    case R::kEnded:
      return to == R::kEndQueued;
    case R::kEndQueued:
      return to == R::kDraining || to == R::kEnded;
    case R::kDraining:
      return to == R::kComplete;
    case R::kComplete:
    case R::kAborted:
      return false;
  }
  return false;
}

inline constexpr char kResponseName[] = "http2 response";

// One request stream. Shared by the connection (while nghttp2 knows the stream) and the handler
// coroutine (until it returns), so either may end first.
struct StreamState : std::enable_shared_from_this<StreamState> {
  StreamState(Connection& c, int32_t stream_id, const asio::any_io_executor& ex)
      : conn(c), id(stream_id), body_ready(ex), space_ready(ex) {}

  Connection& conn;
  int32_t id;
  http::Request request;
  RequestFieldSink sink{request};
  size_t header_bytes = 0;
  bool header_overflow = false;

  // Request body: bytes received but not yet read by the handler. The client cannot send more
  // than the stream window, which only reopens as the handler reads.
  std::string in_buf;
  size_t in_off = 0;
  bool in_ended = false;      // END_STREAM received
  bool body_dropped = false;  // the handler is done; later bytes are discarded
  bool read_timed_out = false;
  bool expect_continue = false;
  bool sent_continue = false;
  http::Headers trailers_in;
  bool has_trailers_in = false;

  // Response.
  int status = 0;
  HeaderBlock head;
  HeaderBlock trailer_block;  // nghttp2 reads both blocks in place until they are sent
  std::shared_ptr<const http::PreparedFields> prepared;  // the head block refers to its fields
  http::Headers header_map;
  http::Headers trailer_map;
  bool is_head = false;
  net::StateMachine<Response, ResponseAllowed, kResponseName> response{Response::kWriting};
  std::string out_buf;  // accepted by Write, not yet framed
  size_t out_off = 0;
  int64_t bytes_written = 0;
  bool write_timed_out = false;

  bool closed = false;  // nghttp2 has closed the stream
  uint32_t close_code = 0;
  Clock::time_point read_deadline = Clock::time_point::max();
  Clock::time_point write_deadline = Clock::time_point::max();
  net::AsyncEvent body_ready;   // body bytes or an end for a waiting handler
  net::AsyncEvent space_ready;  // buffer space or an end for a waiting handler

  void WakeReader() { body_ready.Set(); }
  void WakeWriter() { space_ready.Set(); }

  bool Submitted() const {
    auto r = response.get();
    return r == Response::kStreaming || r == Response::kStalled || r == Response::kDraining ||
           r == Response::kComplete;
  }
  // The handler returned: no more bytes will come.
  bool BodyDone() const {
    auto r = response.get();
    return r == Response::kEnded || r == Response::kEndQueued || r == Response::kDraining ||
           r == Response::kComplete;
  }
  bool Complete() const { return response == Response::kComplete; }
  bool Aborted() const { return response == Response::kAborted; }
  void EndBody() {
    switch (response.get()) {
      case Response::kWriting:
        response.Move(Response::kEnded);
        break;
      case Response::kQueued:
        response.Move(Response::kEndQueued);
        break;
      default:
        response.Move(Response::kDraining);
        break;
    }
  }

  size_t OutPending() const { return out_buf.size() - out_off; }
  size_t InPending() const { return in_buf.size() - in_off; }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::unique_ptr<http::Stream> stream, net::server::ConnectionInfo info,
             const net::server::ServerConfig& config, const Http2Settings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  awaitable<void> Run(net::server::DrainSignal& drain);

  // Used by the request body and the response writer of a stream.
  bool Dead() const { return dead_; }
  const Http2Settings& settings() const { return settings_; }
  void QueueSubmit(StreamState& st);
  void DataAvailable(StreamState& st);
  void ConsumeBody(StreamState& st, size_t n);
  void SendContinue(StreamState& st);
  void WatchDeadline(Clock::time_point t);
  void AbortStream(StreamState& st);

 private:
  // Session set-up.
  Result<void> initSession();
  static nghttp2_session_callbacks* callbacks();

  // nghttp2 callbacks.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int onHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                      const uint8_t*, size_t, uint8_t, void*);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int onStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame*, void*);
  static int onInvalidFrame(nghttp2_session*, const nghttp2_frame*, int, void*);
  static int sendData(nghttp2_session*, nghttp2_frame*, const uint8_t*, size_t,
                      nghttp2_data_source*, void*);
  static ssize_t readResponse(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                              nghttp2_data_source*, void*);

  // Frame handling.
  void requestHeadersDone(StreamState& st, bool end_stream);
  void countControlFrame();
  void countReset();
  void streamClosed(StreamState& st, uint32_t code);
  void finishBody(StreamState& st, uint32_t* data_flags);
  void dropBody(StreamState& st);
  void timeoutWrite(StreamState& st);
  void sendFinalGoaway();
  void postCancel(StreamState& st);

  // Handlers.
  void startHandler(std::shared_ptr<StreamState> st);
  static awaitable<void> runHandler(std::shared_ptr<Connection> self,
                                    std::shared_ptr<StreamState> st);
  void handlerFailed(StreamState& st, const char* what);
  void finishResponse(StreamState& st);
  void answerStatus(StreamState& st, int status);

  // Output.
  void submitQueued();
  void submit(StreamState& st);
  void wakeWriter();

  // Loops.
  awaitable<void> readerLoop();
  void resizeReadBuffer(size_t last_read);
  awaitable<void> writerLoop();
  awaitable<void> watchdogLoop();
  awaitable<void> closeTransport();
  void checkDeadlines(Clock::time_point now);
  void armWriteStall();
  void beginDrain();
  void terminate(uint32_t code, const char* why);
  void markDead();
  bool idle() const { return streams_.empty() && handlers_ == 0; }
  bool shouldClose() const;
  void becameIdleMaybe();
  void notifyDone();

  std::unique_ptr<http::Stream> stream_;
  asio::any_io_executor ex_;
  net::server::ConnectionInfo info_;
  const net::server::ServerConfig& config_;
  Http2Settings settings_;
  nghttp2_session* session_ = nullptr;

  std::unordered_map<int32_t, std::shared_ptr<StreamState>> streams_;
  // The request whose header block is being received: its fields need no lookup by id.
  StreamState* receiving_ = nullptr;
  std::vector<std::shared_ptr<StreamState>> submit_queue_;
  std::vector<nghttp2_nv> nv_;  // reused for every header block
  std::string out_;             // frames batched into one write
  std::vector<char> in_;

  net::AsyncEvent write_ready_;  // frames or a close for the writer loop
  asio::steady_timer deadline_timer_;
  net::AsyncEvent done_;  // the reader, the watchdog or a handler finished
  Clock::time_point next_wake_ = Clock::time_point::max();

  TokenBucket resets_;
  TokenBucket control_;

  int handlers_ = 0;
  bool reader_done_ = false;
  bool watchdog_done_ = false;
  bool dead_ = false;          // the transport is gone; no more frames either way
  bool terminating_ = false;   // a closing GOAWAY is queued
  bool input_closed_ = false;  // further input is read and dropped
  bool draining_ = false;
  bool final_goaway_ = false;
  std::optional<Clock::time_point> header_deadline_;
  Clock::time_point drain_goaway_at_ = Clock::time_point::max();
  Clock::time_point write_stall_at_ = Clock::time_point::max();  // the socket write in progress
  Clock::time_point idle_since_;
};

}  // namespace quarrow::net::http2::detail
