/*
 * Pins the exact text of diagnostics and error reports. Small writers for integers, strings,
 * optionals and lists produce pieces that the record and tuple writers join under a name. The
 * report half formats a message with its list of causes, then parses the last such report back out
 * of a log, so the writer's layout and the parser's reading of it must change together.
 */
#include "protocol/diagnostic.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/error_report.hpp"

namespace tavrin::protocol {
namespace {

// A record without fields is written as its bare name, with no braces, just like a unit.
TEST(Diagnostic, Shapes) {
    EXPECT_EQ(diag_record("UnsupportedVersion",
                          {{"found", diag_int(std::uint32_t{2})}, {"supported", diag_int(std::uint32_t{1})}}),
              "UnsupportedVersion { found: 2, supported: 1 }");
    EXPECT_EQ(diag_unit("NotReady"), "NotReady");
    EXPECT_EQ(diag_tuple("UnknownClient", diag_str("cli_1")), "UnknownClient(\"cli_1\")");
    EXPECT_EQ(diag_record("Empty", {}), "Empty");
    // The largest 64-bit value and -1 stand side by side, so diag_int must keep the signedness of
    // its argument; a cast to one common type would spoil one of them.
    EXPECT_EQ(diag_record("DownloadIncomplete",
                          {{"have", diag_int(std::uint64_t{18446744073709551615u})}, {"need", diag_int(-1)}}),
              "DownloadIncomplete { have: 18446744073709551615, need: -1 }");
}

TEST(Diagnostic, Values) {
    // The second argument writes the held value. Presence alone decides the form, so an optional
    // holding 0 gives Some(0) and not None.
    EXPECT_EQ(diag_opt(std::optional<int>{}, diag_int<int>), "None");
    EXPECT_EQ(diag_opt(std::optional<int>{0}, diag_int<int>), "Some(0)");
    EXPECT_EQ(diag_opt(std::optional<std::string>{"x"}, diag_str), "Some(\"x\")");
    EXPECT_EQ(diag_list(std::vector<std::string>{"a", "b"}, diag_str), "[\"a\", \"b\"]");
    EXPECT_EQ(diag_list(std::vector<std::string>{}), "[]");
    EXPECT_EQ(diag_bool(true) + diag_bool(false), "truefalse");
    EXPECT_EQ(diag_f64(0.5), "0.5");
}

TEST(Diagnostic, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\n\r\t", R"("\n\r\t")"},
        {"\x01", R"("\u{1}")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {std::string("\0", 1), R"("\u{0}")"},
        {"\x7f", R"("\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},
        {"caf\xc3\xa9 / '", "\"caf\xc3\xa9 / '\""},
        {"\xff", R"("\xFF")"},
    };
    for (const auto& c : cases) EXPECT_EQ(diag_str(c.in), c.out) << c.in;
}

TEST(Diagnostic, MessageTexts) {
    EXPECT_EQ(transition_error_message("Running", "Created"), "invalid session state transition: Running -> Created");
    EXPECT_EQ(api_error_message("InvalidRequest", "bad params"), "InvalidRequest: bad params");
}

TEST(ErrorReport, Forms) {
    struct Case {
        std::vector<std::string> causes;
        std::string out;
    };
    // A single cause has no number; two or more are counted from 0. Further lines of a numbered
    // cause are indented by seven spaces, which puts them under the text after "0: ".
    const Case cases[] = {
        {{}, "Error: top\n"},
        {{"a"}, "Error: top\n\nCaused by:\n    a\n"},
        {{"a", "b"}, "Error: top\n\nCaused by:\n    0: a\n    1: b\n"},
        {{"one\ntwo"}, "Error: top\n\nCaused by:\n    one\n    two\n"},
        {{"one\ntwo", "b"}, "Error: top\n\nCaused by:\n    0: one\n       two\n    1: b\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_error_report("top", c.causes), c.out);

    // Eleven causes reach index 10. Numbers are right-aligned to five columns, so the two-digit
    // index has three spaces before it where "0" has four.
    std::vector<std::string> many(11, "x");
    const std::string report = format_error_report("top", many);
    EXPECT_NE(report.find("\n   10: x\n"), std::string::npos) << report;
}

TEST(ErrorReport, TheLastReportInALogReadsBackAsItWasWritten) {
    // The lone cause "0: looks numbered" is written without an index of its own, so the parser
    // must not strip its prefix as if it were one.
    const std::vector<std::vector<std::string>> causes = {{},
                                                          {"a"},
                                                          {"0: looks numbered"},
                                                          {"one\ntwo"},
                                                          {"a", "b"},
                                                          {"one\ntwo", "b"},
                                                          std::vector<std::string>(11, "x")};
    for (const auto& c : causes) {
        // An older report and a stray line come first, so a parser that stopped at the first
        // "Error: " or ran past the end of a report would return the wrong message or causes.
        const std::string log = "Error: an earlier worker\n\nCaused by:\n    old\nsome other line\n" +
                                format_error_report("failed to start /p in PTY", c);
        auto back = parse_last_error_report(log);
        ASSERT_TRUE(back) << log;
        EXPECT_EQ(back->message, "failed to start /p in PTY");
        EXPECT_EQ(back->causes, c) << log;
    }
    // The header counts only at the start of a line; an indented one is no report.
    EXPECT_FALSE(parse_last_error_report("no report here\n  Error: indented\n"));
}

}  // namespace
}  // namespace tavrin::protocol
