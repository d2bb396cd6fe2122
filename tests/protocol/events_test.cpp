/*
 * Holds the event format and the rules built on it to exact bytes and values. An event has two
 * written forms: the text form in field order, used for journal lines, and the value form with
 * sorted keys; the tests check that both agree with the length measure, the splicing function and
 * the readers. Later tests cover replay paging, the bounded log, journal ordering, and the
 * catalogue that maps worker reports to event kinds and payloads. Nearly all of them start from
 * `sample_event` and change one thing, so its contents are woven into many expected strings.
 */
#include "protocol/events.hpp"

using namespace tavrin::protocol;
namespace json = tavrin::json;
namespace platform = tavrin::platform;

namespace {

// A bad literal is recorded as a test failure, but the helper still returns a default timestamp,
// since it returns a value and so cannot use a fatal ASSERT.
platform::Timestamp at(std::string_view text) {
    auto t = platform::parse_rfc3339(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t ? *t : platform::Timestamp{};
}

// The shared starting event. `execution_id` is left unset so that tests can add it, and
// `protocol_version` keeps its default. The payload gets "b" before "a" on purpose: the JSON
// object sorts its keys, so "a" is written first.
TavrinEvent sample_event() {
    TavrinEvent e;
    e.event_id = "evt_1";
    e.sequence = 7;
    e.timestamp = at("2025-03-01T12:00:00.120Z");
    e.client_id = "cli_1";
    e.correlation_id = "corr_1";
    e.session_id = "sess_1";
    e.lane_id = "L";
    e.kind = EventKind::Stdout;
    e.payload = nlohmann::json::object();
    e.payload["b"] = 1;
    e.payload["a"] = nullptr;
    return e;
}

// The order matters in two ways: the decoder lists the names like this in its unknown-variant
// message, and the `EventKindNames` test takes a name's position as its enum value. A new kind
// must be added at the matching place.
const char* const kAllKinds =
    "`client_registered`, `session_creating`, `session_created`, `session_attached`, `session_detached`, "
    "`session_resized`, `execution_accepted`, `process_starting`, `process_started`, `stdout`, `stderr`, "
    "`terminal_output`, `input_requested`, `input_written`, `approval_requested`, `approval_resolved`, "
    "`resource_update`, `process_exited`, `process_interrupted`, `process_terminated`, `execution_timed_out`, "
    "`checkpoint_creating`, `checkpoint_created`, `resume_started`, `resume_completed`, `runtime_warning`, "
    "`runtime_error`, `execution_completed`, `session_closed`, `daemon_starting`, `daemon_ready`, "
    "`daemon_restart_detected`, `recovery_scan_started`, `recovery_record_loaded`, `recovery_status_determined`, "
    "`process_identity_mismatch`, `session_recovered`, `session_recovery_limited`, `session_unrecoverable`, "
    "`stale_socket_removed`, `startup_lock_acquired`, `startup_lock_contended`, `access_grant_created`, "
    "`access_grant_revoked`, `access_grant_expired`, `authorization_allowed`, `authorization_denied`, "
    "`unauthorized_operation_attempted`";

TEST(TavrinEventForms, GoldenTextValueAndMeasureAgree) {
    const TavrinEvent e = sample_event();
    const std::string text = event_text(e);
    EXPECT_EQ(text, R"({"protocol_version":"tavrin.execution.v1","event_id":"evt_1","sequence":7,)"
                    R"("timestamp":"2025-03-01T12:00:00.120Z","client_id":"cli_1","correlation_id":"corr_1",)"
                    R"("session_id":"sess_1","lane_id":"L","kind":"stdout","payload":{"a":null,"b":1}})");
    EXPECT_EQ(journal_line(e), text + "\n");
    // The measured length must equal the real one exactly, because the replay tests below derive
    // their byte budgets from it.
    EXPECT_EQ(event_text_length(e), text.size());

    const std::string value_text = json::to_compact(event_value(e));
    EXPECT_EQ(value_text,
              R"({"client_id":"cli_1","correlation_id":"corr_1","event_id":"evt_1","kind":"stdout","lane_id":"L",)"
              R"("payload":{"a":null,"b":1},"protocol_version":"tavrin.execution.v1","sequence":7,)"
              R"("session_id":"sess_1","timestamp":"2025-03-01T12:00:00.120Z"})");
    // Both forms hold the same members with the same spelling, so reordering them cannot change
    // the size.
    EXPECT_EQ(value_text.size(), text.size());

    // Starting from "x" shows that the function appends to the buffer and does not clear it.
    std::string buf = "x";
    append_event_text(buf, e);
    EXPECT_EQ(buf, "x" + text);
}

TEST(TavrinEventForms, ExecutionIdStandsBetweenSessionAndLane) {
    TavrinEvent e = sample_event();
    e.execution_id = "exec_1";
    // The two empty cases differ: an unset `execution_id` leaves its key out of the text, while a
    // null payload is still written as `"payload":null`.
    e.payload = nullptr;
    EXPECT_THAT(event_text(e), ::testing::HasSubstr(R"("session_id":"sess_1","execution_id":"exec_1","lane_id":"L")"));
    EXPECT_THAT(event_text(e), ::testing::EndsWith(R"("payload":null})"));
    EXPECT_EQ(event_value(e)["execution_id"], "exec_1");
    e.payload = nlohmann::json::object();
    EXPECT_THAT(event_text(e), ::testing::EndsWith(R"("payload":{}})"));
}

TEST(TavrinEventForms, EscapesAndTimestamps) {
    TavrinEvent e = sample_event();
    // The explicit length counts bytes, and the two-byte é makes the last two of the eleven. On
    // output the quote, backslash, newline and 0x01 are escaped, while the slash and the é stay as
    // they are.
    e.client_id = std::string("a\"b\\c\nd\x01/\xc3\xa9", 11);
    EXPECT_THAT(event_text(e), ::testing::HasSubstr(R"("client_id":"a\"b\\c\nd\u0001/)"
                                                    "\xc3\xa9\""));
    // In these rows the fraction is dropped when zero and otherwise has three, six or nine digits,
    // the shortest of those that loses nothing: 120,000,000 ns gives .120, 123,456,000 ns gives
    // .123456, and 5 ns needs all nine digits.
    const std::pair<std::uint32_t, const char*> stamps[] = {
        {0, "\"2025-03-01T12:00:00Z\""},
        {120'000'000, "\"2025-03-01T12:00:00.120Z\""},
        {123'456'000, "\"2025-03-01T12:00:00.123456Z\""},
        {5, "\"2025-03-01T12:00:00.000000005Z\""},
    };
    for (const auto& [nanos, want] : stamps) {
        e.timestamp = at("2025-03-01T12:00:00Z");
        e.timestamp.nanos = nanos;
        EXPECT_THAT(event_text(e), ::testing::HasSubstr(std::string("\"timestamp\":") + want));
    }
}

// Replay answers are spliced from the kept compact texts: the reordering must give exactly the
// bytes the event's value writes, whatever the payload holds.
TEST(TavrinEventForms, ValueTextFromTheCompactTextIsTheValueForm) {
    // The events are chosen to mislead a scanner that looks for braces, commas and quotes: these
    // characters appear inside strings, in nested payloads and in plain string payloads, where
    // they must not be taken for structure.
    std::vector<TavrinEvent> cases;
    cases.push_back(sample_event());
    TavrinEvent e = sample_event();
    e.execution_id = "exec_1";
    e.payload = nullptr;
    cases.push_back(e);
    e.payload = nlohmann::json::parse(
        R"({"z":[1,{"b":"}],","a":"{\"x\":1}"}],"data":"tick\n\u0001 \"q\" \\ é","n":-3,"f":0.5,"e":{}})");
    cases.push_back(e);
    e.payload = nlohmann::json::array({"a,b", nlohmann::json::object(), 7});
    e.client_id = std::string("a\"b\\c\nd\x01,}{", 12);
    cases.push_back(e);
    e.payload = "plain";
    e.kind = EventKind::TerminalOutput;
    cases.push_back(e);
    // Runs of backslashes before a quotation mark, escaped or closing.
    e.client_id = "ends\\\\";
    // A quote closes a string when an even number of backslashes stands before it. The lane id
    // below is one backslash, written as `"\\"`: two backslashes, then a closing quote. This
    // correlation id holds escaped quotes after longer runs, so looking at just the one character
    // before a quote would give the wrong answer.
    e.correlation_id = "\\\"\\\\\"";
    e.lane_id = "\\";
    cases.push_back(e);
    for (const TavrinEvent& event : cases) {
        const std::string text = event_text(event);
        // The leading bracket proves that the output is appended, and it is taken off again in the
        // size check.
        std::string spliced = "[";
        append_event_value_text(spliced, text);
        EXPECT_EQ(spliced, "[" + json::to_compact(event_value(event))) << text;
        EXPECT_EQ(spliced.size() - 1, text.size());
    }
    // Text not in the writer's own form still comes out in the value form: spaced, a member
    // missing, members in another order, a payload that is not last.
    const std::pair<std::string, std::string> others[] = {
        {R"({ "b" : 1, "a" : [ 2 ] })", R"({"a":[2],"b":1})"},
        {R"({"protocol_version":"v","event_id":"e","sequence":1,"kind":"stdout","payload":{"b":"}"}})",
         R"({"event_id":"e","kind":"stdout","payload":{"b":"}"},"protocol_version":"v","sequence":1})"},
        {R"({"event_id":"e","protocol_version":"v","payload":[1],"sequence":2})",
         R"({"event_id":"e","payload":[1],"protocol_version":"v","sequence":2})"},
        {R"({"payload":{"x":"\"}"},"kind":"k"})", R"({"kind":"k","payload":{"x":"\"}"}})"},
    };
    // For these inputs the expected text is the sorted, compact form, so splicing by fixed field
    // positions would not do. The last row also hides an escaped quote and a brace inside a
    // payload string.
    for (const auto& [text, want] : others) {
        std::string out;
        append_event_value_text(out, text);
        EXPECT_EQ(out, want) << text;
    }
}

