/*
 * Builds the text of HTTP/1.1 response heads: status lines, field lines and the Date value, along
 * with status reason phrases and whether a status may carry a body. AppendStatusLine copies
 * prebuilt lines for codes 100–999 from a table made on first use. AppendField writes a field line
 * in place, and HttpDate reformats its cached per-thread date at most once per second.
 */
#include "net/http1/response.h"

#include <cstring>
#include <ctime>
#include <vector>

namespace quarrow::net::http1 {

// Unlisted codes return an empty phrase. buildStatusLine then writes "status code N", for example
// "HTTP/1.1 299 status code 299\r\n".
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

bool StatusAllowsBody(int status) {
  // 1xx, 204 and 304 responses carry no body; every other code, such as 205, may.
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

namespace {

constexpr int kFirstStatus = 100;
constexpr int kLastStatus = 999;

void buildStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view text = StatusText(status);
  out += text.empty() ? std::string_view("status code ") : text;
  if (text.empty()) out += std::to_string(status);
  out += "\r\n";
}

}  // namespace

void AppendStatusLine(std::string& out, int status) {
  // Codes without three digits are built on each call, for example 42 becomes "HTTP/1.1 42 status
  // code 42\r\n".
  if (status < kFirstStatus || status > kLastStatus) {
    buildStatusLine(out, status);
    return;
  }
  // Every response starts with one: the lines of all three-digit codes are built once.
  static const std::vector<std::string> lines = [] {
    // The table is made on the first call; C++ runs a function-local static's initialisation once
    // even with concurrent callers.
    std::vector<std::string> v(kLastStatus - kFirstStatus + 1);
    for (int code = kFirstStatus; code <= kLastStatus; ++code) {
      buildStatusLine(v[size_t(code - kFirstStatus)], code);
    }
    return v;
  }();
  // Offset by kFirstStatus: 404 reads lines[304].
  out += lines[size_t(status - kFirstStatus)];
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  const size_t at = out.size();
  // Four extra bytes for ": " and the closing CRLF, so one resize covers the whole line before the
  // memcpy calls.
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  *p++ = ':';
  *p++ = ' ';
  std::memcpy(p, value.data(), value.size());
  // Values almost never hold a line break: two library scans instead of a byte-by-byte loop.
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
    for (size_t i = 0; i < value.size(); ++i) {
      // CR and LF become spaces in the copied value, which keeps its length and ensures a value
      // can never end its line early and start another field.
      if (p[i] == '\r' || p[i] == '\n') p[i] = ' ';
    }
  }
  p += value.size();
  *p++ = '\r';
  *p = '\n';
}

std::string_view HttpDate() {
  // thread_local state needs no locking. The text is reformatted only when the second changes, and
  // each thread formats on its first call.
  thread_local time_t cached_second = 0;
  thread_local char text[40];
  thread_local size_t len = 0;
  time_t now = time(nullptr);
  if (now != cached_second) {
    struct tm tm;
    gmtime_r(&now, &tm);
    // The fixed format is 29 characters, well within the 40-byte buffer.
    len = strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return {text, len};
}

}  // namespace quarrow::net::http1
