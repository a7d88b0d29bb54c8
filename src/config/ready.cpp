/*
 * Holds the process-wide ready flag; the release store pairs with the acquire load, so a reader
 * that sees true also sees every write made before SetReady.
 */
#include "config/ready.h"

#include <atomic>

namespace quarrow::config {
namespace {
std::atomic<bool> g_ready{false};
}  // namespace

void SetReady() { g_ready.store(true, std::memory_order_release); }
bool IsReady() { return g_ready.load(std::memory_order_acquire); }

}  // namespace quarrow::config
