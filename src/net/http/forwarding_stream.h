#pragma once

#include <memory>

#include "net/http/stream.h"

namespace quarrow::net::http {

// A stream that passes every operation to the one it wraps; wrappers derive from it and override
// only what they add.
class ForwardingStream : public Stream {
 public:
  explicit ForwardingStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}
  awaitable<Result<size_t>> ReadSome(std::span<char> out) override { return inner_->ReadSome(out); }
  awaitable<Result<void>> WriteAll(std::span<const asio::const_buffer> buffers) override {
    return inner_->WriteAll(buffers);
  }
  awaitable<void> ShutdownWrite() override { return inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  asio::any_io_executor executor() override { return inner_->executor(); }
  std::string_view Alpn() const override { return inner_->Alpn(); }
  Stream& inner() { return *inner_; }

 private:
  std::unique_ptr<Stream> inner_;
};

}  // namespace quarrow::net::http
