// A one-shot cancellation signal owned by a request. It lives on the request's worker thread, so
// it needs no locks. The codec fires it when the client goes away; anything working on the
// client's behalf (an upstream request, a timer) subscribes and stops.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace quarrow::net::http {

class CancelSignal {
  struct State {
    bool cancelled = false;
    uint64_t next_id = 0;
    std::map<uint64_t, std::function<void()>> callbacks;
  };

 public:
  // Unsubscribes when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    Subscription(Subscription&&) = default;
    Subscription& operator=(Subscription&& other) {
      Reset();
      state_ = std::move(other.state_);
      id_ = other.id_;
      return *this;
    }
    ~Subscription() { Reset(); }
    void Reset() {
      if (auto s = state_.lock()) s->callbacks.erase(id_);
      state_.reset();
    }

   private:
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  bool Cancelled() const { return state_->cancelled; }

  // Runs every subscribed callback once; later calls do nothing.
  void Cancel() {
    if (state_->cancelled) return;
    state_->cancelled = true;
    auto callbacks = std::move(state_->callbacks);
    state_->callbacks.clear();
    for (auto& [id, fn] : callbacks) fn();
  }

  // `fn` runs at cancellation, or at once when already cancelled.
  [[nodiscard]] Subscription OnCancel(std::function<void()> fn) {
    if (state_->cancelled) {
      fn();
      return {};
    }
    uint64_t id = state_->next_id++;
    state_->callbacks.emplace(id, std::move(fn));
    return Subscription(state_, id);
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quarrow::net::http
