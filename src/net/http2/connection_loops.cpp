// The three loops of a connection (reader, writer, deadlines) and its ways to end.
#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "logger/logger.h"
#include "net/http2/connection.h"

namespace quarrow::net::http2::detail {
namespace {

// Reads start small, so an idle connection holds little, and grow while the client keeps the
// buffer full (uploads); back to small once the connection is idle again.
constexpr size_t kReadSmall = 4 * 1024;
constexpr size_t kReadLarge = 32 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;

awaitable<void> Sleep(asio::steady_timer& timer, Clock::time_point until) {
  boost::system::error_code ec;
  timer.expires_at(until);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

awaitable<void> Connection::Run(net::server::DrainSignal& drain) {
  if (auto r = initSession(); !r) {
    logger::App()
        .Error()
        .Str("clientIP", info_.remote_addr)
        .Err(r.error())
        .Msg("http2: connection not served");
    stream_->Close();
    co_return;
  }
  const auto now = Clock::now();
  idle_since_ = now;
  // Until its first request the connection is idle, not reading a header: browsers open one
  // ahead of need. The header limit starts with each request's first HEADERS frame.
  if (Limited(config_.timeouts.idle)) next_wake_ = now + config_.timeouts.idle;

  // The drain signal may fire from anywhere on this worker, even inside our own calls: act on it
  // from a fresh turn of the loop.
  auto subscription = drain.OnCancel([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      asio::post(self->ex_, [weak] {
        if (auto c = weak.lock()) c->beginDrain();
      });
    }
  });
  asio::co_spawn(ex_, readerLoop(), asio::detached);
  asio::co_spawn(ex_, watchdogLoop(), asio::detached);
  co_await writerLoop();
  co_await closeTransport();
  markDead();
  // Handlers still running were cancelled; the connection's state lives until they return.
  while (!(reader_done_ && watchdog_done_ && handlers_ == 0)) {
    done_.Reset();
    co_await done_.Wait();
  }
}

awaitable<void> Connection::readerLoop() {
  in_.resize(kReadSmall);
  for (;;) {
    auto n = co_await stream_->ReadSome(std::span<char>(in_.data(), in_.size()));
    if (!n || dead_) break;
    resizeReadBuffer(*n);
    if (input_closed_) continue;
    ssize_t rv =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in_.data()), *n);
    if (rv < 0) {
      input_closed_ = true;
      terminate(rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR,
                nghttp2_strerror(int(rv)));
    } else if (terminating_) {
      input_closed_ = true;
    }
    wakeWriter();
  }
  in_ = std::vector<char>();
  reader_done_ = true;
  // The client is gone (or closed after our GOAWAY): nothing more can be written either.
  markDead();
  notifyDone();
}

void Connection::resizeReadBuffer(size_t last_read) {
  // Only the bytes just read matter, and they are consumed before the next read.
  if (last_read == in_.size() && in_.size() < kReadLarge) {
    std::vector<char> larger(kReadLarge);
    std::copy_n(in_.data(), last_read, larger.data());
    in_.swap(larger);
  } else if (in_.size() > kReadSmall && idle() && last_read < kReadSmall) {
    std::vector<char> smaller(in_.data(), in_.data() + last_read);
    smaller.resize(kReadSmall);
    in_.swap(smaller);
  }
}

bool Connection::shouldClose() const {
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) return true;
  return final_goaway_ && idle() && !nghttp2_session_want_write(session_);
}

awaitable<void> Connection::writerLoop() {
  while (!dead_) {
    submitQueued();
    out_.clear();
    bool failed = false;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        logger::App()
            .Debug()
            .Str("clientIP", info_.remote_addr)
            .Err(nghttp2_strerror(int(n)))
            .Msg("http2: session failed");
        failed = true;
        break;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), size_t(n));
      if (out_.size() >= kWriteBatch) break;
    }
    if (failed) break;
    if (!out_.empty()) {
      asio::const_buffer buffer(out_.data(), out_.size());
      armWriteStall();
      auto r = co_await stream_->WriteAll(std::span<const asio::const_buffer>(&buffer, 1));
      write_stall_at_ = Clock::time_point::max();
      if (!r) {
        markDead();
        break;
      }
      continue;
    }
    if (shouldClose()) break;
    // An idle connection keeps no large batch buffer.
    if (idle() && out_.capacity() > kReadLarge) out_ = std::string();
    write_ready_.Reset();
    co_await write_ready_.Wait();
  }
}

awaitable<void> Connection::closeTransport() {
  if (dead_) co_return;
  input_closed_ = true;
  co_await stream_->ShutdownWrite();
  // Wait a moment for the client to close its side: closing with its bytes unread would reset
  // the connection and could destroy our GOAWAY before the client reads it.
  const auto until = Clock::now() + settings_.linger;
  while (!reader_done_ && !dead_ && Clock::now() < until) {
    done_.Reset();
    co_await done_.WaitUntil(until);
  }
}