TEST(TavrinEventRead, RoundTripsInEveryForm) {
    TavrinEvent e = sample_event();
    // `e` lives outside the loop, so the first pass runs without an execution id and the second
    // adds one to the same event.
    for (bool with_execution : {false, true}) {
        if (with_execution) e.execution_id = "exec_9";
        const std::string text = event_text(e);
        auto from_text = read_event_text(text);
        ASSERT_TRUE(from_text) << from_text.error().message;
        EXPECT_EQ(*from_text, e);
        EXPECT_EQ(event_text(*from_text), text);

        // The value form has its keys in another order, yet reading it and writing the text form
        // again must give the original bytes.
        auto list = events_from_json_value(nlohmann::json::array({event_value(e)}));
        ASSERT_TRUE(list) << list.error().message;
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(event_text((*list)[0]), text);
    }
}

TEST(TavrinEventRead, NormalisingCases) {
    // The base leaves out kind and timestamp and ends in a comma, so each case adds its own
    // ending. The unknown "note" member has to be ignored.
    const std::string base =
        R"({"protocol_version":"tavrin.execution.v1","event_id":"evt_1","sequence":7,"client_id":"cli_1",)"
        R"("correlation_id":"corr_1","session_id":"sess_1","lane_id":"L","payload":{"b":1,"a":null},"note":[1],)";
    // A null execution id is none; an offset is converted to UTC; a kind may be a one-key object.
    auto e = read_event_text(
        base + R"("execution_id":null,"kind":{"stdout":null},"timestamp":"2025-03-01T14:00:00.120+02:00"})");
    // 14:00 at +02:00 is 12:00 UTC, so this equals the sample event, and writing it gives the Z
    // form without a trace of the offset.
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(*e, sample_event());
    EXPECT_EQ(event_text(*e), event_text(sample_event()));

    auto denied = read_event_text(base + R"("kind":"authorization_denied","timestamp":"2025-03-01T12:00:00Z"})");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->kind, EventKind::AuthorizationDenied);
    EXPECT_THAT(event_text(*denied), ::testing::HasSubstr(R"("kind":"authorization_denied")"));

    auto empty = events_from_json_value(nlohmann::json::array());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(TavrinEventRead, FailureTexts) {
    // Changes one member of a valid event. An empty replacement removes the key; other text is
    // parsed as JSON, so a string value needs its own inner quotes, as in "\"Stdout\"".
    auto with = [](std::string_view replace_key, std::string_view replacement) {
        nlohmann::json v = event_value(sample_event());
        if (replacement.empty())
            v.erase(std::string(replace_key));
        else
            v[std::string(replace_key)] = nlohmann::json::parse(replacement);
        return v;
    };
    struct Case {
        nlohmann::json value;
        std::string error;
    };
    const Case cases[] = {
        {with("payload", ""), "missing field `payload`"},
        {[&] {
             // With both `kind` and `event_id` gone, the error names `event_id`, the one that
             // comes earlier in the record.
             auto v = with("kind", "");
             v.erase("event_id");
             return v;
         }(),
         "missing field `event_id`"},
        {with("sequence", "-1"), "invalid value: integer `-1`, expected u64"},
        {with("sequence", "1.0"), "invalid type: floating point `1.0`, expected u64"},
        {with("kind", "\"Stdout\""), std::string("unknown variant `Stdout`, expected one of ") + kAllKinds},
        {with("kind", "5"), "invalid type: integer `5`, expected string or map"},
        {with("kind", "{}"), "invalid value: map, expected map with a single key"},
        {with("correlation_id", "null"), "invalid type: null, expected a string"},
        {with("lane_id", "null"), "invalid type: null, expected a string"},
        {with("execution_id", "3"), "invalid type: integer `3`, expected a string"},
        {with("timestamp", "1"), "invalid type: integer `1`, expected an RFC 3339 formatted date and time string"},
        {with("timestamp", "\"2025-03-01\""), "premature end of input"},
    };
    // The value is dumped on failure, since several rows give the same kind of message for
    // different fields.
    for (const auto& c : cases) {
        auto r = decode_event(c.value);
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error().message, c.error) << c.value.dump();
    }

    // One bad event fails the whole list: in the last row the first event is valid, but the call
    // still returns an error and no partial result. A three-element array is tried as an event by
    // position and is too short for the eleven fields.
    const std::pair<nlohmann::json, std::string> lists[] = {
        {nlohmann::json::object(), "invalid type: map, expected a sequence"},
        {nlohmann::json::array({5}), "invalid type: integer `5`, expected struct TavrinEvent"},
        {nlohmann::json::array({nlohmann::json::array({"tavrin.execution.v1", "evt_1", 1})}),
         "invalid length 3, expected struct TavrinEvent with 11 elements"},
        {nlohmann::json::array({event_value(sample_event()), with("payload", "")}), "missing field `payload`"},
    };
    for (const auto& [value, error] : lists) {
        auto r = events_from_json_value(value);
        ASSERT_FALSE(r) << value.dump();
        EXPECT_EQ(r.error().message, error);
    }

    // Text after a complete event is an error, so a line holding more than one value is not cut
    // short in silence.
    auto trailing = read_event_text(event_text(sample_event()) + " x");
    ASSERT_FALSE(trailing);
    EXPECT_THAT(trailing.error().message, ::testing::StartsWith("trailing characters at line 1 column"));
}

