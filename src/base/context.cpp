/*
 * Implements Context as a chain of State nodes, each pointing to its parent. A WithValue node
 * carries one key and value. WithCancel and WithDeadline nodes are cancellable and own a mutex, a
 * cancelled flag and a list of callbacks. A cancellable child registers with its nearest
 * cancellable ancestor, so cancelling a node runs its callbacks, which cancel its children in
 * turn; the child keeps that registration in parent_sub, which ends it when the child is
 * destroyed. Err walks the chain for a cancelled node, then compares the node's deadline with the
 * clock.
 */
#include "base/context.hpp"

#include <mutex>
#include <vector>

namespace qp {

const ContextKey SourceContextKey{"source"};

// A function-local static, so one shared Error is built on first use and returned on every call.
const Error& ErrCanceled() {
  static const Error err = Error::Sentinel("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::Sentinel("context deadline exceeded");
  return err;
}

struct Context::State : std::enable_shared_from_this<State> {
  std::shared_ptr<State> parent;
  // Copied from the parent at creation, so Deadline reads it without walking the chain.
  std::optional<Clock::time_point> deadline;
  // Compared by address in Value, so the ContextKey object must outlive the context.
  const ContextKey* key = nullptr;
  std::any value;
  // Only cancellable nodes use mu, cancelled and callbacks; every walk that looks for cancellation
  // skips the others.
  bool cancellable = false;

  std::mutex mu;
  bool cancelled = false;
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  // Our subscription to the parent's cancellation, ended with us.
  Subscription parent_sub;

  // The callbacks are moved out under the lock and run after it is released, so a callback may
  // lock another node or end a subscription without deadlock. A second call finds cancelled set
  // and returns, so each callback runs at most once.
  void CancelNow() {
    std::vector<std::pair<uint64_t, std::function<void()>>> cbs;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      cbs.swap(callbacks);
    }
    for (auto& [id, fn] : cbs) fn();
  }

  // True when this node or any cancellable ancestor is cancelled.
  bool Cancelled() {
    for (State* s = this; s != nullptr; s = s->parent.get()) {
      if (s->cancellable) {
        std::lock_guard lock(s->mu);
        if (s->cancelled) return true;
      }
    }
    return false;
  }
};

Context::Context() = default;

Context Context::WithCancel() const {
  auto st = std::make_shared<State>();
  st->parent = s_;
  st->deadline = Deadline();
  st->cancellable = true;
  if (s_) {
    // A weak pointer keeps the parent's callback list from holding the child alive; once the child
    // is gone, the callback does nothing. When the parent is already cancelled, OnCancel runs the
    // callback at once, so the new child starts cancelled.
    std::weak_ptr<State> weak = st;
    st->parent_sub = OnCancel([weak] {
      if (auto s = weak.lock()) s->CancelNow();
    });
  }
  return Context(std::move(st));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  auto parent = Deadline();
  // The earlier of the two wins: a parent deadline 10 s away and a requested one 30 s away give
  // the child 10 s.
  c.s_->deadline = parent && *parent < deadline ? *parent : deadline;
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithValue(const ContextKey& key, std::any value) const {
  auto st = std::make_shared<State>();
  st->parent = s_;
  st->deadline = Deadline();
  st->key = &key;
  st->value = std::move(value);
  return Context(std::move(st));
}

// Only the nearest cancellable node is cancelled, so on a WithValue context over a WithCancel one
// this cancels the WithCancel node; with none in the chain, nothing happens.
void Context::Cancel() const {
  for (State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancellable) {
      s->CancelNow();
      return;
    }
  }
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  if (s_->Cancelled()) return ErrCanceled();
  // The deadline is checked against the clock on each call; no timer cancels the context when it
  // passes.
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded();
  return std::nullopt;
}

const std::any* Context::Value(const ContextKey& key) const {
  for (State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    // The nearest node wins, so a later WithValue under the same key shadows an ancestor's value.
    if (s->key == &key) return &s->value;
  }
  return nullptr;
}

Context::Subscription Context::OnCancel(std::function<void()> fn) const {
  Subscription sub;
  State* owner = nullptr;
  for (State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->cancellable) {
      owner = s;
      break;
    }
  }
  if (owner == nullptr) return sub;  // nothing can ever cancel this context
  {
    std::lock_guard lock(owner->mu);
    // The flag is checked and the callback registered under the same lock CancelNow takes. The
    // callback is therefore either registered before cancellation swaps the list out, or run at
    // once below, and never lost.
    if (!owner->cancelled) {
      sub.state_ = owner->weak_from_this();
      sub.id_ = owner->next_id++;
      owner->callbacks.emplace_back(sub.id_, std::move(fn));
      return sub;
    }
  }
  fn();
  return sub;
}

Context::Subscription::Subscription(Subscription&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  // An id of 0 marks an empty handle, whose destructor does nothing.
  o.id_ = 0;
}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Ends this handle's own subscription before taking over the other one.
    this->~Subscription();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (id_ == 0) return;
  // Nothing is removed when the owner is already gone; when CancelNow has already taken the list,
  // the id is not found and the loop changes nothing.
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    auto& cbs = s->callbacks;
    for (auto it = cbs.begin(); it != cbs.end(); ++it) {
      if (it->first == id_) {
        cbs.erase(it);
        break;
      }
    }
  }
  id_ = 0;
}

}  // namespace qp
