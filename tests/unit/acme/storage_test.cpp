/*
 * Exercises the ACME storage layer and the free helpers beside it: account key and certificate
 * files, the listing of managed certificates, time parsing and formatting, renewal timing,
 * root-domain checks, public address selection and Retry-After parsing. The fixture builds a fresh
 * Storage under a per-process temporary root in SetUp and deletes that root in TearDown. Tests
 * that need files go through storage_, while the remaining tests call the helpers directly without
 * the fixture.
 */
#include "acme/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "acme/protocol.h"
#include "acme/scheduler.h"
#include "acme/validation.h"

namespace quarrow::acme {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries that run at the same time apart. remove_all then clears
    // anything left by an earlier run that died before TearDown.
    root_ = fs::temp_directory_path() / ("acme_storage_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // Neither level of "acme/deep" exists yet, so a successful result shows that NewStorage
    // creates missing parent directories.
    auto s = NewStorage((root_ / "acme" / "deep").string(), (root_ / "certs").string());
    ASSERT_TRUE(s) << s.error().Text();
    // The optional lets the fixture take the Storage out of the Result after the fixture itself is
    // constructed.
    storage_.emplace(std::move(*s));
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& name, const std::string& text) {
    // Plants raw files in the certificate directory, bypassing Storage, so the listing test can
    // meet shapes SaveCertificate never writes. The temporary stream is flushed and closed at the
    // end of the statement.
    std::ofstream(root_ / "certs" / name) << text;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masking with 0777 keeps only the permission bits and drops the file-type bits, so the result
    // compares directly with 0600 or 0700.
    return st.st_mode & 0777;
  }

  fs::path root_;
  std::optional<Storage> storage_;
};

TEST_F(StorageTest, EmptyDirectoryNamesFail) {
  // Each empty directory name fails with its own message, so a caller can tell which of the two
  // paths could not be created.
  EXPECT_EQ(NewStorage("", (root_ / "c").string()).error().message(), "failed to create ACME path");
  EXPECT_EQ(NewStorage((root_ / "a").string(), "").error().message(), "failed to create cert path");
}

TEST_F(StorageTest, AccountKeyRoundTripsWithOwnerOnlyMode) {
  // No key file exists yet, so loading fails.
  EXPECT_FALSE(storage_->LoadAccountKey());
  auto key = generatePrivateKey("ecdsa-p256");
  ASSERT_TRUE(storage_->SaveAccountKey(key->get()));
  fs::path file = root_ / "acme" / "deep" / "account.json";
  EXPECT_EQ(mode(file), 0600u);
  // The key file is owner read/write only, and the directory created for it is owner-only as well.
  EXPECT_EQ(mode(file.parent_path()), 0700u);
  auto loaded = storage_->LoadAccountKey();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // OpenSSL's EVP_PKEY_cmp returns 1 only when both keys match.
  EXPECT_EQ(EVP_PKEY_cmp(loaded->get(), key->get()), 1);
}

