// `tavrin ask` and `tavrin harness` through the program, on scratch data directories.
#include <sys/stat.h>

#include "run_tavrin.hpp"
#include "support/scratch.hpp"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::run_program;
using test_support::RunResult;
using ::testing::HasSubstr;
using testkit::names_in;
using testkit::read_text;
using testkit::ScratchDir;
using testkit::write_text;

// Handed to each run through tavrin() below. HOME names a directory that should not exist, so what
// these tests find on disk comes from the --data-dir they pass.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "HOME=/nonexistent-home"};

// Prefixes the command with the data directory, so {"ask", "x"} runs as --data-dir <dir> ask x.
// The option has to precede the command word: after it, as in `doctor --data-dir /tmp/x`, the
// parser reports a usage error. `args` is taken by value, so the insertion leaves the caller's
// table untouched, and `extra` is appended after the base environment.
RunResult tavrin(const fs::path& data_dir, std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
    args.insert(args.begin(), {"--data-dir", data_dir.string()});
    std::vector<std::string> env = kEnv;
    env.insert(env.end(), extra.begin(), extra.end());
    return run_program(TAVRIN_BIN_PATH, args, env);
}

// ordered_json keeps keys in the order they were parsed, so the result is the order the program
// printed them in. A plain json object would sort them and hide a reordering.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

// The id becomes the file stem unchanged, which is why the tests can go from a printed request_id
// to its file and back.
fs::path checkpoint_file(const fs::path& data_dir, const std::string& id) {
    return data_dir / "checkpoints" / (id + ".json");
}

// Four runs of the program share nothing but the data directory: ask, resume without approval,
// resume with approval, then the same approval once more. Each later run therefore depends on what
// the previous one left in the checkpoint file.
TEST(AskCommand, ApprovalWaitThenResume) {
    ScratchDir dir;
    const fs::path d = dir / "data";
    const auto first = tavrin(d, {"ask", "install nodejs"});
    // Fatal on purpose: after a failed run the output would not be JSON and the parse below would
    // throw instead of showing the error text.
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err, "");
    const ordered_json decision = ordered_json::parse(first.out);
    EXPECT_EQ(keys_of(decision),
              (std::vector<std::string>{"request_id", "intent", "checkpoint", "policy", "selected_harness",
                                        "session_id", "run_id", "selection_reasons", "user_message", "summary",
                                        "required_capabilities", "waiting", "state"}));
    // Comparing the dumped text pins key order, explicit nulls and number formatting together,
    // which lookups of single fields would miss.
    EXPECT_EQ(decision["intent"].dump(),
              R"({"action":"install","target":"nodejs","requested_version":null,"options":[],)"
              R"("clarification_required":false,"clarification_code":null,"confidence":0.9})");
    EXPECT_EQ(decision["policy"].dump(),
              R"({"allowed":true,"approval_required":true,"network_allowed":false,"privilege_allowed":false,)"
              R"("reasons":[]})");
    EXPECT_EQ(decision["user_message"], "I understood the request. Please approve before any system changes.");
    EXPECT_EQ(decision["waiting"], "approval");
    EXPECT_EQ(decision["state"], "action_understood");
    // No run exists while approval is pending. The approved resume below fills run_id with the
    // request id itself, and required_capabilities with a full table.
    EXPECT_TRUE(decision["run_id"].is_null());
    EXPECT_TRUE(decision["required_capabilities"].is_null());

    const std::string id = decision["request_id"];
    // The raw text is kept beside the parsed form so that the refused resume can be checked byte
    // for byte, not merely for equal JSON.
    const std::string waiting_text = read_text(checkpoint_file(d, id));
    const ordered_json waiting = ordered_json::parse(waiting_text);
    EXPECT_EQ(waiting, decision["checkpoint"]);
    // First and last key fix the two ends of the saved order without repeating the whole list
    // here.
    EXPECT_EQ(keys_of(waiting).front(), "request_id");
    EXPECT_EQ(keys_of(waiting).back(), "updated_at");
    EXPECT_EQ(waiting["execution_phase"], "waiting_for_approval");
    EXPECT_EQ(waiting["completed_steps"].dump(), R"(["parse_intent"])");
    EXPECT_EQ(waiting["pending_steps"].dump(), R"(["await_approval"])");
    EXPECT_EQ(waiting["approval_state"], "required");
    // Nothing of a daemon: no socket, no pid file, no other file.
    EXPECT_EQ(names_in(d), std::set<std::string>{"checkpoints"});

    // Naming a waiting request is not consent: without --approve the run exits 1 and must leave
    // the file exactly as it was, so that the request can still be approved afterwards.
    const auto unapproved = tavrin(d, {"ask", "--request-id", id});
    EXPECT_EQ(unapproved.exit_code, 1);
    EXPECT_EQ(unapproved.err, "Error: resuming a waiting checkpoint requires --approve\n");
    EXPECT_EQ(read_text(checkpoint_file(d, id)), waiting_text);

    const auto resumed = tavrin(d, {"ask", "--request-id", id, "--approve"});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    const ordered_json done = ordered_json::parse(resumed.out);
    EXPECT_EQ(done["state"], "execution_waiting_for_harness");
    EXPECT_EQ(done["waiting"], "harness");
    // The run takes over the request's id, so one identifier follows the work from the first
    // question to the harness.
    EXPECT_EQ(done["run_id"], id);
    EXPECT_EQ(done["selection_reasons"].dump(),
              R"(["harness_selection_removed_from_tavrin_core","external_ai_harness_must_connect_via_protocol",)"
              R"("in_process_quorlen_not_a_live_mesh"])");
    EXPECT_EQ(done["user_message"],
              "Policy approved. Tavrin did not start execution and does not select AI harnesses. Connect a harness "
              "via MCP, JSON-RPC, Unix socket, or HTTP, or run work with `tavrin exec`. InProcessQuorlen is not "
              "reachable as a live mesh.");
    EXPECT_EQ(done["required_capabilities"].dump(),
              R"({"file_read":true,"file_write":true,"shell":true,"network":false,"git":false,"browser":false,)"
              R"("structured_tool_calls":false,"event_streaming":true,"interrupt":false,"resume":false,)"
              R"("native_checkpoint":false,"model_selection":false,"subagents":false,"parallel_tasks":false,)"
              R"("approval_protocol":false,"sandbox_reporting":false})");
    const ordered_json saved = ordered_json::parse(read_text(checkpoint_file(d, id)));
    EXPECT_EQ(saved["execution_phase"], "waiting_for_harness");
    // Approval appends to completed_steps and replaces the pending step: ["parse_intent"] grows by
    // "policy_validated", while "await_approval" gives way to "external_harness_connect".
    EXPECT_EQ(saved["completed_steps"].dump(), R"(["parse_intent","policy_validated"])");
    EXPECT_EQ(saved["pending_steps"].dump(), R"(["external_harness_connect"])");
    EXPECT_EQ(saved["approval_state"], "granted");
    EXPECT_EQ(saved["updated_at"], waiting["updated_at"]);

    // An approval works once. The file now says waiting_for_harness, so the repeat is refused; the
    // message spells the phase WaitingForHarness, unlike the snake case stored in the JSON.
    const auto again = tavrin(d, {"ask", "--request-id", id, "--approve"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err,
              "Error: checkpoint error: checkpoint " + id + " is not waiting for approval (phase=WaitingForHarness)\n");
}

