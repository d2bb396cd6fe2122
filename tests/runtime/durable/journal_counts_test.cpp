// The scanner of journal lines against the decoder, and the forward count of a journal part
// against decoding every line.
#include "runtime/durable/journal_counts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "platform/utf8.hpp"
#include "protocol/tokens.hpp"
#include "runtime/durable/record_file.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::runtime::durable;
using namespace tavrin::runtime::durable::testing;
using protocol::EventKind;

namespace {

// A line the long way: what load_events makes of it.
CountedLine decoded(std::string_view line) {
    // The reference for the scanner: it takes no shortcut, so a difference from count_line points
    // at the scanner or its fallback. The UTF-8 check comes first because such a line has a reason
    // of its own.
    CountedLine out;
    if (!platform::is_valid_utf8(line)) {
        out.outcome = CountedLine::Outcome::Damaged;
        out.reason = "stream did not contain valid UTF-8";
        return out;
    }
    // A blank line returns the outcome as it was constructed, with neither a reason nor counts.
    if (is_blank(line)) return out;
    auto parsed = protocol::read_event_text(line);
    if (!parsed) {
        out.outcome = CountedLine::Outcome::Damaged;
        out.reason = parsed.error().message;
        return out;
    }
    out.outcome = CountedLine::Outcome::Counted;
    out.counts = {parsed->sequence, parsed->kind, protocol::payload_byte_count(parsed->payload)};
    return out;
}

// Puts outcome, reason and counts into one string, so that one comparison covers them and a
// failure prints both sides.
std::string describe(const CountedLine& c) {
    switch (c.outcome) {
        case CountedLine::Outcome::Blank:
            return "blank";
        case CountedLine::Outcome::Damaged:
            return "damaged: " + c.reason;
        case CountedLine::Outcome::Counted:
            break;
    }
    return "sequence " + std::to_string(c.counts.sequence) + " kind " + std::string(json::enum_name(c.counts.kind)) +
           " bytes " + std::to_string(c.counts.payload_bytes);
}

std::string text_of(const protocol::TavrinEvent& e) { return protocol::event_text(e); }

protocol::TavrinEvent with_execution(protocol::TavrinEvent e, std::string id) {
    e.execution_id = std::move(id);
    return e;
}

// The line of a stdout event of `data`, the writer's form.
std::string stdout_line(std::uint64_t sequence, const std::string& data) {
    // The keys stand in sorted order, which is how the JSON library writes an object anyway; the
    // edits below rely on data being followed by encoding.
    return text_of(session_event(sequence, EventKind::Stdout,
                                 {{"data", data}, {"encoding", "utf-8"}, {"stream", "stdout"}, {"truncated", false}}));
}

// The base of the edited rows: sequence 7 and a payload whose data is the two bytes "ok".
const std::string kWriterLine = stdout_line(7, "ok");
// kWriterLine with `from` replaced by `to` (once).
std::string edited(const std::string& from, const std::string& to) {
    std::string s = kWriterLine;
    // The searched text must occur. If the writer's form changes, the expectation names the
    // missing text, and replace then throws because npos lies beyond the end.
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
}

TEST(JournalLineScanner, CountsTheWritersFormAsTheDecoderAndLeavesEveryOtherFormToIt) {
    const std::string tricky = std::string("q\"b\\s/n\nt\tr\rb\bf\fc\x01\x1f") + "\x7f" + "é漢字😀 end";
    auto ts = [](std::int64_t s, std::uint32_t n) {
        auto e = session_event(3, EventKind::Stdout, {{"data", "x"}});
        e.timestamp = platform::Timestamp{s, n};
        return text_of(e);
    };
    auto client = [](std::string id) {
        auto e = session_event(4, EventKind::Stdout, {{"data", "abc"}});
        e.client_id = std::move(id);
        return text_of(e);
    };
    // The largest 64-bit value; one more appears below as 18446744073709551616 and must go to the
    // decoder.
    auto max_sequence = session_event(UINT64_MAX, EventKind::Stdout, {{"data", "m"}});
    // The payload stands for 40 raw bytes but carries the 5-byte text "short", so the two possible
    // counts can be told apart.
    const std::string terminal = text_of(session_event(
        10, EventKind::TerminalOutput, protocol::terminal_output_payload(std::string(40, 'r'), "short", false)));
    // Decodes to 1 + 1 + 2 + 3 + 1 = 8 bytes: a solidus, a letter, a two-byte and a three-byte
    // character, and a zero byte.
    const std::string unwritten_escapes = edited("\"data\":\"ok\"", R"("data":"\/\u0041\u00e9\u20ac\u0000")");
    const std::string worker_input =
        text_of(session_event(13, EventKind::InputWritten, protocol::worker_event_payload({{"byte_length", 12}}, 5)));
    struct Row {
        std::string what;
        std::string line;
        bool scanned;  // the scanner answers (else the line is left to the decoder)
    };
    // A row says only whether the scanner may answer; what it must answer comes from decoded() in
    // the loop. When the scanner learns a new form, its row changes from false to true and the
    // comparison stays as it is.
    std::vector<Row> rows = {
        {"stdout, plain", stdout_line(1, "hello"), true},
        {"stdout, every escape and multi-byte text", stdout_line(2, tricky), true},
        {"stdout, empty data", stdout_line(2, ""), true},
        {"stderr with an execution",
         text_of(with_execution(session_event(9, EventKind::Stderr, {{"data", tricky}, {"stream", "stderr"}}),
                                "exec_\"1\"")),
         true},
        {"terminal output: bytes before data", terminal, true},
        {"worker output",
         text_of(session_event(11, EventKind::TerminalOutput, protocol::worker_output_payload(4096, tricky, true, 17))),
         true},
        {"terminal output, zero bytes",
         text_of(session_event(12, EventKind::TerminalOutput, {{"bytes", 0}, {"data", "not counted"}})), true},
        {"input written", text_of(session_event(13, EventKind::InputWritten, protocol::input_written_payload(12))),
         true},
        {"input written as data", text_of(session_event(13, EventKind::InputWritten, {{"data", tricky}})), true},
        {"worker input written", worker_input, true},
        {"worker end of input",
         text_of(session_event(13, EventKind::InputWritten,
                               protocol::worker_event_payload({{"byte_length", 0}, {"eof", true}}, 6))),
         true},
        {"byte length of the wrong form gives the data",
         text_of(session_event(13, EventKind::InputWritten, {{"byte_length", -1}, {"data", "four"}})), true},
        {"bytes before byte length",
         text_of(session_event(13, EventKind::InputWritten, {{"byte_length", 7}, {"bytes", 3}})), true},
        {"negative bytes give the data",
         text_of(session_event(14, EventKind::Stdout, {{"bytes", -5}, {"data", "four"}})), true},
        {"fractional bytes give the data",
         text_of(session_event(14, EventKind::Stdout, {{"bytes", 1.5}, {"data", "four"}})), true},
        {"text bytes give the data", text_of(session_event(14, EventKind::Stdout, {{"bytes", "9"}, {"data", "four"}})),
         true},
        {"data not text", text_of(session_event(14, EventKind::Stdout, {{"data", {1, 2, 3}}})), true},
        {"nested payload",
         text_of(session_event(15, EventKind::ResourceUpdate,
                               {{"a", {{"data", "x"}, {"deep", {{"k", {nullptr, true, false, -0.25, 12}}}}}},
                                {"z", nlohmann::json::array()}})),
         true},
        {"payload null", text_of(session_event(16, EventKind::Stdout, nullptr)), true},
        {"payload text", text_of(session_event(16, EventKind::Stdout, "data")), true},
        {"payload number", text_of(session_event(16, EventKind::Stdout, 42)), true},
        {"payload array", text_of(session_event(16, EventKind::Stdout, nlohmann::json::array({{{"data", "x"}}}))),
         true},
        {"payload empty", text_of(session_event(16, EventKind::Stdout, nlohmann::json::object())), true},
        {"sequence 0", stdout_line(0, "z"), true},
        {"largest sequence", text_of(max_sequence), true},
        {"whole seconds", ts(1735787045, 0), true},
        {"microseconds", ts(1735787045, 123456000), true},
        {"nanoseconds", ts(1735787045, 5), true},
        {"escapes in ids", client("cli_\"\\\n\x01/é"), true},
        // Escapes the writer does not write but that are counted exactly.
        {"escaped solidus and letters", unwritten_escapes, true},
        // Forms the scanner leaves to the decoder, which reads some and refuses others.
        {"white space", edited("\"sequence\":7", "\"sequence\": 7"), false},
        {"white space after the object", kWriterLine + " ", false},
        {"members in another order", edited(R"("event_id":"evt_7",)", "").insert(1, R"("event_id":"evt_7",)"), false},
        {"execution id null", edited(R"("lane_id")", R"("execution_id":null,"lane_id")"), false},
        {"an unknown member", edited(R"("lane_id")", R"("note":1,"lane_id")"), false},
        {"payload keys out of order", edited(R"("data":"ok","encoding":"utf-8")", R"("encoding":"utf-8","data":"ok")"),
         false},
        {"payload key twice", edited(R"("data":"ok")", R"("data":"ok","data":"longer text")"), false},
        {"escaped payload key", edited(R"("data":"ok")", R"("\u0064ata":"ok")"), false},
        {"escaped surrogates", edited("\"data\":\"ok\"", R"("data":"\ud83d\ude00")"), false},
        {"lone surrogate", edited("\"data\":\"ok\"", R"("data":"\ud83d")"), false},
        {"exponent", edited(R"("truncated":false)", R"("truncated":1e3)"), false},
        {"number out of range", edited(R"("truncated":false)", R"("truncated":1e999)"), false},
        {"twenty digits", edited(R"("truncated":false)", R"("truncated":12345678901234567890)"), false},
        {"bytes of twenty digits", edited(R"("data":"ok")", R"("bytes":18446744073709551615,"data":"ok")"), false},
        {"leading zero", edited(R"("truncated":false)", R"("truncated":01)"), false},
        {"sequence overflow", edited("\"sequence\":7", "\"sequence\":18446744073709551616"), false},
        {"sequence with a fraction", edited("\"sequence\":7", "\"sequence\":7.0"), false},
        {"sequence as text", edited("\"sequence\":7", "\"sequence\":\"7\""), false},
        {"bad timestamp", edited("2025-01-02T03:04:05.120Z", "2025-13-02T03:04:05.120Z"), false},
        {"timestamp with an offset, read as the decoder reads it",
         edited("2025-01-02T03:04:05.120Z", "2025-01-02T05:04:05.120+02:00"), true},
        {"unknown kind", edited(R"("kind":"stdout")", R"("kind":"Stdout")"), false},
        {"kind as a map", edited(R"("kind":"stdout")", R"("kind":{"stdout":null})"), false},
        {"raw control byte", edited("\"data\":\"ok\"", "\"data\":\"o\tk\""), false},
        {"bad escape", edited("\"data\":\"ok\"", R"("data":"o\k")"), false},
        {"torn", kWriterLine.substr(0, kWriterLine.size() / 2), false},
        {"trailing bytes", kWriterLine + "}", false},
        {"missing payload",
         edited(R"(,"payload":{"data":"ok","encoding":"utf-8","stream":"stdout","truncated":false})", ""), false},
        {"array form", "[\"tavrin.execution.v1\",\"evt_1\",1]", false},
        {"payload nested deeply",
         edited(R"("truncated":false)", "\"truncated\":" + std::string(70, '[') + std::string(70, ']')), false},
        {"payload nested too deeply",
         edited(R"("truncated":false)", "\"truncated\":" + std::string(200, '[') + std::string(200, ']')), false},
    };
    // Every kind, each with a payload that carries text.
    for (const auto& name : json::Codec<EventKind>::names)
        rows.push_back(
            {std::string("kind ") + std::string(name),
             text_of(session_event(20, *json::enum_from_name<EventKind>(name), {{"data", tricky}, {"n", 1}})), true});

    // Three things are checked for each row: the scanner answers exactly where expected, its
    // answer equals the decoder's, and count_line gives the same result whichever path it took.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what + ": " + row.line);
        const std::optional<EventCounts> scanned = scan_event_counts(row.line);
        const CountedLine reference = decoded(row.line);
        EXPECT_EQ(scanned.has_value(), row.scanned);
        if (scanned) {
            // A line the decoder refuses must not be answered by the scanner, or damage in a
            // journal would be counted as an event.
            ASSERT_EQ(reference.outcome, CountedLine::Outcome::Counted) << reference.reason;
            EXPECT_EQ(*scanned, reference.counts);
        }
        // Also run for the rows left to the decoder, where the fallback has to bring back the same
        // reason text.
        const CountedLine counted = count_line(row.line);
        EXPECT_EQ(describe(counted), describe(reference));
    }
    // A few figures in full, not only as the decoder gives them.
    EXPECT_EQ(scan_event_counts(stdout_line(2, tricky))->payload_bytes, tricky.size());
    // The bytes member wins over the length of data, 40 against 5.
    EXPECT_EQ(scan_event_counts(terminal)->payload_bytes, 40u);
    // The count is the byte_length member, not the worker sequence of 5.
    EXPECT_EQ(scan_event_counts(worker_input)->payload_bytes, 12u);
    EXPECT_EQ(scan_event_counts(unwritten_escapes)->payload_bytes, 1u + 1 + 2 + 3 + 1);
    EXPECT_EQ(scan_event_counts(text_of(max_sequence))->sequence, UINT64_MAX);
}

