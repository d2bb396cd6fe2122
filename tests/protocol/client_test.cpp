/*
 * Pins how handshake, daemon identity, endpoint, error and process records are written and read,
 * down to the exact error texts. Sample builders give valid records; the tests write them, read
 * them back, or damage one member and compare the message. Two readers are exercised: one works on
 * a parsed value and gives a bare message, the other works on text and adds the line and column.
 * The same reading rules recur across the records: unknown members are skipped, null stands for an
 * absent optional, and a record may also come as an array read by position. Writing leaves out
 * absent optionals but keeps flags that are false.
 */
#include "protocol/client.hpp"

#include "protocol/decode_support.hpp"
#include "protocol/process_identity.hpp"

using namespace tavrin::protocol;
namespace json = tavrin::json;
using tavrin::platform::Timestamp;

using namespace tavrin::protocol::decode_support::outcome;

namespace {

// The value form written as text, members in byte order.
template <class T>
std::string value_text(const T& v) {
    // Key order here comes from the sorted object and says nothing about the order the record's
    // own writer uses. Tests of that order call the compact or pretty writer directly.
    return json::to_compact(json::to_value(v));
}

// ----------------------------------------------------------------------------------------
// RegisterClientRequest

TEST(RegisterClientRequest, MinimalRequestTakesDefaults) {
    // Covers three ways a member may be unusual: null for an optional string, an unknown key, and
    // absent collections, which become empty. Null for a collection is a different matter and
    // fails, as the failure cases show.
    auto r = decode_ok<RegisterClientRequest>(
        R"({"protocol_version":"tavrin.execution.v1","client_name":"x","client_version":null,"client_instance_id":null,"other":[1]})");
    EXPECT_EQ(r.client_name, "x");
    EXPECT_FALSE(r.client_version);
    EXPECT_FALSE(r.client_instance_id);
    EXPECT_TRUE(r.requested_capabilities.empty());
    EXPECT_TRUE(r.metadata.empty());
}

TEST(RegisterClientRequest, CapabilitiesKeepOrderAndRepeats) {
    // The capabilities are a list and not a set: a repeated pty must stay, and attach must not
    // move ahead of it.
    auto r = decode_ok<RegisterClientRequest>(
        R"({"protocol_version":"1","client_name":"x","requested_capabilities":["pty","pty","attach"]})");
    EXPECT_EQ(r.requested_capabilities,
              (std::vector{ClientCapability::Pty, ClientCapability::Pty, ClientCapability::Attach}));
}

TEST(RegisterClientRequest, ReadingFailures) {
    // When several members are missing, the first in the record's order is named, so an empty
    // object reports protocol_version and not client_name. The name native_resume is refused here
    // although the runtime has a flag of that name, because clients can't ask for it.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"client_name":"x"})", "missing field `protocol_version`"},
        {R"({})", "missing field `protocol_version`"},
        {R"({"protocol_version":"1"})", "missing field `client_name`"},
        {R"({"protocol_version":"1","client_name":"x","requested_capabilities":null})",
         "invalid type: null, expected a sequence"},
        {R"({"protocol_version":"1","client_name":"x","metadata":null})", "invalid type: null, expected a map"},
        {R"({"protocol_version":"1","client_name":"x","metadata":[]})", "invalid type: sequence, expected a map"},
        {R"({"protocol_version":"1","client_name":"x","requested_capabilities":["native_resume"]})",
         "unknown variant `native_resume`, expected one of `pty`, `pipe_mode`, `persistent_sessions`, `attach`, "
         "`detach`, `resize`, `stdin_streaming`, `stdout_streaming`, `stderr_streaming`, `interrupt`, `terminate`, "
         "`checkpoints`, `workspace_lanes`, `multi_client`, `structured_events`"},
        {R"(["1","x"])", "invalid length 2, expected struct RegisterClientRequest with 6 elements"},
        {R"("hello")", "invalid type: string \"hello\", expected struct RegisterClientRequest"},
    };
    for (const auto& [text, err] : cases) EXPECT_EQ(decode_error<RegisterClientRequest>(text), err) << text;
}

