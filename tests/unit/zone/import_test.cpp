#include "zone/import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "unit/zone/test_certs.h"
#include "zone/records.h"

namespace quarrow::zone {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/quarrow-zones-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    zones_ = root_ + "/zones";
    certs_ = root_ + "/certs";
    fs::create_directories(zones_);
    fs::create_directories(certs_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void SetUpTestSuite() {
    a_ = testing::MakeCert("a", testing::KeyForm::kSec1);
    b_ = testing::MakeCert("b");
  }

  void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void writeZone(const std::string& file, const std::string& name,
                 const std::vector<std::string>& domains, const std::string& rules = "") {
    std::string text = R"({"zone": ")" + name + R"(", "domains": [)";
    for (size_t i = 0; i < domains.size(); ++i) text += (i ? ",\"" : "\"") + domains[i] + "\"";
    text += R"(], "upstreams": [{"server": "127.0.0.1", "port": 8080, "scheme": "http"}])";
    if (!rules.empty()) text += R"(, "rules": )" + rules;
    write(zones_ + "/" + file, text + "}");
  }

  void writeCert(const std::string& file, const std::vector<std::string>& domains,
                 const testing::TestCert& cert, const std::string& key_pem = "") {
    CertificateFile f{domains, cert.cert_pem, key_pem.empty() ? cert.key_pem : key_pem};
    write(certs_ + "/" + file, EncodeCertificateFile(f));
  }

  std::vector<std::string> jsonFiles(const std::string& dir) {
    std::vector<std::string> out;
    auto files = ListJSONFiles(dir);
    EXPECT_TRUE(files);
    for (const auto& p : files.value_or(std::vector<std::string>{})) {
      out.push_back(fs::path(p).filename());
    }
    return out;
  }

  std::string root_, zones_, certs_;
  static testing::TestCert a_, b_;
};
testing::TestCert FilesTest::a_;
testing::TestCert FilesTest::b_;

std::string nameOf(const ZonePtr& z) { return z ? z->Zone : "<none>"; }

// The import from a directory of real files, end to end through the registry's lookups.
TEST_F(FilesTest, ImportFillsTheRegistryFromBothDirectories) {
  writeZone("a.json", "b", {"b.example", "*.b.example", "shared.example"});
  writeZone("c.json", "c", {"shared.example", "c.example", "*.b.example"},
            R"([{"type": "access", "action": "block",
                 "conditionGroups": [{"conditions": [{"selector": "path", "pattern": "^/x"}]}]},
                {"type": "cache", "action": "cache",
                 "conditionGroups": [{"conditions": [{"selector": "default"}]}]}])");
  write(zones_ + "/notes.txt", "not a zone");
  fs::create_directories(zones_ + "/sub.json");
  writeCert("site.json", {"*.b.example", "b.example"}, a_);
  writeCert("z-later.json", {"*.b.example", "c.example"}, b_);
  writeCert("empty.json", {}, b_);

  Registry r;
  auto result = Import(zones_, certs_, r);
  ASSERT_TRUE(result) << result.error().message << ": " << result.error().error.Text();

  EXPECT_EQ(nameOf(r.GetZone("b.example")), "b");       // a.json holds zone b
  EXPECT_EQ(nameOf(r.GetZone("shared.example")), "b");  // a.json sorts first and keeps it
  EXPECT_EQ(nameOf(r.GetZone("x.b.example")), "b");
  EXPECT_EQ(nameOf(r.GetZone("c.example")), "c");  // c keeps the domains it did get
  auto c = r.GetZone("c.example");
  EXPECT_EQ(c->AccessBlockRules.size(), 1u);
  EXPECT_EQ(c->DefaultCacheRules.size(), 1u);
  EXPECT_TRUE(c->HasSingleUpstream);

  auto site = r.GetCertificate("b.example");
  ASSERT_NE(site, nullptr);
  EXPECT_EQ(r.GetCertificate("x.b.example"), site);
  // later.json's wildcard base was taken, so neither its base nor "*.b.example" changes hands.
  EXPECT_EQ(r.GetCertificate("*.b.example"), site);
  ASSERT_NE(r.GetCertificate("c.example"), nullptr);
  EXPECT_NE(r.GetCertificate("c.example"), site);

  CertificateInfo info;
  ASSERT_TRUE(r.GetCertificateInfo("site", info));
  EXPECT_EQ(info.Domains, (std::vector<std::string>{"*.b.example", "b.example"}));
  ASSERT_TRUE(r.GetCertificateInfo("empty", info));  // listed, serving no name
  EXPECT_TRUE(info.Domains.empty());
  EXPECT_EQ(r.CertificateCount(), 3u);
  EXPECT_EQ(r.ConfigVersion.load(), 0);
}

