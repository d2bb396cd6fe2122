/*
 * Pins the JSON text of the messages and identity record exchanged with a session worker,
 * comparing whole frames and error messages byte for byte. The string constants are canonical
 * frames built from one another, and the tests both read them and expect them back from the
 * writers, so key order and spacing in them matter. Error cases check the exact wording and, where
 * a frame is read from text, the line and column. The closing tests run a second reader,
 * read_worker_message, against read_server_message on the same frames, allowing it to differ only
 * in the payload and data it may leave out.
 */
#include "protocol/worker_wire.hpp"

using namespace tavrin::protocol;
namespace json = tavrin::json;

namespace {

// Keys stand in the order the writer emits them, since the text is later compared whole. The four
// child and process group fields are null, as in a record with no child yet, and are written out
// as null instead of being left off.
const std::string kIdentity =
    R"({"schema":"tavrin.session_worker.v1","session_id":"sess_1","generation":"0123456789abcdef0123456789abcdef",)"
    R"("worker_pid":100,"child_pid":null,"process_group_id":null,"socket_path":"/d/w/0123456789ab/s.sock",)"
    R"("created_at":"2025-03-01T12:00:00Z","worker_start_time":1700000000,"child_start_time":null,)"
    R"("worker_executable":"/usr/bin/tavrin","child_executable":null})";

// Built from kIdentity during static initialization, which runs top to bottom within a translation
// unit, so the constants it uses must stay defined above it.
const std::string kHelloOk =
    R"({"op":"hello_ok","identity":)" + kIdentity + R"(,"last_sequence":3,"status":"running","attach_count":2})";

// Has no extension_schema key, while kEvent carries one. Between them the round trip covers both
// the absent and the present form.
const std::string kOutputEvent = R"({"schema":"tavrin.execution_event.v1","sequence":4,"session_id":"sess_1",)"
                                 R"("timestamp":"2025-03-01T12:00:00.005Z","type":"process.output",)"
                                 R"("payload":{"byte_length":2,"encoding":"utf-8-lossy","stream":"pty","text":"hi"}})";

// The data "aGk=" is base64 of the two bytes "hi", matching both byte_length values and the
// event's text.
const std::string kOutput =
    R"({"op":"output","event":)" + kOutputEvent + R"(,"stream":"pty","data":"aGk=","byte_length":2})";

// The fraction .000005 needs six digits where kOutputEvent's .005 needs three, so a writer with a
// fixed number of fraction digits would fail the round trip on one of the two.
const std::string kEvent =
    R"({"op":"event","event":{"schema":"tavrin.execution_event.v1","sequence":5,"session_id":"sess_1",)"
    R"("timestamp":"2025-03-01T12:00:00.000005Z","type":"process.exit","payload":{"exit_code":0,"signal":null},)"
    R"("extension_schema":"x.v1"}})";

const std::string kHelloErr = R"({"op":"hello_err","reason":"expected hello"})";

// Returns the message of a frame that must be refused. EXPECT is used because gtest's ASSERT
// macros cannot appear in a function returning a value. If the frame is accepted, the empty string
// is returned so that error() is not called on a success.
std::string server_error(std::string_view frame) {
    auto r = read_server_message(frame);
    EXPECT_FALSE(r) << frame;
    return r ? std::string() : r.error().message;
}

/// The message without its " at line L column C" suffix.
std::string without_position(std::string message) {
    // Searching from the end removes only the last position, so the same words quoted earlier in a
    // message would survive. A message without the suffix comes back unchanged.
    const auto at = message.rfind(" at line ");
    return at == std::string::npos ? message : message.substr(0, at);
}

TEST(ClientRequestText, ExactFrames) {
    // Holds edge values as well as plain ones. UINT64_MAX must print as all twenty digits, which a
    // double or a signed integer would not manage. The bytes 00 ff 0a become "AP8K"; their
    // explicit length of 3 is needed because a string built from the bare literal would end at the
    // leading zero byte.
    const std::pair<ClientRequest, std::string> cases[] = {
        {WorkerCloseInput{}, R"({"op":"close_input"})"},
        {WorkerCancel{}, R"({"op":"cancel"})"},
        {WorkerResize{24, 80}, R"({"op":"resize","rows":24,"cols":80})"},
        {WorkerResize{40, 120}, R"({"op":"resize","rows":40,"cols":120})"},
        {input_request("ls"), R"({"op":"input","data":"bHM=","encoding":"base64"})"},
        {input_request(""), R"({"op":"input","data":"","encoding":"base64"})"},
        {input_request(std::string("\x00\xff\n", 3)), R"({"op":"input","data":"AP8K","encoding":"base64"})"},
        {input_request("A"), R"({"op":"input","data":"QQ==","encoding":"base64"})"},
        {WorkerHello{"se\"ss", "gen", UINT64_MAX},
         R"({"op":"hello","session_id":"se\"ss","generation":"gen","after_sequence":18446744073709551615})"},
    };
    // Both directions run on the same pair, so the expected text is also proven to be readable and
    // to give back an equal request.
    for (const auto& [request, text] : cases) {
        EXPECT_EQ(client_request_text(request), text);
        auto back = read_client_request(text);
        ASSERT_TRUE(back) << text << ": " << back.error().message;
        EXPECT_EQ(*back, request);
    }
}

