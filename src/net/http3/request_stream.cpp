#include "net/http3/request_stream.h"

#include "net/http/connection_specific.h"
#include "net/http/failure.h"
#include "net/http/numbers.h"

#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <utility>

#include "net/http3/connection.h"
#include "net/quic/field_list.h"

namespace quarrow::net::http3 {
namespace {

// Response writes are copied into chunks of up to this size, so many small writes cost few
// vectors when nghttp3 frames them.
constexpr size_t kChunkBytes = 64 << 10;
// Per-field overhead counted against the header size limit, as HTTP/2 and HTTP/3 count it.
constexpr size_t kFieldOverhead = 32;
// Buffers a reused stream keeps: room for small uploads and one response chunk of a small
// answer; the rare large one is freed rather than held by an idle connection.
constexpr size_t kKeptBodyBytes = 16 << 10;
constexpr size_t kKeptChunkBytes = 16 << 10;

class RequestBody final : public http::Body {
 public:
  explicit RequestBody(RequestStream* stream) : stream_(stream) {}
  awaitable<Result<size_t>> Read(std::span<char> out) override { return stream_->ReadBody(out); }
  int64_t Length() const override { return stream_->ContentLength(); }
  const http::Headers* Trailers() const override { return stream_->BodyTrailers(); }

 private:
  RequestStream* stream_;  // owns the request that owns this body
};

// The canonical spelling of a field nghttp3 named by `token` (the names it knows, nearly all a
// browser sends), made at the token's first sight on this thread: a token always stands for
// the same name. Null for a name without one.
const std::string* KnownSpelling(int32_t token, std::string_view name) {
  constexpr int32_t kFirstExtra = NGHTTP3_QPACK_TOKEN_HOST;  // tokens past the static table's
  thread_local std::array<std::string, 128> table_names;
  thread_local std::array<std::string, 32> extra_names;
  std::string* slot = nullptr;
  if (token >= 0 && token < int32_t(table_names.size())) {
    slot = &table_names[size_t(token)];
  } else if (token >= kFirstExtra && token - kFirstExtra < int32_t(extra_names.size())) {
    slot = &extra_names[size_t(token - kFirstExtra)];
  }
  if (slot != nullptr && slot->empty()) *slot = http::CanonicalHeaderKey(name);
  return slot;
}

nghttp3_ssize ReadData(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags,
                       void*, void* stream_user_data) {
  return static_cast<RequestStream*>(stream_user_data)->ReadResponse(vec, veccnt, pflags);
}

}  // namespace

RequestStream::RequestStream(Connection* conn, int64_t id, asio::any_io_executor executor)
    : conn_(conn), id_(id), body_wake_(executor), write_wake_(executor) {
  // Room for a browser's usual fields, and a proxied answer's, at once instead of growing the
  // lists field by field.
  request_.headers.reserve(16);
  response_headers_.reserve(16);
}

RequestStream::~RequestStream() = default;

void RequestStream::Reopen(Connection* conn, int64_t id) {
  conn_ = conn;
  id_ = id;
  body_wake_.Reset();
  write_wake_.Reset();
  // Strings and lists are emptied, keeping their room unless an earlier request left it large.
  request_.method.clear();
  request_.target.clear();
  request_.path.clear();
  request_.raw_path.clear();
  request_.raw_query.clear();
  request_.host.clear();
  request_.headers.Clear();
  request_.body.reset();
  request_.content_length = 0;
  cookie_.clear();
  // Whoever subscribed to the last request's signal may still hold it.
  request_.cancel = std::make_shared<http::CancelSignal>();
  header_bytes_ = 0;
  header_too_large_ = bad_request_ = handler_started_ = handler_counted_ = false;
  if (body_buf_.capacity() > kKeptBodyBytes) std::string().swap(body_buf_);
  body_buf_.clear();
  body_pos_ = 0;
  body_end_ = closed_ = has_trailers_ = false;
  request_trailers_.Clear();
  response_headers_.Clear();
  prepared_.reset();
  response_trailers_.Clear();
  status_ = 0;
  bytes_written_ = 0;
  submitted_ = finished_ = aborted_ = false;
  out_.clear();
  sent_chunks_ = 0;
  acked_in_front_ = 0;
  buffered_ = 0;
  write_deadline_ = std::chrono::steady_clock::time_point::max();
}

void RequestStream::AddHeader(int32_t token, std::string_view name, std::string_view value) {
  header_bytes_ += name.size() + value.size() + kFieldOverhead;
  if (conn_ != nullptr && header_bytes_ > conn_->max_header_bytes()) header_too_large_ = true;
  if (header_too_large_) return;
  // nghttp3 names the fields it knows by a token, so these take no comparison.
  switch (token) {
    case NGHTTP3_QPACK_TOKEN__METHOD:
      request_.method = value;
      return;
    case NGHTTP3_QPACK_TOKEN__PATH:
      request_.target = value;
      return;
    case NGHTTP3_QPACK_TOKEN__AUTHORITY:
      request_.host = value;
      return;
    case NGHTTP3_QPACK_TOKEN_HOST:
      if (request_.host.empty()) request_.host = value;
      return;
    case NGHTTP3_QPACK_TOKEN_COOKIE:
      // Clients may split a cookie list into many fields for compression's sake.
      if (!cookie_.empty()) cookie_.append("; ");
      cookie_.append(value);
      return;
    default:
      break;
  }
  if (!name.empty() && name[0] == ':') return;
  const std::string* known = KnownSpelling(token, name);
  request_.headers.AddCanonical(known != nullptr ? *known : http::CanonicalHeaderKey(name),
                                std::string(value));
}

void RequestStream::AddTrailer(std::string_view name, std::string_view value) {
  has_trailers_ = true;
  request_trailers_.Add(name, value);
}

const http::Headers* RequestStream::BodyTrailers() const {
  return has_trailers_ && body_end_ ? &request_trailers_ : nullptr;
}

void RequestStream::OnHeadersEnd(bool fin) {
  if (handler_started_ || conn_ == nullptr) return;
  handler_started_ = true;
  body_end_ = fin;
  if (!cookie_.empty()) request_.headers.AddCanonical("Cookie", std::move(cookie_));
  request_.remote_addr = conn_->remote_text();
  request_.is_tls = true;
  request_.protocol = http::Protocol::kHttp3;
  request_.proto_major = 3;
  request_.proto_minor = 0;
  request_.tls_server_name = conn_->server_name();
  request_.content_length = fin ? 0 : -1;
  if (std::string_view cl = request_.headers.Get("Content-Length"); !cl.empty()) {
    auto n = http::ParseContentLength(cl);
    if (!n) bad_request_ = true;
    request_.content_length = n.value_or(0);
    // The stream ended with its header section: no content can match a nonzero length, and a
    // handler must never see a body shorter than the one declared.
    if (fin && request_.content_length > 0) bad_request_ = true;
  }
  if (!fin) request_.body = std::make_unique<RequestBody>(this);

  if (header_too_large_) {
    respond(431);
    return;
  }
  if (bad_request_ || request_.method.empty() || request_.target.empty() ||
      !http::SplitTarget(request_)) {
    respond(400);
    return;
  }
  conn_->HandlerStarted();
  handler_counted_ = true;
  asio::co_spawn(conn_->executor(), serve(shared_from_this()), asio::detached);
}

void RequestStream::reportFailure(std::string_view what) {
  http::ReportFailure({.what = what,
                       .method = request_.method,
                       .target = request_.target,
                       .remote = request_.remote_addr});
}

awaitable<void> RequestStream::serve([[maybe_unused]] std::shared_ptr<RequestStream> keep) {
  if (conn_ == nullptr) co_return;
  const http::Handler& handler = conn_->handler();
  bool failed = false;
  try {
    co_await handler(request_, *this);
  } catch (const std::exception& e) {
    reportFailure(e.what());
    failed = true;
  } catch (...) {
    reportFailure("unknown exception");
    failed = true;
  }
  // Part of an answer may be out: only a reset tells the client it is not the whole one.
  if (failed && !submitted_) {
    // Nothing has gone out: a plain 500 instead of what was half-built.
    status_ = 500;
    response_headers_.Clear();
    response_trailers_.Clear();
    prepared_.reset();
  } else if (failed) {
    Abort();
  }
  finish();
}

void RequestStream::respond(int status) {
  status_ = status;
  finish();
}

void RequestStream::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void RequestStream::WriteHeaderWith(int status,
                                    std::shared_ptr<const http::PreparedFields> fields) {
  if (status_ != 0) {
    // Late: merged into the map like any field set before the section goes out, after the
    // first block, so the latest value of a name wins. A submitted block stays: nghttp3 may
    // still point into it.
    if (prepared_) {
      ResponseWriter::WriteHeaderWith(status_, prepared_);
      if (!submitted_) prepared_.reset();
    }
    ResponseWriter::WriteHeaderWith(status, std::move(fields));
    return;
  }
  // Kept as they are and sent after the map's own fields, in the lower case they were
  // prepared in: nothing is copied into the map or lowered again.
  prepared_ = std::move(fields);
  WriteHeader(status);
}

bool RequestStream::bodyAllowed() const {
  return request_.method != "HEAD" && status_ != 204 && status_ != 304 && status_ >= 200;
}

void RequestStream::submitResponse(bool with_body) {
  if (submitted_ || conn_ == nullptr || conn_->h3() == nullptr) return;
  submitted_ = true;
  auto [end, ec] = std::to_chars(status_text_.data(), status_text_.data() + status_text_.size(),
                                 status_);
  quic::FieldList& fields = section_;
  fields.Clear();
  fields.Push(":status", {status_text_.data(), static_cast<size_t>(end - status_text_.data())});
  if (prepared_) {
    fields.Add(response_headers_, [this](std::string_view name) {
      return http::IsConnectionSpecific(name) || prepared_->Replaces(name);
    });
    fields.Add(*prepared_);
  } else {
    fields.Add(response_headers_, http::IsConnectionSpecific);
  }
  nghttp3_data_reader reader{ReadData};
  int rv = nghttp3_conn_submit_response(conn_->h3(), id_, fields.data(), fields.size(),
                                        with_body ? &reader : nullptr);
  if (rv != 0) {
    closed_ = true;
    conn_->ResetStream(id_, NGHTTP3_H3_INTERNAL_ERROR);
  }
  conn_->ScheduleWrite();
}

awaitable<Result<void>> RequestStream::Write(std::string_view data) {
  if (closed_ || conn_ == nullptr) co_return Fail("write: stream closed", ErrorKind::kNetwork);
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed()) co_return Result<void>{};
  submitResponse(/*with_body=*/true);
  if (data.empty()) co_return Result<void>{};
  if (!out_.empty() && sent_chunks_ < out_.size() &&
      out_.back().size() + data.size() <= kChunkBytes) {
    // A handler writing in pieces fills whole chunks: growing to the chunk size at once spares
    // a copy of the chunk at each doubling.
    if (out_.back().capacity() < out_.back().size() + data.size()) out_.back().reserve(kChunkBytes);
    out_.back().append(data);
  } else {
    out_.emplace_back(std::move(spare_chunk_)).assign(data);
  }
  bytes_written_ += static_cast<int64_t>(data.size());
  buffered_ += data.size();
  conn_->ResumeStream(id_);
  // Backpressure: the handler waits while the peer has not acknowledged enough of what we sent.
  while (conn_ != nullptr && !closed_ &&
         buffered_ - acked_in_front_ >= conn_->max_response_buffer()) {
    if (std::chrono::steady_clock::now() >= write_deadline_) {
      co_return Fail("write: deadline exceeded", ErrorKind::kTimeout);
    }
    write_wake_.Reset();
    co_await write_wake_.WaitUntil(write_deadline_);
  }
  if (closed_ || conn_ == nullptr) co_return Fail("write: stream closed", ErrorKind::kNetwork);
  co_return Result<void>{};
}

