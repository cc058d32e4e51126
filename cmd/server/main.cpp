// server: the HTTP service. Start-up runs in a fixed order; a failure to read
// the environment, start the browsers, load the templates or serve is fatal.
//
// SIGTERM or SIGINT starts a graceful end: /readyz answers 503 at once while
// everything is served for SHUTDOWN_DELAY seconds (balancers need that long
// to stop sending); then accepting stops, idle connections close and the
// requests already received get up to SHUTDOWN_TIMEOUT seconds to finish;
// then the pool closes and the process exits 0. A second signal ends it at
// once, with status 1, after killing the browsers.
#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/handler.hpp"
#include "api/http_server.hpp"
#include "api/metrics.hpp"
#include "api/routes.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/runtime.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "config/image_store.hpp"
#include "config/pdf_defaults.hpp"
#include "pdf/generator.hpp"
#include "pdf/pool.hpp"
#include "pdf/template.hpp"

namespace {

namespace asio = boost::asio;

std::string InWorkingDir(const char* name) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return name;
  return (cwd / name).string();
}

// Every client connection takes a descriptor, and thousands may wait for a
// browser at once: the soft limit (often 1024) is raised to the hard one.
void RaiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
  }
  return std::to_string(signo);
}

// How serving ended: it failed, or a drain finished.
struct Ending {
  std::optional<qp::Error> failed;
  qp::api::DrainResult drained;
};

// The first ending wins; the main thread waits for it.
class EndingBox {
 public:
  void Set(Ending e) {
    {
      std::lock_guard lock(mu_);
      if (value_) return;
      value_ = std::move(e);
    }
    cv_.notify_all();
  }
  Ending Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Ending> value_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace qp;
  FlagSet flags("server");
  flags.DefineSwitch("version", false, "Print the version and exit");
  auto parsed = flags.Parse(argc, argv);
  if (!parsed.ok()) return parsed.exit_status();
  if (flags.Switch("version")) {
    std::cout << Version << "\n";
    return 0;
  }

  log::Info().Str("version", Version).Msg("Starting PDF Service");
  RaiseDescriptorLimit();
  KeepDocumentBuffersWarm();
  auto cfg = config::LoadConfig();
  if (!cfg) log::Fatal().Err(cfg.error()).Msg("Failed to parse configuration");
  log::SetLevel(config::ParseLogLevel(cfg->LogLevel));
  for (auto [name, value] : {std::pair<const char*, int32_t>{"SHUTDOWN_DELAY", cfg->ShutdownDelay},
                             {"SHUTDOWN_TIMEOUT", cfg->ShutdownTimeout},
                             {"PDF_QUEUE_LIMIT", cfg->PDFQueueLimit}}) {
    if (value < 0) {
      log::Fatal()
          .Err(std::string(name) + " must not be negative, got " + std::to_string(value))
          .Msg("Failed to parse configuration");
    }
  }

  log::Info().Int("size", cfg->BrowserPoolSize).Msg("Initializing browser pool");
  if (cfg->BrowserPoolSize < 1) {
    // A pool without browsers could only time out every document.
    log::Fatal()
        .Err("browser pool size must be at least 1, got " + std::to_string(cfg->BrowserPoolSize))
        .Msg("Failed to initialize browser pool");
  }
  Runtime rt;
  pdf::PoolOptions pool_options;
  pool_options.page_max_uses = cfg->BrowserPageMaxUses;  // below 1 refused by the pool
  pool_options.queue_limit = cfg->PDFQueueLimit;
  auto pool = rt.Run(pdf::NewBrowserPool(rt, cfg->BrowserPoolSize, cfg->ChromiumPath, pool_options));
  if (!pool) log::Fatal().Err(pool.error()).Msg("Failed to initialize browser pool");
  // The pool is closed on every way out from here, except a fatal line.
  struct ClosePool {
    Runtime& rt;
    std::shared_ptr<pdf::BrowserPool> pool;
    ~ClosePool() { rt.Run(pool->Close()); }
  } close_pool{rt, *pool};

  std::shared_ptr<const config::PDFDefaults> defaults;
  if (auto d = config::LoadPDFDefaults("pdf_defaults.json")) {
    defaults = *d;
  } else {
    log::Info().Msg("No pdf_defaults.json found, using built-in defaults");
  }

  std::shared_ptr<config::ImageStore> images;
  if (auto s = config::NewImageStore("image_replacements.json")) {
    images = *s;
  } else {
    log::Warn().Err(s.error()).Msg("Failed to load image replacements, feature disabled");
  }

  auto templates = pdf::NewTemplateBuilder(InWorkingDir("templates"), InWorkingDir("assets"));
  if (!templates) log::Fatal().Err(templates.error()).Msg("Failed to initialize template builder");

  auto generator = pdf::NewGenerator(*pool, *templates, defaults, images);
  auto metrics = std::make_shared<const api::Metrics>(*pool);
  (*pool)->OnBorrowed([weak = std::weak_ptr<const api::Metrics>(metrics)](std::chrono::nanoseconds waited) {
    if (auto m = weak.lock()) m->BrowserWait(waited);
  });
  auto handler = api::NewHandler(generator, *pool, metrics);
  api::RouterConfig router_config{cfg->AllowedOrigins, cfg->MaxContentSize, cfg->PDFTimeout};
  auto router = api::NewRouter(handler->AsEndpoints(handler), router_config);

  api::Server server(rt.IoContext(), cfg->ServerPort, api::kServiceReadTimeout,
                     api::ServiceWriteTimeout(cfg->PDFTimeout), router);
  log::Info().Msg("Starting PDF Service on " + server.Addr());
  if (auto listening = server.Listen(); !listening) log::Fatal().Err(listening.error()).Msg("Server failed");

  EndingBox ending;
  server.Start([&ending](Error e) {
    // Closed by the drain: the drain's own result ends serving.
    if (!Is(e, api::ErrServerClosed())) ending.Set(Ending{std::move(e), {}});
  });

  const auto delay = std::chrono::seconds(cfg->ShutdownDelay);
  const auto timeout = std::chrono::seconds(cfg->ShutdownTimeout);
  std::shared_ptr<pdf::BrowserPool> pool_ref = *pool;
  // After everything its handlers use, so that it goes first.
  asio::signal_set signals(rt.IoContext(), SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    log::Info().Str("signal", SignalName(signo)).Msg("Shutting down");
    handler->BeginDrain();
    server.BeginDrain();
    signals.async_wait([&](const boost::system::error_code& ec2, int signo2) {
      if (ec2) return;
      rt.Spawn([](std::shared_ptr<pdf::BrowserPool> p, std::string name) -> asio::awaitable<void> {
        log::Warn().Str("signal", name).Msg("Second signal, stopping at once");
        co_await p->Abort();
        std::_Exit(1);
      }(pool_ref, SignalName(signo2)));
    });
    rt.Spawn([](api::Server& srv, EndingBox& box, std::chrono::seconds delay,
                std::chrono::seconds timeout) -> asio::awaitable<void> {
      if (delay.count() > 0) {
        asio::steady_timer wait(co_await asio::this_coro::executor, delay);
        co_await wait.async_wait(asio::use_awaitable);
      }
      srv.Shutdown(timeout, [&box](api::DrainResult r) { box.Set(Ending{std::nullopt, r}); });
    }(server, ending, delay, timeout));
  });

  Ending end = ending.Wait();
  if (end.failed) log::Fatal().Err(*end.failed).Msg("Server failed");
  rt.Run(pool_ref->Close());
  log::Info().Int("finished", end.drained.finished).Int("cut_off", end.drained.cut_off).Msg("Server stopped");
  return 0;
}
