/*
 * Links a request handler to its stream's StreamState. RequestBody copies request body bytes out
 * of the stream's input buffer, reports each amount to the connection through ConsumeBody, and
 * waits on body_ready while nothing is buffered. StreamResponseWriter fixes the status and header
 * block once through FixStatus, then appends response bytes to out_buf up to the response_buffer
 * limit. It kicks the connection, queueing the stream for submission the first time and reporting
 * new data after that, and waits on space_ready when the buffer is full.
 */
#include "net/http2/stream_io.h"

#include <algorithm>
#include <cstring>

namespace quarrow::net::http2::detail {
namespace {

class RequestBody final : public http::Body {
 public:
  // A weak reference, so a body kept after the stream is gone fails its reads instead of touching
  // freed state.
  RequestBody(std::weak_ptr<StreamState> st, int64_t length)
      : st_(std::move(st)), length_(length) {}

  awaitable<Result<size_t>> Read(std::span<char> out) override {
    for (;;) {
      auto st = st_.lock();
      if (!st) co_return Fail("http2: request body read after the handler returned");
      if (out.empty()) co_return size_t(0);
      // Buffered bytes are checked before the end, close, reset and timeout checks, so data that
      // arrived before a reset or timeout can still be read.
      if (st->InPending() > 0) co_return take(*st, out);
      if (st->in_ended) co_return size_t(0);
      if (st->conn.Dead())
        co_return Fail("http2: request body cut short: connection closed", ErrorKind::kNetwork);
      if (st->closed)
        co_return Fail("http2: request body cut short: stream reset", ErrorKind::kCanceled);
      if (st->read_timed_out)
        co_return Fail("http2: request body read timeout", ErrorKind::kTimeout);
      // A client that asked to be told before sending its body is told now that it is wanted.
      if (st->expect_continue) st->conn.SendContinue(*st);
      st->body_ready.Reset();
      co_await st->body_ready.Wait();
    }
  }

  int64_t Length() const override { return length_; }

  const http::Headers* Trailers() const override {
    auto st = st_.lock();
    if (!st || !st->in_ended || !st->has_trailers_in) return nullptr;
    return &st->trailers_in;
  }

 private:
  // n is the smaller of the caller's space and the pending bytes. When the buffer is fully
  // consumed it is emptied and the offset reset, so the next arrival starts at the front.
  static size_t take(StreamState& st, std::span<char> out) {
    size_t n = std::min(out.size(), st.InPending());
    std::memcpy(out.data(), st.in_buf.data() + st.in_off, n);
    st.in_off += n;
    if (st.in_off == st.in_buf.size()) {
      st.in_buf.clear();
      st.in_off = 0;
    }
    st.conn.ConsumeBody(st, n);
    return n;
  }

  std::weak_ptr<StreamState> st_;
  int64_t length_;
};

std::optional<Error> WriteError(const StreamState& st) {
  // The first matching case wins. A stream that is closed but complete passes the reset check and
  // is reported as already finished.
  if (st.Aborted()) return Error("http2: response aborted", ErrorKind::kCanceled);
  if (st.conn.Dead()) return Error("http2: connection closed", ErrorKind::kNetwork);
  if (st.write_timed_out) return Error("http2: write deadline exceeded", ErrorKind::kTimeout);
  if (st.closed && !st.Complete()) {
    return Error("http2: stream reset by client", ErrorKind::kCanceled);
  }
  if (st.BodyDone()) return Error("http2: response already finished", ErrorKind::kInvalid);
  return std::nullopt;
}

}  // namespace

std::unique_ptr<http::Body> MakeRequestBody(const std::shared_ptr<StreamState>& st,
                                            int64_t length) {
  return std::make_unique<RequestBody>(st, length);
}

bool BodyAllowed(int status) {
  // 1xx, 204 and 304 responses carry no body.
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void FixStatus(StreamState& st, int status, std::shared_ptr<const http::PreparedFields> prepared) {
  // Only the first final status is kept. 1xx statuses never fix the block, and a status outside
  // 100..999, such as 42 or 1000, becomes 500.
  if (st.status != 0) return;
  if (status >= 100 && status < 200) return;
  if (status < 100 || status > 999) status = 500;
  st.status = status;
  st.head.Clear();
  st.head.AddStatus(status);
  // Passing the prepared fields here makes the map skip the names they replace. st.prepared then
  // holds the shared_ptr, which keeps alive what the block points to.
  st.head.AddFields(st.header_map, prepared.get());
  if (prepared) st.head.AddPrepared(*prepared);
  st.prepared = std::move(prepared);
}

void StreamResponseWriter::WriteHeader(int status) { FixStatus(*st_, status); }

void StreamResponseWriter::WriteHeaderWith(int status,
                                           std::shared_ptr<const http::PreparedFields> fields) {
  FixStatus(*st_, status, std::move(fields));
}

void StreamResponseWriter::kick() {
  // Before its first submission the stream must be queued so its HEADERS go out. After that the
  // connection only needs to know that more data is buffered.
  if (!st_->Submitted()) {
    st_->conn.QueueSubmit(*st_);
  } else {
    st_->conn.DataAvailable(*st_);
  }
}

awaitable<Result<void>> StreamResponseWriter::Write(std::string_view data) {
  StreamState& st = *st_;
  if (auto e = WriteError(st)) co_return Fail(std::move(*e));
  // Writing before any status sends 200.
  if (st.status == 0) FixStatus(st, 200);
  if (!BodyAllowed(st.status)) {
    co_return Fail("http2: response status does not allow a body", ErrorKind::kInvalid);
  }
  if (st.is_head) {
    // The fields of a HEAD response describe the body a GET would get; the bytes go nowhere.
    st.bytes_written += int64_t(data.size());
    co_return Result<void>{};
  }
  const size_t limit = st.conn.settings().response_buffer;
  while (!data.empty()) {
    if (auto e = WriteError(st)) co_return Fail(std::move(*e));
    size_t pending = st.OutPending();
    // The wait re-enters the loop, so WriteError is checked again after each wakeup.
    if (pending >= limit) {
      // Full: the client is slower than the handler. Wait until frames drain the buffer.
      kick();
      st.space_ready.Reset();
      co_await st.space_ready.Wait();
      continue;
    }
    // The consumed prefix is dropped once it is at least half the buffer. With 40 KiB sent out of
    // 64 KiB, erasing keeps the string from growing without bound.
    if (st.out_off > 0 && st.out_off >= st.out_buf.size() / 2) {
      st.out_buf.erase(0, st.out_off);
      st.out_off = 0;
    }
    // For example, a 65536-byte limit with 60000 pending and 10000 to write takes 5536 bytes; the
    // rest waits for space.
    size_t n = std::min(limit - pending, data.size());
    st.out_buf.append(data.data(), n);
    data.remove_prefix(n);
    st.bytes_written += int64_t(n);
  }
  kick();
  co_return Result<void>{};
}

awaitable<Result<void>> StreamResponseWriter::Flush() {
  if (auto e = WriteError(*st_)) co_return Fail(std::move(*e));
  // Flush fixes the status too, so a handler can send headers before any body.
  if (st_->status == 0) FixStatus(*st_, 200);
  kick();
  co_return Result<void>{};
}

void StreamResponseWriter::SetWriteDeadline(std::chrono::steady_clock::time_point deadline) {
  st_->write_deadline = deadline;
  // max means no deadline. A completed stream needs no watchdog wakeup.
  if (deadline != Clock::time_point::max() && !st_->Complete()) {
    st_->conn.WatchDeadline(deadline);
  }
}

}  // namespace quarrow::net::http2::detail