// Empty metadata and an empty capability list are written as {} and [], whereas the unset version
// and instance id leave no key at all.
TEST(RegisterClientRequest, HelloValueForm) {
    RegisterClientRequest hello;
    hello.protocol_version = "tavrin.execution.v1";
    hello.client_name = "tavrin-cli";
    EXPECT_EQ(
        value_text(hello),
        R"({"client_name":"tavrin-cli","metadata":{},"protocol_version":"tavrin.execution.v1","requested_capabilities":[]})");

    hello.client_version = "0.1.0";
    hello.client_instance_id = "inst-1";
    hello.requested_capabilities = {ClientCapability::StructuredEvents, ClientCapability::Pty, ClientCapability::Pty};
    // Added as z and then a, to show that metadata keys come out sorted while the capability list
    // above keeps the order it was given.
    hello.metadata["z"] = 1;
    // A null inside metadata is the client's own data and has to survive, unlike the null of an
    // optional member, which reads as absent.
    hello.metadata["a"] = nlohmann::json{{"b", nullptr}};
    const std::string text = value_text(hello);
    EXPECT_EQ(text, R"({"client_instance_id":"inst-1","client_name":"tavrin-cli","client_version":"0.1.0",)"
                    R"("metadata":{"a":{"b":null},"z":1},"protocol_version":"tavrin.execution.v1",)"
                    R"("requested_capabilities":["structured_events","pty","pty"]})");
    // Compares the records themselves, so a member lost in both writing and reading would show up
    // as a difference from the original.
    EXPECT_EQ(decode_ok<RegisterClientRequest>(text.c_str()), hello);
}

// ----------------------------------------------------------------------------------------
// Registration answer, capabilities, endpoint, limits, initialize

RegisterClientResponse sample_response() {
    // Leaves two members alone on purpose of the expected text: the negotiated protocol version,
    // which appears there from its default, and the endpoint's http member, which must be left
    // out.
    RegisterClientResponse r;
    r.client_id = "cli_0b7d3c1e-8f7a-4a52-9b0e-2d4c7e6f1a90";
    r.runtime_version = "0.1.0";
    r.runtime_capabilities = RuntimeCapabilities::current();
    r.endpoint.unix_socket = "/run/user/1000/tavrin/tavrin.sock";
    r.endpoint.stdio = true;
    r.endpoint.mcp = true;
    return r;
}

TEST(RegisterClientResponse, ValueFormRoundTrips) {
    const auto r = sample_response();
    auto v = json::try_to_value(r);
    ASSERT_TRUE(v);
    const std::string text = json::to_compact(*v);
    // All twenty flags are written, native_resume among them although it is false, so a client can
    // tell an unsupported feature from one the runtime doesn't mention.
    EXPECT_EQ(text, R"({"client_id":"cli_0b7d3c1e-8f7a-4a52-9b0e-2d4c7e6f1a90",)"
                    R"("endpoint":{"mcp":true,"stdio":true,"unix_socket":"/run/user/1000/tavrin/tavrin.sock"},)"
                    R"("negotiated_protocol_version":"tavrin.execution.v1",)"
                    R"("runtime_capabilities":{"approval_events":true,"attach":true,"checkpoints":true,"detach":true,)"
                    R"("interrupt":true,"multi_client":true,"native_resume":false,"persistent_sessions":true,)"
                    R"("pipe_mode":true,"process_tree_tracking":true,"pty":true,"reconstructed_resume":true,)"
                    R"("resize":true,"resource_monitoring":true,"stderr_streaming":true,"stdin_streaming":true,)"
                    R"("stdout_streaming":true,"structured_events":true,"terminate":true,"workspace_lanes":true},)"
                    R"("runtime_version":"0.1.0"})");
    auto back = json::decode<RegisterClientResponse>(*v);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, r);
    // Writing the decoded record again must give the same bytes, which checks that reading added
    // or dropped nothing that the writer shows.
    EXPECT_EQ(json::to_compact(json::to_value(*back)), text);
}