TEST_F(FilesTest, MissingDirectoriesImportNothing) {
  Registry r;
  EXPECT_TRUE(Import(root_ + "/nope", root_ + "/nada", r));
  EXPECT_TRUE(r.GetAllZones().empty());
}

TEST_F(FilesTest, BadFilesFailTheImportNamingTheFile) {
  struct Case {
    const char* what;
    std::function<void(FilesTest&)> setup;
    std::string message;
    std::string file;
  } cases[] = {
      {"invalid path regex",
       [](FilesTest& t) {
         t.writeZone("bad.json", "bad", {"bad.example"},
                     R"([{"type": "access", "action": "block", "conditionGroups":
                          [{"conditions": [{"selector": "path", "pattern": "(unclosed"}]}]}])");
       },
       "Failed to load zone config", "zones/bad.json"},
      {"broken zone json", [](FilesTest& t) { t.write(t.zones_ + "/z.json", "{\"zone\": "); },
       "Failed to load zone config", "zones/z.json"},
      {"key of another certificate",
       [](FilesTest& t) { t.writeCert("site.json", {"s.example"}, a_, b_.key_pem); },
       "Failed to load certificate", "certs/site.json"},
      {"certificate of wrong type",
       [](FilesTest& t) { t.write(t.certs_ + "/x.json", R"({"certificate": 1})"); },
       "Failed to load certificate", "certs/x.json"},
  };
  for (const auto& c : cases) {
    fs::remove_all(zones_);
    fs::remove_all(certs_);
    fs::create_directories(zones_);
    fs::create_directories(certs_);
    writeZone("a.json", "good", {"good.example"});
    c.setup(*this);
    Registry r;
    auto result = Import(zones_, certs_, r);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
    EXPECT_EQ(result.error().file, root_ + "/" + c.file) << c.what;
    EXPECT_FALSE(result.error().error.Text().empty()) << c.what;
  }
  auto listing = Import(std::string("bad\0dir", 7), certs_);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message, "Failed to list zone config files");
}