TEST(ClientRequestRead, TagAnywhereExtraKeysAndFailures) {
    // The op key comes second here: the reader must find the tag wherever it stands instead of
    // relying on it being first.
    auto hello = read_client_request(R"({"session_id":"s","op":"hello","generation":"g","after_sequence":7})");
    ASSERT_TRUE(hello) << hello.error().message;
    EXPECT_EQ(std::get<WorkerHello>(*hello), (WorkerHello{"s", "g", 7}));

    auto cancel = read_client_request(R"({"op":"cancel","extra":1})");
    ASSERT_TRUE(cancel);
    EXPECT_TRUE(std::holds_alternative<WorkerCancel>(*cancel));
    // Zero rows are accepted. The reader checks only that the number fits its type, so any rule
    // about usable terminal sizes has to be applied by whoever handles the request.
    auto resize = read_client_request(R"({"op":"resize","rows":0,"cols":1,"note":"x"})");
    ASSERT_TRUE(resize);
    EXPECT_EQ(std::get<WorkerResize>(*resize), (WorkerResize{0, 1}));
    // A carriage return is JSON whitespace, so a line ending in CRLF that was split at the newline
    // still reads.
    auto crlf = read_client_request("{\"op\":\"close_input\"}\r");
    EXPECT_TRUE(crlf);

    // Columns count from 1 and point at the last character consumed. In the resize case the 22
    // characters before the number plus its five digits give column 27. The duplicate is reported
    // at the second key's closing quote, column 19, before its value is read, while a missing
    // field is noticed only at the closing brace.
    const std::pair<const char*, const char*> failures[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"op":"resize","rows":70000,"cols":1})",
         "invalid value: integer `70000`, expected u16 at line 1 column 27"},
        {R"({"op":"cancel","op":"cancel"})", "duplicate field `op` at line 1 column 19"},
        {R"({"rows":1})", "missing field `op` at line 1 column 10"},
        {R"({"op":"hello_ok"})",
         "unknown variant `hello_ok`, expected one of `hello`, `input`, `close_input`, `resize`, `cancel` at line 1 "
         "column 16"},
        {R"({"op":"input","data":"bHM="})", "missing field `encoding` at line 1 column 28"},
    };
    for (const auto& [frame, error] : failures) {
        auto r = read_client_request(frame);
        ASSERT_FALSE(r) << frame;
        EXPECT_EQ(r.error().message, error) << frame;
    }
}

TEST(ServerMessageText, CanonicalFramesRoundTrip) {
    // Records name their generation last, when they name one.
    const std::string generation = R"(,"generation":"0123456789abcdef0123456789abcdef"})";
    // Drops the closing brace of the frame and appends the generation, which brings its own
    // leading comma and closing brace.
    const std::string named_output = kOutput.substr(0, kOutput.size() - 1) + generation;
    const std::string named_event = kEvent.substr(0, kEvent.size() - 1) + generation;
    for (const std::string& text : {kHelloOk, kOutput, kEvent, kHelloErr, named_output, named_event}) {
        auto m = read_server_message(text);
        ASSERT_TRUE(m) << text << ": " << m.error().message;
        auto written = server_message_text(*m);
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, text);
    }
    // Dereferenced below without a check because the loop has already read kHelloOk, and its
    // ASSERT would have ended the test on failure.
    auto m = read_server_message(kHelloOk);
    // A reference into m, so m has to outlive it.
    const auto& ok = std::get<WorkerHelloOk>(*m);
    EXPECT_EQ(ok.identity.generation, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(ok.status, SessionStatus::Running);
    EXPECT_EQ(ok.attach_count, 2u);
    EXPECT_EQ(json::variant_name(*m), "hello_ok");
}

