#include "cache/fill.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "common/fnv.h"

namespace quarrow::cache {
namespace {

// A waiter looks again after this long even without a wake-up, so a lost one costs a delay only.
constexpr std::chrono::seconds kWaitRecheck{1};

}  // namespace

Fill::~Fill() {
  if (spool_fd_ >= 0) ::close(spool_fd_);
}

void Fill::set(Phase phase, int64_t spooled) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    phase_ = phase;
    spooled_ = spooled;
    wake.swap(wakers_);
  }
  for (auto& fn : wake) fn();
}

void Fill::Start(int status, HeaderMap header, int spool_fd) {
  status_ = status;
  header_ = std::move(header);
  spool_fd_ = ::dup(spool_fd);
  // Without a descriptor of its own nobody could read the spool: followers ask the origin.
  if (spool_fd_ < 0) {
    Unshare();
    return;
  }
  set(Phase::kStreaming, 0);
}

void Fill::Unshare() {
  Retire();
  set(Phase::kUnshared, 0);
}

void Fill::Spooled(int64_t total) {
  Progress now = progress();
  if (now.phase == Phase::kStreaming) set(Phase::kStreaming, total);
}

void Fill::Finish(bool complete) {
  Retire();
  Progress now = progress();
  if (now.phase == Phase::kPending) {
    set(Phase::kUnshared, 0);
  } else if (now.phase == Phase::kStreaming) {
    set(complete ? Phase::kDone : Phase::kFailed, now.spooled);
  }
}

void Fill::Retire() { Fills().Leave(*this); }

Fill::Progress Fill::progress() const {
  std::lock_guard lock(mu_);
  return {phase_, spooled_};
}

awaitable<void> Fill::Wait(Progress seen) {
  auto exec = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(exec, kWaitRecheck);
  {
    std::lock_guard lock(mu_);
    if (phase_ != seen.phase || spooled_ != seen.spooled) co_return;
    // The timer belongs to the waiter's thread: the wake-up is posted there.
    wakers_.push_back([exec, timer] { asio::post(exec, [timer] { timer->cancel(); }); });
  }
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

FillReader::~FillReader() {
  if (fill_) fill_->readers_.fetch_sub(1);
}

FillRegistry::Shard& FillRegistry::shardOf(std::string_view key) {
  return shards_[Fnv1a32(key) % kShards];
}

FillRegistry::Joined FillRegistry::Join(std::string_view key) {
  Shard& shard = shardOf(key);
  std::lock_guard lock(shard.mu);
  for (const auto& fill : shard.fills) {
    if (fill->key() != key) continue;
    // Counted under the shard lock: a leader that retires the fill afterwards sees this reader.
    fill->readers_.fetch_add(1);
    return {nullptr, std::make_unique<FillReader>(fill)};
  }
  auto fill = std::make_shared<Fill>(std::string(key));
  shard.fills.push_back(fill);
  return {std::move(fill), nullptr};
}

void FillRegistry::Leave(const Fill& fill) {
  Shard& shard = shardOf(fill.key());
  std::lock_guard lock(shard.mu);
  std::erase_if(shard.fills, [&](const std::shared_ptr<Fill>& f) { return f.get() == &fill; });
}

size_t FillRegistry::Len() {
  size_t n = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.fills.size();
  }
  return n;
}

FillRegistry& Fills() {
  static auto* registry = new FillRegistry;
  return *registry;
}

}  // namespace quarrow::cache
