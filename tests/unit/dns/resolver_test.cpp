// The c-ares resolver against a small DNS server on loopback, and the crawler
// check through it: answers, errors, the deadline, and a worker that keeps
// serving while a lookup waits.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <map>

#include "net/dns/resolver.h"
#include "rule/bot_verification.h"
#include "rule/evaluate.h"

namespace quarrow::net::dns {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// DNS record type codes as they appear on the wire in the question and answer sections.
constexpr uint16_t kTypeA = 1, kTypePTR = 12, kTypeAAAA = 28;

// Writes a dotted name in DNS wire form: each label as a length byte followed by its bytes, ended
// by a zero byte. For example, "a.bc" becomes 1,'a',2,'b','c',0. A trailing dot adds no empty
// label, because the loop stops once the rest is empty.
std::string encodeName(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    out += static_cast<char>(label.size());
    out += label;
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out += '\0';
  return out;
}

// Appends a 16-bit value in network byte order, high byte first.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// Answers A, AAAA and PTR questions from a table over UDP; unknown names get
// NXDOMAIN. A silent server reads every question and answers none.
class FakeDnsServer {
 public:
  // Binds to port 0 on loopback so the system picks a free port, which servers() reports. The
  // serve loop is spawned at once but runs only while the io_context runs.
  FakeDnsServer(asio::io_context& io, bool silent)
      : socket_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), silent_(silent) {
    asio::co_spawn(io, serve(), asio::detached);
  }

  // Records with the same name and type accumulate and are answered together in insertion order.
  // answer() lowercases the asked name, so names must be added in lowercase to be found.
  void add(const std::string& name, uint16_t type, std::string rdata) {
    records_[name].emplace_back(type, std::move(rdata));
  }
  void addPTR(const std::string& reverse_name, const std::string& host) {
    add(reverse_name, kTypePTR, encodeName(host));
  }
  // The rdata is the raw 4-byte address as inet_pton writes it, in network order.
  void addA(const std::string& host, const char* ip) {
    char b[4];
    inet_pton(AF_INET, ip, b);
    add(host, kTypeA, std::string(b, 4));
  }
  void addAAAA(const std::string& host, const char* ip) {
    char b[16];
    inet_pton(AF_INET6, ip, b);
    add(host, kTypeAAAA, std::string(b, 16));
  }

  // Host:port text handed to SetDefaultOptions as the server list.
  std::string servers() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }
  int questions() const { return questions_; }

 private:
  // Loops until a receive fails, for example when the socket closes. Every datagram received
  // counts as a question.
  awaitable<void> serve() {
    char buf[1500];
    udp::endpoint from;
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++questions_;
      // A silent server still counts the question, so a test can tell that a lookup was sent.
      if (silent_) continue;
      std::string reply = answer(std::string_view(buf, n));
      // An empty reply marks a packet too short to answer, and it is dropped. A send error is
      // ignored and the loop goes on.
      if (!reply.empty())
        co_await socket_.async_send_to(asio::buffer(reply), from,
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Reads only the first question: it skips the 12-byte header, joins labels with dots up to the
  // zero byte, then reads the type. The reply is the header, the echoed question and one answer
  // per matching record.
  std::string answer(std::string_view q) const {
    if (q.size() < 12) return {};
    size_t pos = 12;
    std::string name;
    while (pos < q.size() && q[pos] != 0) {
      size_t len = static_cast<uint8_t>(q[pos]);
      if (!name.empty()) name += '.';
      name.append(q.substr(pos + 1, len));
      pos += len + 1;
    }
    pos += 1;
    // The type and class must follow the name's zero byte; a truncated question gets no reply.
    if (pos + 4 > q.size()) return {};
    const uint16_t qtype =
        static_cast<uint16_t>(static_cast<uint8_t>(q[pos]) << 8 | static_cast<uint8_t>(q[pos + 1]));
    // The question section as received, from the name through type and class, is copied into the
    // reply.
    const std::string_view question = q.substr(12, pos + 4 - 12);
    // Lowercased because DNS names compare without regard to letter case.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    auto it = records_.find(name);
    std::vector<const std::string*> rdatas;
    if (it != records_.end()) {
      for (const auto& [type, rdata] : it->second) {
        if (type == qtype) rdatas.push_back(&rdata);
      }
    }
    std::string out(q.substr(0, 2));  // id
    const uint16_t rd = static_cast<uint8_t>(q[2]) & 0x01;
    // 0x8080 sets the response and recursion-available bits, and the request's RD bit is copied to
    // bit 8. RCODE is 3 (NXDOMAIN) only for an unknown name. A known name with no record of the
    // asked type, such as the AAAA question for v4only.example, gets RCODE 0 and zero answers.
    put16(out, static_cast<uint16_t>(0x8080 | (rd << 8) | (it == records_.end() ? 3 : 0)));
    // Counts: one question, the answers, then zero authority and zero additional records.
    put16(out, 1);
    put16(out, static_cast<uint16_t>(rdatas.size()));
    put16(out, 0);
    put16(out, 0);
    out += question;
    for (const std::string* rdata : rdatas) {
      // 0xc00c is a compression pointer to offset 12, where the echoed question's name starts.
      put16(out, 0xc00c);  // the question's name
      put16(out, qtype);
      put16(out, 1);
      // Class IN on the line above, then a 32-bit TTL of 60 seconds written as two 16-bit halves.
      put16(out, 0);
      put16(out, 60);
      put16(out, static_cast<uint16_t>(rdata->size()));
      out += *rdata;
    }
    return out;
  }

  udp::socket socket_;
  bool silent_;
  int questions_ = 0;
  // Keyed by lowercase name; each entry holds a record type and its raw rdata.
  std::map<std::string, std::vector<std::pair<uint16_t, std::string>>> records_;
};

// The coroutine under test and the fake server both run on io_, on the test's own thread.
class ResolverTest : public ::testing::Test {
 protected:
  // Resets the process-wide resolver defaults so later tests don't point at this test's closed
  // port.
  void TearDown() override { SetDefaultOptions({}); }

  // Runs one coroutine to completion and returns its value. An exception from the coroutine is
  // rethrown in the completion handler, so it leaves io_.run_for. If nothing finishes within 10 s,
  // the test fails and a default T is returned.
  template <class T>
  T run(awaitable<T> op) {
    std::optional<T> result;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result.emplace(std::move(value));
      io_.stop();  // c-ares may still be retrying an abandoned question
    });
    io_.run_for(10s);
    EXPECT_TRUE(result) << "did not finish";
    return result ? std::move(*result) : T{};
  }

  void start(bool silent) {
    server_ = std::make_unique<FakeDnsServer>(io_, silent);
    // A silent server must not make c-ares give up before the caller's deadline
    // does.
    SetDefaultOptions({server_->servers(), silent ? 1000ms : 500ms, silent ? 3 : 2});
  }

  asio::io_context io_;
  std::unique_ptr<FakeDnsServer> server_;
};

