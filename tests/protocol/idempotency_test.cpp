/*
 * Fixes the canonical texts, and the 16-digit hashes made from them, by which a repeated request
 * is recognised. Requests decoded from JSON are turned into a form string and hashed; because the
 * forms are compared byte for byte, a change in member order, defaults or spelling fails here.
 * Execution forms sort their members and leave out per-call details, while session, grant and
 * revoke forms keep a fixed order of their own and include the idempotency key. The last test
 * covers the scope names and the comparison of two hashes.
 */
#include "protocol/idempotency.hpp"

#include "protocol/decode_support.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "protocol/session.hpp"

namespace json = tavrin::json;
using namespace tavrin::protocol;

using namespace tavrin::protocol::decode_support;

namespace {

// The members stand without their braces so that exec_with can append to them; appended text must
// therefore start with a comma or be empty.
const std::string kExec =
    R"("protocol_version":"tavrin.execution.v1","client_id":"c1","correlation_id":"k1","workspace":"/w","program":"ls")";
ExecuteRequest exec_with(std::string_view extra) {
    return decode_ok<ExecuteRequest>("{" + kExec + std::string(extra) + "}");
}

TEST(RequestHash, DigestVectors) {
    // The digest of a plain string comes first: if it holds and a later hash fails, the form is
    // what changed.
    EXPECT_EQ(request_hash("abc"), "4aa3e4b34416e6c9");
    auto minimal = exec_with("");
    // Absent optional members are written as null and absent collections as empty, not dropped.
    // protocol_version and correlation_id do not appear.
    EXPECT_EQ(
        execution_start_form(minimal),
        R"({"args":[],"client_id":"c1","cwd":null,"detach":false,"environment":{"allowlist":[],"inherit":"safe_defaults",)"
        R"("secret_references":[],"set":{},"unset":[]},"program":"ls","session_id":null,"terminal_mode":"pipe",)"
        R"("timeout_ms":null,"workspace":"/w"})");
    EXPECT_EQ(execution_idempotency_hash(minimal), "0e86dd523eca3ec0");

    auto worked = decode_ok<ExecuteRequest>(
        R"({"protocol_version":"v","client_id":"cli_1","correlation_id":"k","workspace":"/tmp/w","program":"echo",)"
        R"("args":["hi"],"terminal_mode":"auto","environment":{"inherit":"none"}})");
    // A wrong length shows that the form gained or lost bytes, which the digest alone could not
    // tell.
    EXPECT_EQ(execution_start_form(worked).size(), 249u);
    EXPECT_EQ(execution_idempotency_hash(worked), "19521592954210ab");
}

TEST(RequestHash, ExecutionFormMembers) {
    auto full =
        exec_with(R"(,"session_id":"sess_1","cwd":"/w/a","timeout_ms":5,"detach":true,"terminal_mode":"pty",)"
                  R"("environment":{"inherit":"allowlist","set":{"B":"2","A":"1"},"unset":["U"],"allowlist":["PATH"],)"
                  R"("secret_references":[{"name":"K","kind":"external_provider"}]})");
    // Members are in byte order at each level, whatever the request's order: "kind" goes before
    // "name" in the secret reference and "A" before "B" in the set.
    EXPECT_EQ(execution_start_form(full),
              R"({"args":[],"client_id":"c1","cwd":"/w/a","detach":true,"environment":{"allowlist":["PATH"],)"
              R"("inherit":"allowlist","secret_references":[{"kind":"external_provider","name":"K"}],)"
              R"("set":{"A":"1","B":"2"},"unset":["U"]},"program":"ls","session_id":"sess_1","terminal_mode":"pty",)"
              R"("timeout_ms":5,"workspace":"/w"})");

    const std::string base = execution_idempotency_hash(exec_with(R"(,"args":["a","b"])"));
    // A new correlation id, lane, metadata, key, stdin or policy context leaves the hash alone
    // because none of them is in the execution form. terminal_mode is in it, but "pipe" is the
    // default that the base already holds.
    for (std::string_view same :
         {R"(,"args":["a","b"],"correlation_id":"other")", R"(,"args":["a","b"],"lane_id":"l")",
          R"(,"args":["a","b"],"metadata":{"x":1})", R"(,"args":["a","b"],"idempotency_key":"k")",
          R"(,"args":["a","b"],"terminal_mode":"pipe")", R"(,"args":["a","b"],"stdin":"none")",
          R"(,"args":["a","b"],"policy_context":{"elevated":true})"}) {
        // The request has "correlation_id" once already; decoded params keep the last one.
        EXPECT_EQ(execution_idempotency_hash(exec_with(same)), base) << same;
    }
    // The order of args counts, so ["b","a"] is another request. The other entries move a member
    // of the form away from its default.
    for (std::string_view differs :
         {R"(,"args":["b","a"])", R"(,"args":["a","b"],"detach":true)", R"(,"args":["a","b"],"terminal_mode":"auto")",
          R"(,"args":["a","b"],"environment":{"unset":["X"]})"}) {
        EXPECT_NE(execution_idempotency_hash(exec_with(differs)), base) << differs;
    }
    // Unlike args, the environment set is a map, so the order in which its names arrive must not
    // matter.
    EXPECT_EQ(execution_idempotency_hash(exec_with(R"(,"environment":{"set":{"A":"1","B":"2"}})")),
              execution_idempotency_hash(exec_with(R"(,"environment":{"set":{"B":"2","A":"1"}})")));
}

const std::string kCreate = R"({"client_id":"c1","correlation_id":"corr_1","workspace":"/w")";
// A failed hash is recorded by the EXPECT; the empty string only lets the caller carry on.
std::string create_hash(std::string_view extra) {
    auto r = session_create_idempotency_hash(decode_ok<CreateSessionRequestV1>(kCreate + std::string(extra) + "}"));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::string();
}

TEST(RequestHash, SessionCreationForm) {
    auto request = decode_ok<CreateSessionRequestV1>(kCreate + R"(,"idempotency_key":"k","lane_id":"lane_1"})");
    auto form = session_create_form(request);
    ASSERT_TRUE(form.has_value());
    // The nested defaults are written out in full. Unlike an execution form, this one holds
    // correlation_id, lane_id, metadata and the key, and "client_id" leads because the order is
    // fixed, not sorted.
    EXPECT_EQ(
        *form,
        R"({"client_id":"c1","correlation_id":"corr_1","workspace":"/w","lane_id":"lane_1",)"
        R"("terminal":{"mode":"auto","cols":120,"rows":40,"term":"xterm-256color","encoding":"utf-8"},)"
        R"("environment":{"inherit":"safe_defaults","set":{},"unset":[],"allowlist":[],"secret_references":[]},)"
        R"("persistence":"persistent",)"
        R"("policy_context":{"allowed_workspace_roots":[],"network_required":false,"elevated":false,"metadata":{}},)"
        R"("metadata":{},"idempotency_key":"k"})");

    // Metadata is free-form JSON, so its keys are sorted at both levels before hashing, while a
    // new correlation_id does make a different creation.
    const std::string base = create_hash(R"(,"metadata":{"a":1,"b":{"y":2,"x":1}})");
    EXPECT_EQ(create_hash(R"(,"metadata":{"b":{"x":1,"y":2},"a":1})"), base);
    EXPECT_NE(create_hash(R"(,"metadata":{"a":1,"b":{"y":2,"x":1}},"correlation_id":"corr_2")"), base);
    // Spelling out the default terminal must hash like leaving it out.
    EXPECT_EQ(
        create_hash(""),
        create_hash(R"(,"terminal":{"mode":"auto","cols":120,"rows":40,"term":"xterm-256color","encoding":"utf-8"})"));

    // The byte 0xff cannot occur in UTF-8, so it is put straight into the decoded struct. The hash
    // function has to hand on the form's error instead of hashing a partial text.
    CreateSessionRequestV1 bad = request;
    bad.workspace = std::string("/w\xff");
    auto failed = session_create_idempotency_hash(bad);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "path contains invalid UTF-8 characters");
}