TEST(RegisterClientResponse, SocketPathMustBeUtf8) {
    auto r = sample_response();
    // The byte 0xFF can't occur in UTF-8, yet a POSIX path may hold it. Writing has to fail here,
    // since a replacement character would give the client a path that names another file.
    r.endpoint.unix_socket = std::filesystem::path(std::string("/tmp/\xff.sock"));
    auto v = json::try_to_value(r);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "path contains invalid UTF-8 characters");
}

TEST(RuntimeCapabilities, CurrentSetSupportsEveryClientCapability) {
    const auto caps = RuntimeCapabilities::current();
    // Checked apart from the loop, because native_resume has no matching client capability and the
    // loop would never reach it.
    EXPECT_FALSE(caps.native_resume);
    // Walks the table of enum names, so a capability added there is tested without a change here.
    // It fails until the current set supports the new entry.
    for (const auto& e : json_enum_names(ClientCapability{})) EXPECT_TRUE(caps.supports(e.value)) << e.name;
}

TEST(HandshakeReaders, Failures) {
    // 19 of the 20 flags: the first missing one in table order is named.
    nlohmann::json caps = json::to_value(RuntimeCapabilities::current());
    // Removes two flags to tell table order from key order: sorted, multi_client comes before
    // resize, yet the message must name resize.
    caps.erase("resize");
    caps.erase("multi_client");
    EXPECT_EQ(json::decode<RuntimeCapabilities>(caps).error().message, "missing field `resize`");
    caps = json::to_value(RuntimeCapabilities::current());
    // An unknown flag is accepted, so a client can still read the answer of a runtime that offers
    // more than it knows.
    caps["telepathy"] = true;
    EXPECT_TRUE(json::decode<RuntimeCapabilities>(caps));
    // The number 1 is not taken for true; flags must be JSON booleans.
    caps["pty"] = 1;
    EXPECT_EQ(json::decode<RuntimeCapabilities>(caps).error().message, "invalid type: integer `1`, expected a boolean");

    // Gives seven of the eight limits. The queue capacity has a default in the runtime's own set,
    // but reading doesn't fill it in and reports it as missing.
    const char* limits_without_queue =
        R"({"max_request_bytes":1048576,"max_jsonrpc_line_bytes":1048576,"max_mcp_result_bytes":524288,)"
        R"("max_http_body_bytes":1048576,"max_sse_backlog_events":1024,"max_connections_per_client":64,)"
        R"("max_streams_per_client":8})";
    EXPECT_EQ(decode_error<TransportLimits>(limits_without_queue), "missing field `outbound_queue_capacity`");

    nlohmann::json limits = json::to_value(TransportLimits::defaults());
    // Two kinds of failure on one member: -1 is an integer outside the range and gives "invalid
    // value", while 1048576.5 is not an integer and gives "invalid type".
    limits["max_request_bytes"] = -1;
    EXPECT_EQ(json::decode<TransportLimits>(limits).error().message, "invalid value: integer `-1`, expected usize");
    limits["max_request_bytes"] = 1048576.5;
    EXPECT_EQ(json::decode<TransportLimits>(limits).error().message,
              "invalid type: floating point `1048576.5`, expected usize");

    // The empty array reports length 2, not 0: the first two elements are optional and may be
    // missing, so reading stops at index 2, the first required one. A fifth element is refused
    // too, though unknown keys in the object form are skipped.
    const std::pair<const char*, const char*> endpoint_cases[] = {
        {R"({"stdio":true})", "missing field `mcp`"},
        {R"([])", "invalid length 2, expected struct RuntimeEndpointInfo with 4 elements"},
        {R"([null,null,true,true,1])", "invalid length 5, expected fewer elements in array"},
        {R"({"unix_socket":5,"stdio":true,"mcp":true})", "invalid type: integer `5`, expected path string"},
    };
    for (const auto& [text, err] : endpoint_cases) EXPECT_EQ(decode_error<RuntimeEndpointInfo>(text), err) << text;

    auto resp = json::to_value(sample_response());
    // An error inside a nested record names the bare field, with no mention of the endpoint around
    // it.
    resp["endpoint"].erase("stdio");
    EXPECT_EQ(json::decode<RegisterClientResponse>(resp).error().message, "missing field `stdio`");
}

