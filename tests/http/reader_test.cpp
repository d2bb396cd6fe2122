/*
 * Feeds raw HTTP bytes to a RequestReader and compares the requests, fixed answers and drops that
 * come out with expected text. The caller keeps the buffer: feed reports how many bytes it used,
 * those are erased, and the rest is fed again until no event comes, with finish called once the
 * stream has ended. An answer or a drop ends the exchange, so nothing is fed after it. Other tests
 * check the stored headers, the JSON envelopes and, without a reader, the exact bytes of the
 * response builders.
 */
#include "http/reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/response.hpp"

namespace tavrin::http {
namespace {

// Feeds `raw` in pieces of `step` bytes, then the end of the stream; one line per event:
// "REQ <method> <target> <body>", "ANS <status line>", "DROP <reason>".
std::vector<std::string> run(const std::string& raw, std::size_t step = 7, ReaderLimits limits = {}) {
    RequestReader reader(limits);
    std::vector<std::string> out;
    std::string pending;
    auto note = [&out](const ReaderEvent& e) {
        switch (e.kind) {
            case ReaderEvent::Kind::Request:
                out.push_back("REQ " + e.request.method + " " + e.request.target + " " + e.request.body);
                break;
            case ReaderEvent::Kind::Answer:
                // Keeps just the status line, so the tables here don't depend on headers or
                // envelopes, which have their own tests below.
                out.push_back("ANS " + e.answer.substr(0, e.answer.find("\r\n")));
                break;
            case ReaderEvent::Kind::Drop:
                out.push_back("DROP " + e.reason);
                break;
        }
    };
    bool ended = false;
    // substr stops at the end of raw, so the last piece may be shorter than step. An empty raw
    // skips this loop and goes straight to finish.
    for (std::size_t i = 0; i < raw.size() && !ended; i += step) {
        pending += raw.substr(i, step);
        // One piece can complete more than one request, as in the pipelined case, so the rest of
        // the buffer is fed again until it is empty or the reader wants more bytes.
        while (!pending.empty()) {
            auto [used, event] = reader.feed(pending);
            // The used bytes go before the event is looked at, because the reader can take bytes
            // without having an event yet. Left in the buffer, they would be fed a second time.
            pending.erase(0, used);
            if (!event) break;
            note(*event);
            if (event->kind != ReaderEvent::Kind::Request) {
                ended = true;
                break;
            }
        }
    }
    // The end of the stream can itself produce an event: "GET /h" without a line end gives its 431
    // here. No event means the stream ended quietly, as with empty input.
    while (!ended) {
        auto event = reader.finish();
        if (!event) break;
        note(*event);
        if (event->kind != ReaderEvent::Kind::Request) break;
    }
    return out;
}

// The names differ, X-H0, X-H1 and so on, and the closing blank line is left to the caller, who
// can put more headers before it or leave the block open.
std::string headers(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-H" + std::to_string(i) + ": v\r\n";
    return out;
}

TEST(RequestReader, RawRequestsToAnswers) {
    struct Case {
        const char* name;
        std::string raw;
        std::vector<std::string> want;
    };
    // "GET /" is 5 bytes and the LF 1, so 8186 letters fill the line to 8192. The line ends in a
    // bare LF, which the reader takes as well as CRLF. One "G" in front makes 8193, and that is
    // dropped without any answer.
    const std::string big_line = "GET /" + std::string(8192 - 6, 'a') + "\n";  // exactly 8192 with LF
    // The bad lengths come without a closing blank line. Headers that merely break off give 431,
    // so their 400 shows that a length is refused as soon as its line is read. A declared 1048576
    // passes the limit check, and then the two body bytes run out, hence "early eof" and not 413.
    // The blank line is not counted among the 100 header lines. A preflight gets its 204 in spite
    // of a huge length or a foreign origin.
    const std::vector<Case> cases = {
        {"plain", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", {"REQ GET /health "}},
        {"no version", "GET /x\r\n\r\n", {"REQ GET /x "}},
        {"method only", "DELETE\r\n\r\n", {"REQ DELETE / "}},
        {"blank lines skipped", "\r\n  \r\nGET /a\r\n\r\n", {"REQ GET /a "}},
        {"pipelined", "GET /a\r\n\r\nPOST /b\r\nContent-Length: 2\r\n\r\n{}", {"REQ GET /a ", "REQ POST /b {}"}},
        {"plus length", "POST /p\r\nContent-Length: +5\r\n\r\nhello", {"REQ POST /p hello"}},
        {"later length wins", "POST /p\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nok", {"REQ POST /p ok"}},
        {"delete without length", "DELETE /v1/sessions/s\r\n\r\n", {"REQ DELETE /v1/sessions/s "}},
        {"line without colon counts but is skipped", "GET /q\r\nnonsense\r\n\r\n", {"REQ GET /q "}},
        {"negative length", "POST /p\r\nContent-Length: -5\r\nX: y\r\n", {"ANS HTTP/1.1 400 Bad Request"}},
        {"length with junk", "POST /p\r\nContent-Length: 5x\r\n", {"ANS HTTP/1.1 400 Bad Request"}},
        {"empty length", "POST /p\r\nContent-Length:\r\n", {"ANS HTTP/1.1 400 Bad Request"}},
        {"post needs length", "POST /p\r\n\r\n", {"ANS HTTP/1.1 400 Bad Request"}},
        {"patch needs length", "PATCH /p\r\n\r\n", {"ANS HTTP/1.1 400 Bad Request"}},
        {"body over limit", "POST /p\r\nContent-Length: 1048577\r\n\r\n", {"ANS HTTP/1.1 413 Payload Too Large"}},
        {"body at limit passes the check", "POST /p\r\nContent-Length: 1048576\r\n\r\nab", {"DROP early eof"}},
        {"100 header lines", "GET /h\r\n" + headers(100) + "\r\n", {"REQ GET /h "}},
        {"101 header lines", "GET /h\r\n" + headers(101) + "\r\n", {"ANS HTTP/1.1 431 Error"}},
        {"end inside headers", "GET /h\r\nX: y\r\n", {"ANS HTTP/1.1 431 Error"}},
        {"request line at end of stream", "GET /h", {"ANS HTTP/1.1 431 Error"}},
        {"nothing", "", {}},
        {"line of 8192 bytes", big_line + "\r\n", {"REQ GET /" + std::string(8192 - 6, 'a') + " "}},
        {"line of 8193 bytes", "G" + big_line, {"DROP http line exceeds max bytes"}},
        {"options preflight without token",
         "OPTIONS /anything\r\nContent-Length: 99999999\r\n\r\n",
         {"ANS HTTP/1.1 204 No Content"}},
        {"foreign host", "GET /health\r\nHost: evil.example:8790\r\n\r\n", {"ANS HTTP/1.1 403 Forbidden"}},
        {"foreign origin", "GET /health\r\nOrigin: https://evil.example\r\n\r\n", {"ANS HTTP/1.1 403 Forbidden"}},
        {"foreign origin on a preflight",
         "OPTIONS /\r\nOrigin: https://evil.example\r\n\r\n",
         {"ANS HTTP/1.1 204 No Content"}},
        {"loopback host and origin",
         "GET /a\r\nHost: LOCALHOST:1\r\nOrigin: http://127.0.0.1:3\r\n\r\n",
         {"REQ GET /a "}},
    };
    for (const Case& c : cases) {
        // Pieces of 7 bytes cut through names, values and CRLF pairs, while the second run hands
        // over everything at once. Both must give the same events, so the result can't depend on
        // how the bytes arrive.
        EXPECT_EQ(run(c.raw), c.want) << c.name;
        EXPECT_EQ(run(c.raw, c.raw.size() + 1), c.want) << c.name << " (one piece)";
    }
}

// The byte limit covers the header lines and the blank line but not the request line, which is put
// in front of the block. There are 66 header lines, well under 100, so a 431 here comes from the
// size and not from the count.
TEST(RequestReader, HeaderBlockOf65536BytesPassesAndOneMoreDoesNot) {
    // Header lines "X-Pad: ...\r\n" plus the closing blank line, 65536 bytes in all.
    // 65 lines of 1000 bytes, one line that makes up the rest, and the closing blank line.
    auto block = [](std::size_t total) {
        std::string out;
        for (int i = 0; i < 65; ++i) out += "X: " + std::string(1000 - 5, 'p') + "\r\n";
        // For 65536 this gives 65536 - 65000 - 2 - 5 = 529 letters: 5 is "Y: " with its CRLF, 2
        // the blank line. The total must be at least 65007, or the unsigned subtraction wraps
        // round.
        out += "Y: " + std::string(total - out.size() - 2 - 5, 'q') + "\r\n";
        return out + "\r\n";
    };
    const std::string ok = block(65536);
    // The size is asserted first, so that a mistake in the builder can't pass for a result of the
    // reader.
    ASSERT_EQ(ok.size(), 65536u);
    EXPECT_EQ(run("GET /a\r\n" + ok, 4096), std::vector<std::string>{"REQ GET /a "});
    const std::string over = block(65537);
    ASSERT_EQ(over.size(), 65537u);
    EXPECT_EQ(run("GET /a\r\n" + over, 4096), std::vector<std::string>{"ANS HTTP/1.1 431 Error"});
}

// Names are stored in lower case, so two spellings of one header share a key and the later value
// replaces the earlier. Spaces and tabs are cut from both ends of a value.
TEST(RequestReader, HeadersAreLowerCasedTrimmedAndBytesKeptAsCharacters) {
    RequestReader reader({});
    const std::string raw =
        "GET /t\r\nX-Tavrin-Client-Id:  \xE9t\xE9 \r\nx-tavrin-client-id: second\r\nAuthorization:\tBearer a \r\n\r\n";
    auto [used, event] = reader.feed(raw);
    ASSERT_TRUE(event);
    // A request without a body is complete at its blank line, so one call uses up the whole input.
    EXPECT_EQ(used, raw.size());
    EXPECT_EQ(event->request.headers.at("x-tavrin-client-id"), "second");
    EXPECT_EQ(event->request.headers.at("authorization"), "Bearer a");
    // The first request's accented value was replaced by "second", so a new reader checks the
    // bytes. Each byte E9 is read as one Latin-1 character and stored as its UTF-8 form, C3 A9.
    RequestReader latin({});
    auto [u2, e2] = latin.feed("GET /t\r\nX-A: \xE9t\xE9\r\n\r\n");
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->request.headers.at("x-a"), "\xC3\xA9t\xC3\xA9");
}

TEST(RequestReader, FixedAnswersCarryTheirEnvelopes) {
    auto answer_of = [](const std::string& raw) {
        RequestReader reader({});
        auto [used, event] = reader.feed(raw);
        // Some answers may come only once the stream has ended, so finish is asked when feed gave
        // none.
        if (!event) event = reader.finish();
        EXPECT_TRUE(event && event->kind == ReaderEvent::Kind::Answer);
        const std::string& text = event->answer;
        // The body starts 4 bytes after the start of the first CRLF CRLF, which closes the head.
        return nlohmann::json::parse(text.substr(text.find("\r\n\r\n") + 4));
    };
    auto too_large = answer_of("GET /h\r\n" + headers(101));
    // The status line says 431, but the envelope uses the same code as an oversized payload. The
    // message and details tell which limit was met, and the details name both header limits,
    // whichever was passed.
    EXPECT_EQ(too_large["code"], "payload_too_large");
    EXPECT_EQ(too_large["message"], "HTTP headers too large");
    EXPECT_EQ(too_large["details"], (nlohmann::json{{"max_http_header_bytes", 65536}, {"max_http_header_count", 100}}));
    EXPECT_TRUE(too_large["correlation_id"].get<std::string>().starts_with("corr_"));

    auto body = answer_of("PUT /p\r\nContent-Length: 1048577\r\n\r\n");
    // One byte over the limit is enough, and the limit appears under two keys with the same value.
    EXPECT_EQ(body["details"], (nlohmann::json{{"max_http_body_bytes", 1048576}, {"max_request_bytes", 1048576}}));

    auto required = answer_of("POST /p\r\n\r\n");
    EXPECT_EQ(required["message"], "Content-Length required");
    // With nothing to report, the details are an empty object, not null.
    EXPECT_EQ(required["details"], nlohmann::json::object());

    auto host = answer_of("GET /\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(host["code"], "authorization_denied");
    EXPECT_EQ(host["message"], "HTTP Host not allowed");
    EXPECT_EQ(host["details"], (nlohmann::json{{"host", "evil.example"}}));
    EXPECT_EQ(host["retryable"], false);
}

TEST(RequestReader, NonLoopbackBindSkipsHostAndOriginChecks) {
    ReaderLimits open;
    // The reader does not look at its socket: this flag alone switches off the loopback checks.
    // With the default limits, the table above gets a 403 for either header.
    open.loopback_bind = false;
    EXPECT_EQ(run("GET /a\r\nHost: evil.example\r\nOrigin: https://evil.example\r\n\r\n", 5, open),
              std::vector<std::string>{"REQ GET /a "});
}

TEST(ResponseText, PreflightIs292BytesThenTheOrigin) {
    const std::string bare = preflight_response(std::nullopt);
    EXPECT_EQ(bare.size(), 292u + 2u);  // the fixed head, then the blank line
    EXPECT_NE(bare.find("\r\nAccess-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"), std::string::npos);
    EXPECT_NE(bare.find("\r\nAccess-Control-Allow-Headers: Authorization, Content-Type, X-Tavrin-Client-Id, "
                        "X-Tavrin-Client-Session, X-Tavrin-Client-Instance, X-Tavrin-Since, Last-Event-ID\r\n"),
              std::string::npos);
    const std::string with = preflight_response("HTTP://LOCALHOST:3000");
    // The origin lines go in at offset 292, between the fixed head and the blank line, so the
    // first 292 bytes stay the same. The origin is returned in the caller's own spelling.
    EXPECT_EQ(with.substr(0, 292), bare.substr(0, 292));
    EXPECT_EQ(with.substr(292), "Access-Control-Allow-Origin: HTTP://LOCALHOST:3000\r\nVary: Origin\r\n\r\n");
}

// The reader's own answers name an allowed origin like every other answer; the Host and Origin
// refusals and other origins stay bare.
TEST(RequestReader, FixedAnswersNameAnAllowedOrigin) {
    const std::string lines = "Access-Control-Allow-Origin: http://localhost:3000\r\nVary: Origin\r\n";
    auto answer_of = [](const std::string& raw) {
        RequestReader reader({});
        auto [used, event] = reader.feed(raw);
        if (!event) event = reader.finish();
        // The placeholder text fails the status check below with a readable message.
        return event && event->kind == ReaderEvent::Kind::Answer ? event->answer : std::string("no answer");
    };
    const std::string origin = "Origin: http://localhost:3000\r\n";
    struct Case {
        const char* name;
        std::string raw;
        bool named;
    };
    // Where an origin is expected, its line stands before the one that causes the refusal, because
    // the reader can name only an origin it has already read. Together with that line, 100 more
    // headers make 101, one too many.
    const std::vector<Case> cases = {
        {"length required", "POST /p\r\n" + origin + "\r\n", true},
        {"invalid length", "POST /p\r\n" + origin + "Content-Length: x\r\n", true},
        {"body over limit", "POST /p\r\n" + origin + "Content-Length: 1048577\r\n\r\n", true},
        {"too many headers", "GET /h\r\n" + origin + headers(100) + "\r\n", true},
        {"foreign host", "GET /h\r\n" + origin + "Host: evil.example\r\n\r\n", false},
        {"foreign origin", "POST /p\r\nOrigin: https://evil.example\r\n\r\n", false},
        {"no origin", "POST /p\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        const std::string answer = answer_of(c.raw);
        const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 4);
        ASSERT_TRUE(head.starts_with("HTTP/1.1 4")) << c.name << ": " << answer;
        // Both checks compare with named, so they work in both directions: the lines must come
        // last in the head when expected, and no Access-Control header may appear otherwise.
        EXPECT_EQ(head.ends_with("Connection: close\r\n" + lines + "\r\n"), c.named) << c.name << ": " << head;
        EXPECT_EQ(head.find("Access-Control") != std::string::npos, c.named) << c.name << ": " << head;
    }
}

TEST(ResponseText, JsonResponsesAndReasons) {
    // The JSON library sorts object keys, so "a" comes out before "b" whatever the order of
    // insertion. The body {"a":true,"b":1} is 16 bytes long.
    EXPECT_EQ(json_response(200, nlohmann::json{{"b", 1}, {"a", true}}),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
              "{\"a\":true,\"b\":1}");
    // Statuses without a phrase of their own share "Error", which is why the reader's 431 line
    // reads "431 Error".
    for (int status : {201, 431, 500}) EXPECT_EQ(reason_phrase(status), "Error");
    EXPECT_EQ(reason_phrase(422), "Unprocessable Entity");
    EXPECT_EQ(sse_head(200).size(), 101u);
    EXPECT_EQ(sse_head(401).size(), 106u);
    EXPECT_EQ(sse_head(403).size(), 103u);
    EXPECT_EQ(sse_head(429).size(), 111u);
    // The head for 200 is 101 bytes and ends in a 2-byte blank line, so extra header lines belong
    // at offset 99. Placed any later, they would fall into the body.
    EXPECT_EQ(sse_head(200, "A: b\r\n"), std::string(sse_head(200)).insert(99, "A: b\r\n"));
    EXPECT_EQ(json_response(200, nlohmann::json::object(), "A: b\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\nA: b\r\n"
              "\r\n{}");
}

}  // namespace
}  // namespace tavrin::http