TEST(ServerMessageRead, TagPositionWhitespaceAndExtraMembers) {
    // Puts the tag last, after the nested identity, and gives the status as a map with a null
    // value. Both must read the same as the tag-first frame with the plain string "running".
    const std::string op_last = R"({"identity":)" + kIdentity +
                                R"(,"last_sequence":3,"status":{"running":null},"attach_count":2,"op":"hello_ok"})";
    auto last = read_server_message(op_last);
    auto first = read_server_message(kHelloOk);
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_EQ(*last, *first);

    auto spaced = read_server_message("  " + kHelloErr + " \t ");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(std::get<WorkerHelloErr>(*spaced).reason, "expected hello");

    std::string with_note = kOutput;
    // Inserting at size() - 1 places the extra member just before the closing brace, keeping the
    // frame valid JSON.
    with_note.insert(with_note.size() - 1, R"(,"note":{"deep":[1,2]})");
    auto noted = read_server_message(with_note);
    ASSERT_TRUE(noted) << noted.error().message;
    // Equality shows the unknown member is dropped and leaves no trace in the message.
    EXPECT_EQ(*noted, *read_server_message(kOutput));
    EXPECT_EQ(output_bytes(std::get<WorkerOutput>(*noted)), "hi");
}

TEST(ServerMessageRead, NestedEventRules) {
    // Returns an empty event when the read fails, so the comparisons that follow can still run.
    // std::get throws if the frame holds some other kind of message.
    auto event_of = [](const std::string& frame) {
        auto m = read_server_message(frame);
        EXPECT_TRUE(m) << frame << ": " << (m ? "" : m.error().message);
        return m ? std::get<WorkerEventMessage>(*m).event : ExecutionEvent{};
    };
    // Ends in a comma on purpose: the callers append the timestamp, any further keys and the two
    // closing braces.
    const std::string prefix =
        R"({"op":"event","event":{"schema":"s","sequence":1,"session_id":"x","type":"process.exit","payload":null,)";
    const auto absent = event_of(prefix + R"("timestamp":"2025-03-01T12:00:00Z"}})");
    // 14:00 at +02:00 is 12:00 UTC, so both timestamps are one instant. The events can be equal
    // only if the offset is resolved on reading and a null extension_schema counts the same as an
    // absent one.
    const auto null_ext = event_of(prefix + R"("timestamp":"2025-03-01T14:00:00+02:00","extension_schema":null}})");
    EXPECT_EQ(absent, null_ext);
    EXPECT_FALSE(absent.extension_schema);
    EXPECT_TRUE(absent.payload.is_null());
    // Writing restores the canonical key order although the timestamp was read last. The null
    // payload is kept as a key, whereas the absent extension_schema is left out.
    EXPECT_EQ(execution_event_text(absent),
              R"({"schema":"s","sequence":1,"session_id":"x","timestamp":"2025-03-01T12:00:00Z",)"
              R"("type":"process.exit","payload":null})");

    // Messages and events can also be given as arrays, with the tag first and the fields by
    // position. Six of the event's seven elements suffice because the trailing extension_schema is
    // optional.
    const auto from_array = event_of(R"(["event",["s",1,"x","2025-03-01T12:00:00Z","process.exit",null]])");
    EXPECT_EQ(from_array, absent);
}