TEST(JournalLineScanner, CountsStringsOfEveryLengthAndAlignmentAsTheDecoder) {
    // Text is looked at 16 bytes at a time: escapes, runs of backslashes and the closing
    // quotation mark at every place in a block and across two.
    const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", "\t", "\x01", "/",
                                             "é", "漢", "😀",  "u",  "n",  "\\\\"};
    // A fixed seed gives the same strings in each run, so a failure can be repeated.
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The upper bits are used because the low bits of such a generator repeat after short
        // periods.
        return static_cast<std::size_t>(state >> 33);
    };
    for (int round = 0; round < 3000; ++round) {
        std::string data;
        // 0 to 69 pieces, so the text ranges from empty to several blocks of 16 bytes.
        const std::size_t count = next() % 70;
        for (std::size_t k = 0; k < count; ++k) data += pieces[next() % pieces.size()];
        const std::string line = stdout_line(5, data);
        const auto scanned = scan_event_counts(line);
        ASSERT_TRUE(scanned) << line;
        // The count is of decoded bytes: a line feed takes two characters in the line but counts
        // as one, and the emoji counts as four.
        ASSERT_EQ(scanned->payload_bytes, data.size()) << line;
    }
    // Escapes the writer does not write, after every number of plain bytes.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> escapes = {
        {R"(\u00e9)", 2},         {R"(\u20ac)", 3},
        {R"(\u0041)", 1},         {R"(\/)", 1},
        {R"(\\\\\")", 3},         {R"(\ud83d\ude00)", std::nullopt},
        {R"(\x)", std::nullopt},  {"\x1f", std::nullopt},
        {R"(\u00)", std::nullopt}};
    // Forty lengths push the escape through every offset of a 16-byte block and over more than one
    // block edge.
    for (std::size_t plain = 0; plain < 40; ++plain) {
        for (const auto& [escape, bytes] : escapes) {
            // The q after the escape shows that scanning goes on correctly behind it; it is the +
            // 1 in the expected count.
            const std::string line =
                edited("\"data\":\"ok\"", "\"data\":\"" + std::string(plain, 'p') + escape + "q\"");
            const auto scanned = scan_event_counts(line);
            // An entry without a byte count is one the scanner has to leave alone, either because
            // the decoder must judge it or because it is no valid escape.
            EXPECT_EQ(scanned.has_value(), bytes.has_value()) << line;
            if (scanned && bytes) {
                // With 5 plain bytes and the escaped euro sign this is 5 + 3 + 1 = 9.
                EXPECT_EQ(scanned->payload_bytes, plain + *bytes + 1) << line;
            }
            EXPECT_EQ(describe(count_line(line)), describe(decoded(line))) << line;
        }
    }
}

