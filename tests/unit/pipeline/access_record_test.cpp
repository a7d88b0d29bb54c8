/*
 * Checks that AccessRecord writes exactly one JSON line per request to the access log, both when
 * the handler throws and when it answers normally. The test points the access logger at a file in
 * a fresh temporary directory and builds two records from one request. It flushes and reads the
 * file back line by line, resets the logger and removes the file. It then checks key order, the
 * latency type, and the status, size, IP and request fields.
 */
#include "proxy/access_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "logger/logger.h"
#include "unit/proxy/recording_writer.h"

namespace quarrow::proxy {
namespace {

// ordered_json keeps keys in file order, so the key list comparison checks the order the logger
// wrote them in.
std::vector<nlohmann::ordered_json> readRecords(const std::string& path) {
  // Flushing first makes lines still held by the logger appear in the file.
  logger::FlushLogs();
  std::vector<nlohmann::ordered_json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped; any other line must parse as JSON, or parse throws and the test
    // fails.
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  }
  return out;
}

TEST(AccessRecord, OneRecordPerRequestAlsoWhenTheHandlerThrows) {
  char tmpl[] = "/tmp/access-record-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string path = dir + "/access.log";
  ASSERT_TRUE(logger::InitAccessLogger(path));

  net::http::Request r;
  r.method = "POST";
  r.host = "a.test:8443";
  r.path = "/form";
  r.headers.Set("User-Agent", "ua/1");
  testing::RecordingWriter thrown;
  try {
    RequestState state(r, thrown);
    state.client_ip = "192.0.2.1";
    // This record is destroyed during stack unwinding, and the first logged line, with status 500,
    // comes from it.
    AccessRecord record(state);
    throw std::runtime_error("handler failure");
  } catch (const std::runtime_error&) {
  }
  testing::RecordingWriter refused;
  {
    RequestState state(r, refused);
    AccessRecord record(state);
    refused.WriteHeader(404);
  }

  auto records = readRecords(path);
  (void)logger::InitAccessLogger("");
  std::remove(path.c_str());
  rmdir(dir.c_str());
  ASSERT_EQ(records.size(), 2u);
  const std::vector<std::string> keys = {"level",  "method", "host", "path",    "ip",  "country",
                                         "status", "size",   "ua",   "latency", "time"};
  for (const auto& rec : records) {
    std::vector<std::string> got;
    for (const auto& [k, v] : rec.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    EXPECT_TRUE(rec["latency"].is_number());
  }
  // The router's recovery answers the failure with 500.
  EXPECT_EQ(records[0]["status"], 500);
  // A size of -1 means no body bytes were written.
  EXPECT_EQ(records[0]["size"], -1);
  EXPECT_EQ(records[0]["ip"], "192.0.2.1");
  EXPECT_EQ(records[0]["method"], "POST");
  EXPECT_EQ(records[0]["host"], "a.test:8443");
  EXPECT_EQ(records[0]["ua"], "ua/1");
  EXPECT_EQ(records[1]["status"], 404);
  EXPECT_EQ(records[1]["size"], -1);
  EXPECT_EQ(records[1]["ip"], "");  // ended before the client phase
}

}  // namespace
}  // namespace quarrow::proxy