TEST(TavrinEventRead, ArrayFormByPosition) {
    TavrinEvent e = sample_event();
    // The positions follow the written field order, with `execution_id` eighth. It cannot be
    // skipped here as it can in an object, so null holds its place; without it the lane id would
    // be read as the execution id.
    auto v = nlohmann::json::array({"tavrin.execution.v1", "evt_1", 7, "2025-03-01T12:00:00.120Z", "cli_1", "corr_1",
                                    "sess_1", nullptr, "L", "stdout", e.payload});
    auto r = decode_event(v);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, e);
    // One element beyond the eleven is refused, unlike an unknown key in an object, which is
    // ignored.
    v.push_back(1);
    auto extra = decode_event(v);
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().message, "invalid length 12, expected fewer elements in array");
}

TEST(EventKindNames, AllFortyEightReadAndWrite) {
    std::string listed = kAllKinds;
    std::vector<std::string> names;
    // Takes the text between each pair of backticks. Moving on to `end + 1` steps over the closing
    // backtick, which would otherwise be found as the next opening one.
    for (std::size_t pos = 0; (pos = listed.find('`', pos)) != std::string::npos;) {
        const std::size_t end = listed.find('`', pos + 1);
        names.push_back(listed.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    ASSERT_EQ(names.size(), 48u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto kind = json::enum_from_name<EventKind>(names[i]);
        ASSERT_TRUE(kind) << names[i];
        // The enum values must run from 0 without gaps in the listed order: "stdout" is the tenth
        // name, so its value must be 9.
        EXPECT_EQ(static_cast<std::size_t>(*kind), i);
        EXPECT_EQ(json::enum_name(*kind), names[i]);
    }
}

TEST(EventReplayResultRecord, DefaultsAndValueForm) {
    // `events` is required, while `truncated` and `next_since` fall back to false and 0.
    auto r = json::decode<EventReplayResult>(nlohmann::json::parse(R"({"events":[]})"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->truncated);
    EXPECT_EQ(r->next_since, 0u);
    auto missing = json::decode<EventReplayResult>(nlohmann::json::parse(R"({"truncated":true})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `events`");

    EventReplayResult page{{sample_event()}, true, 7};
    const std::string text = json::to_compact(json::to_value(page));
    // Converting to a value first sorts the keys, so `next_since` comes before `truncated`, and
    // the event inside is in its value form too.
    EXPECT_EQ(text, R"({"events":[)" + json::to_compact(event_value(sample_event())) +
                        R"(],"next_since":7,"truncated":true})");
    auto back = json::decode<EventReplayResult>(nlohmann::json::parse(text));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, page);
}

// Gives the replay tests a log of five events that differ just in their sequence, 1 to 5. Being
// one digit long, these keep all five texts the same length, so `one` serves as the size of any of
// them when a budget is worked out.
class ReplayPage : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::uint64_t s = 1; s <= 5; ++s) {
            TavrinEvent e = sample_event();
            e.sequence = s;
            log.push_back(e);
        }
        one = event_text_length(log[0]);
    }
    std::vector<TavrinEvent> log;
    std::size_t one = 0;
};

