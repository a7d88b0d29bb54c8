// Process entry: start-up in a fixed order, the listeners, the signal loop and the shutdown.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/client.h"
#include "acme/scheduler.h"
#include "api/api.h"
#include "cache/cache.h"
#include "cache/size.h"
#include "cachectl/maintenance.h"
#include "config/config.h"
#include "config/read.h"
#include "config/ready.h"
#include "ech/ech.h"
#include "ech/tls_keys.h"
#include "geo/geo.h"
#include "logger/logger.h"
#include "net/http/failure.h"
#include "metrics/metrics.h"
#include "net/client/client_tcp_stream.h"
#include "net/http2/server.h"
#include "net/router.h"
#include "net/server/http_server.h"
#include "net/server/protocols.h"
#include "net/server/workers.h"
#include "net/tls/get_certificate.h"
#include "net/tls/server_context.h"
#include "process/control.h"
#include "process/listeners.h"
#include "process/servers.h"
#include "proxy/errorpage.h"
#include "proxy/identity.h"
#include "proxy/reverse_proxy.h"
#include "ratelimit/ratelimit.h"
#include "redirect/redirect.h"
#include "upstream/balancer.h"
#include "upstream/do_request.h"
#include "upstream/protocol_cache.h"
#include "verification/bot_detection.h"
#include "verification/session.h"
#include "verification/verification.h"
#include "zone/import.h"
#include "zone/zone.h"