TEST_F(StorageTest, CertificateFileKeepsKeyOrderAndMetadata) {
  // The extra 250 ms checks that a fraction of a second survives the file: it is written as ".25"
  // with trailing zeros dropped.
  auto expiry = system_clock::time_point(std::chrono::seconds(1900000000)) +
                std::chrono::milliseconds(250);
  ASSERT_TRUE(storage_->SaveCertificate("a.test", "CHAIN", "KEY", {"a.test", "www.a.test"}, expiry));
  fs::path file = root_ / "certs" / "a.test.json";
  EXPECT_EQ(mode(file), 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  size_t d = text.find("\"domains\""), c = text.find("\"certificate\""),
         k = text.find("\"privateKey\""), a = text.find("\"acme\"");
  // The fields are written in a fixed order (domains, certificate, privateKey, acme), not sorted
  // by name.
  EXPECT_TRUE(d < c && c < k && k < a) << text;
  EXPECT_NE(text.find("\"expiresAt\": \"2030-03-17T17:46:40.25Z\""), std::string::npos) << text;
  EXPECT_EQ(text.find("lastError"), std::string::npos);  // left out while empty

  // SaveCertificate always attaches ACME metadata marked as managed, so value() is expected to
  // succeed here.
  CertificateMetadata failed = storage_->LoadCertificate("a.test")->ACME.value();
  EXPECT_TRUE(failed.Managed);
  EXPECT_EQ(failed.ExpiresAt, expiry);
  EXPECT_EQ(failed.RenewalAttempts, 0);
  failed.RenewalAttempts = 2;
  failed.LastError = "no domains resolve to this server";
  // Only the metadata is replaced; the checks that follow show that the certificate chain in the
  // same file is kept.
  ASSERT_TRUE(storage_->UpdateCertificateMetadata("a.test", failed));
  auto back = storage_->LoadCertificate("a.test");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Certificate, "CHAIN");
  EXPECT_EQ(back->ACME->RenewalAttempts, 2);
  EXPECT_EQ(back->ACME->LastError, "no domains resolve to this server");
}

// Of the six planted files, only two are listed. "plain" has no acme block, "unmanaged" is not
// managed, "broken" does not parse and "notjson.txt" lacks the .json extension. "upper" is listed,
// which shows that key names match regardless of case.
TEST_F(StorageTest, ListingHoldsOnlyManagedReadableFiles) {
  ASSERT_TRUE(storage_->SaveCertificate("managed", "C", "K", {"m.test"}, system_clock::now()));
  write("plain.json", R"({"domains":["p.test"],"certificate":"C","privateKey":"K"})");
  write("unmanaged.json", R"({"domains":["u.test"],"acme":{"managed":false}})");
  write("broken.json", R"({"domains":)");
  write("upper.json", R"({"ACME":{"MANAGED":true,"expiresAt":"2030-01-01T02:00:00+02:00"}})");
  write("notjson.txt", R"({"acme":{"managed":true}})");
  auto list = storage_->ListManagedCertificates();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& [id, m] : *list) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"managed", "upper"}));
  // The +02:00 offset is folded into UTC: 02:00 local becomes 00:00Z.
  EXPECT_EQ(FormatTime(list->at("upper").ExpiresAt), "2030-01-01T00:00:00Z");
}

