// Throughput of the compressing bypass relay (MB/s of upstream input per core) on a 1 MiB HTML
// body, and the compression ratio on a real-looking page. Two upstream read patterns: full reads
// (the encoder runs on), and 16 KiB reads, the size of a TLS record, where every read is short
// and so ends in a flush.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>

#include "compress/compress.h"

namespace {

using namespace quarrow;

// A page shaped like a news or shop front page: head with meta and inline style, navigation,
// repeated cards with varied prose, a footer with scripts.
std::string realLookingPage(size_t bytes) {
  // The pool the prose is drawn from; cards differ only by which words they combine and in what
  // order.
  static const char* kWords[] = {
      "edge",    "cache",   "server",  "request", "origin",  "latency", "market",  "weather",
      "city",    "council", "report",  "season",  "team",    "players", "results", "energy",
      "prices",  "rose",    "fell",    "during",  "after",   "before",  "people",  "said",
      "would",   "could",   "the",     "a",       "of",      "and",     "to",      "in",
      "is",      "for",     "on",      "with",    "new",     "first",   "year",    "week",
      "government", "analysis", "photo", "video", "update", "local",  "national", "world"};
  // A fixed seed makes the page, and so the ratio, the same on every run.
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  // Each prose run has 12 to 60 words; a heading keeps at most the first 70 characters of one.
  std::uniform_int_distribution<int> count(12, 60);
  auto prose = [&] {
    std::string s;
    int n = count(rng);
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += kWords[word(rng)];
    }
    return s;
  };
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Front page</title>\n<link rel=\"stylesheet\" href=\"/static/css/main.4f2a.css\">\n"
      "<style>.card{display:flex;margin:0 0 1rem;padding:.75rem;border-radius:6px}"
      ".card h2{font-size:1.25rem;line-height:1.3}.meta{color:#666;font-size:.8rem}</style>\n"
      "</head>\n<body>\n<header class=\"site-header\"><nav><ul>";
  for (const char* section : {"News", "Sport", "Business", "Culture", "Science", "Opinion"}) {
    page += "<li><a href=\"/" + std::string(section) + "\" class=\"nav-link\">" + section +
            "</a></li>";
  }
  page += "</ul></nav></header>\n<main id=\"content\">\n";
  // Cards are added until the page reaches `bytes`; `id * 31 % 9973` varies image names so they do
  // not repeat in step with the ids.
  for (int id = 1000; page.size() < bytes; ++id) {
    page += "<article class=\"card\" data-id=\"" + std::to_string(id) + "\">\n  <a href=\"/story/" +
            std::to_string(id) + "\"><img src=\"/img/" + std::to_string(id * 31 % 9973) +
            ".jpg\" alt=\"\" loading=\"lazy\" width=\"320\" height=\"180\"></a>\n  <h2><a href=\"/story/" +
            std::to_string(id) + "\">" + prose().substr(0, 70) + "</a></h2>\n  <p>" + prose() +
            "</p>\n  <p class=\"meta\">" + std::to_string(id % 28 + 1) + " Dec 2026 &middot; " +
            std::to_string(id % 9 + 2) + " min read</p>\n</article>\n";
  }
  page += "</main>\n<footer><p>&copy; 2026</p><script src=\"/static/js/app.91c3.js\" defer>"
          "</script></footer>\n</body>\n</html>\n";
  // The loop stops only once the cards reach `bytes`, so this cut drops the whole footer and any
  // overshoot of the last card, leaving exactly `bytes`.
  page.resize(bytes);
  return page;
}

// Hands out the page in reads of at most `read_size` bytes; holds a reference, so the data must
// outlive it.
class ChunkedBody : public net::http::Body {
 public:
  ChunkedBody(const std::string& data, size_t read_size) : data_(data), read_size_(read_size) {}
  awaitable<Result<size_t>> Read(std::span<char> out) override {
    // For example, with `read_size` 16,384 and a 64 KiB buffer each read returns 16,384 bytes, so
    // 1 MiB takes 64 reads; at the end the remaining size is 0 and the read returns 0, ending the
    // body.
    size_t n = std::min({out.size(), read_size_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    co_return n;
  }

 private:
  const std::string& data_;
  size_t read_size_;
  size_t pos_ = 0;
};

// Keeps only a count of written bytes; headers and trailers share one map and the header always
// reports as written.
class CountingWriter : public net::http::ResponseWriter {
 public:
  net::http::Headers& Header() override { return h_; }
  void WriteHeader(int) override {}
  awaitable<Result<void>> Write(std::string_view data) override {
    n_ += static_cast<int64_t>(data.size());
    co_return Result<void>{};
  }
  awaitable<Result<void>> Flush() override { co_return Result<void>{}; }
  bool HeaderWritten() const override { return true; }
  int Status() const override { return 200; }
  int64_t BytesWritten() const override { return n_; }
  net::http::Headers& Trailers() override { return h_; }
  void SetWriteDeadline(std::chrono::steady_clock::time_point) override {}
  void Abort() override {}
  bool Aborted() const override { return false; }

 private:
  net::http::Headers h_;
  int64_t n_ = 0;
};

void BM_CompressAndCopy(benchmark::State& state) {
  // Built once and shared by both read sizes.
  static const std::string page = realLookingPage(1 << 20);
  const size_t read_size = static_cast<size_t>(state.range(0));
  asio::io_context ctx;
  int64_t out_bytes = 0;
  for (auto _ : state) {
    ChunkedBody body(page, read_size);
    CountingWriter w;
    asio::co_spawn(ctx, compress::CompressAndCopy(w, body), asio::detached);
    // The previous `run` left the context stopped; `restart` lets `run` execute the coroutine
    // spawned above to completion.
    ctx.restart();
    ctx.run();
    // Every iteration compresses the same page, so the last count stands for all.
    out_bytes = w.BytesWritten();
  }
  // Input bytes, so the reported rate is upstream input per second.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
  // For example, 1,048,576 bytes in and 262,144 out give a ratio of 4.
  state.counters["ratio"] = static_cast<double>(page.size()) / static_cast<double>(out_bytes);
}
// 1 MiB reads take the page in one read; 16 KiB reads take 64.
BENCHMARK(BM_CompressAndCopy)->Arg(1 << 20)->Arg(16 << 10)->ArgName("read")->Unit(benchmark::kMillisecond);

}  // namespace
