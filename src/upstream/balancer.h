// Upstream choice for one zone: a weighted hash of a key picks the upstream, an iterator gives the
// failover order, and an upstream that keeps failing leaves rotation for a while as long as another
// one is left to take its traffic.
//
// Thread safety: Select, SelectWithFallback and ReportError may be called from any number of
// threads at once. The upstream list never changes after construction; each upstream's health has
// its own lock, held only for a few field operations and never together with another one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrow::upstream {

// One origin server of a zone, as the registry derives it from the zone's upstream record.
struct Upstream {
  std::string URL;        // scheme "://" server ":" port
  bool Insecure = false;  // do not verify the origin's certificate
  bool IsHTTP = false;    // the scheme is plain "http"
  int64_t Weight = 0;     // 0 or below counts as 1
};

using TimePoint = std::chrono::steady_clock::time_point;
// The balancer's notion of "now"; tests substitute a manual clock.
using Clock = std::function<TimePoint()>;

inline constexpr std::chrono::seconds kErrorWindow{60};
// An upstream leaves rotation when more than this many errors remain inside the window.
inline constexpr size_t kErrorThreshold = 9;
inline constexpr std::chrono::seconds kDisablePeriod{300};
// Upstreams in rotation, the one about to be disabled included, needed before one is disabled.
inline constexpr size_t kMinInRotation = 2;

// The effective weight of an upstream: non-positive weights count as 1.
uint64_t EffectiveWeight(int64_t weight);

// A chosen upstream; `upstream` points into the balancer, which outlives the pick.
struct Pick {
  int index = -1;
  const Upstream* upstream = nullptr;
};

// A set of indexes that stays off the heap for the usual handful of upstreams.
class IndexSet {
 public:
  explicit IndexSet(size_t n);
  bool Has(size_t i) const;
  void Insert(size_t i);

 private:
  uint64_t small_ = 0;
  std::vector<bool> large_;  // used only above 64 upstreams
};

class Balancer;

// A balancer over `upstreams`, all in rotation; null for an empty list. `clock` defaults to the
// steady clock.
std::shared_ptr<Balancer> NewBalancer(std::vector<Upstream> upstreams, Clock clock = {});

struct BalancerTestPeer;  // tests reach states that only racing reports produce

// The failover order for one request; not shared between requests.
class FallbackIterator {
 public:
  // The next upstream to try, or nullopt once every upstream has been offered.
  std::optional<Pick> Next();

 private:
  friend class Balancer;
  struct BalancerTestPeer;  // tests reach states that only racing reports produce
  FallbackIterator(std::shared_ptr<const Balancer> balancer, int first);

  std::shared_ptr<const Balancer> balancer_;
  int first_;  // the hashed choice; -1 in single mode
  bool single_done_ = false;
  IndexSet tried_;
};

class Balancer : public std::enable_shared_from_this<Balancer> {
  // Only NewBalancer can make one: iterators share ownership, so a balancer must live in a
  // shared_ptr.
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };
  friend std::shared_ptr<Balancer> NewBalancer(std::vector<Upstream> upstreams, Clock clock);

 public:
  Balancer(ConstructionKey, std::vector<Upstream> upstreams, Clock clock);
  ~Balancer();
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  // The upstream for `key` among those in rotation; index 0 when none is.
  Pick Select(std::string_view key) const;
  // Every upstream at most once: the hashed choice first, then the others in rotation by index,
  // then those out of rotation by index.
  FallbackIterator SelectWithFallback(std::string_view key) const;
  // Counts one failed attempt against upstream `index`.
  void ReportError(int index) const;

  bool IsSingleUpstream() const { return single_mode_; }
  size_t Len() const { return upstreams_.size(); }
  const Upstream& At(size_t index) const { return upstreams_[index]; }

 private:
  friend class FallbackIterator;
  friend struct BalancerTestPeer;
  struct Health;

  // Out of rotation; brings an upstream back once its disable period is over.
  bool isDisabled(int index) const;
  bool inRange(int index) const { return index >= 0 && static_cast<size_t>(index) < Len(); }
  Pick pick(int index) const { return Pick{index, &upstreams_[static_cast<size_t>(index)]}; }
  // Records an error at `now`; true when the upstream has reached the threshold.
  bool recordError(size_t index, TimePoint now) const;
  size_t countInRotation() const;
  void disable(size_t index, TimePoint now) const;

  const std::vector<Upstream> upstreams_;
  std::unique_ptr<Health[]> health_;
  const bool single_mode_;  // fixed at construction, so reading it needs no synchronisation
  Clock clock_;
};

}  // namespace quarrow::upstream