// Tries lines close to valid ones, where a scanner that skips a check would differ from the
// decoder. The two base lines cover an execution id, escapes, multi-byte text, a bytes member and
// a nested payload.
TEST(JournalLineScanner, EveryOneByteEditCountsAsTheDecoderOrFallsBack) {
    const std::vector<std::string> lines = {
        text_of(with_execution(
            session_event(
                1234, EventKind::Stdout,
                {{"data", "a\"\\\n\x01é漢😀"}, {"encoding", "utf-8"}, {"stream", "stdout"}, {"truncated", false}}),
            "exec_1")),
        text_of(session_event(56, EventKind::TerminalOutput,
                              {{"binary", false},
                               {"bytes", 305},
                               {"data", "x\ty"},
                               {"extra", {{"k", {1, -2.5, nullptr}}}},
                               {"worker_sequence", 9}})),
    };
    std::size_t scanned = 0;
    std::size_t edits = 0;
    for (const std::string& line : lines) {
        auto check = [&](const std::string& edit, const std::string& what) {
            ++edits;
            const CountedLine got = count_line(edit);
            const CountedLine want = decoded(edit);
            // Inside a lambda the ASSERT leaves the lambda only, so the remaining edits still run
            // and are reported.
            ASSERT_EQ(describe(got), describe(want)) << what << ": " << edit;
            if (scan_event_counts(edit)) ++scanned;
        };
        for (std::size_t at = 0; at < line.size(); ++at) {
            // Each position gets one deletion and 255 replacements, 256 edits for each byte of the
            // line.
            std::string edit = line;
            edit.erase(at, 1);
            check(edit, "without byte " + std::to_string(at));
            for (int b = 0; b < 256; ++b) {
                // Putting the same byte back would test the unedited line again.
                if (static_cast<char>(b) == line[at]) continue;
                edit = line;
                edit[at] = static_cast<char>(b);
                check(edit, "byte " + std::to_string(at) + " as " + std::to_string(b));
            }
        }
    }
    // The scanner answers for many of the edits, not only for the untouched lines.
    EXPECT_GT(scanned, edits / 20) << scanned << " of " << edits;
}