awaitable<Result<void>> RequestStream::Flush() {
  if (closed_ || conn_ == nullptr) co_return Fail("flush: stream closed", ErrorKind::kNetwork);
  if (status_ == 0) WriteHeader(200);
  submitResponse(/*with_body=*/bodyAllowed());
  conn_->ScheduleWrite();
  co_return Result<void>{};
}

void RequestStream::Abort() {
  if (aborted_) return;
  aborted_ = true;
  if (closed_ || conn_ == nullptr) return;
  closed_ = true;  // nothing more is written; Finish only releases the handler
  conn_->AbortStream(id_, NGHTTP3_H3_INTERNAL_ERROR);
  write_wake_.Set();
}

void RequestStream::finish() {
  if (finished_) return;
  finished_ = true;
  if (closed_ || conn_ == nullptr) {
    releaseHandler(/*notify=*/true);
    return;
  }
  if (status_ == 0) WriteHeader(200);
  bool trailers = !response_trailers_.empty();
  if (!submitted_) submitResponse(/*with_body=*/(!out_.empty() || trailers) && bodyAllowed());
  if (conn_ == nullptr || closed_) {
    releaseHandler(/*notify=*/true);
    return;
  }
  if (trailers && conn_->h3() != nullptr) {
    quic::FieldList& fields = quic::FieldList::Scratch();
    fields.Add(response_trailers_, http::IsConnectionSpecific);
    nghttp3_conn_submit_trailers(conn_->h3(), id_, fields.data(), fields.size());
  }
  conn_->ResumeStream(id_);
  if (!body_end_) {
    // The response is complete; the rest of the request body is not wanted.
    body_buf_.clear();
    body_pos_ = 0;
    if (conn_->h3() != nullptr) nghttp3_conn_shutdown_stream_read(conn_->h3(), id_);
    conn_->StopSending(id_, NGHTTP3_H3_NO_ERROR);
  }
  releaseHandler(/*notify=*/true);
}

