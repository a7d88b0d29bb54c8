/*
 * Runs the process-wide ACME client. Init creates it once through newClient, which checks the
 * configuration, opens storage and an HTTP transport, blocks until loadOrCreateAccount finishes on
 * the control thread, and only then publishes the client in g_client. ObtainCertificate creates an
 * order, handles each authorization in turn by storing a challenge answer in the ChallengeManager,
 * accepting the challenge and waiting for validation, then finalizes with a CSR for a fresh key.
 * The servers read pending answers through GetChallengeCertificate and GetHTTPChallengeResponse,
 * which find nothing until g_client is set.
 */
#include "acme/client.h"

#include <openssl/x509v3.h>

#include <atomic>
#include <future>
#include <mutex>

#include "logger/logger.h"
#include "net/client/tcp_transport.h"
#include "process/control.h"

namespace quarrow::acme {
namespace {

// Deadline for loading or registering the account at start-up, counted from when newClient
// schedules the task.
constexpr auto kRegistrationLimit = std::chrono::seconds(60);
constexpr std::string_view kTLSALPN01 = "tls-alpn-01";
constexpr std::string_view kHTTP01 = "http-01";

// Stored only by newClient once the account is ready, so readers see either null or a fully built
// client.
std::atomic<Client*> g_client{nullptr};

// Runs on every path out of a scope: the challenge answer lives exactly as long as its
// authorization is being processed.
template <class F>
class OnExit {
 public:
  explicit OnExit(F f) : f_(std::move(f)) {}
  // The action runs from the destructor, so in a coroutine it fires on every co_return after
  // construction, failing or not.
  ~OnExit() { f_(); }
  // Copying is disabled so the action cannot run twice.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F f_;
};

std::string leafExpiry(const net::tls::CertifiedKey& cert) {
  auto t = NotAfter(cert.leaf.get());
  // Empty when the notAfter time cannot be read.
  return t ? FormatTime(TimeFromUnix(*t)) : "";
}

// Blocks the calling (start-up) thread until a coroutine on the control thread finishes.
template <class T>
T runOnControl(std::function<awaitable<T>()> task) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(process::Control(), std::move(task),
                 [&done](std::exception_ptr e, T value) {
                   if (e) {
                     done.set_value(Fail("ACME task failed"));
                   } else {
                     done.set_value(std::move(value));
                   }
                 });
  return result.get();
}

Result<void> newClient(const config::AppConfig& cfg) {
  const config::ACMEConfig& acme = cfg.ACME;
  // Checks run in this order, so a disabled client reports that before the terms or the email.
  if (!acme.Enabled) return Fail("ACME is not enabled");
  if (!acme.AcceptTOS) return Fail("ACME terms of service not accepted");
  if (acme.Email.empty()) return Fail("ACME email is required");
  auto storage = NewStorage(acme.StoragePath, cfg.CertPath);
  if (!storage) return Fail("failed to initialize ACME storage", storage.error());
  net::client::TransportOptions options;
  // The authority's TLS certificate is verified against the configured CA bundle.
  options.tls = net::client::TlsMode::kVerify;
  options.ca_file = cfg.GetACMECABundle();
  auto transport = net::client::TcpTransport::New(options);
  if (!transport) return Fail("failed to create ACME HTTP client", transport.error());
  auto client = std::make_unique<Client>(cfg, std::move(*storage), std::move(*transport));
  // The control context is started before runOnControl schedules a task on it and waits.
  process::StartControl();
  Client* raw = client.get();
  // `raw` stays valid: `client` owns it until the release below, and runOnControl returns only
  // after the task ends.
  auto account = runOnControl<Result<void>>([raw]() {
    return raw->loadOrCreateAccount(std::chrono::steady_clock::now() + kRegistrationLimit);
  });
  if (!account) return Fail("failed to load/create ACME account", account.error());
  logger::App()
      .Info()
      .Str("directory", cfg.GetDirectoryURL())
      .Str("email", acme.Email)
      .Str("keyType", cfg.GetKeyType())
      .Str("challenge", cfg.GetPreferredChallenge())
      .Int("renewBeforeDays", cfg.GetRenewBeforeDays())
      .Msg("ACME client initialized");
  // Lives until the process ends: handshakes may read it at any moment.
  g_client.store(client.release());
  // Any earlier return destroys the client through the unique_ptr, leaving g_client null.
  return {};
}

}  // namespace