// What the exact scanner says of a line, against decoding it and writing the event again.
enum class Exact {
    Passes,        // the scanner answers: the line is the text of the event it decodes to
    Differs,       // it must not: the line does not decode, or its event's text is other bytes
    Conservative,  // the event's text would be the same bytes, but the scanner leaves it to the decoder
};

// Whether decoding the line and writing its event gives back the same bytes.
bool round_trips(const std::string& line) {
    // Invalid UTF-8 is ruled out before decoding, so it counts as not round-tripping whatever the
    // decoder would make of it.
    if (!platform::is_valid_utf8(line)) return false;
    auto parsed = protocol::read_event_text(line);
    return parsed && protocol::event_text(*parsed) == line;
}

// A line the exact scanner passes must be the text of its event, with the scanned sequence.
void expect_exact_or_fallback(const std::string& line, const std::string& what) {
    const std::optional<std::uint64_t> exact = scan_exact_event(line);
    // No answer is acceptable here, because the line then goes to the decoder. The rows that must
    // be answered are checked separately by the callers.
    if (!exact) return;
    auto parsed = protocol::read_event_text(line);
    ASSERT_TRUE(parsed) << what << ": " << line;
    EXPECT_EQ(protocol::event_text(*parsed), line) << what;
    EXPECT_EQ(parsed->sequence, *exact) << what;
}

