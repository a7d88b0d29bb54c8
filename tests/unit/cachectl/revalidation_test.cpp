// Revalidation and promotion passes against a loopback origin whose answers the test chooses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "cache/files.h"
#include "cachectl/revalidation.h"
#include "upstream/balancer.h"
#include "unit/cache/fixture.h"
#include "unit/client/support.h"
#include "zone/registry.h"

namespace quarrow::cachectl {
namespace {

using cache::Time;
using cache::testing::body;
using cache::testing::item;
using std::chrono::minutes;
using std::chrono::seconds;

// One canned origin response, looked up by request path.
struct Answer {
  int status = 200;
  std::string headers;  // extra header lines, each ending in "\r\n"
  std::string body;
  // When non-zero, Content-Length is this value and the body is 'z' bytes sent in 1 MiB chunks.
  size_t streamed = 0;  // when set, a body of this many bytes is generated instead
};

// What the origin saw of each request. A header that was not sent is recorded as empty.
struct Seen {
  std::string path, host, agent, if_none_match;
};

// An HTTP/1.1 origin on loopback, one thread per connection; answers by path.
class Origin {
 public:
  // Binds to loopback with port 0, so the kernel picks a free port, which getsockname then reads
  // back.
  explicit Origin(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listen_fd_, 16);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // Shutting down the listening socket makes accept4 fail. Joining the acceptor stops workers_
  // from growing, and shutting down each connection wakes any blocked recv, so every worker can be
  // joined.
  ~Origin() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      // A negative result, as after shutdown in the destructor, ends the loop.
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // The lock keeps conns_ and workers_ consistent with the destructor, which walks conns_
      // under the same mutex.
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // This is an exact, case-sensitive search for "\r\nName: ". For "\r\nHost: example.com\r\n", at
  // moves past the 4 characters of "\r\n" and ": " plus the name, and the value runs to the next
  // CRLF.
  static std::string header(const std::string& head, const std::string& name) {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
  static bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
      // Partial sends loop until done, and 0 or -1 gives up.
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void serve(int fd) {
    serveRequests(fd);
    ::close(fd);
  }
  // Several requests may arrive on one connection. Bytes after a head's blank line stay in `in` as
  // the start of the next request.
  void serveRequests(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      // Keeping the CRLF of the last header line lets header() find the end of that line's value.
      std::string head = in.substr(0, end + 2);
      in.erase(0, end + 4);
      // The path is the text between the first and second spaces of the request line, query string
      // included.
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      Answer a;
      {
        std::lock_guard lock(mu_);
        seen_.push_back({path, header(head, "Host"), header(head, "User-Agent"),
                         header(head, "If-None-Match")});
        auto it = answers_.find(path);
        // Unlisted paths get a 404 with an empty body.
        a = it == answers_.end() ? Answer{404, "", "", 0} : it->second;
      }
      size_t length = a.streamed ? a.streamed : a.body.size();
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n" + a.headers +
                        "Content-Length: " + std::to_string(length) + "\r\n\r\n";
      // A 304 carries only the extra headers, with no Content-Length and no body, and the loop
      // moves on to the next request.
      if (a.status == 304) out = "HTTP/1.1 304 Not Modified\r\n" + a.headers + "\r\n";
      if (!sendAll(fd, out.data(), out.size())) return;
      if (a.status == 304) continue;
      if (!a.streamed) {
        if (!sendAll(fd, a.body.data(), a.body.size())) return;
        continue;
      }
      std::string chunk(1 << 20, 'z');
      // The last chunk is trimmed to what remains. 150 MiB is exactly 150 full chunks.
      for (size_t sent = 0; sent < a.streamed; sent += chunk.size()) {
        if (!sendAll(fd, chunk.data(), std::min(chunk.size(), a.streamed - sent))) {
          return;
        }
      }
    }
  }

  std::map<std::string, Answer> answers_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
};

// A fixed instant that every stored time in these tests is measured from.
const Time kNow = cache::Clock::from_time_t(1'700'000'000);

class Revalidation : public cache::testing::CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    // The cache reads time from now_, so store() can place records in the past and passes run at
    // kNow.
    cache_.SetClock([this] { return now_; });
  }
  void TearDown() override {
    zone::registry().RemoveZone("site");
    CacheTest::TearDown();
  }

  // Only example.com is routed to this origin. Keys on other hosts have no zone.
  void serveZone(const Origin& origin) {
    auto z = std::make_shared<zone::Zone>();
    z->Zone = "site";
    z->Domains = {"example.com"};
    z->Balancer = upstream::NewBalancer({upstream::Upstream{origin.url(), false, true, 1}});
    zone::registry().AddZone(z);
  }