void RequestStream::releaseHandler(bool notify) {
  if (!handler_counted_) return;
  handler_counted_ = false;
  if (notify && conn_ != nullptr) conn_->HandlerFinished();
}

nghttp3_ssize RequestStream::ReadResponse(nghttp3_vec* vec, size_t veccnt, uint32_t* pflags) {
  size_t n = 0;
  while (n < veccnt && sent_chunks_ < out_.size()) {
    std::string& chunk = out_[sent_chunks_++];
    vec[n].base = reinterpret_cast<uint8_t*>(chunk.data());
    vec[n].len = chunk.size();
    ++n;
  }
  if (sent_chunks_ == out_.size() && finished_) {
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
    if (!response_trailers_.empty()) *pflags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
    return static_cast<nghttp3_ssize>(n);
  }
  if (n == 0) return NGHTTP3_ERR_WOULDBLOCK;
  return static_cast<nghttp3_ssize>(n);
}

void RequestStream::OnAcked(uint64_t len) {
  acked_in_front_ += len;
  while (!out_.empty() && sent_chunks_ > 0 && acked_in_front_ >= out_.front().size()) {
    acked_in_front_ -= out_.front().size();
    buffered_ -= out_.front().size();
    if (out_.front().capacity() <= kKeptChunkBytes) spare_chunk_ = std::move(out_.front());
    out_.pop_front();
    --sent_chunks_;
  }
  write_wake_.Set();
}