namespace quarrow {
namespace {

using Servers = std::vector<std::unique_ptr<process::Server>>;

// Blocks the signals the loop waits for, before any thread exists: every thread inherits the mask,
// so they are delivered only to the loop's sigwait (and one arriving during start-up waits for it).
sigset_t BlockLoopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    // A parent may have left them ignored (a shell's background job ignores SIGINT); an ignored
    // signal is discarded before sigwait could see it.
    signal(sig, SIG_DFL);
    sigaddset(&set, sig);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that closes its socket early must cost an error value, not the process.
  signal(SIGPIPE, SIG_IGN);
  return set;
}

bool DebugFromEnvironment() {
  const char* debug = std::getenv("DEBUG");
  return debug != nullptr && std::string_view(debug) == "true";
}

std::string ConfigDirectory() {
  const char* path = std::getenv("CONFIG_PATH");
  if (path == nullptr || *path == '\0') return config::kDefaultConfigPath;
  return path;
}

std::shared_ptr<upstream::Balancer> MakeBalancer(const std::vector<zone::BalancerEntry>& entries) {
  std::vector<upstream::Upstream> upstreams;
  upstreams.reserve(entries.size());
  for (const auto& e : entries) {
    upstreams.push_back(upstream::Upstream{e.url, e.insecure, e.plain_http, e.weight});
  }
  return upstream::NewBalancer(std::move(upstreams));
}

void ImportZonesAndCertificates(const config::AppConfig& cfg) {
  auto imported = zone::Import(cfg.ZonePath, cfg.CertPath);
  if (imported) return;
  const zone::ImportFailure& failure = imported.error();
  logger::Event record = logger::App().Fatal();
  record.Err(failure.error);
  if (!failure.file.empty()) record.Str("file", failure.file);
  record.Msg(failure.message);
}

void SetUpAPIGuards(const config::AppConfig& cfg) {
  if (!cfg.APIAllowIPs.empty()) {
    if (auto set = api::SetAllowedIPs(cfg.APIAllowIPs); !set) {
      logger::App().Warn().Err(set.error()).Msg("Failed to set API IP whitelist");
    }
  }
  if (!cfg.APIToken.empty()) {
    api::SetToken(cfg.APIToken);
  } else {
    logger::App().Warn().Msg(
        "API port configured but no API token set - API will reject all requests");
  }
}

void InitCacheStore(const config::AppConfig& cfg) {
  if (auto created = cache::InitCache(cfg.CachePath); !created) {
    logger::App().Fatal().Err(created.error()).Msg("Error initializing cache");
  }
  std::string text =
      cfg.CacheMinFreeSpace.empty() ? config::kDefaultCacheMinFreeSpace : cfg.CacheMinFreeSpace;
  auto bytes = cache::ParseSize(text);
  if (!bytes) {
    logger::App().Warn().Err(bytes.error()).Str("config", text).Msg(
        "Failed to parse CacheMinFreeSpace, eviction disabled");
    return;
  }
  cache::Current()->SetMinFreeSpace(*bytes);
  logger::App().Info().Uint("bytes", *bytes).Str("config", text).Msg(
      "Configured cache eviction minimum free space");
}

void InitFileLogs(const config::AppConfig& cfg) {
  if (auto opened = logger::InitAccessLogger(cfg.Logging.AccessLog); !opened) {
    logger::App().Fatal().Err(opened.error()).Msg("Error initializing access logger");
  }
  if (auto opened = logger::InitErrorLogger(cfg.Logging.ErrorLog); !opened) {
    logger::App().Fatal().Err(opened.error()).Msg("Error initializing error logger");
  }
}

// What the servers cannot answer on the wire (a handler that threw, a broken connection).
void ReportToErrorLog(const net::http::Failure& f) {
  if (f.method.empty()) {
    logger::ErrorLog().Error().Str("error", f.what).Str("clientIP", f.remote).Msg("Connection failed");
    return;
  }
  logger::ErrorLog()
      .Error()
      .Str("method", f.method)
      .Str("path", f.target)
      .Str("clientIP", f.remote)
      .Str("error", f.what)
      .Msg("Request handler failed");
}

// Initialises the subsystems in their fixed order. A numbered comment without code marks the place
// of a subsystem that is not wired in yet; the order matters (the cache before the import that
// fills it, the import before ACME).
void StartUp() {
  // 1. The application log.
  logger::InitLogger(DebugFromEnvironment());
  // 2-3. The configuration.
  std::string directory = ConfigDirectory();
  logger::App().Debug().Str("configPath", directory).Msg("Loading config...");
  config::Read(directory);
  const config::AppConfig& cfg = config::Get();
  // 4. Challenge solver signing key (verification).
  if (!cfg.ChallengeSolverKey.empty()) verification::SetSolverKey(cfg.ChallengeSolverKey);
  // 5-6. The access and error logs.
  InitFileLogs(cfg);
  net::http::SetFailureSink(ReportToErrorLog);
  // 7-8. The node's identity.
  proxy::SetAltSvc(proxy::AltSvcForPort(cfg.HttpsPort));
  proxy::SetNodeIdentity(cfg.ServerName,
                         proxy::FormatNodeLocation(cfg.ServerCity, cfg.ServerCountry));
  proxy::SetTemplatePath(cfg.TemplatePath);
  // 9. Upstream clients and their time limits. A trust bundle that cannot be loaded only warns:
  // plain and insecure origins still work, verifying requests fail with a TLS error.
  if (auto clients = upstream::InitUpstreamClients(cfg.GetUpstreamCABundle()); !clients) {
    logger::App().Fatal().Err(clients.error()).Msg("Error initializing upstream clients");
  }
  upstream::SetUpstreamTimeouts(cfg.GetConnectTimeout(), cfg.GetUpstreamTimeout());
  // The control thread runs the background tasks that the next steps start.
  process::StartControl();
  // 10-11. Cache and its minimum free space, then its maintenance task (expiry cleanup, eviction,
  // revalidation).
  InitCacheStore(cfg);
  cachectl::StartCacheMaintenance(*cache::Current());
  // 12-13. MaxMind databases.
  if (!cfg.MaxmindDB.empty()) {
    if (auto r = geo::Init(cfg.MaxmindDB); !r) {
      logger::App().Warn().Err(r.error()).Msg(
          "Failed to load MaxMind GeoIP database - location rules will not work");
    }
  }
  if (!cfg.MaxmindASNDB.empty()) {
    if (auto r = geo::InitASN(cfg.MaxmindASNDB); !r) {
      logger::App().Warn().Err(r.error()).Msg(
          "Failed to load MaxMind ASN database - ASN rules will not work");
    }
  }
  // 14. Rate and bandwidth limiters.
  ratelimit::Init();
  // 15. Verification cleanup task, and the cookie key the verification state signs with.
  verification::InitCookieSecret(cfg.CookieSecret);
  verification::StartCleanupRoutine();
  // 16. Metrics allow list.
  if (!cfg.MetricsAllowIPs.empty()) {
    if (auto set = metrics::SetAllowedIPs(cfg.MetricsAllowIPs); !set) {
      logger::App().Warn().Err(set.error()).Msg("Failed to set metrics IP whitelist");
    }
  }
  // 17. API allow list, API token.
  if (!cfg.APIPort.empty()) SetUpAPIGuards(cfg);
  // 18. Zone and certificate import; each zone gets its balancer as it loads.
  zone::SetBalancerFactory(MakeBalancer);
  ImportZonesAndCertificates(cfg);
  // 19. ECH keys.
  ech::Import();
  // 20. ACME client and scheduler; without them the node serves the certificates it has.
  if (cfg.ACME.Enabled) {
    if (auto started = acme::Init(cfg); !started) {
      logger::App().Warn().Err(started.error()).Msg("Failed to initialize ACME");
    } else {
      acme::StartScheduler();
    }
  }
  // 21-22.
  config::SetReady();
  logger::App().Debug().Msg("Starting quarrow...");
}

net::server::ServerTimeouts ListenerTimeouts(const config::AppConfig& cfg) {
  return net::server::ServerTimeouts{
      .read_header = cfg.GetReadHeaderTimeout(),
      .read = cfg.GetReadTimeout(),
      .write = cfg.GetWriteTimeout(),
      .idle = cfg.GetIdleTimeout(),
  };
}

// The TLS certificate of each handshake: a pending ACME challenge first, then the registry's.
net::tls::CertificateSelector GetCertificate() {
  return net::tls::MakeGetCertificate(
      [](std::string_view name) { return acme::GetChallengeCertificate(name).value_or(nullptr); },
      [](std::string_view name) { return zone::GetCertificate(name); });
}

uint16_t PortNumber(const std::string& port) {
  auto split = net::server::SplitListenAddress(":" + port);
  return split ? split->second : 0;
}

// The table sizes of other subsystems that the metrics gauge task reads.
metrics::SizeSources MetricsSizeSources() {
  metrics::SizeSources sources;
  sources.ratelimit_keys = [] { return static_cast<int64_t>(ratelimit::GetKeyCount()); };
  sources.protocol_cache = [] { return static_cast<int64_t>(upstream::protocolCacheSize()); };
  sources.cache_key_map = [] {
    auto [key_to_hash, hash_to_key] = cache::GetCacheMapSizes();
    return static_cast<int64_t>(key_to_hash + hash_to_key);
  };
  sources.verified_clients = verification::VerifiedClientCount;
  sources.sessions = [] { return verification::Sessions().TotalCount(); };
  sources.upstream_connections = net::client::OpenUpstreamConnections;
  return sources;
}

// The listeners in their start order: HTTP/3, HTTPS, redirect, metrics, API (numbered places as in
// StartUp). HTTPS and HTTP/3 share the TLS configuration and the router built here.
Servers BuildServers(const config::AppConfig& cfg, net::server::Workers& workers) {
  Servers servers;
  // 23. Router.
  net::server::ServerConfig https_config{.timeouts = ListenerTimeouts(cfg),
                                         .handler = net::MakeRouter(proxy::ReverseProxy)};
  // 24. TLS configuration (with the ECH keys, taken once here for both listeners).
  net::tls::CertificateSelector selector = GetCertificate();
  std::vector<net::tls::EchKey> ech_keys = ech::TLSKeys(*ech::GetKeys());
  auto tls = net::tls::MakeServerContext({.selector = selector,
                                          .alpn = net::tls::TcpAlpnProtocols(),
                                          .tls13_only = false,
                                          .ech_keys = [ech_keys] { return ech_keys; }});
  if (!tls) logger::App().Fatal().Err(tls.error()).Msg("Error building TLS configuration");
  net::http3::Http3Options h3_options;
  bssl::UniquePtr<SSL_ECH_KEYS> quic_ech;
  if (!ech_keys.empty()) {
    // TLSKeys kept only keys the library accepts, so building the set cannot fail here.
    if (auto built = net::tls::BuildEchKeys(ech_keys)) quic_ech = std::move(*built);
  }
  h3_options.ech_keys = quic_ech.get();  // the server keeps its own reference
  net::server::RegisterProtocolServer(
      net::tls::kAlpnH2,
      [](std::unique_ptr<net::http::Stream> stream, net::server::ConnectionInfo info,
         const net::server::ServerConfig& config, net::server::DrainSignal& drain) {
        return net::http2::ServeHttp2(std::move(stream), std::move(info), config, drain);
      });
  // 25. HTTP/3 and HTTPS servers.
  servers.push_back(process::QuicListener(
      std::make_unique<net::http3::Http3Server>(workers.contexts(), PortNumber(cfg.HttpsPort),
                                                selector, https_config, h3_options),
      workers));
  servers.push_back(process::TcpListener(
      std::make_unique<net::server::HttpServer>(
          workers,
          net::server::HttpServerOptions{.addr = ":" + cfg.HttpsPort,
                                         .config = https_config,
                                         .tls = net::server::ShareContext(std::move(*tls))}),
      {"Starting HTTPS server", "HTTPS server error", "HTTPS server shutdown error"}));
  // 26. Redirect server (reports config::IsReady).
  servers.push_back(process::TcpListener(
      redirect::NewRedirectServer(workers, cfg.HttpPort, cfg.HttpsPort, ListenerTimeouts(cfg),
                                  config::IsReady, acme::GetHTTPChallengeResponse),
      {"Starting HTTP redirect server", "HTTP server error", "HTTP server shutdown error"}));
  // 27. Metrics server, then its storage-statistics and gauge tasks.
  if (!cfg.MetricsPort.empty()) {
    servers.push_back(metrics::NewListener(workers, cfg.MetricsPort, ListenerTimeouts(cfg),
                                           cfg.CachePath, MetricsSizeSources()));
  }
  // 28. Management API server.
  if (!cfg.APIPort.empty()) {
    servers.push_back(process::TcpListener(
        api::NewServer(workers, ":" + cfg.APIPort, ListenerTimeouts(cfg)),
        {"Starting management API server", "API server error", "API server shutdown error"}));
  }
  return servers;
}

// Runs until SIGINT or SIGTERM; SIGHUP reopens the log files.
void RunSignalLoop(const sigset_t& signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig != SIGHUP) return;
    logger::App().Info().Msg("Received SIGHUP, reopening logs...");
    if (auto reopened = logger::ReopenLogs(); !reopened) {
      logger::App().Error().Err(reopened.error()).Msg("Failed to reopen logs");
    }
  }
}

void ShutDown(const Servers& servers) {
  logger::App().Info().Msg("Shutting down servers...");
  verification::StopCleanupRoutine();
  process::ShutdownAll(servers, std::chrono::steady_clock::now() + process::kShutdownGrace);
  acme::StopScheduler();
  logger::App().Info().Msg("Servers stopped");
}

}  // namespace
}  // namespace quarrow

int main() {
  using namespace quarrow;
  sigset_t signals = BlockLoopSignals();
  StartUp();
  net::server::Workers workers;
  workers.Start();
  Servers servers = BuildServers(config::Get(), workers);
  process::StartAll(servers);
  RunSignalLoop(signals);
  ShutDown(servers);
  // Background tasks end with the process; flush what the access log still buffers.
  logger::Exit(0);
}