  // Stores `key` so that its TTL is `ttl`, `left` remains of it at kNow, and it was last read
  // `accessed_ago` before kNow.
  void store(const std::string& key, seconds ttl, seconds left, minutes accessed_ago,
             std::string content = body(200)) {
    // Setting the record at kNow + left - ttl with expiry kNow + left gives it TTL ttl. For 1 h
    // with 5 min left, it is set at kNow - 55 min and expires at kNow + 5 min.
    now_ = kNow + left - ttl;
    ASSERT_TRUE(cache_.Set(key, item(std::move(content), kNow + left)));
    now_ = kNow - accessed_ago;
    // The last read is recorded at kNow - accessed_ago, and then the clock returns to kNow.
    cache_.touchAccess(cache::hashKey(key));
    now_ = kNow;
  }

  PassCounts pass(RevalidationSettings s = {}) {
    // Runs one pass to completion on the fixture's io_context and returns its counts.
    return quarrow::testing::RunOn<PassCounts>(io_, [&] { return proactiveRevalidation(cache_, s); });
  }

  std::string bodyOf(const std::string& key) {
    return cache::testing::readText(cache_.dataPath(cache::hashKey(key)));
  }

  Time now_ = kNow;
  asio::io_context io_;
};

std::vector<std::string> paths(const std::vector<Seen>& seen) {
  std::vector<std::string> out;
  for (const auto& s : seen) out.push_back(s.path);
  // Sorted because each connection is served on its own thread, so the arrival order is not fixed.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Revalidation, CandidatesAndAnswers) {
  std::string fresh_body(300, 'n');
  Origin origin({
      {"/renew.js", {304, "Cache-Control: max-age=3600\r\nETag: \"v2\"\r\n", "", 0}},
      {"/changed.js?v=1", {200, "Cache-Control: max-age=7200\r\nETag: \"v9\"\r\n", fresh_body, 0}},
      {"/tiny.js", {200, "", std::string(50, 't'), 0}},
      {"/seven.js", {304, "", "", 0}},
      {"/short.js", {304, "", "", 0}},
      {"/cold.js", {304, "", "", 0}},
      {"/expired.js", {304, "", "", 0}},
  });
  serveZone(origin);
  const seconds hour{3600};
  // Requested: 1 h TTL, 5 min left, read 10 min ago. Not requested: 7 min left, a 300 s TTL, a
  // last read 31 min ago, an expired record, or a host without a zone.
  store("example.com/renew.js", hour, minutes(5), minutes(10));
  store("example.com/changed.js?v=1", hour, minutes(5), minutes(10));
  store("example.com/tiny.js", hour, minutes(5), minutes(10), body(200, 'o'));
  store("example.com/seven.js", hour, minutes(7), minutes(10));
  store("example.com/short.js", seconds(300), seconds(20), minutes(1));
  store("example.com/cold.js", hour, minutes(5), minutes(31));
  store("example.com/expired.js", hour, seconds(0), minutes(1));
  store("gone.example.org/a.js", hour, minutes(5), minutes(10));  // its zone was removed

  PassCounts counts = pass();
  // Of the three that are asked, two are revalidated and the 50-byte answer fails. One further
  // candidate is counted as skipped.
  EXPECT_EQ(counts.revalidated, 2);
  EXPECT_EQ(counts.skipped, 1);
  EXPECT_EQ(counts.failed, 1);
  EXPECT_EQ(paths(origin.seen()),
            (std::vector<std::string>{"/changed.js?v=1", "/renew.js", "/tiny.js"}));
  for (const Seen& s : origin.seen()) {
    EXPECT_EQ(s.host, "example.com");
    EXPECT_EQ(s.agent, "Quarrow-Revalidator/1.0");
    // Every conditional request offers the ETag that item() stored.
    EXPECT_EQ(s.if_none_match, "\"v1\"");
  }

  // 304: same body, expiry and ETag from the answer.
  auto renewed = cache_.GetMeta("example.com/renew.js");
  ASSERT_NE(renewed, nullptr);
  // The new expiry comes from the answer's max-age of 3600 counted from kNow, not from the old
  // TTL.
  EXPECT_EQ(renewed->ExpiresAt, kNow + hour);
  EXPECT_EQ(renewed->TTL, 3600);
  EXPECT_EQ(renewed->LastChecked, kNow);
  EXPECT_EQ(renewed->ETag, "\"v2\"");
  EXPECT_EQ(bodyOf("example.com/renew.js"), body(200));

  // 200: body and record replaced together, on disk as in memory.
  auto changed = cache_.GetMeta("example.com/changed.js?v=1");
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->ContentLength, 300);
  EXPECT_EQ(changed->ETag, "\"v9\"");
  EXPECT_EQ(changed->TTL, 7200);
  EXPECT_EQ(changed->CachedAt, kNow);
  EXPECT_EQ(bodyOf("example.com/changed.js?v=1"), fresh_body);
  // Reading the object back checks that the body on disk and the stored record agree.
  auto on_disk = cache_.Get("example.com/changed.js?v=1");
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->ETag, "\"v9\"");
  EXPECT_EQ(on_disk->Body, fresh_body);

  // A 50-byte answer fails and the old object stays whole.
  auto tiny = cache_.Get("example.com/tiny.js");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->Body, body(200, 'o'));
  EXPECT_EQ(tiny->ETag, "\"v1\"");
  // The old expiry is kept, so a failed answer does not extend the object's life.
  EXPECT_EQ(tiny->ExpiresAt, kNow + minutes(5));
  // No temporary file is left behind.
  for (const auto& name : cache::testing::listDir(dir_)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  EXPECT_NE(log().find("Proactive revalidation complete revalidated=2 skipped=1 failed=1"),
            std::string::npos)
      << log();
}

