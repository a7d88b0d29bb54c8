// An in-memory ResponseWriter that records what a handler sent: the header block as it stood at
// WriteHeader, the status and the body.
#pragma once

#include <string>

#include "net/http/response_writer.h"

namespace quarrow::proxy::testing {

class RecordingWriter : public net::http::ResponseWriter {
 public:
  net::http::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_header_ = header_;
  }
  awaitable<Result<void>> Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    body_.append(data);
    ++writes_;
    co_return Result<void>{};
  }
  awaitable<Result<void>> Flush() override {
    if (status_ == 0) WriteHeader(200);
    co_return Result<void>{};
  }
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return static_cast<int64_t>(body_.size()); }
  net::http::Headers& Trailers() override { return trailers_; }
  void SetWriteDeadline(std::chrono::steady_clock::time_point) override {}
  void Abort() override { aborted_ = true; }
  bool Aborted() const override { return aborted_; }

  // What went out with the status.
  const net::http::Headers& SentHeader() const { return sent_header_; }
  const std::string& Body() const { return body_; }
  int Writes() const { return writes_; }

 private:
  net::http::Headers header_;
  net::http::Headers sent_header_;
  net::http::Headers trailers_;
  int status_ = 0;
  std::string body_;
  int writes_ = 0;
  bool aborted_ = false;
};

// Runs a coroutine to completion on a private io_context.
template <class T>
T RunSync(awaitable<T> op) {
  asio::io_context ctx;
  std::optional<T> result;
  asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(value));
  });
  ctx.run();
  return std::move(*result);
}

}  // namespace quarrow::proxy::testing