Client::Client(config::AppConfig config, Storage storage,
               std::shared_ptr<net::client::Transport> transport)
    : config_(std::move(config)), storage_(std::move(storage)), transport_(std::move(transport)) {}

void Client::bind(Key key) {
  // Replaces any earlier Protocol; the key becomes the account key that signs requests to the
  // configured directory.
  protocol_ = std::make_unique<Protocol>(transport_, config_.GetDirectoryURL(), std::move(key));
}

awaitable<Result<void>> Client::loadOrCreateAccount(Deadline deadline) {
  // With a stored key the account is taken as existing and no registration request is sent.
  if (auto key = storage_.LoadAccountKey()) {
    bind(std::move(*key));
    logger::App().Debug().Msg("Loaded existing ACME account");
    co_return Result<void>{};
  }
  auto key = generatePrivateKey(config_.GetKeyType());
  if (!key) co_return Fail("failed to generate account key", key.error());
  bind(std::move(*key));
  co_return co_await registerAccount(deadline);
}

awaitable<Result<void>> Client::registerAccount(Deadline deadline) {
  const config::ACMEConfig& acme = config_.ACME;
  AccountRequest request;
  request.contact = {"mailto:" + acme.Email};
  // External account binding is added only when both the key ID and the HMAC key are set; one
  // alone is ignored.
  if (!acme.EAB.KeyID.empty() && !acme.EAB.HMACKey.empty()) {
    auto mac = decodeEABKey(acme.EAB.HMACKey);
    if (!mac) co_return Fail("failed to decode EAB HMAC key", mac.error());
    request.eab = ExternalBinding{acme.EAB.KeyID, std::move(*mac)};
  }
  // A failed terms fetch aborts registration; an empty terms URL only skips the log line.
  auto tos = co_await protocol_->TermsOfService(deadline);
  if (!tos) co_return Fail("failed to register ACME account", tos.error());
  if (!tos->empty()) {
    logger::App().Info().Str("tosURL", *tos).Msg("Accepting ACME terms of service");
  }
  request.terms_agreed = acme.AcceptTOS;
  auto account = co_await protocol_->Register(request, deadline);
  if (!account) co_return Fail("failed to register ACME account", account.error());
  // A save failure only warns: the account works for this run, but a later start that finds no
  // stored key makes a new key and registers again.
  if (auto saved = storage_.SaveAccountKey(protocol_->key()); !saved) {
    logger::App().Warn().Err(saved.error()).Msg("Failed to save ACME account key");
  }
  logger::App().Info().Str("status", account->status).Msg("ACME account registered");
  co_return Result<void>{};
}

const Challenge* selectChallenge(const std::vector<Challenge>& offered,
                                 std::string_view preferred) {
  // A preference counts only when it names a supported type. Example: offered dns-01, http-01,
  // tls-alpn-01 with preference "tls-alpn-01" gives tls-alpn-01; with "dns-01" the fallback loop
  // gives http-01, the first supported type in offered order.
  if (preferred == kTLSALPN01 || preferred == kHTTP01) {
    for (const auto& c : offered) {
      if (c.type == preferred) return &c;
    }
  }
  for (const auto& c : offered) {
    if (c.type == kTLSALPN01 || c.type == kHTTP01) return &c;
  }
  return nullptr;
}

