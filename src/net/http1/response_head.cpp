#include "net/http1/response_head.h"

#include <cstring>
#include <string>

#include "net/http/numbers.h"
#include "net/http/canonical_name.h"

namespace quarrow::net::http1 {
namespace {

// Field values and reason phrases: visible bytes, obs-text, SP and HTAB; no other control byte
// (a CR here is a bare one: every line's own CR was already taken off). Eight bytes a step: any
// byte below 0x20 sends the step to a closer look, since HTAB is one of them.
bool PlainText(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto byteOk = [](unsigned char c) { return (c >= 0x20 || c == '\t') && c != 0x7f; };
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
    const uint64_t y = x ^ (kOnes * 0x7f);
    const uint64_t del = (y - kOnes) & ~y & kHighs;
    if ((below_space | del) == 0) continue;
    for (int i = 0; i < 8; ++i) {
      if (!byteOk(static_cast<unsigned char>(p[i]))) return false;
    }
  }
  for (; n > 0; ++p, --n) {
    if (!byteOk(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `fn` on each comma-separated element of `value`, blanks trimmed; stops when it says no.
template <class Fn>
bool EachElement(std::string_view value, Fn fn) {
  for (;;) {
    size_t comma = value.find(',');
    if (!fn(TrimBlanks(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

class HeadReader {
 public:
  HeadReader(std::string_view data, ResponseHead& head, http::Headers& fields)
      : data_(data), head_(head), fields_(fields) {}

  std::string_view Run() {
    std::string_view line;
    if (!nextLine(line)) return "bare LF in response head";
    if (!statusLine(line)) return "malformed status line";
    for (;;) {
      if (!nextLine(line)) return "bare LF in response head";
      if (line.empty()) break;
      if (auto why = fieldLine(line); !why.empty()) return why;
    }
    if (head_.content_length && head_.transfer_encoding) {
      return "Content-Length with Transfer-Encoding";
    }
    return {};
  }

 private:
  // The next line without its CRLF; false when it ends in a bare LF.
  bool nextLine(std::string_view& line) {
    const size_t lf = data_.find('\n', pos_);
    if (lf == std::string_view::npos || lf == pos_ || data_[lf - 1] != '\r') return false;
    line = data_.substr(pos_, lf - 1 - pos_);
    pos_ = lf + 1;
    return true;
  }

  // HTTP/1.x SP 3DIGIT SP [reason]
  bool statusLine(std::string_view line) {
    if (line.size() < 13 || !line.starts_with("HTTP/1.") || line[8] != ' ') return false;
    if (line[7] != '0' && line[7] != '1') return false;
    head_.version = 10 + (line[7] - '0');
    auto status = http::ParseStatusCode(line.substr(9, 3));
    if (!status) return false;
    head_.status = *status;
    return line[12] == ' ' && PlainText(line.substr(13));
  }

  std::string_view fieldLine(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "field line without a colon";
    // An empty name, or any byte outside the token set (such as the blank that starts an
    // obs-fold line), is refused.
    std::string name;
    if (!http::SpellCanonically(line.substr(0, colon), name)) return "bad field name";
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (!PlainText(value)) return "bad field value";
    if (auto why = noteFraming(name, value); !why.empty()) return why;
    fields_.AddCanonical(std::move(name), std::string(value));
    return {};
  }

  // The fields that decide where the answer ends and whether the connection goes on.
  std::string_view noteFraming(std::string_view name, std::string_view value) {
    if (name == "Content-Length") {
      auto& length = head_.content_length;
      bool ok = EachElement(value, [&](std::string_view element) {
        auto n = http::ParseContentLength(element);
        if (!n || (length && *length != uint64_t(*n))) return false;
        length = uint64_t(*n);
        return true;
      });
      return ok ? std::string_view() : "bad or conflicting Content-Length";
    }
    if (name == "Transfer-Encoding") {
      head_.transfer_encoding = true;
    } else if (name == "Connection") {
      EachElement(value, [&](std::string_view token) {
        if (http::EqualFold(token, "close")) head_.connection_close = true;
        if (http::EqualFold(token, "keep-alive")) head_.connection_keep_alive = true;
        return true;
      });
    }
    return {};
  }

  std::string_view data_;
  ResponseHead& head_;
  http::Headers& fields_;
  size_t pos_ = 0;
};

}  // namespace

size_t FindHeadEnd(std::string_view data, size_t& from) {
  size_t line = from;
  for (;;) {
    const void* found = std::memchr(data.data() + line, '\n', data.size() - line);
    if (!found) {
      from = line;
      return 0;
    }
    const size_t lf = static_cast<const char*>(found) - data.data();
    // A bare LF ends the scan too: the parser refuses the head rather than waiting for more.
    if (lf == 0 || data[lf - 1] != '\r' || lf == line + 1) return lf + 1;
    line = lf + 1;
  }
}

std::string_view ParseResponseHead(std::string_view data, ResponseHead& head,
                                   http::Headers& fields) {
  return HeadReader(data, head, fields).Run();
}

}  // namespace quarrow::net::http1
