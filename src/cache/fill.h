// One origin request per object: while a response is being fetched and spooled into the cache,
// further requests for the same key follow that fill instead of asking the origin themselves.
//
// A follower waits for the leader's response head. When the leader stores the response, the
// follower replays the head and reads the body from the spool file as it grows, at its own pace
// (a slow follower never holds the fill back, and none waits for the whole body). When the
// response is not stored (status, no writer) the follower is told so and asks the origin itself.
// A fill that fails after the head aborts its followers' responses; a fill that is dropped
// without a word counts as failed, so nobody waits forever.
//
// Threads: the leader and its followers may run on different workers; every change wakes each
// waiter on its own executor.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cache/meta.h"
#include "net/asio.h"
#include "net/http/response_writer.h"

namespace quarrow::cache {

class Fill {
 public:
  enum class Phase {
    kPending,    // waiting for the origin's head
    kStreaming,  // head known, body being spooled
    kUnshared,   // the leader does not store this response: followers ask the origin themselves
    kDone,       // the whole body is spooled
    kFailed,     // the body broke off; the spool holds a part only
  };
  struct Progress {
    Phase phase;
    int64_t spooled;  // bytes readable from the spool
  };

  explicit Fill(std::string key) : key_(std::move(key)) {}
  ~Fill();
  Fill(const Fill&) = delete;
  Fill& operator=(const Fill&) = delete;

  const std::string& key() const { return key_; }

  // ---- the leader ----
  // The stored head and the spool (the fill keeps its own descriptor of it).
  void Start(int status, HeaderMap header, int spool_fd);
  void Unshare();
  void Spooled(int64_t total);
  // Ends the fill; a pending one becomes kUnshared, since nothing was sent from it.
  void Finish(bool complete);
  // No newcomers from now on; those already following go on.
  void Retire();
  bool HasReaders() const { return readers_.load() > 0; }

  // ---- followers ----
  Progress progress() const;
  // Returns when the progress differs from `seen` (or after a short while, to look again).
  awaitable<void> Wait(Progress seen);
  // Valid once the phase left kPending for kStreaming.
  int status() const { return status_; }
  const HeaderMap& header() const { return header_; }
  int spoolFd() const { return spool_fd_; }

 private:
  friend class FillRegistry;
  friend class FillReader;
  void set(Phase phase, int64_t spooled);

  std::string key_;
  mutable std::mutex mu_;
  Phase phase_ = Phase::kPending;
  int64_t spooled_ = 0;
  std::vector<std::function<void()>> wakers_;
  std::atomic<int> readers_{0};
  // Written once before the phase turns kStreaming, read only after.
  int status_ = 0;
  HeaderMap header_;
  int spool_fd_ = -1;
};

// Holds a follower's place: while any exists, a leader whose own client went away goes on.
class FillReader {
 public:
  explicit FillReader(std::shared_ptr<Fill> fill) : fill_(std::move(fill)) {}
  ~FillReader();
  FillReader(FillReader&&) = default;
  Fill& operator*() const { return *fill_; }
  Fill* operator->() const { return fill_.get(); }

 private:
  std::shared_ptr<Fill> fill_;
};

// The leader's hold on its fill: a fill its leader drops without ending it ends as failed (or
// unshared, before the head), so its followers never wait for nothing.
class FillLead {
 public:
  FillLead() = default;
  explicit FillLead(std::shared_ptr<Fill> fill) : fill_(std::move(fill)) {}
  ~FillLead() {
    if (fill_) fill_->Finish(false);
  }
  FillLead(FillLead&&) = default;
  FillLead& operator=(FillLead&&) = default;
  explicit operator bool() const { return fill_ != nullptr; }
  Fill* operator->() const { return fill_.get(); }
  const std::shared_ptr<Fill>& get() const { return fill_; }

 private:
  std::shared_ptr<Fill> fill_;
};

class FillRegistry {
 public:
  struct Joined {
    std::shared_ptr<Fill> lead;         // set when this request fetches
    std::unique_ptr<FillReader> follow;  // set when it follows another's fetch
  };
  // Leads a new fill of `key`, or follows the one in progress.
  Joined Join(std::string_view key);
  // Removes `fill` if it is still the key's entry.
  void Leave(const Fill& fill);
  size_t Len();

 private:
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<std::shared_ptr<Fill>> fills;  // few at a time: a scan beats a hash table
  };
  static constexpr size_t kShards = 32;
  Shard& shardOf(std::string_view key);
  std::array<Shard, kShards> shards_;
};

// The process's fills in progress.
FillRegistry& Fills();

}  // namespace quarrow::cache
