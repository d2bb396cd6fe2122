// The helper exchange at the library level: the parts no command reaches (summaries, the
// reply's shape) and the built-in answers. The command tests drive the same code through the
// program, with the helper found the way a user installs it.
#include "intent/backend.hpp"

#include <signal.h>
#include <sys/stat.h>

#include "intent/model_assets.hpp"
#include "support/scratch.hpp"

namespace tavrin::intent {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::ScratchDir;
using testkit::write_text;
using UK = UnavailableModelError::Kind;

// A helper that keeps its request line in `request` and then runs `body`.
fs::path helper_script(const ScratchDir& dir, const std::string& body) {
    // The script takes the place of a real helper, and its request file lets a test see exactly
    // what the backend sent.
    const fs::path script = dir / "helper.sh";
    // IFS= and -r keep blanks and backslashes in the line as they came, and printf '%s' adds no
    // line feed, so the file can be compared byte for byte with the expected request.
    write_text(script, "#!/bin/sh\nIFS= read -r line\nprintf '%s' \"$line\" > '" + (dir / "request").string() + "'\n" +
                           body + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

// Builds the shell command for a successful reply. The members are pasted after "ok":true, so they
// must start with a comma, or be empty for a reply with nothing else in it. The JSON stands in
// single quotes, so it cannot contain one.
std::string reply(const std::string& members) {
    return "printf '%s\\n' '{\"protocol_version\":1,\"ok\":true" + members + "}'";
}

// With no helper path, intents and summaries are still answered in process; a direct call_helper
// is what reports the missing path.
TEST(EmbeddedBackend, BuiltInAnswersWithoutAHelper) {
    EmbeddedBackend backend(std::nullopt);
    EXPECT_EQ(backend.model_id(), "intent-specialised-v1");
    EXPECT_FALSE(backend.is_development_backend());
    auto intent = backend.infer("Install OpenClaw for me.", InferenceContext{});
    ASSERT_TRUE(intent);
    EXPECT_EQ(intent->confidence, 0.98);
    // Both entry points must give the same intent for the same text.
    EXPECT_EQ(*backend.infer_request(InferenceRequest{"Install OpenClaw for me.", {}}), *intent);
    // Facts without completed_steps count as zero steps.
    EXPECT_EQ(*backend.summarize_monitor_facts(nlohmann::json::parse(R"({"phase":"completed"})")),
              "Task completed after 0 step(s).");
    auto none = backend.call_helper(HelperRequest{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "inference runtime unavailable: helper path not set");
}

// The reply carries members that a summary does not use, and they must not make it fail.
TEST(EmbeddedBackend, SummaryRequestCarriesFactsAndAnEmptyContext) {
    ScratchDir dir;
    EmbeddedBackend backend(helper_script(dir, reply(R"(,"summary":"all good","readiness":"x","extra":[1])")));
    auto summary = backend.summarize_monitor_facts(nlohmann::json::parse(R"({"phase":"completed","n":[1]})"));
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(*summary, "all good");
    // The envelope has a fixed member order, while the facts come out sorted by key: phase was
    // given before n but is written after it. The context is sent even though a summary has none,
    // with nulls and an empty list.
    EXPECT_EQ(read_text(dir / "request"),
              R"({"protocol_version":1,"operation":"summarize_monitor_facts","context":{"platform":null,)"
              R"("available_harnesses":[],"workspace":null,"locale":null},"facts":{"n":[1],"phase":"completed"}})");
}

// Runs one scripted reply after another through the backend and compares the error, or its
// absence. Malformed replies are Protocol errors, while trouble with the helper itself, or an
// error it reports, is a Runtime error.
TEST(EmbeddedBackend, ReplyShapes) {
    struct Case {
        std::string body;
        bool summary;  // ask for a summary instead of an intent
        // Empty when the reply must be accepted.
        std::optional<UnavailableModelError> error;
    };
    const std::string intent =
        R"("intent":{"action":"stop","target":"x","options":[],"clarification_required":false,"confidence":0.7})";
    // The version is looked at before ok, so version 2 with ok false is a mismatch and not a
    // helper failure. Columns count from 1: the closing brace of the short object is at 32, then a
    // blank, so the stray x is at 34. In the last case the reply is well formed, but the death by
    // signal outweighs it.
    const std::vector<Case> cases = {
        {reply(""), false, UnavailableModelError{UK::Protocol, "missing intent"}},
        {reply(""), true, UnavailableModelError{UK::Protocol, "missing summary"}},
        {reply("," + intent), false, std::nullopt},
        // CR LF ending, and a second line nobody reads.
        {"printf '%s\\r\\n%s\\n' '{\"protocol_version\":1,\"ok\":true," + intent + "}' garbage", false, std::nullopt},
        // The last line without a line feed.
        {"printf '%s' '{\"protocol_version\":1,\"ok\":true," + intent + "}'", false, std::nullopt},
        {"printf '%s\\n' '{\"protocol_version\":1,\"ok\":false,\"error\":\"model busy\"}'", false,
         UnavailableModelError{UK::Runtime, "model busy"}},
        {"printf '%s\\n' '{\"protocol_version\":2,\"ok\":false}'", false,
         UnavailableModelError{UK::Protocol, "helper protocol version mismatch"}},
        {"printf '%s\\n' '{\"protocol_version\":1,\"ok\":true} x'", false,
         UnavailableModelError{UK::Protocol, "invalid helper response: trailing characters at line 1 column 34"}},
        {"printf '%s\\n' '{\"ok\":true}'", false,
         UnavailableModelError{UK::Protocol,
                               "invalid helper response: missing field `protocol_version` at line 1 column 11"}},
        {"printf '\\377\\n'", false, UnavailableModelError{UK::Runtime, "stream did not contain valid UTF-8"}},
        {"printf '%s\\n' '{\"protocol_version\":1,\"ok\":true}'; kill -9 $$", false,
         UnavailableModelError{UK::Runtime, "helper exited with signal: 9 (SIGKILL)"}},
    };
    for (const Case& c : cases) {
        // A new directory for each case, so no script or request is left from the one before.
        ScratchDir dir;
        EmbeddedBackend backend(helper_script(dir, c.body));
        std::optional<UnavailableModelError> got;
        if (c.summary) {
            auto r = backend.summarize_monitor_facts(nlohmann::json::object());
            if (!r) got = r.error();
        } else {
            // The text is plain, so the target x can come from the reply or from the words; the
            // error cases show that the helper is really asked.
            auto r = backend.infer("stop x", InferenceContext{"linux", {"a"}, "/w", "en"});
            if (!r) {
                got = r.error();
            } else {
                EXPECT_EQ(r->target, "x");
            }
        }
        // got stays empty on success, so this one comparison catches an unexpected error, a
        // missing one and a wrong one.
        EXPECT_EQ(got, c.error) << c.body << "\n-> " << (got ? got->message() : "ok");
    }
}

// The path is set but nothing is there, so the failure comes from starting the helper and carries
// the system's text for ENOENT, unlike the unset path above.
TEST(EmbeddedBackend, AHelperThatCannotStart) {
    ScratchDir dir;
    EmbeddedBackend backend(dir / "missing");
    auto r = backend.infer("x", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "inference runtime unavailable: failed to start helper: No such file or directory (os error 2)");
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process. The
// backend has to turn that into an ordinary error.
TEST(EmbeddedBackend, AHelperThatLeavesWithoutReadingDoesNotEndTheCaller) {
    ScratchDir dir;
    // Written by hand, since helper_script would read the request line first.
    const fs::path script = dir / "quitter.sh";
    write_text(script, "#!/bin/sh\nexit 0\n");
    ::chmod(script.c_str(), 0755);
    EmbeddedBackend backend(script);
    // More than a pipe holds, so the write is still going on when the helper has gone.
    auto r = backend.infer(std::string(1 << 20, 'a'), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "inference runtime unavailable: Broken pipe (os error 32)");
    // No SIGPIPE may be left pending either: if the signal was blocked during the write, it would
    // strike the caller once unblocked.
    sigset_t pending;
    ::sigpending(&pending);
    EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
}

// The override is an empty file with no execute bit, so existence is what counts here, not whether
// it can run. A path with nothing behind it falls back to the normal lookup.
TEST(EmbeddedBackend, OverrideIsTakenOnlyWhenItExists) {
    ScratchDir dir;
    write_text(dir / "anything", "");
    auto given = create_production_backend(dir / "anything");
    // The cast to a reference throws if the factory returned another kind of backend, which fails
    // the test.
    EXPECT_EQ(dynamic_cast<EmbeddedBackend&>(**given).helper_path(), dir / "anything");
    auto absent = create_production_backend(dir / "nothing");
    EXPECT_EQ(dynamic_cast<EmbeddedBackend&>(**absent).helper_path(), resolve_inference_helper());
}

// Without a model record the built-in model is ready, with no checksum verified. A damaged record
// then makes the model unavailable while the runtime still counts as available.
TEST(EmbeddedBackend, ReadinessRows) {
    ScratchDir dir;
    EmbeddedBackend backend(std::nullopt);
    const auto ready = backend.readiness(dir.path());
    EXPECT_EQ(
        json::to_compact(ready),
        R"({"backend":"embedded","runtime_version":"0.1.0","model_version":"intent-specialised-v1","state":"ready",)"
        R"("available":true,"runtime_available":true,"managed_checksum_verified":false,)"
        R"("message":"specialised embedded model ready; no managed GGUF checksum to verify"})");
    // The same backend object must notice the new file, so readiness cannot rest on what the first
    // call saw.
    write_text(dir / "models/model-record.json", "{");
    const auto broken = backend.readiness(dir.path());
    EXPECT_EQ(broken.state, ReadinessState::ModelCorrupted);
    EXPECT_FALSE(broken.available);
    EXPECT_TRUE(broken.runtime_available);
    EXPECT_EQ(broken.message,
              "managed asset checksum check error: invalid manifest: EOF while parsing an object at line 1 column 1");
}

// message is the sentence for people, while diagnostic shows the kind and its fields in a
// structured form.
TEST(ErrorTexts, MessagesAndDiagnostics) {
    const UnavailableModelError validation{UK::Validation, "model output contained a URL"};
    EXPECT_EQ(validation.message(), "intent validation failed: model output contained a URL");
    EXPECT_EQ(validation.diagnostic(), R"(Validation("model output contained a URL"))");
    EXPECT_EQ((UnavailableModelError{UK::DevBackend, "x"}).message(), "developer backend unavailable: x");

    ModelAssetError mismatch{ModelAssetError::Kind::ChecksumMismatch};
    mismatch.expected = "a";
    mismatch.actual = "b";
    EXPECT_EQ(mismatch.diagnostic(), R"(ChecksumMismatch { expected: "a", actual: "b" })");
    // The two numbers are set by position and their meaning depends on the kind: here 10 is needed
    // and 4 is there, while in DownloadIncomplete below the first is what has arrived and the
    // second the total.
    ModelAssetError disk{ModelAssetError::Kind::InsufficientDisk, "", "", "", 10, 4};
    EXPECT_EQ(disk.message(), "insufficient disk space: need 10 bytes, have 4");
    EXPECT_EQ(disk.diagnostic(), "InsufficientDisk { need_bytes: 10, have_bytes: 4 }");
    EXPECT_EQ((ModelAssetError{ModelAssetError::Kind::DownloadIncomplete, "", "", "", 1, 2}).message(),
              "download incomplete: have 1 of 2 bytes");
    EXPECT_EQ((ModelAssetError{ModelAssetError::Kind::NoLastKnownGood}).diagnostic(), "NoLastKnownGood");
}

// The values are raw wait statuses: the exit code sits in the second byte, so 3 << 8 is exit 3,
// the low seven bits hold a signal number, and 0x80 marks a core dump.
TEST(ExitStatus, Rendering) {
    EXPECT_EQ(describe_exit_status(3 << 8), "exit status: 3");
    EXPECT_EQ(describe_exit_status(9), "signal: 9 (SIGKILL)");
    EXPECT_EQ(describe_exit_status(11 | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace tavrin::intent
