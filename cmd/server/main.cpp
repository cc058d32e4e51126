// server: the HTTP service. Start-up runs in a fixed order; a failure to read
// the environment, start the browsers, load the templates or serve is fatal.
#include <sys/resource.h>

#include <filesystem>
#include <iostream>

#include "api/handler.hpp"
#include "api/http_server.hpp"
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

  log::Info().Int("size", cfg->BrowserPoolSize).Msg("Initializing browser pool");
  if (cfg->BrowserPoolSize < 1) {
    // A pool without browsers could only time out every document.
    log::Fatal()
        .Err("browser pool size must be at least 1, got " + std::to_string(cfg->BrowserPoolSize))
        .Msg("Failed to initialize browser pool");
  }
  if (cfg->BrowserPageMaxUses < 1) {
    log::Fatal()
        .Err("browser page max uses must be at least 1, got " + std::to_string(cfg->BrowserPageMaxUses))
        .Msg("Failed to initialize browser pool");
  }
  Runtime rt;
  pdf::PoolOptions pool_options;
  pool_options.page_max_uses = cfg->BrowserPageMaxUses;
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
  auto handler = api::NewHandler(generator, *pool);
  api::RouterConfig router_config{cfg->AllowedOrigins, cfg->MaxContentSize, cfg->PDFTimeout};
  auto router = api::NewRouter(handler->AsEndpoints(handler), router_config);

  api::Server server(rt.IoContext(), cfg->ServerPort, api::kServiceReadTimeout,
                     api::ServiceWriteTimeout(cfg->PDFTimeout), router);
  log::Info().Msg("Starting PDF Service on " + server.Addr());
  if (auto listening = server.Listen(); !listening) log::Fatal().Err(listening.error()).Msg("Server failed");
  Error stopped = server.Serve();
  if (!Is(stopped, api::ErrServerClosed())) log::Fatal().Err(stopped).Msg("Server failed");
  return 0;
}
