/*
 * Reads JSON-RPC messages from pipes and writes them back in two framings: one message per line,
 * or a Content-Length header block followed by a body. read_all runs a writer thread against
 * McpInput and collects the framing, messages and closing error, which a table of cases then
 * compares. Further tests call id extraction, message acceptance and frame writing directly. The
 * first message settles the framing, and later messages are read the same way.
 */
#include "mcp/wire.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tavrin::mcp {
namespace {

// Messages read before a failure are kept beside its error text, so a case can check both.
struct ReadOutcome {
    McpFraming framing = McpFraming::Unknown;
    std::vector<std::string> messages;
    std::string error;  // empty: the input ended normally
};

// Feeds `pieces` into a pipe, one write each with a pause between them, and reads messages
// until the input ends or fails.
ReadOutcome read_all(const std::vector<std::string>& pieces,
                     const std::string& early_eof = "failed to fill whole buffer") {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Writing needs its own thread: a pipe holds a limited amount, so a body of the maximum size
    // would block before reading began.
    std::thread writer([&pieces, fd = fds[1]] {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // The pause lets the reader consume one piece before the next arrives, which exercises
            // headers and bodies split across reads.
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
            std::size_t off = 0;
            while (off < pieces[i].size()) {
                // A write to a pipe may take part of the data, so the loop continues from the
                // offset reached.
                const ssize_t n = ::write(fd, pieces[i].data() + off, pieces[i].size() - off);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
        }
        ::close(fd);
    });
    ReadOutcome out;
    McpInput input(fds[0], early_eof);
    for (;;) {
        // The same framing variable goes into each call, carrying what the first message settled
        // over to the next ones.
        auto message = input.read_message(out.framing);
        if (!message) {
            out.error = message.error().message;
            break;
        }
        // Success without a value means end of input. An empty message is different: a length of 0
        // gives "" and the loop goes on.
        if (!*message) break;
        out.messages.push_back(**message);
    }
    // Drain what a failed read left, so that the writer can finish.
    char sink[65536];
    while (::read(fds[0], sink, sizeof sink) > 0) {
    }
    // The join comes before the read end closes, since writing to a pipe without a reader raises
    // SIGPIPE. The thread also refers to `pieces`, which must outlive it.
    writer.join();
    ::close(fds[0]);
    return out;
}

std::string header_block(std::size_t total_bytes) {
    // "Content-Length: 2\r\n" + padding header + "\r\n\r\n", `total_bytes` long in all.
    std::string head = "Content-Length: 2\r\nX-Pad: ";
    const std::string tail = "\r\n\r\n";
    // The first part has 26 bytes and the tail 4, so 8192 in all needs 8162 of padding. A total
    // below 30 would wrap the unsigned subtraction.
    head.append(total_bytes - head.size() - tail.size(), 'p');
    return head + tail;
}

TEST(ReadMcpMessage, FramingMessagesAndFailures) {
    using F = McpFraming;
    // The cases spell this limit as 1048576 in their headers, so changing the constant means
    // changing those numbers as well.
    const std::string mib(kMaxMcpMessageBytes, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        F framing;
        std::vector<std::string> messages;
        std::string error;
    };
    // A Content-Length line after a first line message is itself a message. With repeated lengths
    // the last counts: 99, then +5, reads "hello". 18446744073709551616 is 2^64, one more than 64
    // bits hold. A carriage return is dropped from the message yet still counts toward the line
    // limit, so a full line plus one fails.
    const std::vector<Case> cases = {
        {"lines, last without line feed", {"{\"a\":1}\n{\"b\":2}"}, F::Line, {"{\"a\":1}", "{\"b\":2}"}, ""},
        {"carriage returns dropped anywhere", {"{\"a\":\r1}\r\n"}, F::Line, {"{\"a\":1}"}, ""},
        {"blank lines and form feeds skipped", {"\n\r\n\f  {}\n\n\t\n"}, F::Line, {"{}"}, ""},
        {"vertical tab starts a message", {"\v{}\n"}, F::Line, {"\v{}"}, ""},
        {"bad UTF-8 replaced", {"[\"\xff\"]\n"}, F::Line, {"[\"\xEF\xBF\xBD\"]"}, ""},
        {"header block later read as lines",
         {"{}\nContent-Length: 2\r\n\r\n{}"},
         F::Line,
         {"{}", "Content-Length: 2", "{}"},
         ""},
        {"short first message that is no header", {"{}"}, F::Line, {"{}"}, ""},
        {"header name in any case",
         {"\r\nContent-LENGTH: 2\r\n\r\n{}content-length:0\n\n"},
         F::ContentLength,
         {"{}", ""},
         ""},
        {"first write cut inside the header name", {"Content-", "Length: 2\r\n\r\n{}"}, F::ContentLength, {"{}"}, ""},
        {"first write of one byte", {"C", "ontent-Length: 2\r\n\r\n{}"}, F::ContentLength, {"{}"}, ""},
        {"bare line feeds end a block",
         {"content-length: 2\n\n{}Content-Length: 2\n\r\n[]"},
         F::ContentLength,
         {"{}", "[]"},
         ""},
        {"plus sign, other headers, last length wins",
         {"Content-Length: 99\r\nContent-Type: x\r\nContent-Length: +5\r\n\r\nhello"},
         F::ContentLength,
         {"hello"},
         ""},
        {"body split across writes", {"Content-Length: 7\r\n\r\n{\"a\"", ":1}"}, F::ContentLength, {"{\"a\":1}"}, ""},
        {"header block of 8192 bytes", {header_block(8192) + "{}"}, F::ContentLength, {"{}"}, ""},
        {"header block of 8193 bytes", {header_block(8193) + "{}"}, F::ContentLength, {}, "MCP headers too large"},
        {"length with a letter", {"Content-Length: 5x\r\n\r\n"}, F::ContentLength, {}, "invalid Content-Length"},
        {"negative zero", {"Content-Length: -0\r\n\r\n"}, F::ContentLength, {}, "invalid Content-Length"},
        {"empty length", {"Content-Length:\r\n\r\n"}, F::ContentLength, {}, "invalid Content-Length"},
        {"overflowing length",
         {"Content-Length: 18446744073709551616\r\n\r\n"},
         F::ContentLength,
         {},
         "invalid Content-Length"},
        {"space before the colon", {"Content-Length : 2\r\n\r\n{}"}, F::ContentLength, {}, "missing Content-Length"},
        {"length over the limit",
         {"Content-Length: 1048577\r\n\r\n"},
         F::ContentLength,
         {},
         "mcp message exceeds max bytes"},
        {"length at the limit", {"Content-Length: 1048576\r\n\r\n" + mib}, F::ContentLength, {mib}, ""},
        {"body cut short", {"Content-Length: 10\r\n\r\n{}"}, F::ContentLength, {}, "failed to fill whole buffer"},
        {"header block cut short", {"Content-Length: 2\r\n"}, F::ContentLength, {}, "truncated MCP headers"},
        {"line at the limit", {mib + "\n"}, F::Line, {mib}, ""},
        {"line over the limit", {mib + "x\n"}, F::Line, {}, "mcp message exceeds max_jsonrpc_line_bytes"},
        {"carriage return past the limit", {mib + "\r"}, F::Line, {}, "mcp message exceeds max_jsonrpc_line_bytes"},
        {"only white space", {" \n\r\n"}, F::Unknown, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadOutcome got = read_all(c.pieces);
        EXPECT_EQ(got.framing, c.framing);
        EXPECT_EQ(got.messages, c.messages);
        EXPECT_EQ(got.error, c.error);
    }
}

TEST(ReadMcpMessage, EarlyEndOfBodyUsesTheLoopsText) {
    // Ten bytes are announced and two arrive. The caller's text replaces the default for this
    // failure.
    EXPECT_EQ(read_all({"Content-Length: 10\r\n\r\n{}"}, "early eof").error, "early eof");
}

TEST(ExtractJsonrpcIdRough, Table) {
    struct Case {
        const char* text;
        // No value means that no usable id was found, while Json(nullptr) means that the id was
        // present and null.
        std::optional<Json> id;
    };
    // The scan works on text that need not parse. A string id ends at the first quote, even an
    // escaped one, so a\"b gives a\. The first "id" key decides: a nested 3 wins over a later 4,
    // and a malformed first key is not followed by a second try. Integers must fit in signed 64
    // bits.
    const std::vector<Case> cases = {
        {R"({"id": 7, "method": "tools/list")", Json(7)},
        {R"({"id":-12,)", Json(-12)},
        {R"({"id" :+5})", Json(5)},
        {R"({"id": "abc", "method")", Json("abc")},
        {R"({"id": "a\"b"})", Json("a\\")},
        {R"({"id": null,)", Json(nullptr)},
        {R"({"id": 9223372036854775807 })", Json(INT64_C(9223372036854775807))},
        {R"({"id": -9223372036854775808 })", Json(INT64_MIN)},
        {R"({"id": 9223372036854775808 })", std::nullopt},
        {R"({"id": 1.5})", std::nullopt},
        {R"({"id": true})", std::nullopt},
        {R"({"id": [1]})", std::nullopt},
        {R"({"id": "open)", std::nullopt},
        {R"({"id"})", std::nullopt},
        {R"({"id": )", std::nullopt},
        {R"({"id" 5, "x": {"id": 6}})", std::nullopt},
        {R"({"method": "x")", std::nullopt},
        {R"({"params": {"id": 3}, "id": 4)", Json(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extract_jsonrpc_id_rough(c.text), c.id);
    }
}

TEST(AcceptMcpMessage, ParseErrorsAnsweredOnlyWithAnId) {
    // The closing brace is missing, so parsing fails, but the id 7 can still be recovered for the
    // reply.
    auto broken = accept_mcp_message(R"({"id": 7, "method": "tools/list")");
    ASSERT_TRUE(broken.reply);
    EXPECT_EQ(*broken.reply,
              Json::parse(R"({"error":{"code":-32700,"message":"parse error"},"id":7,"jsonrpc":"2.0"})"));
    EXPECT_FALSE(accept_mcp_message(R"({"method": )").reply);
    // Blank input is neither a message nor a parse error, so both members stay empty.
    EXPECT_FALSE(accept_mcp_message(" \t ").value);
    EXPECT_FALSE(accept_mcp_message(" \t ").reply);
    auto good = accept_mcp_message(R"({"id":1,"id":2})");
    ASSERT_TRUE(good.value);
    // With duplicate keys the full parser keeps the last value, unlike the rough scan, which stops
    // at the first.
    EXPECT_EQ((*good.value)["id"], 2);
}

TEST(WriteMcpFrame, BothFramingsWithSortedKeys) {
    // The keys are out of order here and sorted in the output. The body is 48 bytes long; the line
    // feed belongs to the line framing alone.
    const Json reply = Json::parse(R"({"result":{"b":1,"a":[]},"jsonrpc":"2.0","id":1})");
    for (auto [framing, expected] :
         {std::pair{McpFraming::Line, std::string("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"a\":[],\"b\":1}}\n")},
          std::pair{
              McpFraming::ContentLength,
              std::string("Content-Length: 48\r\n\r\n{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"a\":[],\"b\":1}}")}}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ASSERT_TRUE(write_mcp_frame(fds[1], framing, reply));
        ::close(fds[1]);
        std::string got(256, '\0');
        // The frame fits into one pipe buffer, so a single read without a thread gets all of it,
        // and resize cuts the string to the bytes received.
        got.resize(static_cast<std::size_t>(::read(fds[0], got.data(), got.size())));
        ::close(fds[0]);
        EXPECT_EQ(got, expected);
    }
    // With the read end closed, a write raises SIGPIPE, which ends the process by default.
    // Ignoring the signal turns this into a failed write that the function can report.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(write_mcp_frame(fds[1], McpFraming::Line, reply));
    ::close(fds[1]);
}

}  // namespace
}  // namespace tavrin::mcp
