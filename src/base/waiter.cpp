#include "base/waiter.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qp {

namespace asio = boost::asio;

struct Waiter::State {
  explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  asio::any_completion_handler<void()> handler;
  std::optional<asio::steady_timer> timer;
  Context::Subscription cancel_sub;
};

Waiter::Waiter(asio::any_io_executor executor) : st_(std::make_unique<State>(std::move(executor))) {}

Waiter::~Waiter() = default;

bool Waiter::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool Waiter::Complete(std::optional<Error> err, const std::function<void()>& fill) {
  asio::any_completion_handler<void()> handler;
  Context::Subscription sub;  // ended outside our lock
  {
    std::lock_guard lock(mu_);
    if (done_) return false;
    done_ = true;
    err_ = std::move(err);
    if (fill) fill();
    // swap, not move-assignment: the latter is broken in this Asio version.
    handler.swap(st_->handler);
    // The timer is only touched under the lock, so this cannot race its arming.
    if (st_->timer) st_->timer->cancel();
    sub = std::move(st_->cancel_sub);
  }
  if (handler) asio::post(st_->executor, std::move(handler));
  return true;
}

// Runs once the waiting coroutine is suspended: parks its handler, then
// starts the two context watchers. Either may complete the waiter at once.
struct Waiter::Arm {
  std::shared_ptr<Waiter> self;
  Context ctx;

  void operator()(asio::any_completion_handler<void()> handler) {
    std::weak_ptr<Waiter> weak = self;
    State& st = *self->st_;
    {
      std::unique_lock lock(self->mu_);
      if (self->done_) {
        lock.unlock();
        asio::post(st.executor, std::move(handler));
        return;
      }
      st.handler.swap(handler);
      if (auto deadline = ctx.Deadline()) {
        st.timer.emplace(st.executor, *deadline);
        st.timer->async_wait([weak](boost::system::error_code ec) {
          if (ec) return;
          if (auto s = weak.lock()) s->Complete(ErrDeadlineExceeded());
        });
      }
    }
    Context::Subscription sub = ctx.OnCancel([weak] {
      if (auto s = weak.lock()) s->Complete(ErrCanceled());
    });
    std::lock_guard lock(self->mu_);
    if (!self->done_) st.cancel_sub = std::move(sub);
    // Otherwise `sub` ends here, after the lock is released (declared first).
  }
};

asio::awaitable<std::optional<Error>> Waiter::Wait(Context ctx) {
  if (auto e = ctx.Err()) Complete(*e);
  {
    std::lock_guard lock(mu_);
    if (done_) co_return err_;
  }
  // A named initiation object: GCC 12 destroys a temporary one twice when it
  // appears inside a co_await expression.
  Arm arm{shared_from_this(), std::move(ctx)};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(arm), asio::use_awaitable);
  std::lock_guard lock(mu_);
  co_return err_;
}

}  // namespace qp