// scan_exact_event is stricter than scan_event_counts: it may answer only if writing the decoded
// event would give the same bytes. An escaped solidus or a timestamp with an offset is counted by
// the one scanner and left to the decoder by the other.
TEST(ExactJournalLine, PassesTheWritersOwnTextsAndLeavesEveryOtherFormToTheDecoder) {
    std::string controls;
    // Adds the 32 bytes from 0x00 to 0x1f one by one; the zero byte stays in the string because it
    // is appended as a character, not read from a literal.
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    const std::string tricky = "q\"b\\s/" + controls + "\x7f" + "é漢字😀 end";
    auto at = [](std::int64_t s, std::uint32_t n) {
        auto e = session_event(3, EventKind::Stdout, {{"data", "x"}});
        e.timestamp = platform::Timestamp{s, n};
        return text_of(e);
    };
    auto ids = [](std::string id) {
        auto e = with_execution(session_event(4, EventKind::Stdout, {{"data", "abc"}}), id);
        // Together with the execution id, seven string members hold the same awkward text, so a
        // member whose escapes were not checked would stand out.
        e.client_id = e.correlation_id = e.session_id = e.lane_id = e.protocol_version = e.event_id = id;
        return text_of(e);
    };
    std::string flood;  // what `yes` prints
    // 4096 bytes of text with 2048 line feeds. Each line feed is written as two characters, so the
    // string takes 6144 characters in the line.
    for (int k = 0; k < 2048; ++k) flood += "y\n";
    // A payload with a nested object, `from` replaced by `to`.
    auto nested = [](const std::string& from, const std::string& to) {
        std::string s = text_of(session_event(15, EventKind::ResourceUpdate, {{"a", {{"x", 1}, {"y", 2}}}}));
        // The inner object is written as {"x":1,"y":2}; the edits reorder, repeat or escape its
        // keys to show that key order is checked below the top level of the payload as well.
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    struct Row {
        std::string what;
        std::string line;
        Exact expect;
    };
    // The integer rows mark where the scanner stops answering: 19 digits pass without a sign, and
    // 18 digits after a minus. One digit more in either case, like a fraction, is Conservative,
    // since such a number may or may not come back as the same text.
    std::vector<Row> rows = {
        {"stdout, plain", stdout_line(1, "hello"), Exact::Passes},
        {"stdout, every control byte, quotes, backslashes, multi-byte text", stdout_line(2, tricky), Exact::Passes},
        {"stdout, empty data", stdout_line(2, ""), Exact::Passes},
        {"a pipe flood's chunk", stdout_line(3, flood), Exact::Passes},
        {"escapes in every string member", ids("id_\"\\\n\x01/é"), Exact::Passes},
        {"terminal output",
         text_of(session_event(11, EventKind::TerminalOutput, protocol::worker_output_payload(4096, tricky, true, 17))),
         Exact::Passes},
        {"integers, negative ones, nested containers",
         text_of(session_event(15, EventKind::ResourceUpdate,
                               {{"a", {{"data", "x"}, {"deep", {{"k", {nullptr, true, false, -12, 0, 12}}}}}},
                                {"max", 9999999999999999999ull},
                                {"min", -999999999999999999LL},
                                {"z", nlohmann::json::array()},
                                {"zz", nlohmann::json::object()}})),
         Exact::Passes},
        {"payload null", text_of(session_event(16, EventKind::Stdout, nullptr)), Exact::Passes},
        {"payload text", text_of(session_event(16, EventKind::Stdout, "da\nta")), Exact::Passes},
        {"payload array", text_of(session_event(16, EventKind::Stdout, nlohmann::json::array({{{"b", 1}, {"a", 2}}}))),
         Exact::Passes},
        {"largest sequence", text_of(session_event(UINT64_MAX, EventKind::Stdout, {{"data", "m"}})), Exact::Passes},
        {"whole seconds", at(1735787045, 0), Exact::Passes},
        {"milliseconds", at(1735787045, 120000000), Exact::Passes},
        {"microseconds", at(1735787045, 123456000), Exact::Passes},
        {"nanoseconds", at(1735787045, 5), Exact::Passes},
        {"a year before 1970", at(-100000000, 7000), Exact::Passes},
        // Forms the decoder reads into an event whose text is other bytes.
        {"escaped solidus", edited(R"("data":"ok")", R"("data":"o\/k")"), Exact::Differs},
        {"escaped letter", edited(R"("data":"ok")", R"("data":"\u006fk")"), Exact::Differs},
        {"escaped multi-byte character", edited(R"("data":"ok")", R"("data":"\u00e9k")"), Exact::Differs},
        {"line feed as \\u000a", edited(R"("data":"ok")", R"("data":"o\u000ak")"), Exact::Differs},
        {"tab as \\u0009", edited(R"("data":"ok")", R"("data":"o\u0009k")"), Exact::Differs},
        {"control byte in capital hex", edited(R"("data":"ok")", R"("data":"o\u001Fk")"), Exact::Differs},
        {"escaped surrogates", edited(R"("data":"ok")", R"("data":"\ud83d\ude00")"), Exact::Differs},
        {"escape in an id", edited(R"("lane_id":"lane_1")", R"("lane_id":"lane\u005f1")"), Exact::Differs},
        {"escape in the protocol version", edited("tavrin.execution.v1", R"(tavrin\/execution.v1)"), Exact::Differs},
        {"fraction with a trailing zero", edited(R"("truncated":false)", R"("truncated":1.50)"), Exact::Differs},
        {"fraction of a whole number", edited(R"("truncated":false)", R"("truncated":2.0)"), Exact::Conservative},
        {"fraction", edited(R"("truncated":false)", R"("truncated":-0.25)"), Exact::Conservative},
        {"minus zero", edited(R"("truncated":false)", R"("truncated":-0)"), Exact::Differs},
        {"negative beyond 64 bits", edited(R"("truncated":false)", R"("truncated":-9999999999999999999)"),
         Exact::Differs},
        {"negative of 19 digits", edited(R"("truncated":false)", R"("truncated":-1000000000000000000)"),
         Exact::Conservative},
        {"twenty digits", edited(R"("truncated":false)", R"("truncated":18446744073709551615)"), Exact::Conservative},
        {"exponent", edited(R"("truncated":false)", R"("truncated":1e3)"), Exact::Differs},
        {"timestamp with an offset", edited("2025-01-02T03:04:05.120Z", "2025-01-02T05:04:05.120+02:00"),
         Exact::Differs},
        {"timestamp with a short fraction", edited("2025-01-02T03:04:05.120Z", "2025-01-02T03:04:05.12Z"),
         Exact::Differs},
        {"timestamp with a lower-case z", edited("2025-01-02T03:04:05.120Z", "2025-01-02T03:04:05.120z"),
         Exact::Differs},
        {"timestamp with a space", edited("2025-01-02T03:04:05.120Z", "2025-01-02 03:04:05.120Z"), Exact::Differs},
        {"nested keys out of order", nested(R"("x":1,"y":2)", R"("y":2,"x":1)"), Exact::Differs},
        {"nested key twice", nested(R"("y":2)", R"("x":2)"), Exact::Differs},
        {"escaped nested key", nested(R"("x")", R"("\u0078")"), Exact::Differs},
        {"payload keys out of order", edited(R"("data":"ok","encoding":"utf-8")", R"("encoding":"utf-8","data":"ok")"),
         Exact::Differs},
        {"payload key twice", edited(R"("data":"ok")", R"("data":"ok","data":"longer text")"), Exact::Differs},
        {"execution id null", edited(R"("lane_id")", R"("execution_id":null,"lane_id")"), Exact::Differs},
        {"an unknown member", edited(R"("lane_id")", R"("note":1,"lane_id")"), Exact::Differs},
        {"white space", edited("\"sequence\":7", "\"sequence\": 7"), Exact::Differs},
        {"white space after the object", kWriterLine + " ", Exact::Differs},
        {"sequence with a leading zero", edited("\"sequence\":7", "\"sequence\":07"), Exact::Differs},
        {"unknown kind", edited(R"("kind":"stdout")", R"("kind":"Stdout")"), Exact::Differs},
        {"raw control byte", edited(R"("data":"ok")", "\"data\":\"o\tk\""), Exact::Differs},
        {"torn", kWriterLine.substr(0, kWriterLine.size() / 2), Exact::Differs},
        {"trailing bytes", kWriterLine + "}", Exact::Differs},
        {"not UTF-8 in a text", edited(R"("data":"ok")", "\"data\":\"o\xffk\""), Exact::Differs},
        {"a character cut short", edited(R"("data":"ok")", "\"data\":\"o\xe6\xbck\""), Exact::Differs},
        {"not UTF-8 after plain text",
         edited(R"("data":"ok")", "\"data\":\"" + std::string(40, 'p') + "\xc3\x28" + std::string(40, 'q') + "\""),
         Exact::Differs},
    };
    // Here n is negative, so each kind is also tried with a signed number beside the escaped text.
    for (const auto& name : json::Codec<EventKind>::names)
        rows.push_back(
            {std::string("kind ") + std::string(name),
             text_of(session_event(20, *json::enum_from_name<EventKind>(name), {{"data", tricky}, {"n", -1}})),
             Exact::Passes});

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what + ": " + row.line);
        // The two expectations together tell the three values apart: Passes needs an answer and a
        // round trip, Conservative a round trip without an answer, and Differs neither.
        EXPECT_EQ(scan_exact_event(row.line).has_value(), row.expect == Exact::Passes);
        EXPECT_EQ(round_trips(row.line), row.expect != Exact::Differs);
        expect_exact_or_fallback(row.line, row.what);
    }
}

