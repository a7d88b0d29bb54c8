// A response writer that drops what it is given, like a client on a fast network.
#pragma once

#include "net/http/response_writer.h"

namespace quarrow::bench {

class DiscardWriter final : public net::http::ResponseWriter {
 public:
  net::http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override { status_ = status_ ? status_ : status; }
  awaitable<Result<void>> Write(std::string_view data) override {
    bytes_ += static_cast<int64_t>(data.size());
    co_return Result<void>{};
  }
  awaitable<Result<void>> Flush() override { co_return Result<void>{}; }
  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return bytes_; }
  net::http::Headers& Trailers() override { return headers_; }
  void SetWriteDeadline(std::chrono::steady_clock::time_point) override {}
  void Abort() override {}
  bool Aborted() const override { return false; }
  // Ready for the next response.
  void reset() {
    headers_.Clear();
    status_ = 0;
    bytes_ = 0;
  }

 private:
  net::http::Headers headers_;
  int status_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace quarrow::bench
