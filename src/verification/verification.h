// Clients that passed the challenge: the process-wide record keyed by client address and user
// agent (600 s after the last mark), the signed "vfc" cookie that lets a client back in until the
// end of the next UTC day, and the background task that expires the verification state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarrow::verification {

inline constexpr std::chrono::seconds kVerifiedLifetime{600};
inline constexpr int64_t kSecondsPerCookieDay = 86400;
inline constexpr std::string_view kCookieName = "vfc";

// 64 hex characters of SHA-256 over a + "|" + b.
std::string GenerateHash(std::string_view a, std::string_view b);

bool IsVerified(std::string_view clientIP, std::string_view userAgent);
// Records the client as verified now and returns its cookie value.
std::string MarkVerified(std::string_view clientIP, std::string_view userAgent);
// "<day>:<hex HMAC-SHA256 over clientIP|userAgent|day>".
std::string GenerateVerificationCookie(std::string_view clientIP, std::string_view userAgent);
// Accepts cookies issued today or yesterday (UTC days) for this client address and agent.
bool ValidateVerificationCookie(std::string_view cookieValue, std::string_view clientIP,
                                std::string_view userAgent);
// Removes verified clients older than 600 s.
void CleanupExpired();
// Entries of the verified-client record (for the size gauge).
int64_t VerifiedClientCount();

// Installs the cookie key at start, before requests are served. An empty key would let anyone
// forge cookies, so it is replaced by random bytes (cookies then last until a restart) and a
// warning is logged. The key itself is never logged.
void InitCookieSecret(std::string_view configured);
// Installs `secret` as it is (tests).
void SetCookieSecret(std::string secret);

// Starts the cleanup task on the control thread: budget sweep and its gauge every 60 s, session
// sweep every 60 s, verified-client sweep every 3600 s. Later calls do nothing while it runs.
void StartCleanupRoutine();
// The stop signal: ends the task; runs in progress finish, no new one starts.
void StopCleanupRoutine();

}  // namespace quarrow::verification