TEST(Times, FormatAndParse) {
  struct Case {
    const char* text;
    const char* formatted;  // null: refused
  } cases[] = {
      {"2024-03-01T10:04:05Z", "2024-03-01T10:04:05Z"},
      {"2024-03-01T10:04:05.500000000Z", "2024-03-01T10:04:05.5Z"},
      {"2024-03-01T10:04:05.123456789-01:30", "2024-03-01T11:34:05.123456789Z"},
      {"2024-03-01 10:04:05Z", nullptr},
      {"2024-03-01T10:04:05", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    // A case must parse exactly when it has an expected output. A space instead of "T" and a
    // missing zone are both refused; the -01:30 offset moves 10:04:05 to 11:34:05Z; ".500000000"
    // formats as ".5".
    ASSERT_EQ(t.has_value(), c.formatted != nullptr) << c.text;
    if (t) {
      EXPECT_EQ(FormatTime(*t), c.formatted) << c.text;
    }
  }
  // Years a nanosecond clock cannot hold stay at its ends instead of wrapping round: an expiry in
  // 9999 is later than any other, one in 1013 earlier.
  EXPECT_EQ(ParseTime("9999-12-31T23:59:59Z"), SystemTime::max());
  EXPECT_EQ(ParseTime("1013-01-01T00:00:00.5+01:00"), SystemTime::min());
  // TimeFromUnix clamps the same way ParseTime does.
  EXPECT_EQ(TimeFromUnix(253402300799), SystemTime::max());
  // The second argument of TimeFromUnix is nanoseconds: 250000000 shows up as ".25".
  EXPECT_EQ(FormatTime(TimeFromUnix(4102444800, 250000000)), "2100-01-01T00:00:00.25Z");
}

TEST(Renewal, DueExactlyLeadDaysBeforeExpiry) {
  auto expires = *ParseTime("2030-06-10T12:00:00Z");
  // Renewal is due once now reaches expiry minus the lead days. For an expiry at 06-10 12:00 with
  // 3 days, the threshold is 06-07 12:00, and one millisecond before it is not yet due.
  EXPECT_FALSE(RenewalDue(*ParseTime("2030-06-07T11:59:59.999Z"), expires, 3));
  EXPECT_TRUE(RenewalDue(*ParseTime("2030-06-07T12:00:00Z"), expires, 3));
  EXPECT_TRUE(RenewalDue(*ParseTime("2030-07-01T00:00:00Z"), expires, 3));  // already expired
  // With 30 days the threshold is 05-11 12:00, so 05-01 is still too early.
  EXPECT_FALSE(RenewalDue(*ParseTime("2030-05-01T00:00:00Z"), expires, 30));
}

TEST(Domains, RootDomains) {
  struct Case {
    const char* name;
    bool root;
  } cases[] = {{"example.com", true},  {"example.com.", true}, {"www.example.com", false},
               {"localhost", false},   {"a.b.c.d", false},     {"co.uk.", true}};
  // Exactly two labels count as a root domain, and a trailing dot is ignored. A single label and
  // three or more labels do not count. The check only counts labels, so "co.uk." qualifies.
  for (const auto& c : cases) EXPECT_EQ(IsRootDomain(c.name), c.root) << c.name;
}

TEST(Addresses, ConfiguredListAndDetectionFallback) {
  config::ACMEConfig acme;
  acme.PublicIPs = {"bogus", "192.0.2.7", "2001:db8::1"};
  auto configured = GetServerPublicIPs(acme, "127.0.0.1:53");
  ASSERT_TRUE(configured);
  // Invalid entries are dropped, and the valid ones keep their configured order in the bracketed,
  // space-separated text.
  EXPECT_EQ(AddressList(*configured), "[192.0.2.7 2001:db8::1]");

  // Only invalid entries: detection, which finds the route's source towards the resolver.
  acme.PublicIPs = {"bogus"};
  auto detected = GetServerPublicIPs(acme, "127.0.0.1:53");
  ASSERT_TRUE(detected);
  // The resolver is on loopback, so the route towards it uses the loopback address as its source.
  EXPECT_EQ(AddressText(detected->front()), "127.0.0.1");
}

TEST(RetryAfterHeader, SecondsAndDates) {
  auto now = *ParseTime("2015-10-21T07:28:00Z");
  // A header holds either a number of seconds or an HTTP date measured from now: 07:28:30 against
  // 07:28:00 gives 30 seconds. Past dates, including the clamped 1013 date, give zero rather than
  // a negative wait.
  EXPECT_EQ(RetryAfter("3", now), std::chrono::seconds(3));
  EXPECT_EQ(RetryAfter("Wed, 21 Oct 2015 07:28:30 GMT", now), std::chrono::seconds(30));
  EXPECT_EQ(RetryAfter("Wed, 21 Oct 2015 07:27:00 GMT", now), std::chrono::seconds(0));
  EXPECT_EQ(RetryAfter("Mon, 01 Jan 1013 00:00:00 GMT", now), std::chrono::seconds(0));
  // The 9999 date is clamped instead of overflowing, so it yields a very long positive wait.
  EXPECT_GT(RetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), std::chrono::hours(24 * 365 * 200));
  // An empty header or one that is neither seconds nor a date yields no value.
  EXPECT_FALSE(RetryAfter("", now));
  EXPECT_FALSE(RetryAfter("soon", now));
}

}  // namespace
}  // namespace quarrow::acme