TEST(RuntimeEndpointInfo, OnlyTransportFlags) {
    // The null socket and the absent http member both end up unset, and neither is written again;
    // mcp is false and still is.
    auto e = decode_ok<RuntimeEndpointInfo>(R"({"stdio":true,"mcp":false,"unix_socket":null})");
    EXPECT_FALSE(e.unix_socket);
    EXPECT_FALSE(e.http);
    EXPECT_EQ(value_text(e), R"({"mcp":false,"stdio":true})");
}

InitializeResponse sample_initialize() {
    // Every member is given a value here, since the reading tests remove or replace members one by
    // one and expect the rest to be valid.
    InitializeResponse r;
    r.protocol_versions = {"tavrin.execution.v1"};
    r.runtime_version = "0.1.0";
    r.connection_id = "conn_1";
    r.capabilities = RuntimeCapabilities::current();
    r.transport_limits = TransportLimits::defaults();
    r.authentication_state = AuthenticationState::registered("c1");
    r.ready = true;
    return r;
}

TEST(InitializeResponse, RoundTripsInEveryForm) {
    const auto r = sample_initialize();
    const std::string value = value_text(r);
    // A state that carries data is written as an object with a single key, its name, around that
    // data. The anonymous state has none and is read from a plain string in the failure test
    // below.
    EXPECT_THAT(value, testing::HasSubstr(R"("authentication_state":{"registered":{"client_id":"c1"}})"));
    EXPECT_THAT(value, testing::HasSubstr(
                           R"("transport_limits":{"max_connections_per_client":64,"max_http_body_bytes":1048576,)"
                           R"("max_jsonrpc_line_bytes":1048576,"max_mcp_result_bytes":524288,)"
                           R"("max_request_bytes":1048576,"max_sse_backlog_events":1024,)"
                           R"("max_streams_per_client":8,"outbound_queue_capacity":256})"));
    EXPECT_EQ(decode_ok<InitializeResponse>(value.c_str()), r);

    // The direct form starts with protocol_versions, where the sorted form would start with
    // authentication_state. Just the start is compared; the round trip below covers the remainder.
    const std::string compact = json::to_compact(r);
    EXPECT_THAT(compact, testing::StartsWith(R"({"protocol_versions":["tavrin.execution.v1"],"runtime_version")"));
    auto back = json::read_text<InitializeResponse>(compact);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(json::to_compact(*back), compact);
}

TEST(InitializeResponse, ReadingFailures) {
    auto v = json::to_value(sample_initialize());
    // The removals add up: once runtime_version is gone too, both are missing and the earlier one
    // is named. Swapping the two steps would make the first check see the same message twice.
    v.erase("ready");
    EXPECT_EQ(json::decode<InitializeResponse>(v).error().message, "missing field `ready`");
    v.erase("runtime_version");
    EXPECT_EQ(json::decode<InitializeResponse>(v).error().message, "missing field `runtime_version`");

    // Built afresh, because the steps above left the value without two required members, which
    // would hide the error wanted here.
    v = json::to_value(sample_initialize());
    v["protocol_versions"] = "tavrin.execution.v1";
    EXPECT_EQ(json::decode<InitializeResponse>(v).error().message,
              "invalid type: string \"tavrin.execution.v1\", expected a sequence");

    v = json::to_value(sample_initialize());
    // The state's name is right but its data is empty, so the error comes from the inner record
    // and names client_id.
    v["authentication_state"] = {{"registered", nlohmann::json::object()}};
    EXPECT_EQ(json::decode<InitializeResponse>(v).error().message, "missing field `client_id`");
    v["authentication_state"] = "anonymous";
    auto anon = json::decode<InitializeResponse>(v);
    ASSERT_TRUE(anon);
    EXPECT_EQ(anon->authentication_state, AuthenticationState::anonymous());

    // The outer array is the record by position and the inner one is its first member, the version
    // list. Two of seven members are present, hence length 2.
    EXPECT_EQ(decode_error<InitializeResponse>(R"([["v1"],"0.1.0"])"),
              "invalid length 2, expected struct InitializeResponse with 7 elements");
}