TEST_F(ReplayPage, CursorsLimitsAndBudget) {
    struct Case {
        std::uint64_t since;
        std::optional<std::uint64_t> limit;
        std::size_t budget;
        std::vector<std::uint64_t> sequences;
        bool truncated;
        std::uint64_t next_since;
    };
    // `since` is exclusive: 2 gives 3, 4, 5. `next_since` is the last sequence returned, or
    // `since` itself when nothing is. `truncated` says whether events were left behind, so limit 1
    // after 3 is truncated because 5 remains, but after 4 it is not. A budget of exactly `2 * one`
    // admits two events, and one byte more does not admit a third. A budget of 1 still returns one
    // event; otherwise a reader could never get past an event larger than the budget.
    const Case cases[] = {
        {0, std::nullopt, 1 << 20, {1, 2, 3, 4, 5}, false, 5},
        {2, std::nullopt, 1 << 20, {3, 4, 5}, false, 5},
        {5, std::nullopt, 1 << 20, {}, false, 5},
        {0, 0, 1 << 20, {}, true, 0},
        {3, 1, 1 << 20, {4}, true, 4},
        {4, 1, 1 << 20, {5}, false, 5},
        {0, std::nullopt, 2 * one, {1, 2}, true, 2},
        {0, std::nullopt, 2 * one + 1, {1, 2}, true, 2},
        {0, std::nullopt, 1, {1}, true, 1},  // the first event always goes in
        {4, std::nullopt, 1, {5}, false, 5},
    };
    for (const auto& c : cases) {
        auto page = replay_page(log, c.since, c.limit, c.budget);
        std::vector<std::uint64_t> got;
        for (const auto& e : page.events) got.push_back(e.sequence);
        EXPECT_EQ(got, c.sequences) << "since " << c.since << " budget " << c.budget;
        EXPECT_EQ(page.truncated, c.truncated) << "since " << c.since << " budget " << c.budget;
        EXPECT_EQ(page.next_since, c.next_since) << "since " << c.since << " budget " << c.budget;
    }
}