awaitable<void> Connection::watchdogLoop() {
  while (!dead_) {
    co_await Sleep(deadline_timer_, next_wake_);
    if (dead_) break;
    checkDeadlines(Clock::now());
  }
  watchdog_done_ = true;
  notifyDone();
}

void Connection::WatchDeadline(Clock::time_point t) {
  if (t < next_wake_) {
    next_wake_ = t;
    deadline_timer_.cancel();
  }
}

void Connection::armWriteStall() {
  // A client that takes nothing for this long is not slow but gone, or hostile: without a limit
  // the write would pin the connection and everything it buffers.
  auto limit = Limited(config_.timeouts.write) ? config_.timeouts.write : config_.timeouts.idle;
  if (!Limited(limit)) return;
  write_stall_at_ = Clock::now() + limit;
  WatchDeadline(write_stall_at_);
}

void Connection::checkDeadlines(Clock::time_point now) {
  auto next = Clock::time_point::max();
  auto consider = [&](Clock::time_point t) { next = std::min(next, t); };
  if (write_stall_at_ != Clock::time_point::max()) {
    if (write_stall_at_ <= now) {
      logger::App()
          .Debug()
          .Str("clientIP", info_.remote_addr)
          .Msg("http2: client stopped reading, closing connection");
      markDead();
      return;
    }
    consider(write_stall_at_);
  }
  if (header_deadline_) {
    if (*header_deadline_ <= now) {
      header_deadline_.reset();
      terminate(NGHTTP2_NO_ERROR, "http2: request header timeout");
    } else {
      consider(*header_deadline_);
    }
  }
  if (Limited(config_.timeouts.idle) && idle()) {
    auto t = idle_since_ + config_.timeouts.idle;
    if (t <= now) {
      terminate(NGHTTP2_NO_ERROR, "http2: idle timeout");
    } else {
      consider(t);
    }
  }
  if (draining_ && !final_goaway_) {
    if (drain_goaway_at_ <= now) {
      sendFinalGoaway();
    } else {
      consider(drain_goaway_at_);
    }
  }
  // Collected first: a timeout submits a reset, which never closes a stream re-entrantly, but
  // keep the walk independent of the map anyway.
  std::vector<StreamState*> late;
  for (auto& [id, st] : streams_) {
    if (!st->Complete() && !st->write_timed_out &&
        st->write_deadline != Clock::time_point::max()) {
      if (st->write_deadline <= now) {
        late.push_back(st.get());
      } else {
        consider(st->write_deadline);
      }
    }
    if (!st->in_ended && !st->read_timed_out && st->read_deadline != Clock::time_point::max()) {
      if (st->read_deadline <= now) {
        st->read_timed_out = true;
        st->WakeReader();
      } else {
        consider(st->read_deadline);
      }
    }
  }
  for (StreamState* st : late) timeoutWrite(*st);
  next_wake_ = next;
}

void Connection::timeoutWrite(StreamState& st) {
  st.write_timed_out = true;
  if (!dead_ && !st.closed) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
  }
  postCancel(st);
  st.WakeWriter();
  wakeWriter();
}

void Connection::beginDrain() {
  if (draining_ || dead_) return;
  draining_ = true;
  nghttp2_submit_shutdown_notice(session_);
  drain_goaway_at_ = Clock::now() + settings_.drain_grace;
  WatchDeadline(drain_goaway_at_);
  wakeWriter();
}

void Connection::sendFinalGoaway() {
  final_goaway_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  wakeWriter();
}

void Connection::terminate(uint32_t code, const char* why) {
  if (terminating_ || dead_) return;
  terminating_ = true;
  auto event = code == NGHTTP2_ENHANCE_YOUR_CALM ? logger::App().Warn() : logger::App().Debug();
  event.Str("clientIP", info_.remote_addr).Err(why).Msg("http2: closing connection");
  nghttp2_session_terminate_session(session_, code);
  wakeWriter();
}

void Connection::markDead() {
  if (dead_) return;
  dead_ = true;
  stream_->Close();
  auto streams = std::move(streams_);
  streams_.clear();
  receiving_ = nullptr;
  submit_queue_.clear();
  for (auto& [id, st] : streams) {
    st->closed = true;
    if (!st->Complete()) postCancel(*st);
    st->WakeReader();
    st->WakeWriter();
  }
  write_ready_.Set();
  deadline_timer_.cancel();
  done_.Set();
}

void Connection::becameIdleMaybe() {
  if (!idle() || dead_) return;
  idle_since_ = Clock::now();
  if (Limited(config_.timeouts.idle)) WatchDeadline(idle_since_ + config_.timeouts.idle);
}

void Connection::notifyDone() { done_.Set(); }

}  // namespace quarrow::net::http2::detail
