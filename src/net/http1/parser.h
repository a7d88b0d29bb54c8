// Incremental HTTP/1.1 request parsing over the connection's read buffer. Framing is strict, so a
// front end and this server never disagree on where a request ends: bare LF, bare CR, obs-fold,
// Content-Length with Transfer-Encoding, repeated or malformed Content-Length, transfer codings
// other than "chunked" and bad chunk syntax are all refused.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/http/headers.h"
#include "net/http/request.h"

namespace quarrow::net::http1 {

// The reply a refused request gets before the connection closes.
struct Refusal {
  int status = 400;
  std::string reason;  // for the plain-text body
};

class RequestParser {
 public:
  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Starts a new request.
  void Reset(size_t max_header_bytes);

  enum class State { kNeedMore, kHeaderDone, kRefused };
  // Looks at `data` (everything buffered, from the start of the request) for a complete header
  // block. Scanning resumes where the previous call stopped, so a header that arrives byte by byte
  // costs linear time. On kHeaderDone `request` is filled and header_bytes() tells how much of
  // `data` the header took.
  State ParseHeader(std::string_view data, http::Request& request);
  size_t header_bytes() const { return header_end_; }
  const Refusal& refusal() const { return refusal_; }

  // What the header decided.
  bool has_body() const { return has_body_; }
  bool chunked() const { return chunked_; }
  uint64_t content_length() const { return content_length_; }
  bool keep_alive() const { return keep_alive_; }
  bool expect_continue() const { return expect_continue_; }
  bool upgrade() const { return upgrade_; }

  struct BodyStep {
    size_t consumed = 0;   // bytes of `data` used
    size_t produced = 0;   // body bytes written to `out`
    bool done = false;     // the body (and any trailer) ended
    bool refused = false;  // bad chunk syntax
  };
  // Decodes body bytes from `data` into `out`. Call again with more data when nothing was consumed
  // and the body is not done.
  BodyStep ParseBody(std::string_view data, std::span<char> out);
  bool body_done() const { return body_done_; }
  // Trailer fields of a chunked body, after it ended.
  const http::Headers& trailers() const { return trailers_; }

 private:
  class Beast;
  friend class Beast;
  bool scan(std::string_view data);
  void noteField(std::string_view name, std::string_view value);
  bool refuse(int status, std::string reason);
  bool validate(http::Request& request);

  std::unique_ptr<Beast> beast_;
  size_t max_header_bytes_ = 0;
  size_t scan_pos_ = 0;    // next byte to classify
  size_t line_begin_ = 0;  // start of the line being scanned
  size_t start_ = 0;       // start of the request line (after ignored empty lines)
  size_t header_end_ = 0;  // one past the blank line ending the header
  bool in_request_line_ = true;
  Refusal refusal_;

  // Collected while fields are parsed.
  int host_count_ = 0;
  int content_length_count_ = 0;
  bool transfer_encoding_ = false;
  bool bad_transfer_encoding_ = false;
  bool bad_content_length_ = false;
  bool connection_close_ = false;
  bool connection_keep_alive_ = false;
  bool bad_expect_ = false;
  bool bad_field_value_ = false;
  bool bad_trailer_ = false;  // a trailer tried to change the message's framing

  bool has_body_ = false;
  bool chunked_ = false;
  uint64_t content_length_ = 0;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool upgrade_ = false;
  bool body_done_ = false;
  http::Headers trailers_;
};

// Whether `host` is acceptable as a Host header value: a host name, IPv4 address or bracketed
// IPv6 literal, with an optional port. No spaces, slashes or controls.
bool ValidHostHeader(std::string_view host);

}  // namespace quarrow::net::http1