void RequestStream::OnBodyData(const uint8_t* data, size_t len) {
  if (finished_) {
    // Nobody reads any more: give the credit back so the peer is not stalled.
    if (conn_ != nullptr) conn_->ExtendCredit(id_, len);
    return;
  }
  body_buf_.append(reinterpret_cast<const char*>(data), len);
  body_wake_.Set();
}

void RequestStream::OnBodyEnd() {
  body_end_ = true;
  body_wake_.Set();
}

awaitable<Result<size_t>> RequestStream::ReadBody(std::span<char> out) {
  for (;;) {
    size_t avail = body_buf_.size() - body_pos_;
    if (avail > 0 && !out.empty()) {
      size_t n = std::min(avail, out.size());
      std::memcpy(out.data(), body_buf_.data() + body_pos_, n);
      body_pos_ += n;
      if (body_pos_ == body_buf_.size()) {
        body_buf_.clear();
        body_pos_ = 0;
      } else if (body_pos_ > (64 << 10) && body_pos_ * 2 > body_buf_.size()) {
        body_buf_.erase(0, body_pos_);
        body_pos_ = 0;
      }
      // Only now may the client send more.
      if (conn_ != nullptr) conn_->ExtendCredit(id_, n);
      co_return n;
    }
    if (body_end_) co_return size_t{0};
    if (closed_ || conn_ == nullptr) {
      co_return Fail("read request body: stream reset by client", ErrorKind::kNetwork);
    }
    body_wake_.Reset();
    co_await body_wake_.Wait();
  }
}

void RequestStream::OnClosed() {
  releaseHandler(/*notify=*/true);
  closed_ = true;
  conn_ = nullptr;
  body_wake_.Set();
  write_wake_.Set();
  if (!finished_) request_.cancel->Cancel();
}

void RequestStream::Detach() {
  releaseHandler(/*notify=*/false);  // the connection is going away
  OnClosed();
}

}  // namespace quarrow::net::http3