TEST(ServerMessageRead, FailureTexts) {
    // Positions are left out of these texts. For array frames the reported length excludes the
    // tag, so ["hello_err"] has length 0. In the recursion case the frame and event objects add
    // two levels to the 126 arrays, making 128, which is refused.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"op":"hello"})", "unknown variant `hello`, expected one of `hello_ok`, `hello_err`, `event`, `output`"},
        {R"({"op":"hello_err","op":"hello_err","reason":"x"})", "duplicate field `op`"},
        {R"({"reason":"x"})", "missing field `op`"},
        {"5", "invalid type: integer `5`, expected internally tagged enum ServerMessage"},
        {kHelloErr + " x", "trailing characters"},
        {R"({"op":"hello_err","reason":null})", "invalid type: null, expected a string"},
        {R"({"op":"hello_ok","identity":"me","last_sequence":1,"status":"running","attach_count":1})",
         "invalid type: string \"me\", expected struct WorkerIdentity"},
        {R"({"op":"event","event":7})", "invalid type: integer `7`, expected struct ExecutionEvent"},
        {R"({"op":"event","event":{"schema":"s","sequence":-1}})", "invalid value: integer `-1`, expected u64"},
        {R"({"op":"event","event":{"schema":"s","sequence":1,"session_id":"x","timestamp":"2025-03-01T12:00:00Z"}})",
         "missing field `type`"},
        {R"({"op":"event","event":{"schema":"s","schema":"t"}})", "duplicate field `schema`"},
        {R"({"op":"output","event":)" + kOutputEvent + R"(,"stream":"Stdout","data":"","byte_length":0})",
         "unknown variant `Stdout`, expected one of `stdout`, `stderr`, `pty`"},
        {R"({"op":"output","event":)" + kOutputEvent + R"(,"stream":5,"data":"","byte_length":0})",
         "invalid type: integer `5`, expected string or map"},
        {R"({"op":"output","event":)" + kOutputEvent + R"(,"stream":"pty","data":"","byte_length":"2"})",
         "invalid type: string \"2\", expected usize"},
        {R"({"op":"output","event":)" + kOutputEvent + R"(,"stream":"pty","data":""})", "missing field `byte_length`"},
        {R"({"op":"hello_ok","identity":)" + kIdentity + R"(,"last_sequence":1,"status":"done","attach_count":1})",
         "unknown variant `done`, expected one of `created`, `starting`, `running`, `waiting_for_input`, "
         "`cancelling`, `cancelled`, `timed_out`, `failed`, `completed`"},
        {R"(["hello_err"])", "invalid length 0, expected struct variant ServerMessage::HelloErr with 1 element"},
        {R"(["hello_ok",)" + kIdentity + "]",
         "invalid length 1, expected struct variant ServerMessage::HelloOk with 4 elements"},
        {R"(["output"])", "invalid length 0, expected struct variant ServerMessage::Output with 4 elements"},
        {R"(["event"])", "invalid length 0, expected struct variant ServerMessage::Event with 1 element"},
        {R"(["event",["s",1,"x"]])", "invalid length 3, expected struct ExecutionEvent with 7 elements"},
        {R"({"op":"event","event":{"payload":)" + std::string(126, '[') + std::string(126, ']') + "}}",
         "recursion limit exceeded"},
    };
    // The frame is streamed on a mismatch because the table entries have no names to tell them
    // apart.
    for (const auto& [frame, error] : cases) EXPECT_EQ(without_position(server_error(frame)), error) << frame;

    // Failures read from a frame carry the position.
    EXPECT_EQ(
        server_error(R"({"op":"hello"})"),
        "unknown variant `hello`, expected one of `hello_ok`, `hello_err`, `event`, `output` at line 1 column 13");
    // The other side of the nesting limit: two objects plus 125 arrays make 127 levels, one fewer
    // than the refused case, and must still be read.
    auto nested_127 = read_server_message(R"({"op":"event","event":{"schema":"s","sequence":1,"session_id":"x",)"
                                          R"("timestamp":"2025-03-01T12:00:00Z","type":"t","payload":)" +
                                          std::string(125, '[') + std::string(125, ']') + "}}");
    EXPECT_TRUE(nested_127) << nested_127.error().message;
}

TEST(WorkerPayloadBytes, Base64Rules) {
    WorkerOutput out;
    out.data = "aGk";
    EXPECT_FALSE(output_bytes(out));  // not canonical: padding missing
    // Empty data is a valid encoding of no bytes. The result holds an empty string, which callers
    // must keep apart from the empty optional that marks undecodable data.
    out.data = "";
    EXPECT_EQ(output_bytes(out), "");
    EXPECT_EQ(input_bytes(WorkerInput{"bHM=", "base64"}), "ls");
    EXPECT_FALSE(input_bytes(WorkerInput{"bHM", "base64"}));
    // With an encoding other than "base64" the data is handed back as it stands. The name is
    // matched with case, so "Base64" also means undecoded, and "ls" passes through although it is
    // not valid base64.
    EXPECT_EQ(input_bytes(WorkerInput{"bHM=", "utf-8"}), "bHM=");
    EXPECT_EQ(input_bytes(WorkerInput{"ls", "Base64"}), "ls");
}