awaitable<Result<void>> Client::processAuthorization(Deadline deadline, const std::string& url) {
  logger::App().Debug().Str("url", url).Msg("Fetching authorization");
  auto authz = co_await protocol_->GetAuthorization(url, deadline);
  if (!authz) co_return Fail(authz.error());
  logger::App().Info().Str("status", authz->status).Str("domain", authz->domain).Msg(
      "Got authorization");
  // Only "valid" is skipped; any other status goes on to answer a challenge.
  if (authz->status == "valid") {
    logger::App().Info().Msg("Authorization already valid");
    co_return Result<void>{};
  }
  const Challenge* chosen = selectChallenge(authz->challenges, config_.GetPreferredChallenge());
  if (chosen == nullptr) co_return Fail("no supported challenge found");
  Challenge challenge = *chosen;
  logger::App().Info().Str("type", challenge.type).Str("token", challenge.token).Msg(
      "Selected challenge");
  std::string key_auth = KeyAuthorization(challenge.token, protocol_->thumbprint());
  std::string token = challenge.token;
  std::string domain = authz->domain;
  bool http = challenge.type == kHTTP01;
  // The answer is stored before Accept because validation may start as soon as the challenge is
  // accepted. HTTP answers are keyed by token, TLS-ALPN certificates by domain.
  if (http) {
    challenges_.SetHTTP(token, key_auth);
  } else {
    auto cert = TLSALPN01Certificate(domain, key_auth);
    if (!cert) co_return Fail("failed to create TLS-ALPN-01 cert", cert.error());
    challenges_.SetTLSALPN(domain, std::move(*cert));
  }
  // Set up only after the answer is stored, so a failed certificate build has nothing to remove;
  // from here every co_return removes the answer. The lambda holds its own copies of token and
  // domain.
  OnExit remove([this, http, token, domain] {
    if (http) {
      challenges_.RemoveHTTP(token);
    } else {
      challenges_.RemoveTLSALPN(domain);
    }
  });
  logger::App().Info().Msg("Accepting challenge");
  auto accepted = co_await protocol_->Accept(challenge, deadline);
  if (!accepted) co_return Fail("failed to accept challenge", accepted.error());
  logger::App().Info().Msg("Waiting for authorization validation");
  auto done = co_await protocol_->WaitAuthorization(url, deadline);
  if (!done) co_return Fail("authorization failed", done.error());
  logger::App().Info().Msg("Authorization validated successfully");
  co_return Result<void>{};
}

awaitable<Result<ChallengeCert>> Client::ObtainCertificate(
    Deadline deadline, const std::vector<std::string>& domains) {
  if (domains.empty()) co_return Fail("no domains specified");
  logger::App().Info().Strs("domains", domains).Msg("Obtaining ACME certificate");
  logger::App().Info().Msg("Creating ACME order");
  auto order = co_await protocol_->NewOrder(domains, deadline);
  if (!order) co_return Fail("failed to create order", order.error());
  logger::App().Info().Int("authz_count", static_cast<int64_t>(order->authorizations.size())).Msg(
      "Processing authorizations");
  // Authorizations run one at a time in order; the first failure aborts the order, and its answer
  // has already been removed by processAuthorization.
  for (size_t i = 0; i < order->authorizations.size(); ++i) {
    const std::string& url = order->authorizations[i];
    logger::App().Info().Int("index", static_cast<int64_t>(i)).Str("url", url).Msg(
        "Processing authorization");
    auto done = co_await processAuthorization(deadline, url);
    if (!done) co_return Fail("failed authorization for " + url, done.error());
  }
  logger::App().Info().Msg("Waiting for order to be ready");
  auto ready = co_await protocol_->WaitOrder(order->url, deadline);
  if (!ready) co_return Fail("order failed", ready.error());
  logger::App().Info().Msg("Generating certificate key");
  // Each certificate gets a fresh key of the configured type, separate from the account key.
  auto key = generatePrivateKey(config_.GetKeyType());
  if (!key) co_return Fail("failed to generate certificate key", key.error());
  logger::App().Info().Msg("Creating CSR");
  auto csr = CreateCSR(key->get(), domains);
  if (!csr) co_return Fail("failed to create CSR", csr.error());
  logger::App().Info().Str("finalize_url", ready->finalize).Msg("Finalizing order");
  auto issued = co_await protocol_->Finalize(*ready, *csr, deadline);
  if (!issued) co_return Fail("failed to finalize order", issued.error());
  // The issued chain is downloaded from the certificate URL returned by finalization.
  auto chain = co_await protocol_->FetchChain(issued->certificate, deadline);
  if (!chain) co_return Fail("failed to finalize order", chain.error());
  auto key_pem = encodePrivateKey(key->get());
  if (!key_pem) co_return Fail("failed to encode private key", key_pem.error());
  // The chain and the new key's PEM are joined into a CertifiedKey, returned through the same
  // shared-pointer alias used for challenge certificates.
  auto cert = net::tls::ParseCertifiedKey(*chain, *key_pem);
  if (!cert) co_return Fail("failed to parse certificate", cert.error());
  logger::App().Info().Strs("domains", domains).Str("expires", leafExpiry(**cert)).Msg(
      "Certificate obtained successfully");
  co_return std::move(*cert);
}

