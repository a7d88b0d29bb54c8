// A response writer that gives every write its own time limit: each Write and Flush pushes the
// connection's write deadline to now + timeout, so a client that stops reading for longer than
// that makes the next write fail, while a slow but steady download goes on.
#pragma once

#include <chrono>

#include "net/http/response_writer.h"

namespace quarrow::upstream {

inline constexpr std::chrono::seconds kDefaultStreamActivityTimeout{60};

class ActivityTimeoutWriter final : public net::http::ResponseWriter {
 public:
  ActivityTimeoutWriter(net::http::ResponseWriter& w, std::chrono::steady_clock::duration timeout)
      : w_(w), timeout(timeout) {}

  net::http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  void WriteHeaderWith(int status,
                       std::shared_ptr<const net::http::PreparedFields> fields) override {
    w_.WriteHeaderWith(status, std::move(fields));
  }
  awaitable<Result<void>> Write(std::string_view data) override;
  awaitable<Result<void>> Flush() override;

  bool HeaderWritten() const override { return w_.HeaderWritten(); }
  int Status() const override { return w_.Status(); }
  int64_t BytesWritten() const override { return w_.BytesWritten(); }
  net::http::Headers& Trailers() override { return w_.Trailers(); }
  void SetWriteDeadline(std::chrono::steady_clock::time_point deadline) override {
    w_.SetWriteDeadline(deadline);
  }
  awaitable<Result<std::unique_ptr<net::http::Stream>>> Hijack() override { return w_.Hijack(); }
  void Abort() override { w_.Abort(); }
  bool Aborted() const override { return w_.Aborted(); }

  // The wrapped writer.
  net::http::ResponseWriter& Unwrap() { return w_; }

 private:
  void extendDeadline() { w_.SetWriteDeadline(std::chrono::steady_clock::now() + timeout); }

  net::http::ResponseWriter& w_;
  std::chrono::steady_clock::duration timeout;
};

}  // namespace quarrow::upstream
