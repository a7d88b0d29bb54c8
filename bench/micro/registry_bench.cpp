// Zone and certificate lookups per second with 10,000 zones, alone and while writers keep
// replacing zones and certificates.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/ssl.h"
#include "zone/registry.h"

#include <openssl/ec_key.h>
#include <openssl/nid.h>

namespace {

using quarrow::zone::Registry;
using quarrow::zone::Zone;
using quarrow::zone::ZonePtr;

// Count of zones, hosts and certificates alike; every index into the fixture wraps with % kZones.
constexpr int kZones = 10000;

std::string bioText(BIO* bio) {
  const uint8_t* data = nullptr;
  size_t len = 0;
  // BoringSSL exposes the BIO's buffer without copying it, so the text is copied into a string
  // before the BIO is freed.
  BIO_mem_contents(bio, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Returns a PEM certificate and an unencrypted PEM private key (no cipher, no password) for a
// fresh P-256 key. The certificate is valid from now for 86400 seconds, one day.
std::pair<std::string, std::string> selfSigned() {
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  EC_KEY_generate_key(ec.get());
  // The EVP_PKEY takes ownership of the EC key, hence the `release()`.
  EVP_PKEY_assign_EC_KEY(key.get(), ec.release());
  bssl::UniquePtr<X509> x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());
  bssl::UniquePtr<BIO> c(BIO_new(BIO_s_mem())), k(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(c.get(), x.get());
  PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {bioText(c.get()), bioText(k.get())};
}

ZonePtr makeZone(int i) {
  auto z = std::make_shared<Zone>();
  z->Zone = "zone" + std::to_string(i);
  z->Domains = {"site" + std::to_string(i) + ".example", "*.site" + std::to_string(i) + ".example"};
  return z;
}

struct Fixture {
  Registry registry;
  std::vector<std::string> hosts;  // half exact, half through a wildcard
  std::vector<quarrow::zone::CertEntry> certs;

  Fixture() {
    std::vector<ZonePtr> zones;
    // One key pair serves all 10,000 certificates, so setup generates a single key.
    auto [cert, key] = selfSigned();
    for (int i = 0; i < kZones; ++i) {
      zones.push_back(makeZone(i));
      auto s = "site" + std::to_string(i) + ".example";
      hosts.push_back(i % 2 ? s : "www." + s);
      certs.push_back({"cert" + std::to_string(i), {s, "*." + s}, cert, key});
    }
    registry.ReplaceAllZones(zones);
    (void)registry.ReplaceAllCertificates(certs);
  }
};

Fixture& fixture() {
  // Built on first use and shared by every benchmark and writer thread; never destroyed.
  static Fixture* f = new Fixture();
  return *f;
}

// Replaces one zone and one certificate every millisecond: each write copies a 10,000-entry table.
class Writers {
 public:
  explicit Writers(int count) {
    for (int w = 0; w < count; ++w) {
      // With two writers, thread 0 touches indices 0, 7, 14… and thread 1 touches 1, 8, 15…,
      // modulo kZones.
      threads_.emplace_back([this, w] {
        auto& f = fixture();
        for (int i = w; !stop_.load(std::memory_order_relaxed); i += 7) {
          f.registry.AddZone(makeZone(i % kZones));
          // `certs` is only read after the fixture is built, so writer threads can share it.
          const auto& c = f.certs[i % kZones];
          (void)f.registry.AddCertificate(c.ID, c.Domains, c.Certificate, c.PrivateKey);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
  }
  ~Writers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

template <bool kCertificate>
void lookups(benchmark::State& state) {
  auto& f = fixture();
  std::unique_ptr<Writers> writers;
  // Only thread 0 starts writers, so range(0) is the total number of writers, not a per-reader
  // count. They stop when thread 0 returns and `writers` is destroyed.
  if (state.thread_index() == 0) writers = std::make_unique<Writers>(state.range(0));
  size_t i = state.thread_index() * 7919;
  size_t missing = 0;
  for (auto _ : state) {
    const auto& host = f.hosts[i++ % kZones];
    bool found = kCertificate ? f.registry.GetCertificate(host) != nullptr
                              : f.registry.GetZone(host) != nullptr;
    // Null results are counted rather than dropped, so hosts the registry failed to resolve show
    // up in the report.
    missing += !found;
  }
  // Per-thread counters are summed across threads in the report.
  state.counters["missing"] = static_cast<double>(missing);
  state.SetItemsProcessed(state.iterations());
}

void BM_GetZone(benchmark::State& state) { lookups<false>(state); }
void BM_GetCertificate(benchmark::State& state) { lookups<true>(state); }

// Each lookup kind runs with 0 and with 2 writers, and with 1 and 2 reader threads.
BENCHMARK(BM_GetZone)->ArgName("writers")->Arg(0)->Arg(2)->ThreadRange(1, 2)->UseRealTime();
BENCHMARK(BM_GetCertificate)->ArgName("writers")->Arg(0)->Arg(2)->ThreadRange(1, 2)->UseRealTime();

}  // namespace
