// A connection whose peer is a byte string: reads hand it out in pieces of varying size (so
// parsers see requests split at every kind of boundary), then report a clean end; writes are kept
// for the harness to inspect.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/asio.h"
#include "net/http/stream.h"

namespace quarrow::fuzz {

class MemoryStream final : public net::http::Stream {
 public:
  // `split` chooses the piece sizes: 0 hands everything out at once.
  MemoryStream(asio::any_io_executor ex, std::string input, uint8_t split, std::string* written)
      : ex_(std::move(ex)), input_(std::move(input)), split_(split), written_(written) {}

  awaitable<Result<size_t>> ReadSome(std::span<char> out) override {
    if (closed_) co_return Fail("closed", ErrorKind::kNetwork);
    if (pos_ >= input_.size()) co_return Fail("end of stream", ErrorKind::kEof);
    size_t piece = input_.size() - pos_;
    if (split_ != 0) piece = std::min<size_t>(piece, 1 + (pos_ * 7 + split_) % (2u * split_));
    size_t n = std::min(piece, out.size());
    std::memcpy(out.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  awaitable<Result<void>> WriteAll(std::span<const asio::const_buffer> buffers) override {
    if (closed_) co_return Fail("closed", ErrorKind::kNetwork);
    for (const auto& b : buffers) {
      // Bounded: a harness looks at the start of the answer, and memory must not grow without end.
      size_t room = kMaxKept - std::min(kMaxKept, written_->size());
      written_->append(static_cast<const char*>(b.data()), std::min(room, b.size()));
    }
    co_return Result<void>{};
  }

  awaitable<void> ShutdownWrite() override { co_return; }
  void Close() override { closed_ = true; }
  asio::any_io_executor executor() override { return ex_; }

 private:
  static constexpr size_t kMaxKept = 1 << 20;
  asio::any_io_executor ex_;
  std::string input_;
  size_t pos_ = 0;
  uint8_t split_;
  std::string* written_;
  bool closed_ = false;
};

// Runs the context until its work is done. With the peer gone every connection must end on its
// own; one still busy after the bound is a hang and aborts, so the fuzzer keeps the input.
inline void RunBounded(asio::io_context& io) {
  io.run_for(std::chrono::seconds(60));
  if (!io.stopped()) {
    std::fprintf(stderr, "connection still running with its peer gone\n");
    std::abort();
  }
}

}  // namespace quarrow::fuzz
