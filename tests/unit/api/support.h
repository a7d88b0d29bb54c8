// Helpers of the API tests: running a handler to completion and a request body held in memory.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "net/asio.h"
#include "net/http/body.h"

namespace quarrow::api::testing {

inline void RunSync(awaitable<void> op) {
  asio::io_context ctx;
  asio::co_spawn(ctx, std::move(op), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
}

class StringBody final : public net::http::Body {
 public:
  explicit StringBody(std::string text) : text_(std::move(text)) {}
  awaitable<Result<size_t>> Read(std::span<char> out) override {
    size_t n = std::min(out.size(), text_.size() - at_);
    std::memcpy(out.data(), text_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

}  // namespace quarrow::api::testing