// A request id is only ever a file name inside checkpoints/.
TEST(AskCommand, RequestIdThatIsAPathFindsNothing) {
    ScratchDir dir;
    const fs::path d = dir / "data";
    ASSERT_EQ(tavrin(d, {"ask", "install nodejs"}).exit_code, 0);
    // One ask leaves one file, named <id>.json. The id is 36 characters long, so cutting there
    // drops the extension.
    const std::string id = names_in(d / "checkpoints").begin()->substr(0, 36);
    // A genuine checkpoint, still waiting for approval, is put one level above checkpoints/. If
    // "../evil" were joined as a path it would reach this file and the resume would succeed, so
    // "not found" really tests the lookup and not a missing file.
    fs::copy_file(checkpoint_file(d, id), d / "evil.json");
    const std::string planted = read_text(d / "evil.json");

    const auto evil = tavrin(d, {"ask", "--request-id", "../evil", "--approve"});
    EXPECT_EQ(evil.exit_code, 1);
    EXPECT_EQ(evil.err, "Error: checkpoint error: checkpoint not found: ../evil\n");
    // The unchanged text and directory listing also rule out a write made before the error was
    // reported.
    EXPECT_EQ(read_text(d / "evil.json"), planted);
    EXPECT_EQ(names_in(d), (std::set<std::string>{"checkpoints", "evil.json"}));
}

