/*
 * Tests the HTML template engine by rendering a value into a known context and asking small local
 * decoders what a browser would recover from the escaped output. HostileValuesStayInTheirContext
 * pairs each context case with every kHostile string. It splits the rendered page into a fixed
 * prefix, the escaped middle and a fixed suffix. The case's check function then bans bytes that
 * could end the context and decodes the middle back to the input. Further tests cover URL scheme
 * replacement, context tracking across a document, templates refused at parse time, missing
 * values, the low-level escapers and the once-only loading of TemplateFile.
 */
#include "html/template.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "html/escape.h"

namespace quarrow::html {
namespace {

// --- Decoders: what the browser would make of the escaped text. ---

// Character references as an attribute value or text would be decoded ("&amp;", "&#34;", ...).
std::string htmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    // Each reference runs from '&' to the next ';'. Named references other than amp, lt and gt
    // fail the test, and a '#' reference is read as a decimal number and appended as UTF-8.
    const size_t semi = s.find(';', i);
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    if (ref == "amp")
      out += '&';
    else if (ref == "lt")
      out += '<';
    else if (ref == "gt")
      out += '>';
    else if (!ref.empty() && ref[0] == '#')
      AppendUtf8(out, std::stoul(std::string(ref.substr(1))));
    else
      ADD_FAILURE() << "unknown reference " << ref;
    // Decoding resumes after the ';', so "&amp;x" yields "&x".
    i = semi + 1;
  }
  return out;
}

std::string jsUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\\') {
      EXPECT_EQ(s[i + 1], 'u') << s;
      AppendUtf8(out, std::stoul(std::string(s.substr(i + 2, 4)), nullptr, 16));
      i += 6;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// A CSS escape here is a backslash, hex digits and one terminating space, and all of it is
// consumed. In "\3c 1" the hex is "3c", and decoding resumes at '1'.
std::string cssUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    size_t end = s.find(' ', i);
    AppendUtf8(out, std::stoul(std::string(s.substr(i + 1, end - i - 1)), nullptr, 16));
    i = end + 1;
  }
  return out;
}

// Turns each %XX into the single byte it names and copies every other byte as it is. The result is
// raw bytes, compared directly with the original value.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoul(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool hasAny(std::string_view s, std::string_view bytes) {
  return s.find_first_of(bytes) != std::string_view::npos;
}
// Looks for the two three-byte separator sequences carried by kHostile's fifth entry;
// checkJsLiteral requires them to arrive escaped.
bool hasLineSeparators(std::string_view s) {
  return s.find("\xE2\x80\xA8") != std::string_view::npos ||
         s.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Inputs aimed at leaving each context: tag and quote closers, event attributes, a script scheme,
// separator bytes, backslashes and template-literal syntax, CSS expression text, and multibyte
// text that must come through unchanged.
const std::vector<std::string> kHostile = {
    "</script><script>alert(1)</script>",
    "\"onmouseover=alert(1) x=\"",
    "' onfocus='alert(1)",
    "javascript:alert(1)",
    "line\xE2\x80\xA8sep\xE2\x80\xA9para",
    "</style><img src=x onerror=alert(1)>",
    "a\\\"b\\'c`${x}`",
    "}</title>*/ --> <!-- x",
    "x; color: expression(alert(1)); y",
    "caf\xC3\xA9 \xE2\x9C\x93 plain text",
};

// tmpl is parsed once. prefix and suffix are the literal text the output must begin and end with,
// so whatever lies between them is exactly what the engine wrote for .V.
struct ContextCase {
  const char* name;
  const char* tmpl;  // one insertion of .V between prefix and suffix
  const char* prefix;
  const char* suffix;
  // Fails the test when the escaped `middle` could leave its context or does not mean `value`.
  std::function<void(const std::string& value, const std::string& middle)> check;
};

// No raw angle bracket or quote may remain, so one check serves element text and both quoted
// attribute forms. The decoded text must equal the value exactly, which rules out dropped or
// doubled bytes.
void checkText(const std::string& value, const std::string& middle) {
  EXPECT_FALSE(hasAny(middle, "<>\"'")) << middle;
  EXPECT_EQ(htmlUnescape(middle), value);
}

// An unquoted value ends at a space, '>' or a quote, among others. So only alphanumerics, bytes
// from 0x80 up and the characters of a reference may appear, and every other ASCII byte must be
// written as a reference.
void checkUnquoted(const std::string& value, const std::string& middle) {
  for (char c : middle) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = u >= 0x80 || std::isalnum(u) || c == '&' || c == '#' || c == ';';
    EXPECT_TRUE(ok) << "byte " << int(c) << " in " << middle;
  }
  EXPECT_EQ(htmlUnescape(middle), value);
}

