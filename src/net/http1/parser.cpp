/*
 * Parses HTTP/1.1 requests in two phases over the caller's growing buffer. ParseHeader first calls
 * scan, which resumes where the last call stopped and looks for the blank line ending the header,
 * refusing bare CR, bare LF, NUL, obs-fold and oversize headers. Only a complete block is fed to
 * the Beast subclass, whose callbacks fill the Request and, through noteField, set the counters
 * and flags that validate then judges. ParseBody later feeds the same Beast instance, which copies
 * decoded content into the caller's span and collects trailer fields. Reset must come before each
 * request: it builds a fresh Beast and clears every flag.
 */
#include "net/http1/parser.h"

#include "net/http/numbers.h"
#include "net/http1/field_names.h"
#include <algorithm>
#include <cstring>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/impl/basic_parser.ipp>

namespace quarrow::net::http1 {
namespace beast_http = boost::beast::http;
namespace {

constexpr size_t kMaxIgnoredEmptyLines = 4;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `fn` for each comma-separated token of a header value, trimmed.
template <class Fn>
void ForEachToken(std::string_view value, Fn fn) {
  while (!value.empty()) {
    // "close, ,Upgrade" yields "close" then "Upgrade". The blank middle piece is skipped, and a
    // piece with no comma after it ends the loop.
    size_t comma = value.find(',');
    std::string_view token = Trim(value.substr(0, comma));
    if (!token.empty()) fn(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// Beast's parser, used as a parser only: fields go straight into our Request, body bytes straight
// into the caller's buffer.
class RequestParser::Beast final : public beast_http::basic_parser<true> {
 public:
  explicit Beast(RequestParser& owner) : owner_(owner) {}

  // Set by ParseHeader before the header block is fed, so the callbacks below write straight into
  // the caller's Request.
  http::Request* request = nullptr;
  // Reset by every ParseBody call. take fills out up to its size and counts the bytes in produced.
  std::span<char> out;
  size_t produced = 0;
  // Separates header fields from trailer fields in on_field_impl. ParseHeader also checks it to
  // confirm that Beast reached the blank line.
  bool header_done = false;
  bool finished = false;

 private:
  void on_request_impl(beast_http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::system::error_code&) override {
    request->method.assign(method.data(), method.size());
    request->target.assign(target.data(), target.size());
    // Beast encodes the version as major*10+minor: HTTP/1.1 arrives as 11 and gives 1 and 1.
    request->proto_major = version / 10;
    request->proto_minor = version % 10;
  }

  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}

  void on_field_impl(beast_http::field f, boost::beast::string_view name_sv,
                     boost::beast::string_view value_sv, boost::system::error_code&) override {
    std::string_view name(name_sv.data(), name_sv.size());
    std::string_view value(value_sv.data(), value_sv.size());
    // Only flagged here. validate refuses it for header fields and ParseBody for trailer fields.
    if (value.find('\0') != std::string_view::npos) owner_.bad_field_value_ = true;
    if (header_done) {
      // Framing is settled by the header; a trailer that restates it is read differently by
      // different parsers.
      for (std::string_view framing : {"Content-Length", "Transfer-Encoding", "Host"}) {
        if (http::EqualFold(name, framing)) owner_.bad_trailer_ = true;
      }
      // Trailer fields go to trailers_ and bypass noteField, so they never change the counts or
      // flags the header set.
      owner_.trailers_.Add(name, value);
      return;
    }
    owner_.noteField(name, value);
    request->headers.AddCanonical(CanonicalFieldName(f, name), std::string(value));
  }

  void on_header_impl(boost::system::error_code&) override { header_done = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&,
                         boost::system::error_code&) override {}

  size_t take(boost::beast::string_view body) {
    // Copies no more than the room left in out. Returning fewer bytes than body.size() tells Beast
    // the rest was not consumed, so it stays in the caller's data for the next ParseBody call.
    size_t n = std::min(body.size(), out.size() - produced);
    std::memcpy(out.data() + produced, body.data(), n);
    produced += n;
    return n;
  }
  size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    return take(body);
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            boost::system::error_code& ec) override {
    // Sizes are counted in signed 64-bit elsewhere: a larger one can only be an overflow attempt.
    if (size > uint64_t(INT64_MAX)) ec = beast_http::error::bad_chunk;
  }
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::system::error_code&) override {
    return take(body);
  }
  void on_finish_impl(boost::system::error_code&) override { finished = true; }

  RequestParser& owner_;
};

RequestParser::RequestParser() = default;
RequestParser::~RequestParser() = default;

void RequestParser::Reset(size_t max_header_bytes) {
  // A new Beast per request, since each parser instance handles a single message. ParseHeader
  // dereferences beast_, so Reset must run first.
  beast_ = std::make_unique<Beast>(*this);
  beast_->body_limit(boost::none);  // bodies are streamed; their size is the handler's business
  max_header_bytes_ = max_header_bytes;
  scan_pos_ = line_begin_ = start_ = header_end_ = 0;
  in_request_line_ = true;
  refusal_ = {};
  host_count_ = content_length_count_ = 0;
  transfer_encoding_ = bad_transfer_encoding_ = bad_content_length_ = false;
  connection_close_ = connection_keep_alive_ = bad_expect_ = bad_field_value_ = false;
  bad_trailer_ = false;
  has_body_ = chunked_ = false;
  content_length_ = 0;
  keep_alive_ = true;
  expect_continue_ = upgrade_ = body_done_ = false;
  trailers_.Clear();
}

// Returns false so callers can write "return refuse(...)". A later refusal overwrites an earlier
// one.
bool RequestParser::refuse(int status, std::string reason) {
  refusal_ = Refusal{status, std::move(reason)};
  return false;
}

void RequestParser::noteField(std::string_view name, std::string_view value) {
  if (http::EqualFold(name, "Host")) {
    ++host_count_;
  } else if (http::EqualFold(name, "Content-Length")) {
    // Each occurrence is counted and only the last parsed value is kept; validate refuses any
    // count above one.
    ++content_length_count_;
    if (auto n = http::ParseContentLength(Trim(value))) {
      content_length_ = static_cast<uint64_t>(*n);
    } else {
      bad_content_length_ = true;
    }
  } else if (http::EqualFold(name, "Transfer-Encoding")) {
    // A second Transfer-Encoding field, or any value other than "chunked" (for example "gzip,
    // chunked"), marks the coding bad.
    if (transfer_encoding_ || !http::EqualFold(Trim(value), "chunked"))
      bad_transfer_encoding_ = true;
    transfer_encoding_ = true;
  } else if (http::EqualFold(name, "Connection")) {
    ForEachToken(value, [&](std::string_view t) {
      if (http::EqualFold(t, "close")) connection_close_ = true;
      if (http::EqualFold(t, "keep-alive")) connection_keep_alive_ = true;
      if (http::EqualFold(t, "upgrade")) upgrade_ = true;
    });
  } else if (http::EqualFold(name, "Expect")) {
    if (http::EqualFold(Trim(value), "100-continue")) {
      expect_continue_ = true;
    } else {
      bad_expect_ = true;
    }
  }
}

// Finds the end of the header block while checking line endings. Every LF must follow a CR, every
// CR must precede an LF, and no field line may start with white space (obs-fold): each of those is
// read differently by different parsers, which is how requests get smuggled.
bool RequestParser::scan(std::string_view data) {
  // Scans at most max_header_bytes_+1 bytes, so an unfinished header longer than the limit ends in
  // the 431 refusal below instead of a longer search.
  const size_t limit = std::min(data.size(), max_header_bytes_ + 1);
  for (size_t i = scan_pos_; i < limit; ++i) {
    char c = data[i];
    if (c == '\r') {
      // A CR at the end of the buffer leaves scan_pos_ on it, so the next call checks it again
      // together with the byte that follows.
      if (i + 1 >= data.size()) {
        scan_pos_ = i;
        return true;  // need the next byte
      }
      if (data[i + 1] != '\n') return refuse(400, "bare CR in header");
      continue;
    }
    if (c == '\0') return refuse(400, "NUL in header");
    if (c != '\n') continue;
    // i == 0 has no preceding byte, so an LF there cannot follow a CR.
    if (i == 0 || data[i - 1] != '\r') return refuse(400, "bare LF in header");
    // A line holding only CRLF has its LF one byte after line_begin_.
    bool empty_line = i - line_begin_ == 1;
    if (empty_line && in_request_line_) {
      // Empty lines before the request line are ignored, within reason.
      if (i + 1 > 2 * kMaxIgnoredEmptyLines) return refuse(400, "too many empty lines");
      // Moving start_ past the ignored lines keeps them out of what Beast is fed.
      line_begin_ = start_ = i + 1;
      continue;
    }
    if (empty_line) {
      header_end_ = i + 1;
      scan_pos_ = i + 1;
      return true;
    }
    in_request_line_ = false;
    line_begin_ = i + 1;
    // Only possible when the next byte has already arrived. Otherwise the check at the top of
    // ParseHeader catches it on the call where that byte is the first unscanned one.
    if (i + 1 < data.size() && (data[i + 1] == ' ' || data[i + 1] == '\t')) {
      return refuse(400, "obsolete line folding");
    }
  }
  if (data.size() > max_header_bytes_) return refuse(431, "Request Header Fields Too Large");
  scan_pos_ = limit;
  return true;
}

RequestParser::State RequestParser::ParseHeader(std::string_view data, http::Request& request) {
  // A field line beginning with white space, whose first byte arrived only now.
  if (!in_request_line_ && line_begin_ < data.size() && line_begin_ == scan_pos_ &&
      (data[line_begin_] == ' ' || data[line_begin_] == '\t')) {
    refuse(400, "obsolete line folding");
    return State::kRefused;
  }
  if (!scan(data)) return State::kRefused;
  // header_end_ stays 0 until the blank line is found; once found it is at least 2.
  if (header_end_ == 0) return State::kNeedMore;

  beast_->request = &request;
  // Room for a typical request's fields: the list is not regrown field by field.
  request.headers.reserve(16);
  // Beast gets exactly the block scan measured, with its header limit just above that block's
  // length.
  beast_->header_limit(uint32_t(std::min<size_t>(header_end_ - start_ + 1, UINT32_MAX)));
  boost::system::error_code ec;
  // Only the header block from start_ is fed. Body bytes after header_end_ stay in data for
  // ParseBody.
  size_t used = beast_->put(asio::buffer(data.data() + start_, header_end_ - start_), ec);
  // Beast must have used the whole block and reached its end; anything less is refused.
  if (ec || !beast_->header_done || used != header_end_ - start_) {
    refuse(400, ec ? ec.message() : "malformed header");
    return State::kRefused;
  }
  return validate(request) ? State::kHeaderDone : State::kRefused;
}

bool RequestParser::validate(http::Request& request) {
  // Accepts HTTP/1.0 and HTTP/1.1 only. For example, 1.2 or 2.0 gets 505.
  if (request.proto_major != 1 || request.proto_minor > 1) {
    return refuse(505, "HTTP Version Not Supported");
  }
  bool http11 = request.proto_minor == 1;
  if (bad_field_value_) return refuse(400, "invalid header value");
  if (host_count_ > 1) return refuse(400, "too many Host headers");
  // An HTTP/1.0 request may omit Host.
  if (host_count_ == 0 && http11) return refuse(400, "missing required Host header");
  request.host = std::string(request.headers.Get("Host"));
  if (host_count_ == 1 && !ValidHostHeader(request.host)) {
    return refuse(400, "malformed Host header");
  }
  if (content_length_count_ > 1) return refuse(400, "repeated Content-Length");
  if (bad_content_length_) return refuse(400, "bad Content-Length");
  if (transfer_encoding_ && content_length_count_ > 0) {
    return refuse(400, "Content-Length with Transfer-Encoding");
  }
  if (bad_transfer_encoding_) return refuse(501, "unsupported transfer encoding");
  if (bad_expect_) return refuse(417, "Expectation Failed");
  // An HTTP/1.0 request reports no expect_continue() even when it sent 100-continue.
  if (!http11) expect_continue_ = false;

  const std::string& target = request.target;
  bool origin_form = !target.empty() && target[0] == '/';
  if (!origin_form) {
    if (target == "*" && request.method == "OPTIONS") {
      request.path = request.raw_path = "*";
    } else if (request.method == "CONNECT" && target.find('/') == std::string::npos) {
      request.path = request.raw_path = "";
    } else if (target.starts_with("http://") || target.starts_with("https://")) {
      // Absolute form: serve the path part.
      size_t slash = target.find('/', target.find("//") + 2);
      request.target = slash == std::string::npos ? "/" : target.substr(slash);
      origin_form = true;
    } else {
      return refuse(400, "invalid request target");
    }
  }
  if (origin_form && !http::SplitTarget(request)) return refuse(400, "invalid request path");

  chunked_ = transfer_encoding_;
  has_body_ = chunked_ || content_length_count_ == 1;
  request.content_length = chunked_ ? -1 : int64_t(content_length_);
  // HTTP/1.1 stays open unless "close" was sent. HTTP/1.0 stays open only with "keep-alive" and no
  // "close".
  keep_alive_ = http11 ? !connection_close_ : (connection_keep_alive_ && !connection_close_);
  // An upgrade needs both the Connection token and an Upgrade field.
  upgrade_ = upgrade_ && request.headers.Has("Upgrade");
  // A chunked body is never done here, because its last chunk and trailer still have to be read.
  body_done_ = !has_body_ || (!chunked_ && content_length_ == 0);
  return true;
}

RequestParser::BodyStep RequestParser::ParseBody(std::string_view data, std::span<char> out) {
  BodyStep step;
  // Returns at once without touching data, so consumed and produced stay 0.
  if (body_done_) {
    step.done = true;
    return step;
  }
  beast_->out = out;
  beast_->produced = 0;
  size_t off = 0;
  // Chunk framing (sizes, CRLFs) produces no body bytes: keep going while input remains.
  while (off < data.size() && beast_->produced < out.size() && !beast_->finished) {
    boost::system::error_code ec;
    size_t n = beast_->put(asio::buffer(data.data() + off, data.size() - off), ec);
    off += n;
    // Beast has used what it could and waits for more bytes. The loop stops and reports the bytes
    // consumed so far.
    if (ec == beast_http::error::need_more) break;
    if (ec) {
      step.refused = true;
      refusal_ = Refusal{400, ec.message()};
      break;
    }
    // No progress would otherwise repeat the same put forever.
    if (n == 0) break;
  }
  // The caller drops these bytes from its buffer before the next call.
  step.consumed = off;
  step.produced = beast_->produced;
  if (beast_->finished) body_done_ = true;
  step.done = body_done_;
  if (bad_field_value_) {
    step.refused = true;
    refusal_ = Refusal{400, "invalid trailer value"};
  }
  // Checked after the invalid-value case, so its reason wins when both are set.
  if (bad_trailer_) {
    step.refused = true;
    refusal_ = Refusal{400, "framing field in trailer"};
  }
  return step;
}

bool ValidHostHeader(std::string_view host) {
  // The characters a host, an IP literal and a port may hold, plus those of registered names
  // that some clients send (sub-delims, percent-encoding).
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!$%&'()*+,-.:;=[]_~", c) != nullptr;
    // std::strchr also finds the string's terminating NUL, so c == 0 would count as ok without
    // this test. An empty host passes because the loop never runs.
    if (!ok || c == 0) return false;
  }
  return true;
}

}  // namespace quarrow::net::http1
