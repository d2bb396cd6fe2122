// The `security` and `legal` commands through the real binary, in a scratch data directory and a
// scratch current directory. Hashes and ids of an export are reproduced here with nlohmann's own
// serialiser and OpenSSL, not with the writer that made them.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "scratch_home.hpp"
#include "support/scratch.hpp"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using test_support::parse_json;
using test_support::RunResult;
using test_support::slurp_file;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Returns the digest as lower-case hex, 64 characters for SHA-256. The case matters, because the
// tests compare the text itself with what the program wrote.
std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // The high half of the byte comes first: 0x3f gives '3' and then 'f'.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

// Replaces the whole file and makes its parent directories, so a test can place a policy in the
// data directory before any command has created it.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Unlike `write_file` this makes no directories, so a command must have created the log's
// directory first.
void append_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

// The evidence hash as any reader of the file computes it: field order kept, hash member "".
std::string reseal(ordered_json evidence) {
    // The parameter is a copy, so the caller's evidence keeps its hash. Assigning to a key that
    // exists leaves it in its place, which the hash depends on, as `dump()` writes the members in
    // stored order without blanks.
    evidence["evidence_hash"] = "";
    return sha256(evidence.dump());
}

// The order is part of the expectation: exports are compared with this list index by index, and
// `qualify` must list its warnings in the same sequence. Indexes 0 and 13 are also used directly
// for the first and last gate.
const std::vector<std::string> kGateNames = {"workspace_test_suite_green",
                                             "authorization_tests",
                                             "identity_spoofing_tests",
                                             "secret_leakage_tests",
                                             "checkpoint_integrity_tests",
                                             "backup_restore_integrity",
                                             "transport_security_tests",
                                             "resource_bounds_enforced",
                                             "support_bundle_sanitized",
                                             "release_artifact_checksums_verified",
                                             "network_kernel_enforcement",
                                             "linux_qualification",
                                             "soak_8h",
                                             "security_audit_stream"};

// Gives each test a data directory and a separate working directory under the scratch home. Most
// tests go through `run` or `run_json`, then read the files the command left in either place. A
// daemon is stopped at teardown only for directories the base class knows, so a test that starts
// one has to use `tavrin_in`, even for `data()`.
class SecurityCommands : public test_support::ScratchHome {
protected:
    // The base class goes first because `home()` is empty until it has made the scratch directory.
    void SetUp() override {
        ScratchHome::SetUp();
        cwd_ = home() / "work";
        fs::create_directories(cwd_);
    }

    fs::path data() const { return home() / "data"; }
    const fs::path& cwd() const { return cwd_; }
    fs::path audit_log() const { return data() / "security" / "audit" / "security-audit.jsonl"; }

    // `tavrin --data-dir <data> args...` run in the scratch current directory.
    RunResult run(const std::vector<std::string>& args) {
        // `env -C` changes directory before it starts the binary, as `run_program` has no
        // parameter for that. Relative paths such as "ev" or "cp.json" in the tests therefore
        // resolve against `cwd()`.
        std::vector<std::string> full = {"-C", cwd_.string(), TAVRIN_BIN_PATH, "--data-dir", data().string()};
        full.insert(full.end(), args.begin(), args.end());
        return test_support::run_program("/usr/bin/env", full, env());
    }

    // Uses EXPECT because a function that returns a value can't use ASSERT. Output that does not
    // parse is recorded as a failure and comes back as a null value.
    json run_json(const std::vector<std::string>& args, int exit_code) {
        const RunResult r = run(args);
        EXPECT_EQ(r.exit_code, exit_code) << r.out << r.err;
        auto parsed = parse_json(r.out);
        EXPECT_TRUE(parsed) << r.out;
        return parsed.value_or(json());
    }

    // Reads the log afresh on every call, so calls before and after a command show what it added.
    // A log that does not exist gives an empty list, and broken lines are left out.
    std::vector<json> audit_lines() { return test_support::json_lines(slurp_file(audit_log())); }

private:
    fs::path cwd_;
};