TEST(WorkerIdentityRecord, WrittenWithNullsAndReadLeniently) {
    auto id = read_worker_identity_text(kIdentity);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_FALSE(id->child_pid);
    EXPECT_EQ(id->worker_start_time, 1700000000u);
    // Needs the null fields written out and the keys in record order, as the whole text is
    // compared.
    EXPECT_EQ(*worker_identity_text(*id), kIdentity);

    nlohmann::json v = nlohmann::json::parse(kIdentity);
    // Removing an optional key must read the same as giving it as null. The following edits show
    // that unknown keys are ignored and that the schema name is taken as found, so decoding does
    // not reject a record from another schema.
    v.erase("child_pid");
    v["note"] = "dropped";
    v["schema"] = "some.other.v9";
    // The process group is a signed number, so -1 decodes, unlike the unsigned worker_pid.
    v["process_group_id"] = -1;
    v["created_at"] = "2025-03-01T14:00:00+02:00";
    auto lenient = decode_worker_identity(v);
    ASSERT_TRUE(lenient) << lenient.error().message;
    EXPECT_FALSE(lenient->child_pid);
    EXPECT_EQ(lenient->process_group_id, -1);
    EXPECT_EQ(lenient->schema, "some.other.v9");
    // 14:00+02:00 equals the 12:00Z of the original record, so instants are compared here, not
    // their spelling.
    EXPECT_EQ(lenient->created_at, id->created_at);

    // Worked on as a copy with the optional fields filled in, to show that present values survive
    // writing and reading as well as nulls do.
    WorkerIdentity running = *id;
    running.child_pid = 101;
    running.process_group_id = 101;
    running.child_start_time = 1700000001;
    running.child_executable = "/bin/sh";
    auto text = worker_identity_text(running);
    ASSERT_TRUE(text);
    auto back = read_worker_identity_text(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, running);

    // The byte ff cannot occur in UTF-8, so this path has no JSON text. The writer must fail
    // instead of substituting a character, and the failure must carry through to the hello_ok
    // message that contains the identity.
    running.child_executable = std::string("/bin/\xff");
    EXPECT_FALSE(worker_identity_text(running));
    EXPECT_FALSE(server_message_text(WorkerHelloOk{running, 0, SessionStatus::Running, 1}));
}