// IPv4 text becomes an IPv4-mapped 16-byte address: bytes 10 and 11 are 0xff and the four octets
// go to bytes 12 to 15, as in ::ffff:192.0.2.10. Other text is parsed as IPv6.
Address addr(const char* text) {
  Address a{};
  in_addr v4;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
  } else {
    inet_pton(AF_INET6, text, a.data());
  }
  return a;
}

TEST_F(ResolverTest, ReverseAndForwardLookups) {
  start(false);
  // The reverse name lists the IPv4 octets backwards under in-addr.arpa. Two PTR records on one
  // address check that every name comes back, in order.
  server_->addPTR("10.2.0.192.in-addr.arpa", "crawl-1.googlebot.com");
  server_->addPTR("10.2.0.192.in-addr.arpa", "alias.googlebot.com");
  // The nibbles of 2001:db8::1 in reverse order under ip6.arpa.
  server_->addPTR(
      "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0."
      "0.2.ip6.arpa",
      "v6.googlebot.com");
  server_->addA("crawl-1.googlebot.com", "192.0.2.10");
  server_->addAAAA("crawl-1.googlebot.com", "2001:db8::10");
  server_->addA("v4only.example", "192.0.2.11");

  struct Results {
    Result<std::vector<std::string>> names, names6, missing_ptr;
    Result<std::vector<Address>> both, v4, v6only_missing, unknown;
  };
  // All lookups run in sequence in one coroutine under one shared 5-second deadline. The results
  // are checked only after io_ stops.
  Results r = run([]() -> awaitable<Results> {
    Resolver* res = co_await CurrentResolver();
    const auto deadline = Clock::now() + 5s;
    Results out;
    out.names = co_await res->Reverse(addr("192.0.2.10"), deadline);
    out.names6 = co_await res->Reverse(addr("2001:db8::1"), deadline);
    out.missing_ptr = co_await res->Reverse(addr("192.0.2.99"), deadline);
    // kAny yields both the A and the AAAA record. The test sorts both lists below so the check
    // does not depend on the order of the answers.
    out.both = co_await res->Forward("crawl-1.googlebot.com", Family::kAny, deadline);
    out.v4 = co_await res->Forward("crawl-1.googlebot.com", Family::kIPv4, deadline);
    // The server answers this with no error and zero records, and the resolver must still report a
    // failure.
    out.v6only_missing = co_await res->Forward("v4only.example", Family::kIPv6, deadline);
    out.unknown = co_await res->Forward("nothing.example", Family::kAny, deadline);
    co_return out;
  }());

  ASSERT_TRUE(r.names) << r.names.error().Text();
  EXPECT_EQ(*r.names, (std::vector<std::string>{"crawl-1.googlebot.com", "alias.googlebot.com"}));
  ASSERT_TRUE(r.names6) << r.names6.error().Text();
  EXPECT_EQ(*r.names6, std::vector<std::string>{"v6.googlebot.com"});
  ASSERT_FALSE(r.missing_ptr);
  EXPECT_EQ(r.missing_ptr.error().Text(), "lookup 192.0.2.99: no such host");
  EXPECT_TRUE(r.missing_ptr.error().Is(ErrorKind::kDns));

  ASSERT_TRUE(r.both) << r.both.error().Text();
  std::vector<Address> both = *r.both;
  std::sort(both.begin(), both.end());
  std::vector<Address> want = {addr("192.0.2.10"), addr("2001:db8::10")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(both, want);
  ASSERT_TRUE(r.v4);
  EXPECT_EQ(*r.v4, std::vector<Address>{addr("192.0.2.10")});
  EXPECT_FALSE(r.v6only_missing);
  ASSERT_FALSE(r.unknown);
  EXPECT_EQ(r.unknown.error().Text(), "lookup nothing.example: no such host");
}

TEST_F(ResolverTest, CrawlerVerifiedThroughRealLookups) {
  start(false);
  server_->addPTR("20.2.0.192.in-addr.arpa", "crawl-20.googlebot.com");
  server_->addA("crawl-20.googlebot.com", "192.0.2.20");
  // Both a PTR and an A record are served for the crawler address, and at least two questions must
  // reach the server. The check therefore uses more than the reverse lookup.
  const bool ok = run(rule::verifyBotDNS("192.0.2.20", {".googlebot.com", ".google.com"}));
  EXPECT_TRUE(ok);
  EXPECT_GE(server_->questions(), 2);
}

// While a crawler check waits on a DNS server that never answers, the same
// thread goes on serving other requests; the check gives up at its deadline and
// is cached as not verified.
TEST_F(ResolverTest, WorkerServesOtherRequestsWhileALookupWaits) {
  // Every question to a silent server goes unanswered, so the crawler check can only end at its
  // own deadline.
  start(/*silent=*/true);
  net::http::Request crawler_request;
  crawler_request.path = "/";
  crawler_request.headers.Set("User-Agent", "Googlebot/2.1");
  rule::RequestContext crawler;
  crawler.Request = &crawler_request;
  crawler.SetClientIP("192.0.2.30");

  const auto start_time = Clock::now();
  Clock::time_point others_done{}, crawler_done{};
  int served = 0;
  // Fifty ordinary evaluations, 10 ms apart (about half a second in all), share io_ with the
  // crawler check. With an empty rule set each one gives kDecisionNone.
  auto others = [&]() -> awaitable<void> {
    net::http::Request r;
    r.path = "/page";
    rule::RequestContext ctx;
    ctx.Request = &r;
    ctx.SetClientIP("198.51.100.1");
    const zone::RuleRefs none;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 50; ++i) {
      const int decision = co_await rule::EvaluateVerificationRulesIndexed(none, ctx);
      EXPECT_EQ(decision, rule::kDecisionNone);
      ++served;
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    others_done = Clock::now();
  };
  // Spawned detached before run(), so both coroutines interleave on the one thread once run()
  // drives io_.
  asio::co_spawn(io_, others(), asio::detached);
  const bool verified = run([&]() -> awaitable<bool> {
    bool v = co_await rule::isVerifiedBot(crawler);
    crawler_done = Clock::now();
    co_return v;
  }());

  EXPECT_FALSE(verified);
  // The timed-out check is stored in the cache as false, not left absent.
  EXPECT_EQ(rule::botVerifyCache().Get("192.0.2.30"), std::optional<bool>(false));
  EXPECT_GE(server_->questions(), 1);
  EXPECT_EQ(served, 50);
  // This ordering holds only while kBotVerifyTimeout is longer than the roughly 500 ms the loop of
  // 50 needs.
  EXPECT_LT(others_done,
            crawler_done);  // all 50 were served while the lookup waited
  // Brackets the check's duration around kBotVerifyTimeout, allowing it to end 50 ms early and up
  // to 2 s late.
  EXPECT_GE(crawler_done - start_time, rule::kBotVerifyTimeout - 50ms);
  EXPECT_LT(crawler_done - start_time, rule::kBotVerifyTimeout + 2s);
}

}  // namespace
}  // namespace quarrow::net::dns