TEST_F(SecurityCommands, StatusReportsTheDefaultPolicyAndTheAuditLog) {
    const RunResult plain = run({"security", "status"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    // A plain `json` object keeps its keys sorted, so comparing with `dump(2)` plus a line feed
    // checks the key order and the indentation as well as the values.
    const json expected = {{"audit_exists", false},
                           {"audit_log", audit_log().string()},
                           {"enforcement", "tavrin_runtime_security"},
                           {"evaluation", "stelvane"},
                           {"mode", "WarnAndRequireApproval"},
                           {"network", "Denied"},
                           {"network_kernel_enforced", false},
                           {"policy_file", (data() / "security-policy.json").string()},
                           {"policy_schema", "tavrin.security.policy.v1"},
                           {"policy_version", "1"}};
    EXPECT_EQ(plain.out, expected.dump(2) + "\n");
    EXPECT_EQ(run({"security", "status", "--json"}).out, plain.out);
    // No socket means that the command answered by itself, without starting a daemon.
    EXPECT_FALSE(fs::exists(data() / "runtime.sock"));

    // The first check creates the audit log, which turns `audit_exists` from false to true.
    ASSERT_EQ(run({"security", "check", "--command", "ls"}).exit_code, 0);
    EXPECT_EQ(run_json({"security", "status"}, 0)["audit_exists"], true);
}

TEST_F(SecurityCommands, RefusedPolicyFailsStatusAndInspectWithTheRefusalsId) {
    write_file(data() / "security-policy.json", R"({"schema": "tavrin.security.policy.v2", "policy_version": "9"})");
    // The prefixes become part of a regular expression, which is why their literal parentheses are
    // escaped. `status` names the fail-closed state in its message and `inspect` does not.
    const struct {
        std::vector<std::string> args;
        std::string prefix;
    } cases[] = {
        {{"security", "status"}, "Error: security policy rejected \\(fail-closed\\): "},
        {{"security", "policy", "inspect"}, "Error: security policy rejected: "},
        {{"security", "policy", "inspect", "--json"}, "Error: security policy rejected: "},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args.back();
        EXPECT_EQ(r.out, "");
        // The id differs on each run, so only its form is checked: a random UUID has 4 as its
        // version digit and one of 8, 9, a or b at the start of the fourth group. `MatchesRegex`
        // must match the entire text, so extra output fails too.
        EXPECT_THAT(r.err, MatchesRegex(c.prefix + "config_unknown_version \\(sec_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                   "[89ab][0-9a-f]{3}-[0-9a-f]{12}\\)\n"));
    }
}

// A daemon that starts on a policy file it cannot accept says so in its log, before it is
// ready: which file, why, and that the fail-closed policy decides meanwhile. An accepted file,
// or none, is not mentioned.
TEST_F(SecurityCommands, ADaemonStartingOnARefusedPolicySaysSoInItsLog) {
    const std::string applies =
        "; the fail-closed policy applies until it is fixed: strict deny, network denied, no shell commands\n";
    // Each refused file differs in why it fails: the text is no JSON, the schema is unknown, or
    // the path can't be read as a file. The parser's and the system's own wording after "(" is
    // left unchecked.
    const struct {
        std::string name;
        std::optional<std::string> text;  // none: a directory where the file should be
        std::string why;                  // empty: nothing to say
    } cases[] = {
        {"not JSON", "{", "config_parse_failed ("},
        {"another schema", R"({"schema": "tavrin.security.policy.v2", "policy_version": "9"})",
         "config_unknown_version (unsupported security policy schema tavrin.security.policy.v2)"},
        {"unreadable", std::nullopt, "config_read_failed ("},
        {"accepted", R"({"schema": "tavrin.security.policy.v1", "policy_version": "2"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer difference is the case's index, giving data-0 to data-3. Separate
        // directories keep one daemon's log from satisfying the search of another case.
        const fs::path dir = home() / ("data-" + std::to_string(&c - cases));
        const fs::path policy = dir / "security-policy.json";
        if (c.text) {
            write_file(policy, *c.text);
        } else {
            // A directory in the policy's place makes reading fail whatever the user's rights,
            // which removing permissions would not do for root.
            fs::create_directories(policy);
        }
        // The command has to succeed even under the fail-closed policy, since that one refuses
        // shell commands and this is a program with its arguments.
        const RunResult r = tavrin_in(dir, {"exec", "--", "echo", "hi"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // One daemon at a time: each holds the user's primary lock.
        EXPECT_EQ(tavrin_in(dir, {"daemon", "stop"}).exit_code, 0);
        const std::string log = slurp_file(dir / "daemon.stderr.log");
        const std::size_t ready = log.find("tavrin runtime ready on ");
        EXPECT_NE(ready, std::string::npos) << log;
        const std::size_t notice = log.find("tavrin: security policy " + policy.string() + " rejected: ");
        if (c.why.empty()) {
            // For an accepted policy the phrase must be absent from the whole log, not only from
            // the part before the ready line.
            EXPECT_EQ(log.find("security policy"), std::string::npos) << log;
            continue;
        }
        // Must stop the test here, because `substr` throws when it is given npos as its start.
        ASSERT_NE(notice, std::string::npos) << log;
        EXPECT_LT(notice, ready);
        // The length includes the line feed that `applies` ends with: a notice at 10 with its line
        // feed at 90 takes 90 + 1 - 10 = 81 characters.
        const std::string line = log.substr(notice, log.find('\n', notice) + 1 - notice);
        EXPECT_THAT(line, HasSubstr(" rejected: " + c.why));
        EXPECT_THAT(line, ::testing::EndsWith(applies));
    }
}

TEST_F(SecurityCommands, PolicyInspectPrintsSixLinesOrThePolicyInItsOwnOrder) {
    const RunResult text = run({"security", "policy", "inspect"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    // The text form spells the mode as WarnAndRequireApproval, while the JSON form below has
    // warn_and_require_approval. Both spellings are pinned, so neither can be replaced by the
    // other unnoticed.
    EXPECT_EQ(text.out,
              "schema: tavrin.security.policy.v1\n"
              "policy_version: 1\n"
              "mode: WarnAndRequireApproval\n"
              "network: Denied (not kernel-enforced)\n"
              "allowed_workspace_roots: []\n"
              "resource_thresholds: ResourceThresholds { max_child_processes: 256, max_open_fds: 4096, "
              "max_rss_bytes: 2147483648, max_execution_duration_ms: 3600000, max_concurrent_sessions: 128, "
              "max_concurrent_executions: 64, max_output_bytes: 268435456, max_transport_connections: 256, "
              "max_event_backlog: 100000, retry_storm_threshold: 50, reconnect_storm_threshold: 50 }\n");

    const RunResult as_json = run({"security", "policy", "inspect", "--json"});
    ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
    // This needs `ordered_json`: a plain `json` would sort the keys, and neither the byte
    // comparison nor the list of keys could then show the order the command printed.
    const ordered_json policy = ordered_json::parse(as_json.out);
    EXPECT_EQ(as_json.out, policy.dump(2) + "\n");
    std::vector<std::string> keys;
    for (const auto& [key, value] : policy.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "policy_version", "mode", "allowed_workspace_roots", "network",
                                              "environment_allowlist", "resource_thresholds", "audit_retention_days",
                                              "require_structured_execution"}));
    EXPECT_EQ(policy["mode"], "warn_and_require_approval");
    // The nested object keeps its own order too. Sorted, it would begin with `max_child_processes`
    // only after names such as `max_concurrent_sessions` were compared, so the byte comparison
    // above is the stronger test.
    EXPECT_EQ(policy["resource_thresholds"].begin().key(), "max_child_processes");

    // The first root contains a double quote, to show that the text form escapes it again instead
    // of printing it bare.
    write_file(
        data() / "security-policy.json",
        R"({"schema": "tavrin.security.policy.v1", "policy_version": "2", "allowed_workspace_roots": ["/a\"b", "/c"]})");
    EXPECT_THAT(run({"security", "policy", "inspect"}).out,
                HasSubstr("\nallowed_workspace_roots: [\"/a\\\"b\", \"/c\"]\n"));
}

TEST_F(SecurityCommands, CheckPrintsTheEnginesDecisionAndFailsOnAnyRefusal) {
    // The position of `--json` decides its meaning. Before `--command` it is an option of the
    // check and `args` stays empty; after the program name it belongs to the program, so `git
    // status --json` is reported with both arguments.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        bool allowed;
        std::string reason;
        std::string command_rule;
        json matched_rules;
        json printed_args;
    } cases[] = {
        {{"--command", "ls", "-la"},
         0,
         true,
         "allowed",
         "cmd.structured_ok",
         {"workspace.ok", "cwd.ok", "env.ok", "cmd.structured_ok"},
         {"-la"}},
        {{"--command", "sudo", "ls"}, 2, false, "approval_required", "cmd.sudo", {"policy_denied"}, {"ls"}},
        {{"--command", "git", "status", "--json"},
         0,
         true,
         "allowed",
         "cmd.structured_ok",
         {"workspace.ok", "cwd.ok", "env.ok", "cmd.structured_ok"},
         {"status", "--json"}},
        {{"--json", "--command", "ls"},
         0,
         true,
         "allowed",
         "cmd.structured_ok",
         {"workspace.ok", "cwd.ok", "env.ok", "cmd.structured_ok"},
         json::array()},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"security", "check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The log grows from case to case, so the count taken here marks where this command's own
        // records begin.
        const std::size_t lines_before = audit_lines().size();
        const json d = run_json(args, c.exit_code);
        EXPECT_EQ(d["allowed"], c.allowed) << c.args[1];
        EXPECT_EQ(d["reason"], c.reason);
        EXPECT_EQ(d["command_rule"], c.command_rule);
        EXPECT_EQ(d["matched_rules"], c.matched_rules);
        EXPECT_EQ(d["args"], c.printed_args);
        // A leading `--json` shifts the program by one: in `--json --command ls` it is at index 2,
        // otherwise at index 1.
        EXPECT_EQ(d["program"], c.args[c.args[0] == "--json" ? 2 : 1]);
        const std::vector<json> lines = audit_lines();
        // Every check has to be recorded, refused or not. Without a new line the loop below would
        // have nothing to look at.
        ASSERT_GT(lines.size(), lines_before);
        bool in_log = false;
        for (std::size_t i = lines_before; i < lines.size(); ++i) {
            in_log = in_log || lines[i]["decision_id"] == d["decision_id"];
            // This holds for each new record, so the actor is checked on refusals as well, whose
            // printed id is not in the log.
            EXPECT_EQ(lines[i]["actor_client_id"], "security-check");
        }
        // A refusal is printed as a fresh decision; the engine's own is the one in the log.
        EXPECT_EQ(in_log, c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(d["outcome"], "Deny");
            // The printed refusal carries a single piece of evidence that repeats the reason, in
            // place of the list of rules that passed.
            EXPECT_EQ(d["evidence"], json::array({{{"detail", c.reason}, {"kind", "denial"}}}));
            EXPECT_EQ(d["command_risk"], "RequireExplicitApproval");
        }
    }

    // A command rated Allow and refused for its workspace is a failed check too.
    write_file(data() / "security-policy.json",
               R"({"schema": "tavrin.security.policy.v1", "policy_version": "1", "allowed_workspace_roots": [")" +
                   cwd().string() + R"("]})");
    // `ls` itself is rated Allow, but /etc lies outside the only permitted root, so the exit code
    // is 2. This separates the command's rating from the final decision.
    const json outside = run_json({"security", "check", "--workspace", "/etc", "--command", "ls"}, 2);
    EXPECT_EQ(outside["allowed"], false);
    EXPECT_EQ(outside["command_risk"], "Allow");
    EXPECT_EQ(outside["reason"], "workspace_outside_root");
    // Without `--workspace` the same command passes, because it runs in the directory that the
    // policy lists.
    EXPECT_EQ(run_json({"security", "check", "--command", "ls"}, 0)["allowed"], true);
}

