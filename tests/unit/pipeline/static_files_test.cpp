/*
 * Checks that ResolveBeneath admits only regular files reached from the root without ".." and
 * without links that lead outside it. Checks that ServeStaticFile sends type, length and body,
 * splits a large file into chunk-sized writes, and answers refused paths with 404. Checks that
 * ContentTypeForPath picks a type by extension. SetUp gives each TEST_F a fresh temporary tree: an
 * "assets" root holding files and three symlinks, with a secret file and a sibling directory
 * beside it. TearDown removes the whole tree.
 */
#include "net/static_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "unit/proxy/recording_writer.h"

namespace quarrow::net {
namespace {

namespace fs = std::filesystem;

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/static-files-XXXXXX";
    base_ = fs::path(mkdtemp(tmpl));
    root_ = base_ / "assets";
    fs::create_directories(root_ / "sub");
    write(root_ / "app.js", "console.log(1)");
    write(root_ / "sub" / "style.css", "body{}");
    write(base_ / "secret.txt", "secret");
    // "assets-evil" starts with the root's own name, so a containment check that compared path
    // strings by prefix would admit it.
    write(base_ / "assets-evil" / "x.txt", "sibling");
    // The relative target resolves from root_, so "out" lands on base_/secret.txt outside the
    // root.
    fs::create_symlink("../secret.txt", root_ / "out");
    fs::create_symlink("app.js", root_ / "in.js");
    // Links to the parent of the root, so "up/secret.txt" reaches the secret through a directory
    // link rather than through "..".
    fs::create_symlink(base_, root_ / "up");
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path base_, root_;
};

TEST_F(StaticFilesTest, ResolvesOnlyRegularFilesBelowTheRoot) {
  struct Case {
    std::string rel;
    bool served;
  };
  const Case cases[] = {
      {"app.js", true},
      {"/app.js", true},
      {"sub/style.css", true},
      {"sub/../app.js", false},  // ".." is never followed, even when it would stay inside
      {"in.js", true},           // a link that stays inside
      {"../secret.txt", false},
      {"sub/../../secret.txt", false},
      {"..", false},
      {"../assets-evil/x.txt", false},  // a sibling sharing the root's name as prefix
      {"out", false},                   // a link leading out
      {"up/secret.txt", false},         // a directory link leading out
      {"missing.js", false},
      {"sub", false},  // directories are not listed
      {"", false},
      {"app.js\\..", false},
  };
  for (const auto& c : cases) {
    // Every refusal is expected as kNotFound, so a forbidden path and a missing one look the same
    // to the caller.
    auto r = ResolveBeneath(root_, c.rel);
    EXPECT_EQ(r.has_value(), c.served) << c.rel;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::kNotFound) << c.rel;
    }
  }
}

TEST_F(StaticFilesTest, ServesFileWithTypeAndLength) {
  proxy::testing::RecordingWriter w;
  proxy::testing::RunSync([&]() -> awaitable<int> {
    co_await ServeStaticFile(root_, "sub/style.css", w);
    co_return 0;
  }());
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(w.SentHeader().Get("Content-Length"), "6");
  EXPECT_EQ(w.Body(), "body{}");
}

TEST_F(StaticFilesTest, LargeFileComesInChunks) {
  // With 2 * kStaticChunkBytes + 123 bytes, three writes are expected: two full chunks and a
  // 123-byte tail. The 'y' at offset kStaticChunkBytes marks the first byte of the second chunk,
  // so reordered chunks fail the body comparison.
  std::string big(kStaticChunkBytes * 2 + 123, 'x');
  big[kStaticChunkBytes] = 'y';
  write(root_ / "big.bin", big);
  proxy::testing::RecordingWriter w;
  proxy::testing::RunSync([&]() -> awaitable<int> {
    co_await ServeStaticFile(root_, "big.bin", w);
    co_return 0;
  }());
  EXPECT_EQ(w.Body(), big);
  EXPECT_EQ(w.Writes(), 3);
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/octet-stream");
}

TEST_F(StaticFilesTest, RefusedPathsAnswer404WithoutTheFile) {
  // Both "../secret.txt" and "out" lead to the secret file. Checking that the body lacks "secret"
  // shows the 404 carries none of its content.
  for (std::string rel : {"../secret.txt", "out", "missing"}) {
    proxy::testing::RecordingWriter w;
    proxy::testing::RunSync([&]() -> awaitable<int> {
      co_await ServeStaticFile(root_, rel, w);
      co_return 0;
    }());
    EXPECT_EQ(w.Status(), 404) << rel;
    EXPECT_EQ(w.Body().find("secret"), std::string::npos) << rel;
  }
}

// Extensions match case-insensitively ("a.CSS") and only in the last path component, so a dot in a
// directory name ("dir.js/noext") gives no type.
TEST(ContentTypeForPath, ByExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.js", "text/javascript; charset=utf-8"},
      {"dir.v2/a.CSS", "text/css; charset=utf-8"},
      {"x.wasm", "application/wasm"},
      {"logo.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"noext", "application/octet-stream"},
      {"dir.js/noext", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(ContentTypeForPath(name), type) << name;
}

}  // namespace
}  // namespace quarrow::net