// ----------------------------------------------------------------------------------------
// Identity and readiness

DaemonIdentity sample_identity() {
    // The generation stays empty, which is the case where it must not be written. Tests that need
    // one set it on a copy.
    DaemonIdentity id;
    id.daemon_id = "daemon_5f0c6a43-3f7e-4a0e-9d53-0c1e2b3a4d5f";
    id.pid = 4242;
    id.process_start_time = 1740830400;
    id.socket_path = "/run/user/1000/tavrin/tavrin.sock";
    id.data_dir = "/home/u/.local/share/tavrin";
    id.runtime_version = "0.1.0";
    id.protocol_versions = {"tavrin.execution.v1"};
    // Seconds and nanoseconds: 120000000 ns is 0.120 s, so the written time is 12:00:00.120Z on
    // 2025-03-01.
    id.started_at = Timestamp{1740830400, 120000000};
    return id;
}

TEST(DaemonIdentity, FileRoundTripsAndLeavesOutEmptyGeneration) {
    const auto id = sample_identity();
    // Pretty text has a fixed member order, an indent of two spaces and one array element per
    // line. The whole text is compared, so a change in layout fails here as well.
    auto pretty = json::try_to_pretty(id);
    ASSERT_TRUE(pretty);
    EXPECT_EQ(*pretty,
              "{\n"
              "  \"daemon_id\": \"daemon_5f0c6a43-3f7e-4a0e-9d53-0c1e2b3a4d5f\",\n"
              "  \"pid\": 4242,\n"
              "  \"process_start_time\": 1740830400,\n"
              "  \"socket_path\": \"/run/user/1000/tavrin/tavrin.sock\",\n"
              "  \"data_dir\": \"/home/u/.local/share/tavrin\",\n"
              "  \"runtime_version\": \"0.1.0\",\n"
              "  \"protocol_versions\": [\n"
              "    \"tavrin.execution.v1\"\n"
              "  ],\n"
              "  \"started_at\": \"2025-03-01T12:00:00.120Z\"\n"
              "}");
    auto back = json::read_text<DaemonIdentity>(*pretty);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, id);
    // A missing generation reads back as an empty string and not as an error, which lets the text
    // round trip exactly.
    EXPECT_TRUE(back->generation.empty());
    EXPECT_EQ(*json::try_to_pretty(*back), *pretty);

    // With a generation set, the key appears; in the sorted value form it falls between data_dir
    // and pid.
    auto with_gen = id;
    with_gen.generation = "6c1f";
    auto v = json::try_to_value(with_gen);
    ASSERT_TRUE(v);
    EXPECT_EQ(json::to_compact(*v),
              R"({"daemon_id":"daemon_5f0c6a43-3f7e-4a0e-9d53-0c1e2b3a4d5f","data_dir":"/home/u/.local/share/tavrin",)"
              R"("generation":"6c1f","pid":4242,"process_start_time":1740830400,)"
              R"("protocol_versions":["tavrin.execution.v1"],"runtime_version":"0.1.0",)"
              R"("socket_path":"/run/user/1000/tavrin/tavrin.sock","started_at":"2025-03-01T12:00:00.120Z"})");
}