TEST_F(FilesTest, PersistedZoneReadsBackAndGoesToItsOwnName) {
  writeZone("a.json", "b", {"b.example"});
  auto loaded = loadZoneFile(zones_ + "/a.json");
  ASSERT_TRUE(loaded);
  (*loaded)->Upstreams.push_back(Upstream("o<>", 443, "", true, 0));
  ASSERT_TRUE(PersistZone(**loaded, zones_));
  EXPECT_EQ(jsonFiles(zones_), (std::vector<std::string>{"a.json", "b.json"}));
  std::string text = read(zones_ + "/b.json");
  EXPECT_EQ(text, EncodeZoneFile(**loaded));
  EXPECT_NE(text.back(), '\n');
  auto again = loadZoneFile(zones_ + "/b.json");
  ASSERT_TRUE(again);
  EXPECT_EQ(EncodeZoneFile(**again), text);
  EXPECT_EQ((*again)->Upstreams[1].URL(), "https://o<>:443");
  EXPECT_EQ(fs::status(zones_ + "/b.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(FilesTest, DirectoriesAndModes) {
  Zone z;
  z.Zone = "z";
  std::string deep = root_ + "/new/nested/zones";
  ASSERT_TRUE(PersistZone(z, deep));
  EXPECT_TRUE(fs::exists(deep + "/z.json"));

  auto missing = PersistCertificate("c", {"c.example"}, "C", "K", root_ + "/no-such-dir");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(fs::exists(root_ + "/no-such-dir"));

  ASSERT_TRUE(PersistCertificate("c", {"c.example"}, a_.cert_pem, a_.key_pem, certs_));
  EXPECT_EQ(fs::status(certs_ + "/c.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto loaded = loadCertificateFile(certs_ + "/c.json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->domains, std::vector<std::string>{"c.example"});
  // Only the published file is left: no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(certs_), fs::directory_iterator()), 1);

  auto gone = DeleteZoneFile("never", zones_);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(DeleteCertificateFile("c", certs_));
  EXPECT_FALSE(fs::exists(certs_ + "/c.json"));
}

TEST_F(FilesTest, NamesThatAreNotOnePathComponentAreRefused) {
  write(root_ + "/x.json", "outside");
  for (std::string name : {std::string("../x"), std::string("a/b"), std::string(""),
                           std::string("."), std::string(".."), std::string("a\0b", 3)}) {
    Zone z;
    z.Zone = name;
    EXPECT_FALSE(PersistZone(z, zones_)) << name;
    EXPECT_FALSE(DeleteZoneFile(name, zones_)) << name;
    EXPECT_FALSE(PersistCertificate(name, {}, "C", "K", certs_)) << name;
    EXPECT_FALSE(DeleteCertificateFile(name, certs_)) << name;
  }
  EXPECT_EQ(read(root_ + "/x.json"), "outside");
  EXPECT_TRUE(jsonFiles(zones_).empty());
  EXPECT_TRUE(jsonFiles(certs_).empty());
}

TEST_F(FilesTest, BulkWritesReplaceTheJSONFilesOnly) {
  writeZone("old.json", "old", {"old.example"});
  writeZone("other.json", "other", {"other.example"});
  write(zones_ + "/keep.txt", "kept");
  ASSERT_TRUE(PersistAllZones({}, zones_));
  EXPECT_TRUE(jsonFiles(zones_).empty());
  EXPECT_EQ(read(zones_ + "/keep.txt"), "kept");

  auto x = std::make_shared<Zone>();
  x->Zone = "x";
  auto y = std::make_shared<Zone>();
  y->Zone = "y";
  auto bad = std::make_shared<Zone>();
  bad->Zone = "../bad";
  auto result = PersistAllZones({x, bad, y}, zones_);
  EXPECT_FALSE(result);
  EXPECT_EQ(jsonFiles(zones_), std::vector<std::string>{"x.json"});  // written before the error

  writeCert("acme-issued.json", {"i.example"}, a_);
  ASSERT_TRUE(PersistAllCertificates(
      {{"one", {"one.example"}, a_.cert_pem, a_.key_pem}, {"two", {}, b_.cert_pem, b_.key_pem}},
      certs_));
  EXPECT_EQ(jsonFiles(certs_), (std::vector<std::string>{"one.json", "two.json"}));
}

// A reload replaces what the registry holds in one step, claiming names as the import does; a
// broken zone or certificate file changes nothing.
TEST_F(FilesTest, ReloadReplacesEverythingOrNothing) {
  Registry r;
  writeZone("1.json", "one", {"a.test", "shared.test"});
  writeCert("a.json", {"a.test"}, a_);
  ASSERT_TRUE(Import(zones_, certs_, r));
  int64_t version = r.ConfigVersion.load();

  fs::remove(zones_ + "/1.json");
  writeZone("2.json", "two", {"b.test", "shared.test"});
  writeZone("3.json", "three", {"shared.test", "c.test"});
  writeCert("b.json", {"b.test"}, b_);
  ASSERT_TRUE(Reload(zones_, certs_, r));
  EXPECT_EQ(nameOf(r.GetZone("a.test")), "<none>");
  EXPECT_EQ(nameOf(r.GetZone("shared.test")), "two");  // the first file keeps a shared name
  EXPECT_EQ(nameOf(r.GetZone("c.test")), "three");
  EXPECT_EQ(r.CertificateCount(), 2u);
  EXPECT_EQ(r.ConfigVersion.load(), version + 1);

  write(zones_ + "/4.json", R"({"zone": )");
  auto failed = Reload(zones_, certs_, r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to load zone config");
  EXPECT_EQ(failed.error().file, zones_ + "/4.json");
  fs::remove(zones_ + "/4.json");
  writeCert("bad.json", {"x.test"}, a_, b_.key_pem);  // the key of another certificate
  failed = Reload(zones_, certs_, r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to load certificate");
  EXPECT_EQ(nameOf(r.GetZone("b.test")), "two");
  EXPECT_EQ(r.CertificateCount(), 2u);
  EXPECT_EQ(r.ConfigVersion.load(), version + 1);
}

}  // namespace
}  // namespace quarrow::zone