TEST_F(ReplayPage, LogKeepsTheNewestTenThousand) {
    std::vector<TavrinEvent> big;
    TavrinEvent e = sample_event();
    // Appends one event more than fits, so exactly one, the oldest with sequence 1, has to go.
    for (std::uint64_t s = 1; s <= kEventLogCapacity + 1; ++s) {
        e.sequence = s;
        append_to_event_log(big, e);
    }
    ASSERT_EQ(big.size(), kEventLogCapacity);
    EXPECT_EQ(big.front().sequence, 2u);
    EXPECT_EQ(big.back().sequence, kEventLogCapacity + 1);
    // A cursor older than the kept log is not an error: the page starts at the oldest event left,
    // here sequence 2, and the reader can notice the gap from the sequence numbers.
    auto page = replay_page(big, 0, 1, 1 << 20);
    ASSERT_EQ(page.events.size(), 1u);
    EXPECT_EQ(page.events[0].sequence, 2u);
}

TEST(JournalOrder, SortsAndKeepsTheFirstOfASequence) {
    std::vector<TavrinEvent> events;
    // The ids show which duplicate survives. Sorting by sequence gives 1b, 1e, 2d, 3a, 3c with
    // ties in arrival order; keeping the first of each leaves b, d, a. A sort that did not
    // preserve that order could keep e or c instead.
    for (auto [seq, id] : std::initializer_list<std::pair<std::uint64_t, const char*>>{
             {3, "a"}, {1, "b"}, {3, "c"}, {2, "d"}, {1, "e"}}) {
        TavrinEvent e = sample_event();
        e.sequence = seq;
        e.event_id = id;
        events.push_back(e);
    }
    order_journal_events(events);
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.event_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "a"}));
}

