// The DevTools connection against a scripted WebSocket peer: replies matched
// by id, events routed by session, and every way a call can end without its
// reply (error reply, detached session, broken connection, context).
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "cdp/connection.hpp"

namespace qp::cdp {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Ws = beast::websocket::stream<tcp::socket>;

// A one-connection WebSocket server on a loopback port, running `script` on
// its own thread once the client has connected.
class FakePeer {
 public:
  // Binding to port 0 lets the system pick a free loopback port, which URL() reads back. The
  // script thread blocks in accept until the client connects, then completes the WebSocket
  // handshake before the script runs. Any exception, such as a read failing once the socket is
  // closed, ends the thread quietly.
  explicit FakePeer(std::function<void(FakePeer&)> script) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, script = std::move(script)] {
      try {
        ws_.emplace(acceptor_.accept());
        ws_->accept();
        script(*this);
      } catch (const std::exception&) {
        // The client went away; the test checks what it saw.
      }
    });
  }
  // Closing the socket and the acceptor breaks a read or accept the script is blocked in, so join
  // can return. A script blocked in Await is not woken this way, so a test whose script reaches
  // Await must call Go first.
  ~FakePeer() {
    boost::system::error_code ec;
    if (ws_) ws_->next_layer().close(ec);
    acceptor_.close(ec);
    thread_.join();
  }
  std::string URL() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/devtools/browser/x";
  }
  // Blocks for one whole frame; a frame that is not a JSON object makes as_object throw, which
  // ends the script.
  json::object Read() {
    beast::flat_buffer buf;
    ws_->read(buf);
    return json::parse(beast::buffers_to_string(buf.data())).as_object();
  }
  void Send(const json::value& v) { ws_->write(asio::buffer(json::serialize(v))); }
  // The reply carries the call's own id, which is all the client can match it by.
  void Reply(const json::object& call, json::value result) { Send({{"id", call.at("id")}, {"result", result}}); }
  // Shutdown followed by close, so the client sees the connection end instead of a stalled peer.
  void Drop() {
    boost::system::error_code ec;
    ws_->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_->next_layer().close(ec);
  }
  // Blocks the script until the test lets it go on.
  void Await() { go_future_.wait(); }
  // Calling this a second time would throw std::future_error. Once it has been called, every later
  // Await returns at once, because all of them wait on the same shared future.
  void Go() { go_.set_value(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<Ws> ws_;
  std::promise<void> go_;
  // This must be declared after go_, since its initializer takes the future from that promise.
  std::shared_future<void> go_future_ = go_.get_future().share();
  std::thread thread_;
};

class ConnectionTest : public ::testing::Test {
 protected:
  // On failure this records a non-fatal failure and returns nullptr, so each test follows it with
  // ASSERT_TRUE.
  std::shared_ptr<Connection> Connect(FakePeer& peer) {
    auto c = rt_.Run(Connection::Connect(rt_.Executor(), peer.URL(), 5s));
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }
  // Each call runs on its own thread, so several calls can be waiting on replies at once. The
  // lambda captures by value because the future can outlive the caller's arguments.
  std::future<Result<json::value>> CallAsync(std::shared_ptr<Connection> c, std::string method,
                                             std::string session = {}, Context ctx = {}) {
    return std::async(std::launch::async, [this, c, method, session, ctx] {
      return rt_.Run(c->Call(ctx, method, {}, session));
    });
  }
  Runtime rt_{2};
};

TEST_F(ConnectionTest, RepliesAreMatchedByIdWhateverTheirOrder) {
  // The peer reads both calls before answering either, so both are pending while the replies come
  // back in reverse order.
  FakePeer peer([](FakePeer& p) {
    json::object a = p.Read();
    json::object b = p.Read();
    // Answer the later call first; each reply names its call's method.
    p.Reply(b, {{"method", b.at("method")}, {"session", b.contains("sessionId") ? b.at("sessionId") : "-"}});
    p.Reply(a, {{"method", a.at("method")}, {"session", a.contains("sessionId") ? a.at("sessionId") : "-"}});
    p.Await();
  });
  auto c = Connect(peer);
  ASSERT_TRUE(c);
  auto first = CallAsync(c, "Browser.getVersion");
  // The "-" expected for the first call shows that a call without a session sends no sessionId at
  // all.
  auto second = CallAsync(c, "Page.enable", "S1");
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(json::serialize(*r1), R"({"method":"Browser.getVersion","session":"-"})");
  EXPECT_EQ(json::serialize(*r2), R"({"method":"Page.enable","session":"S1"})");
  peer.Go();
}

TEST_F(ConnectionTest, ErrorReplyBecomesTheCallsError) {
  FakePeer peer([](FakePeer& p) {
    json::object call = p.Read();
    p.Send({{"id", call.at("id")}, {"error", {{"code", -32000}, {"message", "Printing failed"}}}});
    p.Await();
  });
  auto c = Connect(peer);
  ASSERT_TRUE(c);
  auto r = rt_.Run(c->Call({}, "Page.printToPDF"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Page.printToPDF: Printing failed (-32000)");
  // An error reply fails only its own call and leaves the connection usable.
  EXPECT_FALSE(c->Broken());
  peer.Go();
}

TEST_F(ConnectionTest, EventsGoToTheirSessionsHandler) {
  FakePeer peer([](FakePeer& p) {
    json::object call = p.Read();
    // Nothing subscribes to S2, so this event must be dropped without reaching either handler.
    p.Send({{"method", "Fetch.requestPaused"}, {"sessionId", "S2"}, {"params", {{"requestId", "r2"}}}});
    p.Send({{"method", "Fetch.requestPaused"}, {"sessionId", "S1"}, {"params", {{"requestId", "r1"}}}});
    p.Send({{"method", "Target.targetCreated"}, {"params", {{"targetInfo", {{"targetId", "T"}}}}}});
    // The reply after the events: once the client has it, the events are in.
    p.Reply(call, json::object());
    p.Await();
  });
  auto c = Connect(peer);
  ASSERT_TRUE(c);
  std::mutex mu;
  std::vector<std::string> s1, browser;
  c->Subscribe("S1", [&](std::string_view method, const json::object& params) {
    std::lock_guard lock(mu);
    s1.push_back(std::string(method) + " " + std::string(params.at("requestId").as_string()));
  });
  c->Subscribe("", [&](std::string_view method, const json::object&) {
    std::lock_guard lock(mu);
    browser.push_back(std::string(method));
  });
  // When this returns, both handlers must already have run, which relies on the connection
  // handling frames in the order they arrive.
  ASSERT_TRUE(rt_.Run(c->Call({}, "Target.setDiscoverTargets")));
  std::lock_guard lock(mu);
  EXPECT_EQ(s1, std::vector<std::string>{"Fetch.requestPaused r1"});
  EXPECT_EQ(browser, std::vector<std::string>{"Target.targetCreated"});
  peer.Go();
}

TEST_F(ConnectionTest, DetachedSessionFailsOnlyItsOwnCalls) {
  FakePeer peer([](FakePeer& p) {
    json::object on_s1 = p.Read();
    json::object on_s2 = p.Read();
    // The two calls come from separate threads, so either may arrive first; the swap makes on_s1
    // the S1 call.
    if (on_s1.at("sessionId") != "S1") std::swap(on_s1, on_s2);
    p.Send({{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "S1"}}}});
    // Once S1 is detached, this reply must not revive the S1 call that has already failed.
    p.Reply(on_s1, json::object());  // too late: dropped
    p.Reply(on_s2, {{"ok", true}});
    p.Await();
  });
  auto c = Connect(peer);
  ASSERT_TRUE(c);
  auto a = CallAsync(c, "Runtime.evaluate", "S1");
  auto b = CallAsync(c, "Runtime.evaluate", "S2");
  auto ra = a.get();
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().text(), "page closed");
  auto rb = b.get();
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ(json::serialize(*rb), R"({"ok":true})");
  peer.Go();
}