// Works from both sides: random texts made by the writer must be answered, while texts with other
// escapes and one-byte edits must not be answered unless they are still the writer's own form.
TEST(ExactJournalLine, PassesEveryTextTheWriterMakesOfRandomOutputAndNoEditThatChangesIt) {
    // Output of every control byte, quotes, backslashes and multi-byte text at every place in a
    // block of 16 and across two.
    const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", "\t", "\x01", "\x1f", "/",  "\x7f",
                                             "é", "漢", "😀",  "u",  "n",  "\\\\", "\b",   "\f", "\r"};
    // Another fixed seed than in the counting test, so the strings differ from those but repeat in
    // each run.
    std::uint64_t state = 777;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::size_t>(state >> 33);
    };
    for (int round = 0; round < 3000; ++round) {
        std::string data;
        const std::size_t count = next() % 70;
        for (std::size_t k = 0; k < count; ++k) data += pieces[next() % pieces.size()];
        const std::string line = stdout_line(5, data);
        // Comparing the optional with 5 fails on a missing answer as well as on a wrong sequence.
        ASSERT_EQ(scan_exact_event(line), 5u) << line;
    }
    // Escapes the writer does not write, after every number of plain bytes.
    for (std::size_t plain = 0; plain < 40; ++plain) {
        for (const std::string escape : {R"(\/)", R"(\u0041)", R"(\u000a)", R"(\u000D)", R"(\u00e9)"}) {
            const std::string line = edited(R"("data":"ok")", "\"data\":\"" + std::string(plain, 'p') + escape + "q\"");
            EXPECT_FALSE(scan_exact_event(line)) << line;
            // Confirms that the refusal is needed and not just cautious: writing the event again
            // gives other bytes.
            EXPECT_FALSE(round_trips(line)) << line;
        }
    }
    // Every one-byte edit of two lines: whatever passes is the text of the event it decodes to.
    const std::vector<std::string> lines = {
        text_of(with_execution(
            session_event(
                1234, EventKind::Stdout,
                {{"data", "a\"\\\n\x01é漢😀"}, {"encoding", "utf-8"}, {"stream", "stdout"}, {"truncated", false}}),
            "exec_1")),
        text_of(session_event(56, EventKind::TerminalOutput,
                              {{"binary", false},
                               {"bytes", 305},
                               {"data", "x\ty"},
                               {"extra", {{"k", {1, -2, nullptr}}, {"m", "\x1f"}}},
                               {"worker_sequence", 9}})),
    };
    std::size_t passed = 0;
    std::size_t edits = 0;
    for (const std::string& line : lines) {
        // The unedited lines must pass, or the edits would start from a form the scanner never
        // answers.
        ASSERT_TRUE(scan_exact_event(line)) << line;
        auto check = [&](const std::string& edit, const std::string& what) {
            ++edits;
            // An edit that breaks a multi-byte character must be refused by the scanner itself, so
            // no earlier UTF-8 check of the line is assumed.
            if (!platform::is_valid_utf8(edit)) {
                EXPECT_FALSE(scan_exact_event(edit)) << what << ": " << edit;
                return;
            }
            expect_exact_or_fallback(edit, what);
            if (scan_exact_event(edit)) ++passed;
        };
        for (std::size_t at = 0; at < line.size(); ++at) {
            std::string edit = line;
            edit.erase(at, 1);
            check(edit, "without byte " + std::to_string(at));
            for (int b = 0; b < 256; ++b) {
                if (static_cast<char>(b) == line[at]) continue;
                // Starts from the untouched line again, because the string still holds the
                // deletion or the previous replacement.
                edit = line;
                edit[at] = static_cast<char>(b);
                check(edit, "byte " + std::to_string(at) + " as " + std::to_string(b));
            }
        }
    }
    // Many edits still pass (a changed letter of a text), not only the untouched lines.
    EXPECT_GT(passed, edits / 20) << passed << " of " << edits;
}