TEST(EventCatalogue, WorkerKinds) {
    using K = EventKind;
    // Most types map by name alone, but "process.signal" also depends on the payload. A `kind` of
    // "pty_resize" wins even when the signal is "terminate"; otherwise "terminate" means an
    // interrupt, and "kill", a missing signal or a payload that is not an object gives a warning.
    // Matching is case-sensitive, so "Process.Exit" is unknown, and the unknown types here also
    // become `RuntimeWarning` instead of failing.
    const std::tuple<const char*, const char*, K> cases[] = {
        {"process.started", "{}", K::ProcessStarted},
        {"process.output", "{}", K::TerminalOutput},
        {"process.input", "{}", K::InputWritten},
        {"process.waiting_for_input", "{}", K::InputRequested},
        {"process.resource_sample", "{}", K::ResourceUpdate},
        {"process.exit", "{}", K::ProcessExited},
        {"process.cancelled", "{}", K::ProcessTerminated},
        {"process.timeout", "{}", K::ExecutionTimedOut},
        {"process.error", "{}", K::RuntimeError},
        {"session.completed", "{}", K::ExecutionCompleted},
        {"session.worker_reattached", "{}", K::SessionRecovered},
        {"process.signal", R"({"kind":"pty_resize","signal":"terminate"})", K::SessionResized},
        {"process.signal", R"({"signal":"terminate","target":"pty_child"})", K::ProcessInterrupted},
        {"process.signal", R"({"signal":"kill"})", K::RuntimeWarning},
        {"process.signal", "{}", K::RuntimeWarning},
        {"process.signal", R"("terminate")", K::RuntimeWarning},
        {"Process.Exit", "{}", K::RuntimeWarning},
        {"custom.thing", "[1]", K::RuntimeWarning},
    };
    for (const auto& [type, payload, kind] : cases)
        EXPECT_EQ(worker_event_kind(type, nlohmann::json::parse(payload)), kind) << type << " " << payload;
}

