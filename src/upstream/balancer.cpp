/*
 * Picks an upstream per request by hashing a key with FNV-1a and walking the cumulative effective
 * weights of the upstreams in rotation. A FallbackIterator then offers the hashed choice, the
 * other upstreams in rotation, and finally those out of rotation, each once. ReportError stores
 * error times per upstream; once more than the threshold fall inside the window, and enough
 * upstreams remain in rotation, that upstream is disabled, and isDisabled lets it back in when its
 * period ends. Each upstream's health state has its own mutex. With one upstream, hashing and
 * error tracking are skipped.
 */
#include "upstream/balancer.h"

#include <deque>
#include <mutex>

#include "common/fnv.h"

namespace quarrow::upstream {

// disable clears errors, so a returning upstream starts with an empty count.
struct Balancer::Health {
  std::mutex mu;
  std::deque<TimePoint> errors;  // inside the error window, oldest first
  bool disabled = false;
  TimePoint disabled_at{};
};

// A zero-weight upstream still gets a share of traffic.
uint64_t EffectiveWeight(int64_t weight) { return weight <= 0 ? 1 : static_cast<uint64_t>(weight); }

// Up to 64 indexes live in the bits of small_; callers keep each index below n.
IndexSet::IndexSet(size_t n) {
  if (n > 64) large_.assign(n, false);
}

bool IndexSet::Has(size_t i) const {
  if (!large_.empty()) return large_[i];
  return (small_ >> i) & 1u;
}

void IndexSet::Insert(size_t i) {
  if (!large_.empty()) {
    large_[i] = true;
    return;
  }
  small_ |= uint64_t{1} << i;
}

Balancer::Balancer(ConstructionKey, std::vector<Upstream> upstreams, Clock clock)
    : upstreams_(std::move(upstreams)),
      health_(std::make_unique<Health[]>(upstreams_.size())),
      single_mode_(upstreams_.size() == 1),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

Balancer::~Balancer() = default;

std::shared_ptr<Balancer> NewBalancer(std::vector<Upstream> upstreams, Clock clock) {
  if (upstreams.empty()) return nullptr;
  return std::make_shared<Balancer>(Balancer::ConstructionKey(), std::move(upstreams),
                                    std::move(clock));
}

bool Balancer::isDisabled(int index) const {
  if (!inRange(index)) return false;
  Health& h = health_[static_cast<size_t>(index)];
  std::lock_guard lock(h.mu);
  if (!h.disabled) return false;
  // Example: disabled at 100 s, checked at 350 s, 250 s < 300 s, still out; checked at 400 s, it
  // is back.
  if (clock_() - h.disabled_at < kDisablePeriod) return true;
  // The period is over: the first one to look brings it back.
  h.disabled = false;
  h.disabled_at = TimePoint{};
  return false;
}

Pick Balancer::Select(std::string_view key) const {
  if (single_mode_) return pick(0);
  const uint32_t hash = Fnv1a32(key);

  IndexSet available(Len());
  uint64_t total = 0;
  for (size_t i = 0; i < Len(); ++i) {
    if (isDisabled(static_cast<int>(i))) continue;
    available.Insert(i);
    total += EffectiveWeight(upstreams_[i].Weight);
  }
  // Nobody in rotation: the first upstream still beats refusing the request.
  if (total == 0) return pick(0);

  // 64-bit arithmetic: the same point as 32-bit for any sane total, and no wrap to zero for a
  // total past 2^32.
  const uint64_t point = hash % total;
  // Example: weights 3, 1, 2 with the third out give total 4; point 0 to 2 picks index 0, point 3
  // picks index 1.
  uint64_t running = 0;
  for (size_t i = 0; i < Len(); ++i) {
    if (!available.Has(i)) continue;
    running += EffectiveWeight(upstreams_[i].Weight);
    if (running > point) return pick(static_cast<int>(i));
  }
  return pick(0);  // not reached: the running sum ends at total > point
}

FallbackIterator Balancer::SelectWithFallback(std::string_view key) const {
  // In single mode no hash is computed; the iterator yields index 0 once.
  const int first = single_mode_ ? -1 : Select(key).index;
  return FallbackIterator(shared_from_this(), first);
}

FallbackIterator::FallbackIterator(std::shared_ptr<const Balancer> balancer, int first)
    : balancer_(std::move(balancer)), first_(first), tried_(balancer_->Len()) {}

std::optional<Pick> FallbackIterator::Next() {
  const Balancer& b = *balancer_;
  if (b.IsSingleUpstream()) {
    if (single_done_) return std::nullopt;
    single_done_ = true;
    return b.pick(0);
  }
  auto take = [&](size_t i) {
    tried_.Insert(i);
    return b.pick(static_cast<int>(i));
  };
  const size_t first = static_cast<size_t>(first_);
  if (!tried_.Has(first) && !b.isDisabled(first_)) return take(first);
  for (size_t i = 0; i < b.Len(); ++i) {
    if (!tried_.Has(i) && !b.isDisabled(static_cast<int>(i))) return take(i);
  }
  // Out-of-rotation upstreams are still offered rather than failing the request.
  for (size_t i = 0; i < b.Len(); ++i) {
    if (!tried_.Has(i)) return take(i);
  }
  return std::nullopt;
}

bool Balancer::recordError(size_t index, TimePoint now) const {
  Health& h = health_[index];
  std::lock_guard lock(h.mu);
  h.errors.push_back(now);
  // Example: errors at 0 s and 61 s leave only the second in the window; the tenth error within 60
  // s trips the threshold.
  const TimePoint horizon = now - kErrorWindow;
  while (!h.errors.empty() && h.errors.front() <= horizon) h.errors.pop_front();
  return h.errors.size() > kErrorThreshold;
}

// Through isDisabled this may bring expired upstreams back as it counts.
size_t Balancer::countInRotation() const {
  size_t n = 0;
  for (size_t i = 0; i < Len(); ++i) {
    if (!isDisabled(static_cast<int>(i))) ++n;
  }
  return n;
}

void Balancer::disable(size_t index, TimePoint now) const {
  Health& h = health_[index];
  std::lock_guard lock(h.mu);
  h.disabled = true;
  h.disabled_at = now;
  h.errors.clear();
}

void Balancer::ReportError(int index) const {
  if (single_mode_ || !inRange(index)) return;
  const size_t i = static_cast<size_t>(index);
  const TimePoint now = clock_();
  if (!recordError(i, now)) return;
  // One lock at a time: the count takes each upstream's lock in turn, after ours is released.
  if (countInRotation() >= kMinInRotation) disable(i, now);
}

}  // namespace quarrow::upstream
