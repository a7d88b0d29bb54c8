// A body held in memory, for requests the node sends itself (short, built whole before sending).
#pragma once

#include <algorithm>
#include <string>

#include "net/http/body.h"

namespace quarrow::net::http {

class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  awaitable<Result<size_t>> Read(std::span<char> out) override {
    const size_t n = std::min(out.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    co_return n;
  }
  int64_t Length() const override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace quarrow::net::http
