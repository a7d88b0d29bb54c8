// One HTTP/3 request: the header fields as nghttp3 decodes them, the request body as an
// http::Body that hands out flow-control credit only as the handler reads, and the response as an
// http::ResponseWriter whose bytes stay buffered until the peer acknowledges them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <nghttp3/nghttp3.h>

#include "net/asio.h"
#include "net/event.h"
#include "net/http/prepared_fields.h"
#include "net/http/request.h"
#include "net/http/response_writer.h"
#include "net/quic/field_list.h"

namespace quarrow::net::http3 {

class Connection;

class RequestStream final : public http::ResponseWriter,
                            public std::enable_shared_from_this<RequestStream> {
 public:
  RequestStream(Connection* conn, int64_t id, asio::any_io_executor executor);
  ~RequestStream() override;

  // Serves the next request stream of `conn` with this closed one's object and buffers.
  void Reopen(Connection* conn, int64_t id);
  int64_t id() const { return id_; }
  // Where the connection keeps the stream among its open ones.
  size_t slot() const { return slot_; }
  void set_slot(size_t slot) { slot_ = slot; }

  // nghttp3 events, on the connection's worker.
  void AddHeader(int32_t token, std::string_view name, std::string_view value);
  void AddTrailer(std::string_view name, std::string_view value);
  void OnHeadersEnd(bool fin);
  void OnBodyData(const uint8_t* data, size_t len);
  void OnBodyEnd();
  void OnAcked(uint64_t len);
  nghttp3_ssize ReadResponse(nghttp3_vec* vec, size_t veccnt, uint32_t* pflags);
  // The stream closed (finished, or reset by either side): running work is cancelled.
  void OnClosed();
  // The handler is done with the request (answered, failed or refused).
  bool finished() const { return finished_; }
  // The connection went away.
  void Detach();

  // http::ResponseWriter
  http::Headers& Header() override { return response_headers_; }
  void WriteHeader(int status) override;
  void WriteHeaderWith(int status, std::shared_ptr<const http::PreparedFields> fields) override;
  awaitable<Result<void>> Write(std::string_view data) override;
  awaitable<Result<void>> Flush() override;
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return bytes_written_; }
  http::Headers& Trailers() override { return response_trailers_; }
  void SetWriteDeadline(std::chrono::steady_clock::time_point deadline) override {
    write_deadline_ = deadline;
  }
  void Abort() override;
  bool Aborted() const override { return aborted_; }

  // Request body access for RequestBody.
  awaitable<Result<size_t>> ReadBody(std::span<char> out);
  int64_t ContentLength() const { return request_.content_length; }
  const http::Headers* BodyTrailers() const;

 private:
  // Runs the handler; `keep` holds the stream for as long as it runs.
  awaitable<void> serve(std::shared_ptr<RequestStream> keep);
  void reportFailure(std::string_view what);
  void respond(int status);  // an answer of our own (400, 431) without running the handler
  void submitResponse(bool with_body);
  void finish();
  // The handler no longer counts against a graceful stop; `notify` tells the connection.
  void releaseHandler(bool notify);
  bool bodyAllowed() const;

  Connection* conn_;
  int64_t id_;
  size_t slot_ = 0;
  // Set when body bytes (or the end, or a reset) arrive, and when response bytes are
  // acknowledged. Most streams never wait on either, and these make their timer only on a wait.
  AsyncEvent body_wake_;
  AsyncEvent write_wake_;

  http::Request request_;
  // Cookie fields joined into one, as an HTTP/1.1 origin expects them.
  std::string cookie_;
  size_t header_bytes_ = 0;
  bool header_too_large_ = false;
  bool bad_request_ = false;
  bool handler_started_ = false;
  bool handler_counted_ = false;  // counted in the connection's running handlers

  // Request body: bytes received and not yet read; bounded by the stream's flow-control window.
  std::string body_buf_;
  size_t body_pos_ = 0;
  bool body_end_ = false;
  bool closed_ = false;
  http::Headers request_trailers_;
  bool has_trailers_ = false;

  // Response.
  http::Headers response_headers_;
  // Fields sent after response_headers_, replacing those of their names that it says. Once
  // submitted, kept until the stream is reopened: nghttp3 points into it until it encodes them.
  std::shared_ptr<const http::PreparedFields> prepared_;
  // The submitted section, whose names and status nghttp3 points into until it encodes them.
  quic::FieldList section_{quic::FieldList::Kind::kKept};
  std::array<char, 12> status_text_{};
  http::Headers response_trailers_;
  int status_ = 0;
  int64_t bytes_written_ = 0;
  bool submitted_ = false;
  bool finished_ = false;
  bool aborted_ = false;
  std::deque<std::string> out_;  // unacknowledged chunks; out_[0..sent_chunks_) handed out
  std::string spare_chunk_;      // an acknowledged chunk's buffer, for the next write
  size_t sent_chunks_ = 0;
  uint64_t acked_in_front_ = 0;  // acknowledged bytes of out_[0]
  size_t buffered_ = 0;          // bytes in out_
  std::chrono::steady_clock::time_point write_deadline_ =
      std::chrono::steady_clock::time_point::max();
};

}  // namespace quarrow::net::http3
