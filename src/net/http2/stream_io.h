// The request body and response writer a handler sees on an HTTP/2 stream.
#pragma once

#include <memory>

#include "net/http/body.h"
#include "net/http/response_writer.h"
#include "net/http2/connection.h"

namespace quarrow::net::http2::detail {

// Streams the request's DATA as it arrives; each read reopens the flow-control window by the
// bytes read, so an unread body stops the client instead of filling memory.
std::unique_ptr<http::Body> MakeRequestBody(const std::shared_ptr<StreamState>& st, int64_t length);

bool BodyAllowed(int status);

// Fixes the response status and takes the header block from the handler's map; the first call
// counts. Informational statuses are not sent: the handler's next status is the final one.
// `prepared` fields follow the map's, replacing the map's fields of their name where they say so;
// the stream keeps them until its header block is gone.
void FixStatus(StreamState& st, int status,
               std::shared_ptr<const http::PreparedFields> prepared = nullptr);

class StreamResponseWriter final : public http::ResponseWriter {
 public:
  explicit StreamResponseWriter(std::shared_ptr<StreamState> st) : st_(std::move(st)) {}

  http::Headers& Header() override { return st_->header_map; }
  void WriteHeader(int status) override;
  void WriteHeaderWith(int status, std::shared_ptr<const http::PreparedFields> fields) override;
  awaitable<Result<void>> Write(std::string_view data) override;
  awaitable<Result<void>> Flush() override;
  bool HeaderWritten() const override { return st_->status != 0; }
  int Status() const override { return st_->status; }
  int64_t BytesWritten() const override { return st_->bytes_written; }
  http::Headers& Trailers() override { return st_->trailer_map; }
  void SetWriteDeadline(std::chrono::steady_clock::time_point deadline) override;
  void Abort() override { st_->conn.AbortStream(*st_); }
  bool Aborted() const override { return st_->Aborted(); }

 private:
  void kick();
  std::shared_ptr<StreamState> st_;
};

}  // namespace quarrow::net::http2::detail