// Covers the two outcomes that skip approval: requests too vague to act on, which stop with a
// question, and a request that needs no approval, which reaches the harness stage in its first
// run.
TEST(AskCommand, ClarificationAndStraightToTheBridge) {
    ScratchDir dir;
    const fs::path d = dir / "data";
    // `code` is the expected clarification_code; a negative `confidence` means the value is not
    // compared for that case.
    struct Case {
        std::string text, question, code;
        double confidence;
    };
    // The first text holds no recognisable action and scores 0.2. The second has an action but no
    // application, so it asks a narrower question under another code.
    const std::vector<Case> cases = {
        {"hello there", "What would you like me to do? For example: install, update, or start.", "ambiguous_action",
         0.2},
        {"install please", "Which application would you like to install?", "missing_target", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = tavrin(d, {"ask", c.text});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const ordered_json decision = ordered_json::parse(r.out);
        EXPECT_EQ(decision["user_message"], c.question);
        EXPECT_EQ(decision["waiting"], "clarification");
        EXPECT_EQ(decision["intent"]["clarification_code"], c.code);
        if (c.confidence >= 0) {
            EXPECT_EQ(decision["intent"]["confidence"], c.confidence);
        }
        // With the request still unclear there is no policy verdict to report, so the field is
        // null rather than a refusal.
        EXPECT_TRUE(decision["policy"].is_null());
        const ordered_json saved = ordered_json::parse(read_text(checkpoint_file(d, decision["request_id"])));
        EXPECT_EQ(saved["execution_phase"], "waiting_for_clarification");
        EXPECT_EQ(saved["pending_steps"].dump(), R"(["await_clarification"])");
    }

    // --require-resume shows up as "resume": true in the capabilities, where the approval test
    // above, run without the flag, gets false. The two fallback flags change nothing but the
    // warnings.
    const auto inspect = tavrin(d, {"ask", "--require-resume", "--allow-fallback", "--no-fallback", "inspect nodejs"});
    ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
    const ordered_json decision = ordered_json::parse(inspect.out);  // standard output is the decision alone
    EXPECT_EQ(decision["state"], "execution_waiting_for_harness");
    EXPECT_EQ(decision["checkpoint"]["approval_state"], "not_required");
    EXPECT_EQ(decision["required_capabilities"]["resume"], true);
    // Comparing the whole stream fixes the order too: one warning for each flag, then the one
    // about their conflict.
    EXPECT_EQ(inspect.err,
              "warning: --allow-fallback is deprecated and ignored: Tavrin no longer selects AI harnesses\n"
              "warning: --no-fallback is deprecated and ignored: Tavrin no longer selects AI harnesses\n"
              "warning: --allow-fallback and --no-fallback conflict; the conflict is ignored\n");
}

TEST(AskCommand, PolicyRefusals) {
    ScratchDir dir;
    const fs::path d = dir / "data";
    // Each option is paired with the complete error text. For --prefix=/usr/local the message
    // names the protected directory /usr, not the value given, whereas ../x is reported as
    // written.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sudo", "Error: privilege escalation not allowed\n"},
        {"--prefix=/usr/local", "Error: protected path access denied: /usr\n"},
        {"../x", "Error: protected path access denied: ../x\n"},
        {"--allow_network", "Error: network access not granted by policy\n"},
    };
    for (const auto& [option, error] : cases) {
        SCOPED_TRACE(option);
        // Starting from an empty data directory lets the count below prove that this case alone
        // produced one checkpoint.
        fs::remove_all(d);
        // The request is passed as a JSON object in place of a sentence. The option is spliced in
        // unescaped, so table entries must not contain quotes or backslashes.
        const std::string request =
            R"({"action":"configure","target":"nginx","options":[")" + option + R"("],"confidence":0.9})";
        const auto r = tavrin(d, {"ask", request});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, error);
        // The checkpoint stays as it was first saved.
        const auto files = names_in(d / "checkpoints");
        // Must be fatal, since the next line dereferences the first entry of the set.
        ASSERT_EQ(files.size(), 1u);
        const ordered_json saved = ordered_json::parse(read_text(d / "checkpoints" / *files.begin()));
        // The refusal comes after the first save, so a file in checkpoints/ does not by itself
        // mean that a request is waiting for anyone.
        EXPECT_EQ(saved["execution_phase"], "action_understood");
        EXPECT_EQ(saved["completed_steps"].dump(), R"(["parse_intent"])");
    }
}

TEST(AskCommand, HelperFailureWritesNothing) {
    ScratchDir dir;
    const fs::path helper = dir / "helper.sh";
    // The chmod that follows sets the execute bit. Without it the helper could not start, and the
    // error would no longer be about its exit status.
    write_text(helper, "#!/bin/sh\nexit 1\n");
    ::chmod(helper.c_str(), 0755);
    // The second variable lets an unverified helper run, so the failure reported is the script's
    // own exit 1.
    const auto r = tavrin(dir / "data", {"ask", "install nodejs"},
                          {"TAVRIN_INFERENCE_HELPER=" + helper.string(), "TAVRIN_INFERENCE_HELPER_ALLOW_UNVERIFIED=1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: inference error: inference runtime unavailable: helper exited with exit status: 1\n");
    // The helper is consulted before the first save, so its failure leaves no checkpoint to
    // resume.
    EXPECT_FALSE(fs::exists(dir / "data/checkpoints"));
}

TEST(HarnessCommand, NoticeLines) {
    ScratchDir dir;
    const std::string notice =
        ": harness registry and selection are no longer part of Tavrin; connect a harness via MCP, JSON-RPC, Unix "
        "socket, or HTTP, or run work with `tavrin exec`\n";
    // The second member is the arguments joined by spaces, which the program echoes ahead of the
    // fixed notice.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"harness", "status", "demo"}, "harness status demo"},
        {{"harness", "list"}, "harness list"},
        {{"harness", "select", "--for", "R1"}, "harness select --for R1"},
        {{"harness", "register", "./m.json"}, "harness register ./m.json"},
    };
    for (const auto& [args, head] : cases) {
        const auto r = tavrin(dir / "data", args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, head + notice);
        EXPECT_EQ(r.err, "");
    }
    // These commands answer without creating even the data directory they were given, and still
    // exit 0.
    EXPECT_FALSE(fs::exists(dir / "data"));
}

}  // namespace
}  // namespace tavrin::cli