TEST(RequestHash, GrantAndRevokeForms) {
    const std::string head =
        R"({"client_id":"c1","session_id":"s1","principal":{"value":"c2","kind":"client_id"},"idempotency_key":"k")";
    // Permissions are treated as a set: both lists become ["discover","close"], a fixed order that
    // is not alphabetical, with the repeated "discover" dropped.
    auto a = decode_ok<GrantSessionAccessRequest>(head + R"(,"permissions":["close","discover"]})");
    auto b = decode_ok<GrantSessionAccessRequest>(head + R"(,"permissions":["discover","close","discover"]})");
    EXPECT_EQ(grant_form(a), R"({"client_id":"c1","session_id":"s1","principal":{"kind":"client_id","value":"c2"},)"
                             R"("permissions":["discover","close"],"idempotency_key":"k"})");
    EXPECT_EQ(grant_idempotency_hash(a), grant_idempotency_hash(b));
    // With a role given, the form has no permissions member at all, not a null one. The expiry is
    // brought to UTC, so 02:00 at +02:00 becomes 00:00Z.
    auto role =
        decode_ok<GrantSessionAccessRequest>(head + R"(,"role":"reader","expires_at":"2025-01-01T02:00:00+02:00"})");
    EXPECT_EQ(grant_form(role),
              R"({"client_id":"c1","session_id":"s1","principal":{"kind":"client_id","value":"c2"},"role":"reader",)"
              R"("expires_at":"2025-01-01T00:00:00Z","idempotency_key":"k"})");

    RevokeSessionAccessRequest revoke{"c1", "s1", "grant_1", "k"};
    EXPECT_EQ(revoke_form(revoke),
              R"({"client_id":"c1","session_id":"s1","grant_id":"grant_1","idempotency_key":"k"})");
    EXPECT_EQ(revoke_idempotency_hash(revoke), request_hash(revoke_form(revoke)));
}

TEST(RequestHash, ScopesAndConflicts) {
    // The scope joins operation and client id, so equal keys from two clients, or for two
    // operations, fall into different scopes.
    EXPECT_EQ(session_create_scope("c1"), "session_create_c1");
    EXPECT_EQ(execution_start_scope("c1"), "execution_start_c1");
    EXPECT_EQ(grant_scope("c1"), "grant_c1");
    EXPECT_EQ(revoke_scope("c1"), "revoke_c1");

    // Only a non-empty string that differs from the new hash is a conflict. An empty string, null
    // or a number counts as having no earlier hash to compare.
    EXPECT_FALSE(idempotency_hash_conflicts("0e86dd523eca3ec0", "0e86dd523eca3ec0"));
    EXPECT_TRUE(idempotency_hash_conflicts("0e86dd523eca3ec0", "0ed7f40652b6e652"));
    EXPECT_FALSE(idempotency_hash_conflicts("", "0e86dd523eca3ec0"));
    EXPECT_FALSE(idempotency_hash_conflicts(nullptr, "0e86dd523eca3ec0"));
    EXPECT_FALSE(idempotency_hash_conflicts(42, "0e86dd523eca3ec0"));
}

}  // namespace