TEST_F(Revalidation, ShardsOfAWarmObjectArePromotedOnceInPassesThatRevalidate) {
  std::string whole(5000, 'w');
  Origin origin({
      {"/video.mp4", {200, "ETag: \"full\"\r\nCache-Control: max-age=600\r\n", whole, 0}},
      {"/huge.bin", {200, "", "", size_t{150} << 20}},
      {"/both.js", {200, "", whole, 0}},
      {"/renew.js", {304, "", "", 0}},
  });
  serveZone(origin);
  const seconds hour{3600};
  // Two warm shards each, with 50 min left, so the shards themselves are not due for revalidation.
  for (const char* object : {"example.com/video.mp4", "example.com/huge.bin"}) {
    for (int i = 0; i < 2; ++i) {
      store(std::string(object) + "#shard" + std::to_string(i), hour, minutes(50), minutes(1));
    }
  }
  store("example.com/both.js", hour, minutes(50), minutes(1));
  store("example.com/both.js#shard0", hour, minutes(50), minutes(1));
  // Shards read 40 minutes ago are not in demand.
  store("example.com/cold.bin#shard0", hour, minutes(50), minutes(40));

  // Nothing to revalidate: nothing is promoted either.
  PassCounts idle = pass();
  // Promotion happens only in a pass that has something to revalidate.
  EXPECT_EQ(idle.promotions, 0u);
  EXPECT_TRUE(origin.seen().empty());

  store("example.com/renew.js", hour, minutes(5), minutes(10));
  PassCounts counts = pass();
  EXPECT_EQ(counts.revalidated, 1);
  // Three promotions are counted, while only video.mp4 ends up stored whole.
  EXPECT_EQ(counts.promotions, 3u);
  // both.js is cached whole already: skipped without a request.
  EXPECT_EQ(paths(origin.seen()),
            (std::vector<std::string>{"/huge.bin", "/renew.js", "/video.mp4"}));
  for (const Seen& s : origin.seen()) {
    if (s.path != "/renew.js") {
      // Promotion requests identify themselves apart from revalidation requests.
      EXPECT_EQ(s.agent, "Quarrow-Promoter/1.0");
    }
  }

  auto promoted = cache_.Get("example.com/video.mp4");
  ASSERT_TRUE(promoted);
  EXPECT_EQ(promoted->Body, whole);
  EXPECT_EQ(promoted->ETag, "\"full\"");
  // The expiry comes from the answer's max-age of 600.
  EXPECT_EQ(promoted->ExpiresAt, kNow + seconds(600));
  for (int i = 0; i < 2; ++i) {
    std::string shard = "example.com/video.mp4#shard" + std::to_string(i);
    EXPECT_FALSE(cache_.keyToHash().Has(shard));
    // A negative fileSize means the shard's data file is gone.
    EXPECT_LT(cache::files::fileSize(cache_.dataPath(cache::hashKey(shard))), 0);
  }
  // 150 MiB is beyond what the store takes: not stored, its shards stay.
  EXPECT_NE(log().find("Skipping cache: file too large key=example.com/huge.bin"), std::string::npos)
      << log();
  EXPECT_FALSE(cache_.keyToHash().Has("example.com/huge.bin"));
  EXPECT_LT(cache::files::fileSize(cache_.dataPath(cache::hashKey("example.com/huge.bin"))), 0);
  for (const char* shard : {"example.com/huge.bin#shard0", "example.com/huge.bin#shard1",
                            "example.com/both.js#shard0", "example.com/cold.bin#shard0"}) {
    EXPECT_TRUE(cache_.keyToHash().Has(shard)) << shard;
  }
  for (const auto& name : cache::testing::listDir(dir_)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  EXPECT_NE(log().find("Successfully promoted shards to full file"), std::string::npos);

  // The object is whole now: the next pass does not fetch it again.
  (void)cache_.PurgePrefix("example.com/huge.bin");
  store("example.com/renew.js", hour, minutes(5), minutes(10));
  // Only requests made after this point belong to the next pass.
  size_t before = origin.seen().size();
  pass();
  auto after = origin.seen();
  for (size_t i = before; i < after.size(); ++i) EXPECT_NE(after[i].path, "/video.mp4");
}

}  // namespace
}  // namespace quarrow::cachectl