// A JavaScript string literal in double quotes, nothing around it.
void checkJsLiteral(const std::string& value, const std::string& literal) {
  ASSERT_GE(literal.size(), 2u);
  EXPECT_EQ(literal.front(), '"');
  EXPECT_EQ(literal.back(), '"');
  const std::string inner = literal.substr(1, literal.size() - 2);
  EXPECT_FALSE(hasAny(inner, "\"'<>/\n\r`&=")) << inner;
  EXPECT_FALSE(hasLineSeparators(inner)) << inner;
  EXPECT_EQ(jsUnescape(inner), value);
}

// Used where the template already supplies the quotes around .V. Wrapping the middle in double
// quotes lets the single-quoted case pass through the same check, so neither quote may be left
// raw.
void checkJsContent(const std::string& value, const std::string& middle) {
  checkJsLiteral(value, "\"" + middle + "\"");
}

void checkCssLiteral(const std::string& value, const std::string& literal) {
  ASSERT_GE(literal.size(), 2u);
  EXPECT_EQ(literal.front(), '"');
  EXPECT_EQ(literal.back(), '"');
  const std::string inner = literal.substr(1, literal.size() - 2);
  // Semicolons, braces and parentheses could end the declaration or open a function, and '/' with
  // '*' could open a comment, so all of them must be hex escapes.
  EXPECT_FALSE(hasAny(inner, "\"'<>;{}()\n\r/*")) << inner;
  EXPECT_EQ(cssUnescape(inner), value);
}

void checkUrlStart(const std::string& value, const std::string& middle) {
  EXPECT_FALSE(hasAny(middle, "<>\"' \t\n")) << middle;
  const std::string url = htmlUnescape(middle);
  // The replacement string may stand for a value only when that value holds a colon, that is, when
  // a scheme could be present. Any other output must decode to the value with no script scheme
  // left in it.
  if (url == kUnsafeUrl) {
    EXPECT_NE(value.find(':'), std::string::npos) << "only a scheme is refused: " << value;
    return;
  }
  EXPECT_EQ(url.find("javascript:"), std::string::npos) << url;
  // The href text is HTML-encoded over percent-encoding, so both layers are undone before
  // comparing.
  EXPECT_EQ(percentDecode(url), value);
}

// Inside a query only unreserved characters and '%' may appear. So '&', '=', '#', spaces and every
// non-ASCII byte must be percent-encoded.
void checkUrlComponent(const std::string& value, const std::string& middle) {
  for (char c : middle) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '-' || c == '.' ||
                c == '_' || c == '~')
        << middle;
  }
  EXPECT_EQ(percentDecode(middle), value);
}

