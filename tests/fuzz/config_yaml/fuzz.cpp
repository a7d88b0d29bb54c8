// The YAML configuration reader and the accessors that interpret its texts (durations, sizes).
#include <string>

#include "config/config.h"
#include "config/read.h"

using namespace quarrow;

// Input that does not decode is discarded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = config::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  // Compute runs first, then each getter once with its result discarded. An input counts as a
  // failure only if decoding or interpreting it crashes.
  config->Compute();
  (void)config->GetReadHeaderTimeout();
  (void)config->GetReadTimeout();
  (void)config->GetWriteTimeout();
  (void)config->GetIdleTimeout();
  (void)config->GetUpstreamTimeout();
  (void)config->GetConnectTimeout();
  (void)config->GetStreamActivityTimeout();
  (void)config->GetCacheShardSize();
  (void)config->GetRevalidateWarmWindow();
  (void)config->GetRevalidateMinTTL();
  (void)config->GetRevalidateMaxPromoteSize();
  (void)config->GetVerificationCooldownTTL();
  return 0;
}
