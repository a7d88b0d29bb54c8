// Beast's response parser as parser only: body bytes, plain or chunked, are appended to a sink
// the caller drains; subclasses take the status line and the fields.
#pragma once

#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

namespace quarrow::net::client {

class BodySinkParser : public boost::beast::http::basic_parser<false> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  BodySinkParser(std::string* sink, std::uint32_t header_limit) : sink_(sink) {
    this->header_limit(header_limit);
    body_limit(boost::none);
  }

 private:
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override {
    sink_->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    sink_->append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string* sink_;
};

}  // namespace quarrow::net::client