class JournalPartTest : public StoreTest {
protected:
    // The counts of the journal's first `end` bytes (all of it by default) through the reader
    // under test.
    JournalCounts count(std::optional<std::uint64_t> end = std::nullopt,
                        std::function<bool(const EventCounts&)> keep = nullptr) const {
        const int fd = ::open(journal().c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        // Without an end the whole file is counted, and an empty keep function asks for no events
        // to be kept.
        auto counted = count_journal_part(fd, end.value_or(fs::file_size(journal())), keep);
        ::close(fd);
        EXPECT_TRUE(counted) << counted.error().message();
        // After an error the empty counts let the caller's comparison fail in the usual way,
        // instead of reading a result that is not there.
        return counted ? *counted : JournalCounts{};
    }
    void write(const std::string& text) const {
        // Opening replaces the old content, so a test can write a second journal. Binary mode
        // keeps line ends and the offsets computed from the text unchanged.
        std::ofstream out(journal(), std::ios::binary);
        out << text;
    }
};

// The same counts by decoding every line of `text` (whose lines all end with a line feed).
JournalCounts decoded_counts(std::string_view text, const std::function<bool(const EventCounts&)>& keep = nullptr) {
    JournalCounts out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The final line feed is a real precondition: with nl at npos the sum wraps to 0, nothing
        // is removed and the loop does not end.
        text.remove_prefix(nl + 1);
        // One carriage return before the line feed belongs to the line end, so it is missing from
        // the text of a damaged line, too.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The index starts at 0 and counts blank and damaged lines as well, so it gives a line's
        // place in the part rather than its event number.
        const std::uint64_t index = out.lines++;
        const CountedLine c = decoded(line);
        if (c.outcome == CountedLine::Outcome::Damaged) out.damaged.push_back({index, std::string(line), c.reason});
        if (c.outcome != CountedLine::Outcome::Counted) continue;
        // Equal sequences are disorder as well. Blank and damaged lines were skipped above, so
        // gaps they leave do not matter.
        if (out.last_sequence && c.counts.sequence <= *out.last_sequence) out.in_order = false;
        if (!out.first_sequence) out.first_sequence = c.counts.sequence;
        // Takes the latest sequence, not the highest: 5, 3, 4 ends with 4 and in_order false.
        out.last_sequence = c.counts.sequence;
        if (c.counts.kind == EventKind::Stdout || c.counts.kind == EventKind::Stderr ||
            c.counts.kind == EventKind::TerminalOutput)
            out.output_bytes += c.counts.payload_bytes;
        if (c.counts.kind == EventKind::InputWritten) out.input_bytes += c.counts.payload_bytes;
        // The line was decoded once already with outcome Counted, so decoding it again yields an
        // event and the dereference holds.
        if (keep && keep(c.counts)) out.kept.push_back(*protocol::read_event_text(line));
    }
    return out;
}

void expect_same(const JournalCounts& got, const JournalCounts& want, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(got.lines, want.lines);
    EXPECT_EQ(got.first_sequence, want.first_sequence);
    EXPECT_EQ(got.last_sequence, want.last_sequence);
    EXPECT_EQ(got.in_order, want.in_order);
    EXPECT_EQ(got.input_bytes, want.input_bytes);
    EXPECT_EQ(got.output_bytes, want.output_bytes);
    // Must be fatal, since the loop below uses one index for both lists.
    ASSERT_EQ(got.damaged.size(), want.damaged.size());
    for (std::size_t i = 0; i < got.damaged.size(); ++i) {
        EXPECT_EQ(got.damaged[i].index, want.damaged[i].index);
        EXPECT_EQ(got.damaged[i].text, want.damaged[i].text);
        EXPECT_EQ(got.damaged[i].reason, want.damaged[i].reason);
    }
    EXPECT_EQ(got.kept, want.kept);
}

