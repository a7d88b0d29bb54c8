// Errors as values. Every fallible operation returns Result<T>; nothing throws across a module.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace quarrow {

// What went wrong, coarse enough for callers to branch on (retry, classify for logs) without
// parsing text. Network kinds mirror what an upstream failure classification needs.
enum class ErrorKind {
  kGeneric,
  kNotFound,
  kInvalid,   // bad input: parse failure, refused name, wrong type
  kIo,        // file system
  kNetwork,   // a socket operation failed (reset, broken pipe, unexpected EOF)
  kTimeout,   // a deadline or time limit passed
  kDial,      // connecting failed for a reason other than refusal or DNS
  kRefused,   // ECONNREFUSED
  kDns,       // name resolution failed ("no such host")
  kTls,       // handshake or certificate failure
  kCanceled,  // the caller went away
  kEof,       // the peer closed the stream cleanly
};

// An error is a message, optionally wrapping a cause; its text is "message: cause".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        kind_(cause.kind_),
        op_(cause.op_),
        cause_(std::make_shared<Error>(std::move(cause))) {}

  ErrorKind kind() const { return kind_; }
  Error& set_kind(ErrorKind kind) {
    kind_ = kind;
    return *this;
  }
  // The failing network operation ("dial", "read", "write", ...), when there is one.
  const std::string& op() const { return op_; }
  Error& set_op(std::string op) {
    op_ = std::move(op);
    return *this;
  }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  bool Is(ErrorKind kind) const { return kind_ == kind; }
  bool IsTimeout() const { return kind_ == ErrorKind::kTimeout; }

  std::string Text() const {
    if (!cause_) return message_;
    if (message_.empty()) return cause_->Text();
    return message_ + ": " + cause_->Text();
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::string op_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return tl::unexpected<Error>(Error(std::move(message), kind));
}
inline tl::unexpected<Error> Fail(std::string message, Error cause) {
  return tl::unexpected<Error>(Error(std::move(message), std::move(cause)));
}
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

}  // namespace quarrow