TEST(Template, HostileValuesStayInTheirContext) {
  // The event handler and style attribute cases HTML-decode the middle first, because the
  // attribute layer sits over the JS or CSS literal. The style string case adds its own quotes
  // because the template supplies them.
  const ContextCase cases[] = {
      {"element text", "<p>{{.V}}</p>", "<p>", "</p>", checkText},
      {"title", "<title>{{.V}}</title>", "<title>", "</title>", checkText},
      {"double-quoted attribute", "<p class=\"{{.V}}\">", "<p class=\"", "\">", checkText},
      {"single-quoted attribute", "<p class='{{.V}}'>", "<p class='", "'>", checkText},
      {"unquoted attribute", "<p class={{.V}} id=x>", "<p class=", " id=x>", checkUnquoted},
      {"URL attribute start", "<a href=\"{{.V}}\">", "<a href=\"", "\">", checkUrlStart},
      {"URL query", "<a href=\"/s?q={{.V}}\">", "<a href=\"/s?q=", "\">", checkUrlComponent},
      {"script code", "<script>var v = {{.V}};</script>", "<script>var v = ", ";</script>",
       checkJsLiteral},
      {"script string", "<script>var v = \"{{.V}}\";</script>", "<script>var v = \"",
       "\";</script>", checkJsContent},
      {"script single-quoted string", "<script>var v = '{{.V}}';</script>", "<script>var v = '",
       "';</script>", checkJsContent},
      {"event handler", "<b onclick=\"go({{.V}})\">", "<b onclick=\"go(", ")\">",
       [](const std::string& v, const std::string& m) { checkJsLiteral(v, htmlUnescape(m)); }},
      {"style code", "<style>p { font-family: {{.V}}; }</style>",
       "<style>p { font-family: ", "; }</style>", checkCssLiteral},
      {"style string", "<style>p::after { content: \"{{.V}}\"; }</style>",
       "<style>p::after { content: \"", "\"; }</style>",
       [](const std::string& v, const std::string& m) { checkCssLiteral(v, "\"" + m + "\""); }},
      {"style attribute", "<p style=\"color: {{.V}}\">", "<p style=\"color: ", "\">",
       [](const std::string& v, const std::string& m) { checkCssLiteral(v, htmlUnescape(m)); }},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.tmpl);
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().Text();
    for (const std::string& value : kHostile) {
      // The trace names both the context and the value, so a failure deep in a check still says
      // which pair broke.
      SCOPED_TRACE(std::string(c.name) + " <- " + value);
      auto out = t->Execute(Values().Set("V", value));
      ASSERT_TRUE(out.has_value());
      const std::string& s = *out;
      ASSERT_EQ(s.substr(0, strlen(c.prefix)), c.prefix) << s;
      // For "<p>{{.V}}</p>" the prefix has 3 bytes and the suffix 4, so an output of n bytes
      // yields the middle s.substr(3, n - 7). This size check runs before the suffix compare so
      // that the subtraction cannot wrap.
      ASSERT_GE(s.size(), strlen(c.prefix) + strlen(c.suffix)) << s;
      ASSERT_EQ(s.substr(s.size() - strlen(c.suffix)), c.suffix) << s;
      c.check(value, s.substr(strlen(c.prefix), s.size() - strlen(c.prefix) - strlen(c.suffix)));
    }
  }
}

TEST(Template, UnsafeUrlSchemesAreReplaced) {
  auto t = Template::Parse("t", "<a href=\"{{.V}}\">x</a><img src={{.V}}>");
  ASSERT_TRUE(t.has_value());
  const std::string unsafe(kUnsafeUrl);
  // The same value goes into a quoted href and an unquoted src, so each scheme is judged in both
  // forms. A leading space or an embedded tab does not hide a script scheme. A colon after a path,
  // inside a query, or in a scheme such as mailto passes.
  struct Case {
    const char* value;
    bool refused;
  } cases[] = {
      {"javascript:alert(1)", true},
      {"JavaScript:alert(1)", true},
      {" javascript:alert(1)", true},
      {"java\tscript:alert(1)", true},
      {"vbscript:msgbox(1)", true},
      {"data:text/html,<script>x</script>", true},
      {"file:///etc/passwd", true},
      {"https://example.com/a?b=c#d", false},
      {"HTTP://example.com/", false},
      {"mailto:a@example.com", false},
      {"/relative/path:with-colon", false},
      {"?q=javascript:x", false},
      {"#frag", false},
  };
  for (const auto& c : cases) {
    auto out = t->Execute(Values().Set("V", c.value));
    ASSERT_TRUE(out.has_value());
    // A refusal is detected by the exact quoted replacement appearing as the whole href value.
    const bool refused = out->find("href=\"" + unsafe + "\"") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << c.value << " -> " << *out;
    // Unquoted, the same replacement arrives as character references.
    EXPECT_EQ(out->find("src=&#35;unsafe&#45;url>") != std::string::npos, c.refused) << *out;
  }
}