TEST(WorkerIdentityRecord, FailureTexts) {
    // Gives a copy of the valid record with one key changed. The value is JSON text, so "1.5"
    // becomes a number and "false" a boolean; an empty value removes the key instead.
    auto with = [](const char* key, const char* value) {
        nlohmann::json v = nlohmann::json::parse(kIdentity);
        if (*value == '\0')
            v.erase(key);
        else
            v[key] = nlohmann::json::parse(value);
        return v;
    };
    // Two required fields are missing, and the error must name generation, the one that comes
    // first in the record's order.
    nlohmann::json no_generation = with("generation", "");
    no_generation.erase("socket_path");
    // The integers are the first ones out of range: 4294967296 is 2^32 and 2147483648 is 2^31. The
    // messages have no line or column because decoding starts from a parsed value, not from text.
    const std::pair<nlohmann::json, std::string> cases[] = {
        {with("worker_pid", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {with("process_group_id", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
        {with("worker_start_time", "1.5"), "invalid type: floating point `1.5`, expected u64"},
        {with("socket_path", "1"), "invalid type: integer `1`, expected path string"},
        {with("child_executable", "false"), "invalid type: boolean `false`, expected path string"},
        {no_generation, "missing field `generation`"},
        {nlohmann::json::array({"tavrin.session_worker.v1", "s", "g", 1, nullptr}),
         "invalid length 5, expected struct WorkerIdentity with 12 elements"},
        {nlohmann::json(3), "invalid type: integer `3`, expected struct WorkerIdentity"},
    };
    for (const auto& [value, error] : cases) {
        auto r = decode_worker_identity(value);
        ASSERT_FALSE(r) << value.dump();
        EXPECT_EQ(r.error().message, error) << value.dump();
    }
}

}  // namespace

namespace {

// An output frame as the worker writes it, with `text` as the event's text and `data` as the
// bytes' base64.
std::string output_frame(const std::string& text_json, const std::string& data = "aGk=", const std::string& seq = "4") {
    // text_json is spliced in with its own quotes, and seq as bare characters, so callers can
    // produce malformed strings and numbers. Both byte_length values stay 2 whatever the data is.
    return R"({"op":"output","event":{"schema":"tavrin.execution_event.v1","sequence":)" + seq +
           R"(,"session_id":"sess_1","timestamp":"2025-03-01T12:00:00.005Z","type":"process.output",)"
           R"("payload":{"byte_length":2,"encoding":"utf-8-lossy","stream":"pty","text":)" +
           text_json + R"(}},"stream":"pty","data":")" + data + R"(","byte_length":2})";
}

// What the link reader must give for a frame: the general reader's verdict and message, the
// output's bytes decoded; an output read in place may leave out the event's payload, but only
// the text payload the worker writes.
void expect_same_as_general(const std::string& frame) {
    // Only acceptance is compared for refused frames; the two error texts are not. An ASSERT that
    // fails here leaves this helper, not the calling test, so the remaining frames are still
    // tried.
    auto general = read_server_message(frame);
    auto link = read_worker_message(frame);
    ASSERT_EQ(link.has_value(), general.has_value()) << frame;
    if (!general) return;
    const auto* output = std::get_if<WorkerOutput>(&*general);
    // Bytes must be empty for messages that are not output, and also for output whose data is not
    // canonical base64. Such a frame is still accepted.
    EXPECT_EQ(link->bytes, output ? output_bytes(*output) : std::nullopt) << frame;
    // Equal messages need no further check. From here on the difference has to be an output read
    // in place.
    if (*general == link->message) return;
    ASSERT_TRUE(output) << frame;
    auto* in_place = std::get_if<WorkerOutput>(&link->message);
    ASSERT_TRUE(in_place) << frame;
    EXPECT_EQ(in_place->event.payload, nlohmann::json::object()) << frame;
    // nlohmann::json iterates object keys in sorted order, so the list can be compared directly.
    // Requiring exactly these four keys ensures that no payload of another shape is silently
    // dropped.
    std::vector<std::string> keys;
    for (const auto& [key, value] : output->event.payload.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"byte_length", "encoding", "stream", "text"})) << frame;
    // Blanks the payload and data on both sides, since the decoded bytes were compared above.
    // Everything else, including sequence, timestamp, stream and generation, must still match.
    WorkerOutput blanked = *output;
    blanked.event.payload = nlohmann::json::object();
    blanked.data.clear();
    in_place->data.clear();
    EXPECT_EQ(*in_place, blanked) << frame;
}

}  // namespace

// The link reads the worker's output frames in place and everything else with the general
// reader; together they accept and refuse exactly what the general reader does.
TEST(WorkerMessageRead, AcceptsAndRefusesExactlyWhatTheGeneralReaderDoes) {
    // Order matters: entries 0 and 4 to 7 are picked by index below, so new frames belong at the
    // end. The sequence cases straddle the unsigned 64-bit limit, with 18446744073709551615 the
    // largest value that fits. The literal holding \x01 is split because the hex escape would
    // otherwise swallow the following b.
    std::string frames[] = {
        kOutput,
        kEvent,
        kHelloOk,
        kHelloErr,
        output_frame(R"("1\r\n2\r\n \"q\" \\ \/ \b\f\t \u001b[0m")"),
        output_frame("\"caf\xc3\xa9 \xf0\x9f\x98\x80\""),
        output_frame(R"("")", ""),
        output_frame(R"("hi")", "AAAA"),
        output_frame(R"("hi")", "aGk"),  // not canonical base64: taken in without bytes
        output_frame(R"("hi")", "aG k="),
        output_frame(R"("\ud83d\ude00")"),  // a surrogate pair: left to the general reader
        output_frame(R"("\ud800")"),        // a lone surrogate
        output_frame(R"("\udc00x")"),
        output_frame(R"("\q")"),
        output_frame(R"("\u12")"),
        output_frame("\"a\x01"
                     "b\""),           // a raw control character
        output_frame("\"bad \xff\""),  // not UTF-8
        output_frame("\"cut \xc3\""),
        output_frame("\"\xc3\\n\""),  // a character cut by an escape
        output_frame(R"("unterminated)"),
        output_frame(R"("hi")", "aGk=", "01"),
        output_frame(R"("hi")", "aGk=", "18446744073709551615"),
        output_frame(R"("hi")", "aGk=", "18446744073709551616"),
        output_frame(R"("hi")", "aGk=", "4.0"),
        output_frame(R"("hi")", "aGk=", "-4"),
        output_frame(R"("hi")", "aGk=", "0"),
        output_frame(R"("hi")") + " ",
        output_frame(R"("hi")") + "x",
        output_frame(R"("hi")").substr(0, 120),
    };
    for (const auto& frame : frames) expect_same_as_general(frame);
    // The worker's own frames, escapes and all, are the ones read in place.
    for (const auto& frame : {frames[0], frames[4], frames[5], frames[6], frames[7]}) {
        // An empty payload is the sign of reading in place, since the general reader would have
        // kept the four payload keys. Without this check, a reader that sent every frame to the
        // general one would pass the comparison. The "AAAA" frame decodes to three bytes against a
        // byte_length of 2, so the two are not matched up.
        auto link = read_worker_message(frame);
        ASSERT_TRUE(link) << frame;
        EXPECT_TRUE(std::get<WorkerOutput>(link->message).event.payload.empty()) << frame;
    }
    // Every other departure from the worker's own form.
    const std::pair<std::string, std::string> edits[] = {
        {R"("stream":"pty","text")", R"("stream":"pty","extra":1,"text")"},
        {R"("encoding":"utf-8-lossy")", R"("encoding":"utf-8")"},
        {R"("type":"process.output")", R"("type":"process.exit")"},
        {R"("timestamp":"2025-03-01T12:00:00.005Z")", R"("timestamp":"yesterday")"},
        {R"("session_id":"sess_1")", R"("session_id":"sess_\u0031")"},
        {R"("session_id":"sess_1")", "\"session_id\":\"sess_\xff\""},
        {R"("schema":"tavrin.execution_event.v1")", R"("schema":7)"},
        {R"("stream":"pty","data")", R"("stream":"stdout","data")"},
        {R"("stream":"pty","data")", R"("stream":"tty","data")"},
        {R"(,"byte_length":2})", R"(,"byte_length":-2})"},
        {R"(,"byte_length":2})", R"(,"byte_length":2,"byte_length":3})"},
        {R"({"op":"output",)", R"({ "op":"output",)"},
        {R"({"op":"output","event":)", R"({"event":)"},
        {R"("data":"aGk=")", R"("data":"aGk\u003d")"},
        {R"("data":"aGk=")", R"("data":null)"},
        // The generation that wrote it, as a worker writes it, and otherwise.
        {R"(,"byte_length":2})", R"(,"byte_length":2,"generation":"0123456789abcdef0123456789abcdef"})"},
        {R"(,"byte_length":2})", R"(,"byte_length":2,"generation":"ab"})"},
        {R"(,"byte_length":2})", R"(,"byte_length":2,"generation":null})"},
        {R"(,"byte_length":2})", R"(,"byte_length":2,"generation":7})"},
        {R"(,"byte_length":2})", R"(,"byte_length":2,"generation":"a","generation":"b"})"},
        {R"(,"byte_length":2})", R"(,"generation":"a","byte_length":2})"},
    };
    for (const auto& [from, to] : edits) {
        // Starts from a fresh copy so that each edit is tried alone.
        std::string frame = kOutput;
        // Guards against an edit whose search text no longer occurs in kOutput. Only the first
        // match is replaced, so the search texts carry enough context to be unique: the comma and
        // brace around "byte_length":2 select the frame's own field, not the payload's.
        ASSERT_NE(frame.find(from), std::string::npos) << from;
        frame.replace(frame.find(from), from.size(), to);
        expect_same_as_general(frame);
    }
    std::string named = kOutput;
    // Swaps the closing brace for the generation and a new brace, the form a worker writes. The
    // frame must still be read in place, with the generation kept.
    named.replace(named.size() - 1, 1, R"(,"generation":"0123456789abcdef0123456789abcdef"})");
    auto link = read_worker_message(named);
    ASSERT_TRUE(link);
    const auto& output = std::get<WorkerOutput>(link->message);
    EXPECT_TRUE(output.event.payload.empty()) << "read in place";
    EXPECT_EQ(output.generation, "0123456789abcdef0123456789abcdef");
}