TEST_F(ConnectionTest, BrokenConnectionFailsPendingAndLaterCalls) {
  FakePeer peer([](FakePeer& p) {
    p.Read();
    p.Read();
    p.Drop();
  });
  auto c = Connect(peer);
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  auto a = CallAsync(c, "Page.printToPDF", "S1", Context().WithTimeout(30s));
  auto b = CallAsync(c, "IO.read", "S1", Context().WithTimeout(30s));
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrConnectionClosed())) << r.error().text();
    EXPECT_EQ(r.error().text().rfind("browser connection closed: ", 0), 0u) << r.error().text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(c->Broken());
  // The connection stays broken, so a call made afterwards fails without waiting for its deadline.
  auto later = rt_.Run(c->Call(Context().WithTimeout(30s), "Page.enable"));
  ASSERT_FALSE(later);
  EXPECT_TRUE(Is(later.error(), ErrConnectionClosed()));
}

TEST_F(ConnectionTest, ContextEndsTheWaitAndTheLateReplyIsDropped) {
  FakePeer peer([](FakePeer& p) {
    json::object slow = p.Read();
    json::object canceled = p.Read();
    p.Await();
    p.Reply(slow, {{"late", true}});
    p.Reply(canceled, {{"late", true}});
    p.Reply(p.Read(), {{"fresh", true}});
    p.Await();
  });
  auto c = Connect(peer);
  ASSERT_TRUE(c);

  // The peer is held in Await and never answers in time, so only the 100 ms deadline can end this
  // wait.
  auto r = rt_.Run(c->Call(Context().WithTimeout(100ms), "Runtime.evaluate"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context deadline exceeded");

  Context ctx = Context().WithCancel();
  auto pending = CallAsync(c, "Runtime.evaluate", "", ctx);
  std::this_thread::sleep_for(50ms);
  ctx.Cancel();
  auto rc = pending.get();
  ASSERT_FALSE(rc);
  EXPECT_TRUE(Is(rc.error(), ErrCanceled()));

  peer.Go();
  // Both late replies arrive before this call's reply. The expected {"fresh":true} shows that
  // neither of them was handed to it.
  auto fresh = rt_.Run(c->Call({}, "Page.enable"));
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ(json::serialize(*fresh), R"({"fresh":true})");

  // A context that has ended already sends nothing.
  Context done = Context().WithCancel();
  done.Cancel();
  auto none = rt_.Run(c->Call(done, "Page.enable"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "context canceled");
}

}  // namespace
}  // namespace qp::cdp