TEST(Template, ContextFollowsTheDocument) {
  struct Case {
    const char* tmpl;
    const char* value;
    const char* want;
  } cases[] = {
      // After the script ends, text escaping again.
      {"<script>var s = 'a';</script>{{.V}}", "<b>", "<script>var s = 'a';</script>&lt;b&gt;"},
      // A quote inside a regular expression does not open a string.
      {"<script>var r = /\"/; x = {{.V}}</script>", "q",
       "<script>var r = /\"/; x = \"q\"</script>"},
      // Division, then a string literal closed: still code.
      {"<script>x = a / 2; y = \"s\"; z = {{.V}}</script>", "q",
       "<script>x = a / 2; y = \"s\"; z = \"q\"</script>"},
      // '>' inside a quoted attribute value does not end the tag.
      {"<a title=\"a>b\" href=\"{{.V}}\">", "javascript:x",
       "<a title=\"a>b\" href=\"#unsafe-url\">"},
      // Attribute names are case-insensitive; namespace and data- prefixes do not hide a URL.
      {"<a HREF='{{.V}}'>", "javascript:x", "<a HREF='#unsafe-url'>"},
      {"<svg><a xlink:href=\"{{.V}}\">", "javascript:x", "<svg><a xlink:href=\"#unsafe-url\">"},
      {"<p data-src=\"{{.V}}\">", "javascript:x", "<p data-src=\"#unsafe-url\">"},
      {"<p data-onx=\"{{.V}}\">", "a'b", "<p data-onx=\"&#34;a\\u0027b&#34;\">"},
      // A second insertion in a URL is no longer at its start.
      {"<a href=\"{{.A}}{{.V}}\">", "javascript:x", "<a href=\"/p/javascript:x\">"},
      // Comments end; text resumes.
      {"<!-- c --><p>{{.V}}</p>", "<i>", "<!-- c --><p>&lt;i&gt;</p>"},
      // An empty unquoted value cannot swallow the next attribute.
      {"<p title={{.V}} id=x>", "", "<p title=\"\" id=x>"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.tmpl);
    ASSERT_TRUE(t.has_value()) << c.tmpl << ": " << t.error().Text();
    // A is set in every case but is read only by the double-insertion template, where "/p/" means
    // .V no longer starts the URL.
    auto out = t->Execute(Values().Set("V", c.value).Set("A", "/p/"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.want) << c.tmpl;
  }
}

TEST(Template, RefusesInsertionsNoEscapingCanMakeSafe) {
  const char* cases[] = {
      "<{{.V}}>",
      "<scr{{.V}}>",
      "</{{.V}}>",
      "<a {{.V}}>",
      "<a x{{.V}}=1>",
      "<!-- {{.V}} -->",
      "<!DOCTYPE {{.V}}>",
      "<script>// {{.V}}\n</script>",
      "<script>/* {{.V}} */</script>",
      "<script>var t = `${x}{{.V}}`;</script>",
      "<script>var r = /a{{.V}}/;</script>",
      "<script>var s = \"\\{{.V}}\";</script>",
      "<style>/* {{.V}} */</style>",
      "<b onclick=\"// {{.V}}\">",
  };
  // Each template places .V where it would become a tag or attribute name, or fall inside a
  // comment or doctype. Others put it in a JS comment, template literal or regex literal, or after
  // a backslash. Parse itself must fail, before any value exists.
  for (const char* c : cases) {
    auto t = Template::Parse("t", c);
    EXPECT_FALSE(t.has_value()) << c;
  }
}

TEST(Template, RefusesMalformedActions) {
  for (const char* c : {"{{V}}", "{{.V", "{{ .V | html }}", "{{.}}", "{{.1a}}", "{{}}"}) {
    auto t = Template::Parse("t", c);
    ASSERT_FALSE(t.has_value()) << c;
    // A missing dot, unclosed braces, a pipeline, the bare dot, a name starting with a digit and
    // empty braces must all report kInvalid rather than another kind.
    EXPECT_EQ(t.error().kind(), ErrorKind::kInvalid);
  }
  // Spaces inside the braces are fine.
  auto t = Template::Parse("t", "<p>{{ .V }}</p>");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t->Execute(Values().Set("V", "x")), "<p>x</p>");
}