TEST(EventCatalogue, WorkerPayloads) {
    // The worker's sequence is added to object payloads as an extra member. Strings, arrays and
    // null have no place for it and pass through unchanged.
    EXPECT_EQ(json::to_compact(worker_event_payload(nlohmann::json::parse(R"({"signal":"kill"})"), 9)),
              R"({"signal":"kill","worker_sequence":9})");
    EXPECT_EQ(worker_event_payload("text", 9), "text");
    EXPECT_EQ(worker_event_payload(nlohmann::json::array({1}), 9), nlohmann::json::array({1}));
    EXPECT_EQ(worker_event_payload(nullptr, 9), nullptr);

    EXPECT_EQ(json::to_compact(worker_output_payload(2, "hi", false, 4)),
              R"({"binary":false,"bytes":2,"data":"hi","encoding":"utf-8","truncated":false,"worker_sequence":4})");
    // `bytes` counts the raw input, not the text sent: "a\xff" is 2 bytes, although its
    // replacement character makes `data` 4 bytes long. There is also no `worker_sequence` in this
    // payload, unlike the one above.
    EXPECT_EQ(json::to_compact(terminal_output_payload("a\xff", "a\xef\xbf\xbd", true)),
              "{\"binary\":true,\"bytes\":2,\"data\":\"a\xef\xbf\xbd\",\"encoding\":\"utf-8\",\"truncated\":true}");
}

TEST(EventCatalogue, StreamChunksAreCutAtACharacterBoundary) {
    // Exactly at the limit nothing is cut, so `truncated` stays false; the limit itself is
    // allowed.
    const std::string fits(kOutputChunkLimit, 'x');
    auto p = stream_chunk_payload("stdout", fits);
    EXPECT_EQ(p["data"].get<std::string>().size(), kOutputChunkLimit);
    EXPECT_EQ(p["truncated"], false);
    EXPECT_EQ(p["stream"], "stdout");
    EXPECT_EQ(p["encoding"], "utf-8");

    // A two-byte character straddling the limit is dropped whole.
    const std::string straddling = std::string(kOutputChunkLimit - 1, 'x') + "\xc3\xa9" + "tail";
    // The é takes the last byte inside the limit and the first one beyond it. Cutting at the limit
    // would leave half a character and invalid UTF-8, so the cut moves back one byte and `data` is
    // one byte shorter than the limit. The tail is dropped as well.
    auto q = stream_chunk_payload("stderr", straddling);
    EXPECT_EQ(q["data"].get<std::string>(), std::string(kOutputChunkLimit - 1, 'x'));
    EXPECT_EQ(q["truncated"], true);
}