TEST_F(SecurityCommands, AuditTailsTheLastNonBlankLinesAndDropsBrokenOnes) {
    // A log that was never written is an empty result with exit code 0, not an error.
    EXPECT_EQ(run_json({"security", "audit"}, 0), json({{"path", audit_log().string()}, {"records", json::array()}}));
    ASSERT_EQ(run({"security", "check", "--command", "ls"}).exit_code, 0);
    ASSERT_EQ(run({"security", "check", "--command", "pwd"}).exit_code, 0);
    // Adds one broken record and two blank lines, the second made of spaces and a carriage return,
    // to show which of them use up the limit.
    append_file(audit_log(), "{broken\n\n  \r\n");

    // Blank lines are skipped before counting and broken ones dropped after it. The last three
    // lines that count are the two checks and "{broken", so two records remain.
    const RunResult tail = run({"security", "audit", "--limit", "3"});
    ASSERT_EQ(tail.exit_code, 0) << tail.err;
    const json printed = json::parse(tail.out);
    EXPECT_EQ(tail.out, printed.dump(2) + "\n");  // keys sorted at every level
    ASSERT_EQ(printed["records"].size(), 2u);
    EXPECT_EQ(printed["records"][0], audit_lines()[0]);
    EXPECT_EQ(printed["records"][1], audit_lines()[1]);
    // With a limit of 1 the only line taken is the broken one, which leaves nothing. The command
    // does not reach further back to fill the quota.
    EXPECT_EQ(run_json({"security", "audit", "--limit", "1"}, 0)["records"], json::array());
    EXPECT_EQ(run_json({"security", "audit", "--limit", "0"}, 0)["records"], json::array());

    // The byte 0xff can't occur in valid UTF-8. Unlike a line of bad JSON, which is dropped, it
    // makes the whole command fail.
    append_file(audit_log(), "\xff\n");
    const RunResult bad = run({"security", "audit"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "Error: stream did not contain valid UTF-8\n");
}

TEST_F(SecurityCommands, EvidenceExportWritesFiveFilesWhoseHashesAnyReaderReproduces) {
    // With no `--output` the files go under the current directory, and the printed path is
    // relative to it, which is why `dir` is built from `cwd()`.
    const RunResult r = run({"security", "evidence", "export"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path dir = cwd() / "reports" / "security-evidence";
    // The evidence is read with its field order kept, since its hash covers that order. The other
    // three JSON files are read as plain `json`, because they are written with sorted keys.
    const ordered_json evidence = ordered_json::parse(slurp_file(dir / "stelvane-tavrin-security-evidence.json"));
    EXPECT_EQ(r.out, "exported reports/security-evidence/stelvane-tavrin-security-evidence.json\nevidence_hash " +
                         evidence["evidence_hash"].get<std::string>() +
                         "\nproducer_observation local_gates_pass_with_warnings_observation\n"
                         "note Local gate aggregation is not a Stelvane legitimacy verdict; see manifest.json "
                         "(stelvane.bundle/v2).\n");
    EXPECT_EQ(
        testkit::names_in(dir),
        (std::set<std::string>{"claim-v2.json", "manifest.json", "producer-observation.json",
                               "stelvane-tavrin-security-evidence.json", "stelvane-tavrin-security-evidence.md"}));

    // Pretty, no final line feed, the evidence in field order and the native files sorted.
    EXPECT_EQ(slurp_file(dir / "stelvane-tavrin-security-evidence.json"), evidence.dump(2));
    // Parsing and printing again must give the same bytes. That one comparison covers the sorted
    // keys, the two-space indentation and the missing final line feed.
    const json claim = json::parse(slurp_file(dir / "claim-v2.json"));
    const json observation = json::parse(slurp_file(dir / "producer-observation.json"));
    const json manifest = json::parse(slurp_file(dir / "manifest.json"));
    EXPECT_EQ(slurp_file(dir / "claim-v2.json"), claim.dump(2));
    EXPECT_EQ(slurp_file(dir / "producer-observation.json"), observation.dump(2));
    EXPECT_EQ(slurp_file(dir / "manifest.json"), manifest.dump(2));

    std::vector<std::string> keys;
    for (const auto& [key, value] : evidence.items()) keys.push_back(key);
    EXPECT_EQ(keys.front(), "schema");
    EXPECT_EQ(keys[4], "platform");
    EXPECT_EQ(keys.back(), "evidence_hash");
    EXPECT_EQ(keys.size(), 18u);
    EXPECT_EQ(evidence["evidence_hash"], reseal(evidence));
    EXPECT_EQ(evidence["tavrin_version"], "0.1.0");
    EXPECT_EQ(evidence["policy_version"], "1");

    // This machine.
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    // The zeroed buffer and the size less one keep the name terminated even when `gethostname`
    // cuts it short.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    struct sysinfo si {};
    sysinfo(&si);
    const ordered_json& platform = evidence["platform"];
    EXPECT_EQ(platform["os"], "linux");
    EXPECT_EQ(platform["arch"], names.machine);
    EXPECT_EQ(platform["hostname"], host);
    EXPECT_EQ(platform["cpu_cores"], sysconf(_SC_NPROCESSORS_ONLN));
    // `totalram` is counted in units of `mem_unit` bytes, so the two are multiplied. The cast
    // makes the product 64 bits wide where `totalram` is narrower.
    EXPECT_EQ(platform["total_memory_bytes"], static_cast<std::uint64_t>(si.totalram) * si.mem_unit);

    // The size is asserted first so that the loop and the indexes 0 and 13 below stay within the
    // array.
    ASSERT_EQ(evidence["test_results"].size(), kGateNames.size());
    for (std::size_t i = 0; i < kGateNames.size(); ++i) {
        EXPECT_EQ(evidence["test_results"][i]["name"], kGateNames[i]);
        // The export runs no tests of its own here and no audit log exists yet, so every gate is a
        // warning and none is a pass or a failure.
        EXPECT_EQ(evidence["test_results"][i]["status"], "warn") << kGateNames[i];
    }
    EXPECT_EQ(evidence["test_results"][0]["detail"],
              "not observed: security unit/integration tests shipped in workspace");
    EXPECT_EQ(evidence["test_results"][13]["detail"], "audit log not yet written");

    // The Markdown twin, byte for byte.
    std::string md = "# Stelvane Tavrin security evidence\n\nSchema: `stelvane.tavrin.security-evidence.v1`\nHash: `" +
                     evidence["evidence_hash"].get<std::string>() + "`\nPolicy: 1\n\n## Gates\n\n";
    for (const auto& g : evidence["test_results"])
        md += "- [" + g["status"].get<std::string>() + "] " + g["name"].get<std::string>() + ": " +
              g["detail"].get<std::string>() + "\n";
    md +=
        "\n## Missing evidence\n\n- (none)\n\n## Unresolved risks\n\n- Network policy is declared but not "
        "kernel-enforced\n- Shell understanding is heuristic, not complete\n";
    EXPECT_EQ(slurp_file(dir / "stelvane-tavrin-security-evidence.md"), md);

    // The claim: its id before the id was added, its integrity hash with the placeholder.
    const std::string zeros(64, '0');
    // A hash can't cover its own value, so 64 zeros stand in for it while it is computed. The
    // checks undo the sealing backwards: first the integrity hash with the id present, then the id
    // itself over the same object without `claim_id`.
    json unsealed = claim;
    unsealed["integrity_hash"] = zeros;
    EXPECT_EQ(claim["integrity_hash"], sha256(unsealed.dump()));
    unsealed.erase("claim_id");
    // Only the first 24 hex digits are used, so the id is "claim_" plus 24 characters, 30 in all.
    // The erase above must come first, as the id was computed without itself.
    EXPECT_EQ(claim["claim_id"], "claim_" + sha256(unsealed.dump()).substr(0, 24));
    EXPECT_EQ(claim["correlation_id"], "corr_" + evidence["evidence_hash"].get<std::string>().substr(0, 24));
    EXPECT_EQ(claim["scope"]["local_gate_summary"], "local_gates_pass_with_warnings_observation");
    EXPECT_EQ(claim.size(), 19u);
    EXPECT_EQ(claim["scope"].size(), 9u);
    EXPECT_EQ(observation["evidence_hash"], evidence["evidence_hash"]);
    EXPECT_EQ(observation.size(), 7u);

    // Both hash members hold the zeros while the hash is taken, and both then receive the same
    // result. Resetting only one of them would give a different digest.
    json manifest_unsealed = manifest;
    manifest_unsealed["manifest_hash"] = zeros;
    manifest_unsealed["canonical_content_hash"] = zeros;
    EXPECT_EQ(manifest["manifest_hash"], sha256(manifest_unsealed.dump()));
    EXPECT_EQ(manifest["canonical_content_hash"], manifest["manifest_hash"]);
    manifest_unsealed.erase("bundle_id");
    EXPECT_EQ(manifest["bundle_id"], "bundle_" + sha256(manifest_unsealed.dump()).substr(0, 24));
    EXPECT_EQ(manifest.size(), 17u);
    // The manifest is the fifth file of the export and is absent from its own list, because it
    // can't contain a hash of its own final bytes.
    const std::vector<std::string> listed = {"stelvane-tavrin-security-evidence.json",
                                             "stelvane-tavrin-security-evidence.md", "claim-v2.json",
                                             "producer-observation.json"};
    ASSERT_EQ(manifest["file_hashes"].size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(manifest["file_hashes"][i]["path"], listed[i]);
        // These digests are taken over the raw bytes of each file, whereas the evidence hash
        // covers the re-serialised content. A changed blank in a file therefore breaks the
        // manifest but not the evidence hash.
        EXPECT_EQ(manifest["file_hashes"][i]["sha256"], sha256(slurp_file(dir / listed[i]))) << listed[i];
        EXPECT_EQ(manifest["included_evidence"][i], listed[i]);
    }
    const json commit = evidence["commit"];
    EXPECT_EQ(claim["scope"]["commit"], commit);
    // An unknown commit is null in the evidence and the claim, but the manifest spells it out as
    // "commit:unknown".
    EXPECT_EQ(manifest["included_records"][0],
              commit.is_null() ? "commit:unknown" : "commit:" + commit.get<std::string>());

    // After a check has written the audit log, gate 14 passes; the policy's version is carried.
    write_file(data() / "security-policy.json", R"({"schema": "tavrin.security.policy.v1", "policy_version": "7"})");
    // This check is what creates the audit log. Without it the gate at index 13 would still be a
    // warning in the second export.
    ASSERT_EQ(run({"security", "check", "--command", "ls"}).exit_code, 0);
    ASSERT_EQ(run({"security", "evidence", "export", "--output", "second"}).exit_code, 0);
    const json again = json::parse(slurp_file(cwd() / "second" / "stelvane-tavrin-security-evidence.json"));
    EXPECT_EQ(again["test_results"][13],
              json({{"detail", "append-only audit present"}, {"name", "security_audit_stream"}, {"status", "pass"}}));
    EXPECT_EQ(again["policy_version"], "7");
    // The version and one gate have changed, so the hash has to change with them.
    EXPECT_NE(again["evidence_hash"], evidence["evidence_hash"]);

    // A refused policy does not stop an export: the built-in policy's version stands in.
    write_file(data() / "security-policy.json", R"({"schema": "tavrin.security.policy.v2", "policy_version": "7"})");
    ASSERT_EQ(run({"security", "evidence", "export", "--output", "third"}).exit_code, 0);
    // The refused file says "7" and the result is "1", which proves that nothing was taken from
    // the refused file.
    EXPECT_EQ(json::parse(slurp_file(cwd() / "third" / "stelvane-tavrin-security-evidence.json"))["policy_version"],
              "1");
}

TEST_F(SecurityCommands, ExportOfAnUnwritableDirectoryFailsWithoutPrinting) {
    // A file where a parent directory is needed makes the export fail for every user, including
    // root, whom permission bits would not stop.
    write_file(cwd() / "taken", "a file, not a directory");
    const RunResult r = run({"security", "evidence", "export", "--output", "taken/inner"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("Error: "));
}

TEST_F(SecurityCommands, QualifyJudgesAnExportAndRefusesEditedEvidence) {
    ASSERT_EQ(run({"security", "evidence", "export", "--output", "ev"}).exit_code, 0);
    const fs::path file = cwd() / "ev" / "stelvane-tavrin-security-evidence.json";
    const std::string exported = slurp_file(file);
    const ordered_json evidence = ordered_json::parse(exported);

    // Warnings alone do not fail the judgement: all fourteen gates warn and the exit code is still
    // 0.
    const json good = run_json({"security", "qualify", "--evidence", "ev"}, 0);
    EXPECT_EQ(good["native_bundle"], true);
    EXPECT_EQ(good["blocking_findings"], json::array());
    EXPECT_EQ(good["warnings"], json(kGateNames));
    EXPECT_EQ(good["producer_observation"], "local_gates_pass_with_warnings_observation");
    EXPECT_EQ(good["evidence_hash"], evidence["evidence_hash"]);
    EXPECT_EQ(good["policy"], "tavrin-production-security-v1");
    EXPECT_EQ(good.size(), 13u);

    // A directory without evidence gives exit code 3 and a complete JSON answer, in which the
    // policy name from the command line is repeated.
    const json missing = run_json({"security", "qualify", "--evidence", "nowhere", "--policy", "p2"}, 3);
    EXPECT_EQ(missing, json({{"blocking_findings", json::array()},
                             {"missing_evidence", {"stelvane.tavrin.security-evidence.v1"}},
                             {"note",
                              "Tavrin produces evidence; Stelvane owns legitimacy verdicts. Missing evidence "
                              "cannot be treated as certified."},
                             {"policy", "p2"},
                             {"producer_observation", "local_gates_insufficient_evidence_observation"},
                             {"qualification_observation", "awaiting_stelvane_decision"},
                             {"warnings", json::array()}}));

    // Keeps the stored hash although a gate was changed, which is the "edited" case. The copy
    // below is sealed again, so the same change gets past the hash check and is judged as a
    // failing gate.
    ordered_json failed = evidence;
    failed["test_results"][0]["status"] = "fail";
    ordered_json resealed = failed;
    resealed["evidence_hash"] = reseal(failed);
    ordered_json no_commit = evidence;
    no_commit.erase("commit");
    // The hash is taken with `commit` present and null, while the file written has no such member.
    // It matches only because the reader fills in null at the field's usual place before hashing.
    ordered_json null_commit = evidence;
    null_commit["commit"] = nullptr;
    no_commit["evidence_hash"] = reseal(null_commit);  // absent reads as null
    ordered_json missing_gate = evidence;
    missing_gate["test_results"][1]["status"] = "missing";
    missing_gate["evidence_hash"] = reseal(missing_gate);

    // The exit codes divide the cases: 0 for acceptable evidence, 2 for a failing gate, 3 for a
    // missing one, and 1 when the file can't be read as evidence or its hash is wrong.
    // "re-indented" passes because the hash covers the parsed fields, not the layout.
    const struct {
        std::string name;
        std::string text;
        int exit_code;
        std::string err;  // a regular expression; empty when the run succeeds
    } cases[] = {
        {"re-indented", evidence.dump(), 0, ""},
        {"without commit", no_commit.dump(4), 0, ""},
        {"failing gate", resealed.dump(2), 2, ""},
        {"missing gate", missing_gate.dump(2), 3, ""},
        {"edited", failed.dump(2), 1,
         "Error: evidence_hash mismatch: stored " + evidence["evidence_hash"].get<std::string>() + " recomputed " +
             reseal(failed) + "\n"},
        {"trailing", exported + " x", 1, "Error: trailing characters at line [0-9]+ column [0-9]+\n"},
        {"no hash",
         [&] {
             auto e = evidence;
             e.erase("evidence_hash");
             return e.dump();
         }(),
         1, "Error: missing field `evidence_hash` at line 1 column [0-9]+\n"},
        {"duplicate", "{\"schema\": \"a\", \"schema\": \"b\"}", 1,
         "Error: duplicate field `schema` at line 1 column [0-9]+\n"},
        {"short array", "[\"a\"]", 1,
         "Error: invalid length 1, expected struct SecurityEvidenceBundle with 18 elements at line 1 column 5\n"},
    };
    for (const auto& c : cases) {
        write_file(file, c.text);
        const RunResult r = run({"security", "qualify", "--evidence", "ev"});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << r.err;
        // Exit code 1 is an error with a message and no JSON. The others are judgements, which go
        // to standard output and leave the error stream empty.
        if (c.exit_code == 1) {
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_THAT(r.err, MatchesRegex(c.err)) << c.name;
        } else {
            EXPECT_EQ(r.err, "") << c.name;
        }
        if (c.name == "failing gate") {
            EXPECT_EQ(json::parse(r.out)["blocking_findings"], json::array({"workspace_test_suite_green"}));
            EXPECT_EQ(json::parse(r.out)["producer_observation"], "local_gates_fail_observation");
        }
    }

    // An array holding the eighteen fields in order reads like the object.
    ordered_json as_array = ordered_json::array();
    // The values go in without their names, so their position alone identifies them. This works
    // only because `ordered_json` iterates in the order of the file.
    for (const auto& [key, value] : evidence.items()) as_array.push_back(value);
    write_file(file, as_array.dump());
    EXPECT_EQ(run({"security", "qualify", "--evidence", "ev"}).exit_code, 0);
}

TEST_F(SecurityCommands, VerifyCheckpointChecksADaemonWrittenEnvelope) {
    // Running a command is what makes the daemon write a checkpoint. It goes through `tavrin_in`
    // so that teardown knows `data()`.
    const RunResult exec = tavrin_in(data(), {"exec", "--", "true"});  // stops the daemon it starts
    ASSERT_EQ(exec.exit_code, 0) << exec.err;
    fs::path written;
    // Any checkpoint will do: the loop keeps the last path it visits, and the directory's order is
    // unspecified.
    for (const auto& e : fs::directory_iterator(data() / "durable" / "checkpoints")) written = e.path();
    ASSERT_FALSE(written.empty());
    const json envelope = json::parse(slurp_file(written));

    const fs::path copy = cwd() / "cp.json";
    // The copy is written compactly from the parsed envelope, so its acceptance below shows that
    // the content hash does not depend on the file's layout.
    write_file(copy, envelope.dump());
    EXPECT_EQ(run_json({"security", "verify-checkpoint", written.string()}, 0),
              json({{"content_hash", envelope["content_hash"]}, {"ok", true}}));
    EXPECT_EQ(run_json({"security", "verify-checkpoint", "cp.json", "--client-id",
                        envelope["checkpoint"]["client_id"].get<std::string>()},
                       0)["ok"],
              true);

    // The cursor is moved by one and the old `content_hash` is kept, the smallest edit that the
    // check has to notice.
    json changed = envelope;
    changed["checkpoint"]["last_event_cursor"] = envelope["checkpoint"]["last_event_cursor"].get<std::uint64_t>() + 1;
    json other_schema = envelope;
    other_schema["schema"] = "tavrin.checkpoint.integrity.v0";
    json no_checkpoint = envelope;
    no_checkpoint.erase("checkpoint");

    // Exit code 2 means that a readable file failed the check and the answer is JSON on standard
    // output. Exit code 1 means that no check was possible, with a message on the error stream. In
    // "nope" the first letter could begin `null`, so the complaint is about column 2.
    const struct {
        std::string name;
        std::string text;
        std::vector<std::string> extra;
        int exit_code;
        std::string out_error;  // the printed "error", for exit 2
        std::string err;        // the message, for exit 1
    } cases[] = {
        {"other client", envelope.dump(), {"--client-id", "someone-else"}, 2, "checkpoint client binding mismatch", ""},
        {"changed field", changed.dump(), {}, 2, "checkpoint integrity mismatch", ""},
        {"empty object", "{}", {}, 2, "missing checkpoint integrity binding", ""},
        {"plain checkpoint", envelope["checkpoint"].dump(), {}, 2, "missing checkpoint integrity binding", ""},
        {"other schema", other_schema.dump(), {}, 2, "missing checkpoint integrity binding", ""},
        {"no checkpoint member", no_checkpoint.dump(), {}, 1, "", "Error: missing field `checkpoint`\n"},
        {"not json", "nope", {}, 1, "", "Error: expected ident at line 1 column 2\n"},
    };
    for (const auto& c : cases) {
        // Every case overwrites the same copy, so the cases differ only in its content and in the
        // extra arguments.
        write_file(copy, c.text);
        std::vector<std::string> args = {"security", "verify-checkpoint", "cp.json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = run(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << r.err;
        if (c.exit_code == 2) {
            EXPECT_EQ(r.out, json({{"error", c.out_error}, {"ok", false}}).dump(2) + "\n") << c.name;
        } else {
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, c.err) << c.name;
        }
    }
    const RunResult absent = run({"security", "verify-checkpoint", "absent.json"});
    EXPECT_EQ(absent.exit_code, 1);
    // The outer message names the path as it was typed, and the system's reason follows as the
    // cause.
    EXPECT_EQ(absent.err, "Error: read absent.json\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST_F(SecurityCommands, VerifyBackupComparesTheArchiveWithItsManifest) {
    const std::string archive_bytes(300000, 'z');
    write_file(cwd() / "x.tar.gz", archive_bytes);
    const std::string actual = sha256(archive_bytes);
    const fs::path manifest = cwd() / "x.tar.manifest.json";
    std::string upper = actual;
    // The cast to unsigned char is needed because `toupper` is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));

    // `expected` is what the command reports as the manifest's hash, null when there is no usable
    // string. "right" passes although its size says 1 for 300000 bytes, so only the hash is
    // compared. The comparison is exact, which is why the upper-case digest fails.
    const struct {
        std::string name;
        std::optional<std::string> manifest;
        int exit_code;
        json expected;
    } cases[] = {
        {"right", json({{"sha256", actual}, {"size", 1}}).dump(), 0, actual},
        {"wrong", json({{"sha256", sha256("other")}}).dump(), 2, sha256("other")},
        {"upper case", json({{"sha256", upper}}).dump(), 2, upper},
        {"not a string", R"({"sha256": 5})", 2, nullptr},
        {"none", std::nullopt, 2, nullptr},
    };
    for (const auto& c : cases) {
        // Removes the previous case's manifest, since otherwise "none" would find an old one.
        // Removing a file that does not exist is no error.
        fs::remove(manifest);
        if (c.manifest) write_file(manifest, *c.manifest);
        const json printed = run_json({"security", "verify-backup", "x.tar.gz"}, c.exit_code);
        EXPECT_EQ(printed["archive"], "x.tar.gz") << c.name;
        // The last extension is replaced, not extended: x.tar.gz becomes x.tar.manifest.json.
        EXPECT_EQ(printed["manifest"], "x.tar.manifest.json");
        EXPECT_EQ(printed["ok"], c.exit_code == 0);
        EXPECT_EQ(printed["sha256_actual"], actual);
        EXPECT_EQ(printed["sha256_expected"], c.expected) << c.name;
    }

    // A manifest that does not parse is an error with exit code 1, whereas one that parses without
    // a usable hash is a failed check with exit code 2.
    write_file(manifest, "not json");
    EXPECT_EQ(run({"security", "verify-backup", "x.tar.gz"}).exit_code, 1);

    write_file(cwd() / "a" / "archive", "abc");
    // A name without an extension gets the suffix appended, and the directory part is kept.
    EXPECT_EQ(run_json({"security", "verify-backup", "a/archive"}, 2)["manifest"], "a/archive.manifest.json");

    // A name that is not UTF-8 is shown with replacement characters.
    write_file(cwd() / "\xff.tar.gz", "abc");
    const json odd = run_json({"security", "verify-backup", "\xff.tar.gz"}, 2);
    // JSON output has to be UTF-8, so the stray byte appears as U+FFFD, the three bytes ef bf bd.
    // The file itself is still opened by its real name, or the command would report it missing.
    EXPECT_EQ(odd["archive"], "\xef\xbf\xbd.tar.gz");
    EXPECT_EQ(odd["manifest"], "\xef\xbf\xbd.tar.manifest.json");

    const RunResult absent = run({"security", "verify-backup", "gone.tar.gz"});
    EXPECT_EQ(absent.exit_code, 1);
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(absent.err, "Error: archive missing: gone.tar.gz\n");
}

// Only a regular file is an archive: a FIFO would hold the command for ever waiting for a writer,
// /dev/zero would be read for ever, a directory has no bytes. Each is refused by name, at once.
TEST_F(SecurityCommands, VerifyBackupRefusesWhatIsNoRegularFile) {
    const fs::path fifo = cwd() / "pipe.tar.gz";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(cwd() / "dir.tar.gz");
    // The targets mix absolute and relative paths, and the message must repeat each one exactly as
    // given.
    for (const std::string& target : {fifo.string(), std::string("/dev/zero"), std::string("dir.tar.gz")}) {
        SCOPED_TRACE(target);
        std::vector<std::string> full = {"-C",       cwd().string(),  TAVRIN_BIN_PATH, "--data-dir", data().string(),
                                         "security", "verify-backup", target};
        // Bounded from outside, so that a command that hangs fails here instead of holding the run.
        full.insert(full.begin(), {"60", "/usr/bin/env"});
        // If the time runs out `timeout` exits with 124, so a hanging command fails the next
        // expectation instead of passing as a refusal.
        const RunResult r = test_support::run_program("/usr/bin/timeout", full, env());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error: not a regular file: " + target + "\n");
    }
}

// The evidence names the commit the program was built from, in its short form, wherever it is
// run: a project's own repository in the current directory is not what the evidence is about.
TEST_F(SecurityCommands, EvidenceNamesTheProgramsOwnShortCommitInsideAnotherRepository) {
    ASSERT_EQ(test_support::run_program("/usr/bin/git", {"-C", cwd().string(), "init", "-q"}, env()).exit_code, 0);
    // The identity is given on the command line because HOME is a fresh scratch directory without
    // git settings. The empty commit gives this repository a HEAD that the export could wrongly
    // pick up.
    ASSERT_EQ(test_support::run_program("/usr/bin/git",
                                        {"-C", cwd().string(), "-c", "user.name=t", "-c", "user.email=t@example.org",
                                         "commit", "-q", "--allow-empty", "-m", "other project"},
                                        env())
                  .exit_code,
              0);
    const json version = run_json({"version", "--json"}, 0);
    const std::string built = version["commit"];
    // The full id is 40 hex digits. Checking that first makes the comparison with 40 zeros and the
    // cut to 7 characters meaningful.
    ASSERT_EQ(built.size(), 40u);
    ASSERT_EQ(run({"security", "evidence", "export", "--output", "out"}).exit_code, 0);
    const json evidence = json::parse(slurp_file(cwd() / "out" / "stelvane-tavrin-security-evidence.json"));
    const json manifest = json::parse(slurp_file(cwd() / "out" / "manifest.json"));
    // Forty zeros mean that the build knew no commit. The evidence must then hold null, and must
    // not fall back on the repository just created here.
    if (built == std::string(40, '0')) {
        EXPECT_TRUE(evidence["commit"].is_null());
        EXPECT_EQ(manifest["included_records"][0], "commit:unknown");
    } else {
        EXPECT_EQ(evidence["commit"], built.substr(0, 7));
        EXPECT_EQ(manifest["included_records"][0], "commit:" + built.substr(0, 7));
    }
}

TEST_F(SecurityCommands, LegalCommandsExportIntoTheirOwnDirectoriesAndCheckSchemas) {
    // `claim_line` marks the one command that adds a line naming the claim file. The first two
    // cases rely on default directories, and the third names its own.
    const struct {
        std::vector<std::string> args;
        std::string dir;
        bool claim_line;
    } cases[] = {
        {{"legal", "evidence", "export"}, "reports/legal/evidence", false},
        {{"legal", "bundle", "create"}, "reports/legal/bundle", false},
        {{"legal", "claim", "export", "--output", "O"}, "O", true},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.out, ::testing::StartsWith("exported " + c.dir + "/stelvane-tavrin-security-evidence.json\n"));
        // The usual export prints four lines: the path, the hash, the observation and the note.
        // The claim line makes it five.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.claim_line ? 5 : 4);
        if (c.claim_line) {
            EXPECT_THAT(r.out, ::testing::EndsWith("\nclaim O/claim-v2.json\n"));
        }
        // Whatever the command is called, it writes the same number of files as a security export.
        EXPECT_EQ(testkit::names_in(cwd() / c.dir).size(), 5u) << c.dir;
    }

    // None of the four schemas is found, so the check fails with exit code 2 and lists them all in
    // a fixed order.
    const json check = run_json({"legal", "compatibility", "check"}, 2);
    EXPECT_EQ(check["missing"],
              json({"bundle-v2.json", "claim-v2.json", "certification-v2.json", "authority-v2.json"}));
    EXPECT_EQ(check["ok"], false);
    const std::string schema_dir = check["schema_dir"];
    EXPECT_TRUE(fs::path(schema_dir).is_absolute()) << schema_dir;
    EXPECT_THAT(schema_dir, ::testing::EndsWith("/schemas/stelvane"));
}

TEST_F(SecurityCommands, AFailedWriteToStandardOutputFailsTheCommand) {
    // Each write to /dev/full fails as if the disk were full. The binary arrives as `$0` and the
    // data directory as `$1`, which avoids quoting them inside the script. `exec` replaces the
    // shell, so the exit code is the program's own, and the error stream is still captured.
    const RunResult r = test_support::run_program(
        "/bin/sh", {"-c", "exec \"$0\" --data-dir \"$1\" security status >/dev/full", TAVRIN_BIN_PATH, data().string()},
        env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: write standard output"));
}

}  // namespace
}  // namespace tavrin::cli