TEST(Template, MissingValueFailsExecution) {
  auto t = Template::Parse("page", "<p>{{.A}} {{.B}}</p>");
  ASSERT_TRUE(t.has_value());
  auto out = t->Execute(Values().Set("A", "1"));
  ASSERT_FALSE(out.has_value());
  // The message names the template given to Parse and the missing field.
  EXPECT_EQ(out.error().Text(), "template page: no value for .B");
  // A value set twice keeps the last.
  EXPECT_EQ(*t->Execute(Values().Set("A", "1").Set("B", "2").Set("A", "3")), "<p>3 2</p>");
}

TEST(Escape, InvalidUtf8AndNul) {
  std::string out;
  JsStringContent(std::string("a\xFF\xC0\x80z", 5), out);
  // Each bad byte gets its own replacement: one for the stray 0xFF and two for the 0xC0 0x80 pair.
  EXPECT_EQ(out, "a\\ufffd\\ufffd\\ufffdz");
  out.clear();
  // A NUL byte in text is replaced rather than dropped or passed through.
  EscapeText(std::string("a\0b", 3), out);
  EXPECT_EQ(out,
            "a\xEF\xBF\xBD"
            "b");
  out.clear();
  CssStringContent("<1", out);  // a following hex digit must not join the escape
  EXPECT_EQ(out, "\\3c 1");
}

class TemplateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id and the test name, so concurrent runs and the two
    // tests each get their own directory, which TearDown removes again.
    dir_ = std::filesystem::temp_directory_path() /
           ("quarrow_tmpl_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, flushing and closing the file
    // before the next line uses it.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(TemplateFileTest, LoadedOnceForConcurrentFirstUsers) {
  write("p.html", "<p>{{.V}}</p>");
  TemplateFile file(dir_ / "p.html");
  std::vector<const Result<Template>*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Eight threads race on the first Get. Equal addresses across all of them show that one shared
    // Result was built and handed out, not one per caller.
    threads.emplace_back([&, i] { seen[i] = &file.Get(); });
  }
  for (auto& th : threads) th.join();
  for (auto* r : seen) EXPECT_EQ(r, seen[0]);
  ASSERT_TRUE(seen[0]->has_value());

  // The outcome holds: a changed file is not read again.
  write("p.html", "<i>{{.V}}</i>");
  // Get keeps returning the first parse, so the old <p> markup renders.
  EXPECT_EQ(*file.Get()->Execute(Values().Set("V", "<")), "<p>&lt;</p>");
}

TEST_F(TemplateFileTest, LoadFailuresAreKept) {
  TemplateFile missing(dir_ / "none.html");
  ASSERT_FALSE(missing.Get().has_value());
  EXPECT_EQ(missing.Get().error().kind(), ErrorKind::kIo);
  write("none.html", "<p>{{.V}}</p>");
  // The kIo failure stays even after the file appears. Below, a file that exists but does not
  // parse yields kInvalid instead.
  EXPECT_FALSE(missing.Get().has_value()) << "a failed load is not retried";

  write("bad.html", "<p {{.V}}>");
  TemplateFile bad(dir_ / "bad.html");
  ASSERT_FALSE(bad.Get().has_value());
  EXPECT_EQ(bad.Get().error().kind(), ErrorKind::kInvalid);
}

}  // namespace
}  // namespace quarrow::html
