// The bytes of an answer's body that arrived and wait for their reader.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

namespace quarrow::net::client {

class BodyBuffer {
 public:
  void Append(const char* data, size_t len) {
    // Bytes already read make room before the buffer grows. A reader that never quite catches
    // up (a slow client behind a fast origin) never empties it, so growing instead would keep
    // the whole answer in memory and copy it at every doubling.
    if (pos_ > 0 && buf_.size() + len > buf_.capacity()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    buf_.append(data, len);
  }
  // Copies out up to out.size() bytes; returns how many.
  size_t Read(std::span<char> out) {
    const size_t n = std::min(out.size(), Unread());
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) Clear();
    return n;
  }
  size_t Unread() const { return buf_.size() - pos_; }
  void Clear() {
    buf_.clear();
    pos_ = 0;
  }
  size_t Capacity() const { return buf_.capacity(); }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace quarrow::net::client
