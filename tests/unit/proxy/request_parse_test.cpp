#include "proxy/request_parse.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "net/md5.h"
#include "testing/bytewise_head_model.h"

namespace kv::proxy {
namespace {

constexpr ParseSettings kSettings{1, 3129, 1};

struct Parsed {
    std::unique_ptr<conn::ProxyFields> p = std::make_unique<conn::ProxyFields>();
    int head = kHeadNeedMore;
    int ok = 0;
    char work[conn::kWorkBufferSize]{};
};

std::unique_ptr<Parsed> parse(std::string_view raw, const ParseSettings& s = kSettings) {
    auto r = std::make_unique<Parsed>();
    const std::size_t n = raw.size() < kHeadLimit ? raw.size() : kHeadLimit;
    std::memcpy(r->p->request, raw.data(), n);
    r->head = take_request_head(*r->p, n);
    if (r->head == kHeadComplete) r->ok = parse_request_head(*r->p, r->work, sizeof r->work, s);
    return r;
}

std::string text(const char* s) { return s ? s : "(null)"; }

struct ParseCase {
    const char* raw;
    int ok;
    std::uint32_t kind;
    const char* scheme;
    const char* host;
    unsigned port;
    const char* path;
    const char* user;
    const char* password;
    int cacheable;
    int refresh;
};

constexpr ParseCase kParseCases[] = {
    // No path after the host: "/".
    {"GET http://example.com HTTP/1.0\r\n\r\n", 1, 0, "http", "example.com", 80, "/", nullptr, nullptr, 1, 0},
    // The whole path from the first slash after the host, query included.
    {"GET http://example.com/a/b/c.html?x=1&y=/z HTTP/1.0\r\nHost: example.com\r\n\r\n", 1, 0, "http",
     "example.com", 80, "/a/b/c.html?x=1&y=/z", nullptr, nullptr, 1, 0},
    // Credentials before the host: FTP, not cacheable.
    {"GET ftp://anna:s3cret@ftp.example.com/pub/file.txt HTTP/1.0\r\n\r\n", 1, 1, "ftp", "ftp.example.com", 21,
     "/pub/file.txt", "anna", "s3cret", 0, 0},
    {"GET ftp://anna@ftp.example.com/ HTTP/1.0\n\n", 1, 1, "ftp", "ftp.example.com", 21, "/", "anna", nullptr,
     0, 0},
    // An '@' after the path's slash is not a credential.
    {"GET http://example.com/mail@home HTTP/1.0\r\n\r\n", 1, 0, "http", "example.com", 80, "/mail@home",
     nullptr, nullptr, 1, 0},
    {"CONNECT secure.example.com:443 HTTP/1.0\r\nUser-Agent: x\r\n\r\n", 1, 3, "https", "secure.example.com",
     443, "/", nullptr, nullptr, 0, 0},
    {"GET http://example.com:8080/x HTTP/1.0\r\n\r\n", 1, 0, "http", "example.com", 8080, "/x", nullptr,
     nullptr, 1, 0},
    {"GET http://example.com:65535/ HTTP/1.0\r\n\r\n", 1, 0, "http", "example.com", 65535, "/", nullptr,
     nullptr, 1, 0},
    {"GET gopher://gopher.example.com/1/x HTTP/1.0\r\n\r\n", 1, 2, "gopher", "gopher.example.com", 70,
     "/1/x", nullptr, nullptr, 1, 0},
    // An unknown scheme is relayed as HTTP.
    {"GET wais://example.com/ HTTP/1.0\r\n\r\n", 1, 0, "wais", "example.com", 80, "/", nullptr, nullptr, 1, 0},
    {"GET http://example.com/page.html;refresh HTTP/1.0\r\n\r\n", 1, 0, "http", "example.com", 80,
     "/page.html", nullptr, nullptr, 1, 1},
    // Not GET, or an Authorization header: not cacheable.
    {"POST http://example.com/form HTTP/1.0\r\nContent-Length: 3\r\n\r\n", 1, 0, "http", "example.com", 80,
     "/form", nullptr, nullptr, 0, 0},
    {"GET http://example.com/ HTTP/1.0\r\nauthorization: Basic eDp5\r\n\r\n", 1, 0, "http", "example.com", 80,
     "/", nullptr, nullptr, 0, 0},
    // The administration port is never cached.
    {"GET http://example.com:3129/ HTTP/1.0\r\n\r\n", 1, 0, "http", "example.com", 3129, "/", nullptr,
     nullptr, 0, 0},
    // Failures: bad ports, missing delimiters, a header line without ':'.
    {"GET http://example.com:http/x HTTP/1.0\r\n\r\n", 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0},
    {"GET http://example.com:65536/ HTTP/1.0\r\n\r\n", 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0},
    {"GET http://example.com:/ HTTP/1.0\r\n\r\n", 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0},
    {"GET http://example.com:80x/ HTTP/1.0\r\n\r\n", 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0},
    {"GARBAGE\r\n\r\n", 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0},
    {"GET /index.html HTTP/1.0\r\n\r\n", 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0},
    {"GET http:\r\n\r\n", 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0},
    {"GET http://example.com/\r\n\r\n", 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0},
    // Parts running on past the request line's end.
    {"GET http://a\r\nb/x HTTP/1.0\r\n\r\n", 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0},
    {"GET http://a/x\r\nX-Injected: 1 HTTP/1.0\r\n\r\n", 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0},
    {"GET\r\nhttp://a/ HTTP/1.0\r\n\r\n", 0, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0},
    {"GET http://example.com/ HTTP/1.0\r\nNoColonHere\r\n\r\n", 0, 0, nullptr, nullptr, 0, nullptr, nullptr,
     nullptr, 0, 0},
};

TEST(RequestParse, Table) {
    for (std::size_t i = 0; i < std::size(kParseCases); ++i) {
        const ParseCase& c = kParseCases[i];
        auto r = parse(c.raw);
        ASSERT_EQ(r->head, kHeadComplete) << "row " << i;
        ASSERT_EQ(r->ok, c.ok) << "row " << i;
        EXPECT_EQ(r->p->parsed, c.ok) << "row " << i;
        if (!c.ok) continue;
        const conn::ProxyFields& p = *r->p;
        EXPECT_EQ(p.kind, c.kind) << "row " << i;
        EXPECT_EQ(text(p.scheme), c.scheme) << "row " << i;
        EXPECT_EQ(text(p.host), c.host) << "row " << i;
        EXPECT_EQ(p.dest_port, c.port) << "row " << i;
        EXPECT_EQ(text(p.path), c.path) << "row " << i;
        EXPECT_EQ(text(p.ftp_user), text(c.user)) << "row " << i;
        EXPECT_EQ(text(p.ftp_password), text(c.password)) << "row " << i;
        EXPECT_EQ(p.cacheable, c.cacheable) << "row " << i;
        EXPECT_EQ(p.refresh, c.refresh) << "row " << i;
        EXPECT_STREQ(p.version, "HTTP/1.0") << "row " << i;
    }
}

TEST(RequestParse, FailureKeepsRawHeadForThePage) {
    auto r = parse("GET http://example.com:http/x HTTP/1.0\r\nHost: a\r\n\r\n");
    ASSERT_EQ(r->ok, 0);
    // The head as rewritten while reading, before it was cut.
    EXPECT_STREQ(r->work, "GET http://example.com:http /x HTTP/1.0\r\nHost: a\r\n\r\n");
}

TEST(RequestParse, Headers) {
    auto r = parse(
        "GET http://example.com/ HTTP/1.1\r\n"
        "Host: example.com\r\n"
        "X-Folded: first\r\n\tsecond\r\n third\r\n"
        "Cookie: a=1\r\n;b=2\n"
        "Empty:\r\n"
        "Tight:value\r\n"
        "X-Colon: a: b\r\n"
        "\r\n");
    ASSERT_EQ(r->ok, 1);
    const conn::ProxyFields& p = *r->p;
    ASSERT_EQ(p.header_count, 6);
    EXPECT_STREQ(p.version, "HTTP/1.1");
    EXPECT_STREQ(p.headers[0].name, "Host");
    EXPECT_STREQ(p.headers[0].value, "example.com");
    EXPECT_STREQ(p.headers[1].value, "first\r\n\tsecond\r\n third");
    EXPECT_STREQ(p.headers[2].value, "a=1\r\n;b=2");
    EXPECT_STREQ(p.headers[3].value, "");
    EXPECT_STREQ(p.headers[4].value, "value");
    EXPECT_STREQ(p.headers[5].value, "a: b");
    EXPECT_STREQ(find_request_header(p, "HOST"), "example.com");
    EXPECT_STREQ(find_request_header(p, "x-folded"), "first\r\n\tsecond\r\n third");
    EXPECT_EQ(find_request_header(p, "Pragma"), nullptr);
}

TEST(RequestParse, HeaderCountLimit) {
    for (int count : {48, 49, 50}) {
        std::string raw = "GET http://example.com/ HTTP/1.0\r\n";
        for (int i = 0; i < count; ++i) raw += "X-H" + std::to_string(i) + ": v\r\n";
        raw += "\r\n";
        auto r = parse(raw);
        ASSERT_EQ(r->head, kHeadComplete) << count;
        EXPECT_EQ(r->ok, count <= 49 ? 1 : 0) << count;
        if (r->ok) {
            EXPECT_EQ(r->p->header_count, count);
        }
    }
}

TEST(RequestParse, HostLengthLimit) {
    for (std::size_t len : {63u, 64u, 214u, 215u}) {
        const std::string host(len, 'h');
        auto r = parse("GET http://" + host + ":81/ HTTP/1.0\r\n\r\n");
        EXPECT_EQ(r->ok, len <= 214 ? 1 : 0) << len;
        if (r->ok) {
            EXPECT_EQ(r->p->cacheable, len < 64 ? 1 : 0) << len;
        }
    }
}

TEST(RequestParse, CacheKey) {
    auto plain = parse("GET http://example.com/a?b HTTP/1.0\r\n\r\n");
    auto with_port = parse("GET http://example.com:80/a?b HTTP/1.0\r\n\r\n");
    auto other_port = parse("GET http://example.com:81/a?b HTTP/1.0\r\n\r\n");
    ASSERT_EQ(plain->ok, 1);
    ASSERT_EQ(with_port->ok, 1);
    ASSERT_EQ(other_port->ok, 1);
    EXPECT_STREQ(plain->work, "GET http://example.com:80/a?b");
    unsigned char expected[16];
    net::md5("GET http://example.com:80/a?b", 29, expected);
    EXPECT_EQ(std::memcmp(plain->p->cache_key, expected, 16), 0);
    EXPECT_EQ(std::memcmp(plain->p->cache_key, with_port->p->cache_key, 16), 0);
    EXPECT_NE(std::memcmp(plain->p->cache_key, other_port->p->cache_key, 16), 0);
}

TEST(RequestParse, CacheableNeedsEnableCache) {
    auto r = parse("GET http://example.com/ HTTP/1.0\r\n\r\n", ParseSettings{0, 3129, 1});
    ASSERT_EQ(r->ok, 1);
    EXPECT_EQ(r->p->cacheable, 0);
}

TEST(RequestParse, DiscardOnAbort) {
    struct Case {
        const char* path;
        int keep_aborted;
        int discard;
    };
    constexpr Case kCases[] = {
        {"/a/b.gif", 1, 0},     {"/a/b.GIF", 1, 0},   {"/x.jpeg", 1, 0},  {"/x.mpeg", 1, 0},
        {"/x.html", 1, 0},      {"/x.c", 1, 0},       {"/x.h", 1, 0},     {"/x.sh", 1, 0},
        {"/x.zip", 1, 1},       {"/noext", 1, 1},     {"/x.gif?v=1", 1, 1}, {"/a.gif/b", 1, 1},
        {"/x.gifx", 1, 1},      {"/x.", 1, 1},        {"/x.gif", 0, 1},   {"/noext", 0, 1},
    };
    for (std::size_t i = 0; i < std::size(kCases); ++i)
        EXPECT_EQ(discard_on_abort(kCases[i].path, kCases[i].keep_aborted), kCases[i].discard) << "row " << i;

    auto r = parse("GET http://example.com/pic.gif HTTP/1.0\r\n\r\n", ParseSettings{1, 3129, 1});
    EXPECT_EQ(r->p->discard_on_abort, 0);
    r = parse("GET http://example.com/pic.gif HTTP/1.0\r\n\r\n", ParseSettings{1, 3129, 0});
    EXPECT_EQ(r->p->discard_on_abort, 1);
}

// The block reader must give exactly what a byte-at-a-time reader gives.
void expect_same_as_bytewise(const std::string& raw, const char* what) {
    std::string model_head;
    std::size_t consumed = 0;
    const int expected = model::bytewise_head(raw, &model_head, &consumed);
    auto p = std::make_unique<conn::ProxyFields>();
    const std::size_t n = raw.size() < kHeadLimit ? raw.size() : kHeadLimit;
    std::memcpy(p->request, raw.data(), n);
    const int got = take_request_head(*p, n);
    ASSERT_EQ(got, expected) << what;
    if (got == kHeadTooLong) {
        EXPECT_EQ(p->error, kErrorHeadTooLong) << what;
    }
    if (got != kHeadComplete) return;
    EXPECT_EQ(std::string(p->request), model_head) << what;
    EXPECT_EQ(p->body, p->request + model_head.size() + 1) << what;
    ASSERT_EQ(static_cast<std::size_t>(p->body_length), n - consumed) << what;
    EXPECT_EQ(std::string(p->body, static_cast<std::size_t>(p->body_length)), raw.substr(consumed, n - consumed))
        << what;
}

TEST(RequestHead, MatchesBytewiseReader) {
    const char* heads[] = {
        "GET http://h/p HTTP/1.0\r\n\r\n",
        "GET http://h HTTP/1.0\r\n\r\n",
        "CONNECT h:443 HTTP/1.0\r\n\r\n",
        "GET / HTTP/1.0\n\n",
        "\n\n\n\n\n\n\n",
        "a\n\nb\n\n",
        "/// x\n\n",
        "  /\r\n\r\n",
        "GET http://h/ HTTP/1.0\r\n\r\r\n\n",
        "POST http://h/f HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
    };
    for (const char* h : heads) expect_same_as_bytewise(h, h);
}

TEST(RequestHead, LimitCountsInsertedCharacters) {
    // Heads around 8192 positions, with 0, 1 and 2 inserted characters.
    const std::string lines[] = {"GET http://h/p HTTP/1.0\r\n", "GET http://h HTTP/1.0\r\n", "GET\r\n"};
    for (const std::string& line : lines) {
        for (std::size_t total = 8186; total <= 8194; ++total) {
            std::string raw = line + "X: ";
            raw += std::string(total - raw.size() - 4, 'v');
            raw += "\r\n\r\n";
            ASSERT_EQ(raw.size(), total);
            expect_same_as_bytewise(raw, (line + std::to_string(total)).c_str());
        }
    }
    // 8192 bytes and no end: too long.
    expect_same_as_bytewise(std::string(8192, 'a'), "8192 without end");
    expect_same_as_bytewise(std::string(8191, 'a'), "8191 without end");
}

TEST(RequestHead, RandomHeadsMatchBytewiseReader) {
    std::mt19937 rng(12345);
    const char alphabet[] = {'/', ' ', '\r', '\n', 'a', ':'};
    for (int round = 0; round < 3000; ++round) {
        std::string raw;
        const std::size_t len = rng() % 40;
        for (std::size_t i = 0; i < len; ++i) raw += alphabet[rng() % sizeof alphabet];
        expect_same_as_bytewise(raw, ("round " + std::to_string(round)).c_str());
    }
}

TEST(RequestHead, IncrementalScanEqualsWholeScan) {
    const std::string raw = "GET http://example.com/a/b HTTP/1.0\r\nHost: example.com\r\n\r\nBODY";
    for (std::size_t step = 1; step <= 7; ++step) {
        auto p = std::make_unique<conn::ProxyFields>();
        HeadScan s{};
        std::size_t got = 0;
        int state = kHeadNeedMore;
        while (state == kHeadNeedMore && got < raw.size()) {
            const std::size_t n = std::min(step, raw.size() - got);
            std::memcpy(p->request + got, raw.data() + got, n);
            got += n;
            state = scan_request_head(p->request, got, s);
        }
        ASSERT_EQ(state, kHeadComplete) << step;
        finish_request_head(*p, got, s);
        EXPECT_STREQ(p->request, "GET http://example.com /a/b HTTP/1.0\r\nHost: example.com\r\n\r\n") << step;
        const std::size_t head_raw = raw.find("\r\n\r\n") + 4;
        EXPECT_EQ(std::string(p->body, static_cast<std::size_t>(p->body_length)), raw.substr(head_raw, got - head_raw))
            << step;
    }
}

}  // namespace
}  // namespace kv::proxy