// Lines of events 1..count of mixed kinds, each about `size` bytes of text.
std::vector<std::string> mixed_lines(std::uint64_t count, std::size_t size) {
    std::vector<std::string> lines;
    // 13 bytes with three characters that need an escape and three multi-byte ones. Repeating
    // whole units never cuts a character, so the text may exceed the asked size: 600 becomes 47 *
    // 13 = 611.
    const std::string unit = "y\n\"é漢😀\\";
    for (std::uint64_t s = 1; s <= count; ++s) {
        std::string data;
        while (data.size() < size) data += unit;
        protocol::TavrinEvent e;
        // Of five events in a row two are stdout, one is terminal output, and the input and
        // completion events are short lines without the text. Both byte totals and the keep
        // function therefore have something to find.
        switch (s % 5) {
            case 0:
                e = session_event(s, EventKind::TerminalOutput, protocol::worker_output_payload(s, data, false, s));
                break;
            case 1:
                e = session_event(s, EventKind::InputWritten, protocol::input_written_payload(s));
                break;
            case 2:
                e = session_event(s, EventKind::ExecutionCompleted, protocol::execution_completed_payload(0));
                break;
            default:
                e = session_event(s, EventKind::Stdout, protocol::stream_chunk_payload("stdout", data));
        }
        // Each element ends with its own line feed, which joined() and the edits in the tests
        // depend on.
        lines.push_back(protocol::journal_line(e));
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
}

TEST_F(JournalPartTest, CountsDamagedBlankAndKeptLinesAsDecodingEveryLine) {
    // lines[i] holds event i + 1, so the edits below hit events 11 to 16 and the last one, 3000.
    std::vector<std::string> lines = mixed_lines(3000, 600);
    lines[10] = "{\"protocol_version\":\"tavrin.execution.v1\",\"event_id\n";  // torn
    lines[11] = "\n";
    lines[12] = "  \t\n";
    // Only a carriage return before the line feed: this line must still be counted, not reported
    // as damaged.
    lines[13].insert(lines[13].size() - 1, "\r");
    lines[14] = "\xff\xfe" + lines[14];
    // A stray byte between the closing brace and the line feed, which makes the line damaged
    // although its event is complete.
    lines[15].insert(lines[15].size() - 1, "x");
    lines[2999] = lines[2999].substr(0, 40) + "\n";
    const std::string text = joined(lines);
    write(text);
    auto keep = [](const EventCounts& c) { return c.sequence > 2900 && c.kind == EventKind::ExecutionCompleted; };
    const JournalCounts got = count(std::nullopt, keep);
    expect_same(got, decoded_counts(text, keep), "mixed");
    // The torn line, the one with invalid UTF-8, the one with a trailing x and the shortened last
    // line. The two blank lines are not among them.
    EXPECT_EQ(got.damaged.size(), 4u);
    // Completion events have sequences that leave 2 when divided by 5: 2902, 2907 and so on to
    // 2997, which makes 20.
    EXPECT_EQ(got.kept.size(), 20u);
    // The events lost to damage leave gaps, but the sequences that remain still rise.
    EXPECT_TRUE(got.in_order);

    // A part ending before the file does, at a line's start.
    const std::uint64_t end = text.find(lines[2000]);
    expect_same(count(end), decoded_counts(std::string_view(text).substr(0, end)), "a part");
}

TEST_F(JournalPartTest, APartOverTheThreadedSizeCountsAsOneReadAndSeesDisorderAcrossPieces) {
    // The edges in this test are multiples of this size. They have to match the pieces of the
    // reader under test, or the edits below would miss the places they are meant for.
    constexpr std::uint64_t kPiece = 1 << 20;
    std::vector<std::string> lines = mixed_lines(12000, 7800);
    // A line long enough to span several pieces.
    lines[500] = stdout_line(501, std::string(3 * kPiece, 'L')) + "\n";
    std::string text = joined(lines);
    // Guards the premise of the test. A text of 7800 bytes is 600 units, each written as 16
    // characters, so about 7200 long lines of 9600 characters give some 69 million, just above the
    // 67108864 required.
    ASSERT_GT(text.size(), 64u << 20);
    // A (blank) line that starts exactly at an edge.
    {
        // The search starts three bytes before the edge, which leaves room for at least one space
        // and the line feed.
        const std::size_t before = text.rfind('\n', 40 * kPiece - 3);
        // The spaces are counted so that the new line feed is the last byte before the edge, at 40
        // * kPiece - 1, and the following line starts on the edge itself.
        text.insert(before + 1, std::string(40 * kPiece - before - 2, ' ') + "\n");
        ASSERT_EQ(text[40 * kPiece - 1], '\n');
    }
    // Damaged lines at piece edges: the line across an edge, and the one after it.
    for (std::uint64_t edge : {10 * kPiece, 30 * kPiece, 50 * kPiece}) {
        // Searching back from edge - 2 finds a line that starts at least one byte before the edge.
        const std::size_t across = text.rfind('\n', edge - 2) + 1;
        // Falls into the name of the first member, so that member is missing and an unknown one
        // stands in its place. The length stays the same and no later offset moves.
        text[across + 5] = '#';
        const std::size_t after = text.find('\n', edge) + 1;
        // Overwrites the opening quotation mark of the first name, so this line is not even JSON.
        text[after + 1] = '#';
    }
    write(text);
    // Picks events that lie a thousand apart, so kept events come from many pieces and must be
    // returned in journal order.
    auto keep = [](const EventCounts& c) { return c.sequence % 1000 == 2; };
    const JournalCounts got = count(std::nullopt, keep);
    expect_same(got, decoded_counts(text, keep), "large");
    // Three edges with two damaged lines each. A line read by both neighbouring pieces, or by
    // neither, would change this number or the line count.
    EXPECT_EQ(got.damaged.size(), 6u);
    EXPECT_TRUE(got.in_order);

    // The first line of a piece numbered below the last line of the piece before: each piece is
    // in order on its own.
    const std::size_t edge = text.find('\n', 20 * kPiece - 1) + 1;
    // The searched text is 11 characters long, so this is the position of the first digit.
    const std::size_t at = text.find("\"sequence\":", edge) + 11;
    const std::size_t digits = text.find(',', at) - at;
    const std::string lower = std::to_string(std::stoull(text.substr(at, digits)) - 2);
    // With as many digits as before, the replacement moves no byte and the line still starts where
    // it did at the edge.
    ASSERT_EQ(lower.size(), digits);
    std::string swapped = text;
    swapped.replace(at, digits, lower);
    write(swapped);
    const JournalCounts disordered = count();
    expect_same(disordered, decoded_counts(swapped), "out of order at a piece's edge");
    // Found only if the last sequence of one piece is compared with the first of the next when
    // their counts are joined.
    EXPECT_FALSE(disordered.in_order);
}

}  // namespace