TEST(DaemonIdentity, ReadsWithoutOptionalMembers) {
    // Leaves out process_start_time and generation, adds an unknown key and gives an empty version
    // list, none of which may make reading fail.
    auto id = json::read_text<DaemonIdentity>(
        R"({"daemon_id":"d","pid":1,"socket_path":"/s","data_dir":"/d","runtime_version":"v",)"
        R"("protocol_versions":[],"started_at":"2025-03-01T14:00:00+02:00","future":1})");
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_FALSE(id->process_start_time);
    // The offset is applied on reading: 14:00 at +02:00 is 12:00 UTC, the same second as in the
    // sample identity, with no fraction.
    EXPECT_EQ(id->started_at, (Timestamp{1740830400, 0}));
    auto no_pid = json::read_text<DaemonIdentity>(
        R"({"daemon_id":"d","socket_path":"/s","data_dir":"/d","runtime_version":"v","protocol_versions":[],"started_at":"2025-03-01T12:00:00Z"})");
    ASSERT_FALSE(no_pid);
    // The text reader appends a position to the message. Just its beginning is compared, so the
    // column may change with the input.
    EXPECT_THAT(no_pid.error().message, testing::StartsWith("missing field `pid` at line 1"));
}

TEST(RuntimeReadyResponse, StartsWithDaemonIdAndSkipsEmptyGeneration) {
    // The answer is derived from the identity: id, version, protocols and start time carry over,
    // both flags are set to true, and private details such as the pid and the paths don't appear.
    const auto ready = sample_identity().ready_response();
    EXPECT_EQ(
        value_text(ready),
        R"({"daemon_id":"daemon_5f0c6a43-3f7e-4a0e-9d53-0c1e2b3a4d5f","protocol_versions":["tavrin.execution.v1"],)"
        R"("ready":true,"recovery_complete":true,"runtime_version":"0.1.0","started_at":"2025-03-01T12:00:00.120Z"})");
    auto with_gen = ready;
    with_gen.generation = "g1";
    EXPECT_THAT(value_text(with_gen),
                testing::HasSubstr(R"("daemon_id":"daemon_5f0c6a43-3f7e-4a0e-9d53-0c1e2b3a4d5f","generation":"g1",)"));
}

TEST(IntegrationEndpoint, WrittenPrettyUnderItsName) {
    // The two endpoints fill different optionals, so each shows that the other's members are left
    // out. The http one never sets available, which is then written as false.
    IntegrationEndpoint stdio;
    stdio.available = true;
    stdio.command = std::vector<std::string>{"tavrin", "serve", "--stdio"};
    IntegrationEndpoint http;
    http.url = "http://127.0.0.1:7345";
    http.authentication = "bearer";

    json::StringSink sink;
    json::Writer w(sink, json::Writer::Layout::Pretty);
    // The function writes a key and its value, so it has to be called between the start and end of
    // an object. The names come out in call order, here stdio_jsonrpc before http.
    w.begin_object();
    write_integration_endpoint(w, "stdio_jsonrpc", stdio);
    write_integration_endpoint(w, "http", http);
    w.end_object();
    EXPECT_EQ(sink.out,
              "{\n"
              "  \"stdio_jsonrpc\": {\n"
              "    \"available\": true,\n"
              "    \"command\": [\n"
              "      \"tavrin\",\n"
              "      \"serve\",\n"
              "      \"--stdio\"\n"
              "    ]\n"
              "  },\n"
              "  \"http\": {\n"
              "    \"available\": false,\n"
              "    \"url\": \"http://127.0.0.1:7345\",\n"
              "    \"authentication\": \"bearer\"\n"
              "  }\n"
              "}");

    IntegrationEndpoint bad;
    // The byte 0xC3 opens a two-byte character, but "(" can't continue it. This is a sequence
    // broken in the middle, where the other path tests use a byte that is never valid.
    bad.path = std::filesystem::path(std::string("/tmp/\xc3("));
    EXPECT_EQ(json::try_to_pretty(bad).error().message, "path contains invalid UTF-8 characters");
}