TEST(EventCatalogue, RuntimePayloads) {
    SessionGrant grant;
    grant.grant_id = "grt_1";
    grant.issued_by = "cli_1";
    grant.granted_to = ClientPrincipal::client_instance_id("inst_2");
    // The permissions go in with `ReadEvents` first, yet the payload lists "discover" first, so
    // the output does not depend on the order of insertion.
    grant.permissions.insert(SessionPermission::ReadEvents);
    grant.permissions.insert(SessionPermission::Discover);
    grant.revision = 2;
    // The rows fix exact keys and spelling. Absent values are written as null, as with
    // `exit_code`, `model_id` and `grant_id`, while the reason for closing a session is left out
    // when it does not apply. Just exit code 0 counts as completed; 1 and an unknown code are both
    // failed. The authorization payload writes its action and reason in lower case without
    // underscores, "writeinput", unlike the "read_events" style used for permissions.
    const std::pair<nlohmann::json, const char*> cases[] = {
        {empty_payload(), "{}"},
        {session_created_payload("/w", "lane_1"), R"({"lane_id":"lane_1","workspace":"/w"})"},
        {session_attached_payload(0), R"({"since":0})"},
        {session_resized_payload(80, 24), R"({"cols":80,"rows":24})"},
        {execution_accepted_payload("ls", {"-l"}, TerminalMode::Pipe),
         R"({"args":["-l"],"program":"ls","terminal_mode":"pipe"})"},
        {process_started_payload(42, 42), R"({"pid":42,"process_group_id":42,"terminal_mode":"pipe"})"},
        {input_written_payload(3), R"({"bytes":3})"},
        {resource_update_payload(std::nullopt, 200, 100, 300),
         R"({"input_tokens":200,"kind":"token_usage_reported","model_id":null,"output_tokens":100,"source":"reported","total_tokens":300})"},
        {process_exited_payload(std::nullopt), R"({"exit_code":null})"},
        {process_interrupted_payload(InterruptTarget::ProcessGroup),
         R"({"target":"process_group","targeted":"process_group"})"},
        {execution_timed_out_payload(5000), R"({"failure_class":"timeout","state":"timed_out","timeout_ms":5000})"},
        {checkpoint_created_payload("chk_1"), R"({"checkpoint_id":"chk_1"})"},
        {execution_completed_payload(0), R"({"exit_code":0,"status":"completed"})"},
        {execution_completed_payload(1), R"({"exit_code":1,"status":"failed"})"},
        {execution_completed_payload(std::nullopt), R"({"exit_code":null,"status":"failed"})"},
        {session_closed_payload(false), "{}"},
        {session_closed_payload(true), R"({"reason":"protect_surge"})"},
        {session_unrecoverable_payload(WorkerFailureReason::WorkerDisappeared),
         R"({"message":"session worker disappeared while the PTY session was live","reason":"worker_disappeared"})"},
        {access_grant_created_payload(grant),
         R"({"grant_id":"grt_1","granted_to":{"kind":"client_instance_id","value":"inst_2"},"issued_by":"cli_1",)"
         R"("permissions":["discover","read_events"],"revision":2})"},
        {access_grant_revoked_payload("grt_1", "cli_1", 3),
         R"({"grant_id":"grt_1","revision":3,"revoked_by":"cli_1"})"},
        {authorization_payload("cli_2", "sess_1", SessionAction::WriteInput, true, AuthorizationReason::GrantMatched,
                               std::string("grt_1")),
         R"({"action":"writeinput","actor_client_id":"cli_2","allowed":true,"grant_id":"grt_1","reason_code":"grantmatched","session_id":"sess_1"})"},
        {authorization_payload("cli_3", "sess_1", SessionAction::CreateCheckpoint, false,
                               AuthorizationReason::SessionNotFoundOrNotVisible, std::nullopt),
         R"({"action":"createcheckpoint","actor_client_id":"cli_3","allowed":false,"grant_id":null,"reason_code":"sessionnotfoundornotvisible","session_id":"sess_1"})"},
    };
    for (const auto& [payload, want] : cases) EXPECT_EQ(json::to_compact(payload), want);

    // A refusal is recorded as `UnauthorizedOperationAttempted`, not as `AuthorizationDenied`, and
    // of these two kinds the audit check accepts just the first.
    EXPECT_EQ(authorization_event_kind(true), EventKind::AuthorizationAllowed);
    EXPECT_EQ(authorization_event_kind(false), EventKind::UnauthorizedOperationAttempted);
    EXPECT_TRUE(is_authorization_audit_kind(EventKind::UnauthorizedOperationAttempted));
    EXPECT_FALSE(is_authorization_audit_kind(EventKind::AuthorizationDenied));
}

TEST(EventCatalogue, UnrecoverableReasonsInOrder) {
    // Rows are in enum order and `reasons` below runs parallel to them, so a new reason needs an
    // entry at the same index in both, and the loop bound has to grow with them.
    const std::pair<WorkerFailureReason, const char*> rows[] = {
        {WorkerFailureReason::WorkerMissing, "PTY session worker was not found after daemon restart"},
        {WorkerFailureReason::WorkerIdentityMismatch, "refusing to adopt session worker: identity handshake mismatch"},
        {WorkerFailureReason::WorkerStaleSocket, "session worker socket was stale and could not be attached"},
        {WorkerFailureReason::WorkerCorruptMetadata, "session worker metadata was corrupt; refusing adoption"},
        {WorkerFailureReason::WorkerDisappeared, "session worker disappeared while the PTY session was live"},
        {WorkerFailureReason::DaemonRestart, "daemon restarted while process state was not terminal"},
    };
    const char* reasons[] = {"worker_missing",          "worker_identity_mismatch", "worker_stale_socket",
                             "worker_corrupt_metadata", "worker_disappeared",       "daemon_restart"};
    for (std::size_t i = 0; i < 6; ++i) {
        // Checks the numeric value as well as the texts, so reordering the enumerators fails here
        // even if each message still matches its reason.
        EXPECT_EQ(static_cast<std::size_t>(rows[i].first), i);
        EXPECT_EQ(worker_failure_message(rows[i].first), rows[i].second);
        EXPECT_EQ(json::enum_name(rows[i].first), reasons[i]);
    }
}

}  // namespace