Result<std::string> CreateCSR(const EVP_PKEY* key, const std::vector<std::string>& domains) {
  bssl::UniquePtr<X509_REQ> req(X509_REQ_new());
  bssl::UniquePtr<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  if (!req || !names) return Fail(SslErrorText("x509: out of memory"));
  for (const auto& d : domains) {
    bssl::UniquePtr<GENERAL_NAME> name(GENERAL_NAME_new());
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!name || text == nullptr || !ASN1_STRING_set(text, d.data(), static_cast<int>(d.size()))) {
      ASN1_IA5STRING_free(text);
      return Fail(SslErrorText("x509: building subjectAltName failed"));
    }
    // `text` passes to `name`, and `name` passes to the stack after a successful push, so each is
    // freed exactly once.
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, text);
    if (!sk_GENERAL_NAME_push(names.get(), name.get())) return Fail("x509: out of memory");
    name.release();
  }
  bssl::UniquePtr<X509_EXTENSION> san(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  bssl::UniquePtr<STACK_OF(X509_EXTENSION)> exts(sk_X509_EXTENSION_new_null());
  if (!san || !exts || !sk_X509_EXTENSION_push(exts.get(), san.get())) {
    return Fail(SslErrorText("x509: building subjectAltName failed"));
  }
  // The extension list now owns the SAN extension.
  san.release();
  // Version 0 is the only certificate request version; no subject is set, so the names live only
  // in the extension. The public key is set before signing with the same key.
  if (!X509_REQ_set_version(req.get(), 0) || !X509_REQ_add_extensions(req.get(), exts.get()) ||
      !X509_REQ_set_pubkey(req.get(), const_cast<EVP_PKEY*>(key)) ||
      !X509_REQ_sign(req.get(), const_cast<EVP_PKEY*>(key), EVP_sha256())) {
    return Fail(SslErrorText("x509: signing the certificate request failed"));
  }
  uint8_t* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return Fail(SslErrorText("x509: encoding the certificate request failed"));
  // The result is raw DER, not PEM.
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string ChainPEM(const net::tls::CertifiedKey& cert) {
  std::string out;
  // An empty chain yields an empty string.
  for (const auto& buf : cert.chain) {
    out += PEMBlock("CERTIFICATE",
                    std::string_view(reinterpret_cast<const char*>(CRYPTO_BUFFER_data(buf.get())),
                                     CRYPTO_BUFFER_len(buf.get())));
  }
  return out;
}

Result<void> Init(const config::AppConfig& config) {
  static std::once_flag once;
  static Result<void> first;
  // The first configuration wins: later calls, even with another configuration, return the stored
  // result without retrying a failed start.
  std::call_once(once, [&config] { first = newClient(config); });
  return first;
}

// Acquire pairs with the store in newClient, so a non-null pointer comes with a fully built
// client.
Client* GetClient() { return g_client.load(std::memory_order_acquire); }

Result<ChallengeCert> GetChallengeCertificate(std::string_view server_name) {
  Client* client = GetClient();
  if (client == nullptr) return Fail("ACME is not enabled");
  // An unknown name gives a successful null pointer, unlike the error when there is no client.
  return client->challenges().GetTLSALPN(server_name);
}

std::optional<std::string> GetHTTPChallengeResponse(std::string_view token) {
  Client* client = GetClient();
  // nullopt both when there is no client and when the token is unknown.
  if (client == nullptr) return std::nullopt;
  return client->challenges().GetHTTP(token);
}

}  // namespace quarrow::acme