// ----------------------------------------------------------------------------------------
// Error envelope as clients read it

TEST(ErrorEnvelopeReader, ReadsWithAndWithoutDetails) {
    // Three ways to have no details: the key is absent, it is null, or the array ends after four
    // of its five elements. Each must give null details. The first input also carries an unknown
    // hint, which is skipped.
    for (const char* text :
         {R"({"code":"grant_revoked","message":"m","retryable":false,"correlation_id":"corr_1","hint":"x"})",
          R"({"code":"grant_revoked","message":"m","retryable":false,"correlation_id":"corr_1","details":null})",
          R"(["grant_revoked","m",false,"corr_1"])"}) {
        auto e = error_envelope_from_value(*json::parse(text));
        ASSERT_TRUE(e) << text << ": " << e.error().message;
        EXPECT_EQ(e->code, "grant_revoked");
        EXPECT_EQ(e->correlation_id, "corr_1");
        EXPECT_TRUE(e->details.is_null()) << text;
    }
    // Uses details with content, so the round trips below would notice if either reader dropped
    // them.
    const auto env = make_error_envelope(ErrorCode::AuthorizationDenied, "denied", false, "corr_9",
                                         nlohmann::json{{"reason", "missingpermission"}});
    auto from_value = error_envelope_from_value(error_envelope_value(env));
    ASSERT_TRUE(from_value);
    // Compared through the written text, which covers each member the writer puts out, nested
    // details included.
    EXPECT_EQ(error_envelope_text(*from_value), error_envelope_text(env));
    auto from_text = error_envelope_from_text(error_envelope_text(env));
    ASSERT_TRUE(from_text);
    EXPECT_EQ(error_envelope_text(*from_text), error_envelope_text(env));
}

TEST(ErrorEnvelopeReader, Failures) {
    // The second case lacks both code and retryable and is reported for code, which comes first. A
    // quoted "true" is not a boolean. In array form three elements are too few and six too many,
    // each with its own wording.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"code":"x","message":"m","retryable":false})", "missing field `correlation_id`"},
        {R"({"message":"m","correlation_id":"c"})", "missing field `code`"},
        {R"({"code":"x","message":"m","retryable":"true","correlation_id":"c"})",
         "invalid type: string \"true\", expected a boolean"},
        {R"(["x","m",false])", "invalid length 3, expected struct TavrinErrorEnvelope with 5 elements"},
        {R"(["x","m",false,"c",null,1])", "invalid length 6, expected fewer elements in array"},
        {R"(7)", "invalid type: integer `7`, expected struct TavrinErrorEnvelope"},
    };
    for (const auto& [text, err] : cases) {
        auto e = error_envelope_from_value(*json::parse(text));
        ASSERT_FALSE(e) << text;
        EXPECT_EQ(e.error().message, err) << text;
    }
    // Goes through the text reader, because parsing to a value would already have merged the two
    // keys. Column 18 is the closing quote of the second "code": the first member ends at 11, the
    // comma is 12 and the key fills 13 to 18.
    auto dup =
        error_envelope_from_text(R"({"code":"x","code":"y","message":"m","retryable":false,"correlation_id":"c"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `code` at line 1 column 18");
}

// ----------------------------------------------------------------------------------------
// Process identity and exit status

TEST(ProcessIdentity, OptionalIdentityReads) {
    // The result has two layers: the outer one says that reading worked, the inner one whether
    // there is an identity. Null is a success with nothing inside.
    auto none = json::decode<std::optional<ProcessIdentity>>(nullptr);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    auto some = json::decode<std::optional<ProcessIdentity>>(
        *json::parse(R"({"pid":42,"executable":"/bin/sh","start_time":null,"comm":"sh"})"));
    // Both layers must hold before the double dereference below.
    ASSERT_TRUE(some && *some);
    EXPECT_EQ((*some)->pid, 42u);
    EXPECT_FALSE((*some)->process_group_id);
    EXPECT_FALSE((*some)->start_time);
    // The null start time and the absent group are treated alike and vanish on writing, as does
    // the unknown comm.
    EXPECT_EQ(value_text(**some), R"({"executable":"/bin/sh","pid":42})");

    // By position, null fills the place of the absent group, so 7 lands in start_time. Without
    // that placeholder the 7 would be read as the group.
    auto arr = json::decode<ProcessIdentity>(*json::parse(R"([42,null,7,"/bin/sh"])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->start_time, 7u);
}

TEST(ProcessIdentity, FormsAgree) {
    ProcessIdentity p{4242, 4242, 1740830400, "/usr/bin/python3"};
    EXPECT_EQ(value_text(p),
              R"({"executable":"/usr/bin/python3","pid":4242,"process_group_id":4242,"start_time":1740830400})");
    // The same four members as above, but now executable comes last: the writer's own order
    // differs from the sorted one, and both are fixed.
    const std::string compact = json::to_compact(p);
    EXPECT_EQ(compact,
              R"({"pid":4242,"process_group_id":4242,"start_time":1740830400,"executable":"/usr/bin/python3"})");
    EXPECT_EQ(*json::try_to_pretty(p),
              "{\n  \"pid\": 4242,\n  \"process_group_id\": 4242,\n  \"start_time\": 1740830400,\n"
              "  \"executable\": \"/usr/bin/python3\"\n}");
    auto back = json::read_text<ProcessIdentity>(compact);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);

    // The check on paths has to hold in the direct writer and in the value form, with the same
    // message, since callers use both.
    p.executable = std::filesystem::path(std::string("/tmp/\xff"));
    EXPECT_EQ(json::try_to_compact(p).error().message, "path contains invalid UTF-8 characters");
    EXPECT_EQ(json::try_to_value(p).error().message, "path contains invalid UTF-8 characters");
}

TEST(ProcessIdentity, Failures) {
    // The array [42] reports length 3 and not 1: the group and start time may be missing, so
    // reading gets as far as executable at index 3. The pid 1.0 fails although it is a whole
    // number, because its JSON form is floating point.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"pid":4294967296,"executable":"/bin/sh"})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"pid":-1,"executable":"/bin/sh"})", "invalid value: integer `-1`, expected u32"},
        {R"({"pid":1,"start_time":-5,"executable":"/bin/sh"})", "invalid value: integer `-5`, expected u64"},
        {R"({"pid":1.0,"executable":"/bin/sh"})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"pid":42})", "missing field `executable`"},
        {R"({"process_group_id":1})", "missing field `pid`"},
        {R"({"pid":42,"executable":5})", "invalid type: integer `5`, expected path string"},
        {R"([42])", "invalid length 3, expected struct ProcessIdentity with 4 elements"},
        {R"("42")", "invalid type: string \"42\", expected struct ProcessIdentity"},
    };
    for (const auto& [text, err] : cases) EXPECT_EQ(decode_error<ProcessIdentity>(text), err) << text;
}

TEST(ExitStatusRecord, Forms) {
    // A record with neither code nor signal is still an object, which keeps it apart from null,
    // read below as no record at all.
    EXPECT_EQ(json::to_compact(ExitStatusRecord{}), "{}");
    auto r = json::read_text<std::optional<ExitStatusRecord>>(R"({"code": -1})");
    ASSERT_TRUE(r && *r);
    // The exit code is signed, unlike the pid, for which -1 is an error.
    EXPECT_EQ((*r)->code, -1);
    EXPECT_FALSE((*r)->signal);
    EXPECT_EQ(json::to_compact(**r), R"({"code":-1})");
    auto none = json::read_text<std::optional<ExitStatusRecord>>("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace
