// `tavrin model` through the program, on scratch data directories, with helper programs
// installed the way a user installs one: a script and its checksum file.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <thread>

#include "platform/digest.hpp"
#include "run_tavrin.hpp"
#include "support/scratch.hpp"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::run_program;
using test_support::RunResult;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::read_text;
using testkit::ScratchDir;
using testkit::write_text;

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "HOME=/nonexistent-home"};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

/// `tavrin --data-dir D model <sub>` run from `cwd` with `env` plus kEnv.
RunResult model(const fs::path& data_dir, const std::string& sub, const std::vector<std::string>& extra_env = {},
                const fs::path& cwd = "/", const std::string& program = TAVRIN_BIN_PATH) {
    std::vector<std::string> env = kEnv;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return run_program("/usr/bin/env", {"-C", cwd.string(), program, "--data-dir", data_dir.string(), "model", sub},
                       env);
}

/// The output with its key order kept, as compact text.
std::string compact(const std::string& out) { return ordered_json::parse(out).dump(); }

void write_record(const fs::path& data_dir, const std::string& text) {
    write_text(data_dir / "models/model-record.json", text);
}

std::string installed_record(const std::string& format, const std::string& checksum, const std::string& extra = "") {
    return R"({"model_id":"m","runtime_version":"0.1.0","model_version":"2","model_format":")" + format +
           R"(","model_checksum":")" + checksum + R"(","installation_status":"installed")" + extra + "}";
}

TEST(ModelCommand, EmptyDataDirectory) {
    ScratchDir dir;
    const auto status = model(dir.path(), "status");
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_THAT(status.out, StartsWith("{\n  \"backend\": \"embedded\",\n"));
    EXPECT_EQ(
        compact(status.out),
        R"({"backend":"embedded","runtime_version":"0.1.0","model_version":"intent-specialised-v1","state":"ready",)"
        R"("available":true,"runtime_available":true,"managed_checksum_verified":false,)"
        R"("message":"specialised embedded model ready; no managed GGUF checksum to verify",)"
        R"("platform":"linux","platform_supported":true})");
    EXPECT_FALSE(fs::exists(dir / "models"));

    const auto info = model(dir.path(), "info");
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_EQ(
        compact(info.out),
        R"({"model_id":"intent-specialised-v1","backend":"embedded","runtime_version":"0.1.0","helper":null,)"
        R"("record":{"installation_status":"absent","last_known_good_checksum":null,"last_known_good_version":null,)"
        R"("model_checksum":"","model_format":"","model_id":"","model_version":"","runtime_version":"0.1.0"}})");

    const auto repair = model(dir.path(), "repair");
    EXPECT_EQ(repair.exit_code, 0);
    EXPECT_EQ(repair.out, "nothing to repair\n");
    EXPECT_FALSE(fs::exists(dir / "models"));
}

TEST(ModelCommand, ReadinessLooksOnlyAtTheCommandsOwnDataDirectory) {
    ScratchDir dir;
    const fs::path data = dir / "d";
    const std::string bytes = "a few bytes of model";
    write_text(data / "models/current/intent.gguf", bytes);
    write_record(data, installed_record("gguf", upper(platform::sha256_hex(bytes))));
    // The working directory's own ./.tavrin holds a damaged model that must stay as it is.
    const std::string other = installed_record("gguf", std::string(64, '0'));
    write_text(dir / ".tavrin/models/current/intent.gguf", "other");
    write_record(dir / ".tavrin", other);

    const auto status = model(data, "status", {}, dir.path());
    ASSERT_EQ(status.exit_code, 0) << status.err;
    const auto v = ordered_json::parse(status.out);
    EXPECT_EQ(v["state"], "ready");
    EXPECT_EQ(v["managed_checksum_verified"], true);
    EXPECT_EQ(v["message"], "Tavrin is ready to understand requests.");
    EXPECT_EQ(read_text(dir / ".tavrin/models/model-record.json"), other);
}

TEST(ModelCommand, CorruptedModelThenRepair) {
    ScratchDir dir;
    const std::string old_bytes = "last known good";
    write_text(dir / "models/current/intent.gguf", "damaged");
    write_record(dir.path(), installed_record("gguf", std::string(64, 'a'),
                                              R"(,"last_known_good_version":"1","last_known_good_checksum":")" +
                                                  platform::sha256_hex(old_bytes) + "\""));
    const auto status = model(dir.path(), "status");
    ASSERT_EQ(status.exit_code, 0) << status.err;
    const auto v = ordered_json::parse(status.out);
    EXPECT_EQ(v["state"], "model_corrupted");
    EXPECT_EQ(v["available"], false);
    EXPECT_EQ(v["runtime_available"], true);
    EXPECT_EQ(v["message"], "managed model asset checksum verification failed");
    EXPECT_EQ(read_text(dir / "models/model-record.json"),
              "{\n  \"model_id\": \"m\",\n  \"runtime_version\": \"0.1.0\",\n  \"model_version\": \"2\",\n"
              "  \"model_format\": \"gguf\",\n  \"model_checksum\": \"" +
                  std::string(64, 'a') +
                  "\",\n"
                  "  \"installation_status\": \"corrupted\",\n  \"last_known_good_version\": \"1\",\n"
                  "  \"last_known_good_checksum\": \"" +
                  platform::sha256_hex(old_bytes) + "\"\n}");

    const auto without_copy = model(dir.path(), "repair");
    EXPECT_EQ(without_copy.exit_code, 1);
    EXPECT_EQ(without_copy.out, "");
    EXPECT_EQ(without_copy.err, "Error: no last-known-good model available for rollback\n");

    write_text(dir / "models/previous/old.gguf", old_bytes);
    const auto repaired = model(dir.path(), "repair");
    ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
    EXPECT_EQ(compact(repaired.out),
              R"({"installation_status":"rolled_back","last_known_good_checksum":")" + platform::sha256_hex(old_bytes) +
                  R"(","last_known_good_version":"1","model_checksum":")" + platform::sha256_hex(old_bytes) +
                  R"(","model_format":"gguf","model_id":"m","model_version":"1","runtime_version":"0.1.0"})");
    EXPECT_EQ(read_text(dir / "models/current/old.gguf"), old_bytes);
    EXPECT_EQ(read_text(dir / "models/previous/old.gguf"), old_bytes);
    EXPECT_EQ(model(dir.path(), "repair").out, "nothing to repair\n");
}

TEST(ModelCommand, MissingModelFileAndUnreadableRecord) {
    ScratchDir dir;
    write_record(dir.path(), installed_record("onnx", std::string(64, 'a')));
    const auto status = model(dir.path(), "status");
    ASSERT_EQ(status.exit_code, 0);
    EXPECT_EQ(
        ordered_json::parse(status.out)["message"],
        "managed asset checksum check error: model asset not found at " + (dir / "models/current/model.onnx").string());
    EXPECT_EQ(ordered_json::parse(status.out)["state"], "model_corrupted");

    write_record(dir.path(), "{\"model_id\": 5}");
    const auto info = model(dir.path(), "info");
    EXPECT_EQ(info.exit_code, 1);
    EXPECT_EQ(info.out, "");
    EXPECT_EQ(info.err, "Error: invalid manifest: invalid type: integer `5`, expected a string at line 1 column 14\n");
}

TEST(ModelCommand, VerifyWithTheBuiltInModel) {
    ScratchDir dir;
    const auto verify = model(dir.path(), "verify");
    ASSERT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_THAT(verify.out, StartsWith("{\n  \"passed\": true,\n"));
    EXPECT_EQ(
        compact(verify.out),
        R"({"passed":true,"request":"install nodejs","intent":{"action":"install","target":"nodejs",)"
        R"("requested_version":null,"options":[],"clarification_required":false,"clarification_code":null,"confidence":0.9}})");
}

// ---- Helper programs ---------------------------------------------------------------------------

const std::string kIntentReply =
    R"({"protocol_version":1,"ok":true,"intent":{"action":"install","target":"from-helper","options":[],"clarification_required":false,"confidence":0.7}})";

/// A helper script in `dir` that notes its pid, request line and environment there, then runs `body`.
fs::path write_helper(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path script = dir / name;
    write_text(script, "#!/bin/sh\necho $$ > '" + (dir / "pid").string() +
                           "'\nIFS= read -r line\nprintf '%s' \"$line\" > '" + (dir / "request").string() +
                           "'\n/bin/cat /proc/$$/environ > '" + (dir / "environ").string() + "'\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

/// Checksum file in the usual tool's form: upper-case digest, two spaces, the name.
void write_checksum(const fs::path& sums, const fs::path& script) {
    write_text(sums, upper(platform::sha256_hex(read_text(script))) + "  " + script.filename().string() + "\n");
}

std::string answered_target(const RunResult& r) {
    if (r.exit_code != 0) return "exit " + std::to_string(r.exit_code) + ": " + r.err;
    return ordered_json::parse(r.out)["intent"]["target"].get<std::string>();
}

std::set<std::string> environ_of(const fs::path& file) {
    std::set<std::string> out;
    std::string text = read_text(file);
    std::size_t start = 0;
    for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
        out.insert(text.substr(start, nul - start));
    return out;
}

bool gone(const fs::path& pid_file) {
    const pid_t pid = std::stoi(read_text(pid_file));
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(ModelCommand, AVerifiedHelperAnswersAndGetsOnlyItsFourVariables) {
    ScratchDir dir;
    const fs::path h = write_helper(dir.path(), "h.sh", "printf '%s\\n' '" + kIntentReply + "'");
    write_checksum(dir / "h.sha256", h);
    const auto verify = model(dir / "data", "verify", {"TAVRIN_INFERENCE_HELPER=" + h.string(), "TAVRIN_OTHER=x"});
    ASSERT_EQ(answered_target(verify), "from-helper");
    EXPECT_EQ(
        compact(verify.out),
        R"({"passed":true,"request":"install nodejs","intent":{"action":"install","target":"from-helper",)"
        R"("requested_version":null,"options":[],"clarification_required":false,"clarification_code":null,"confidence":0.7}})");
    EXPECT_EQ(read_text(dir / "request"),
              R"({"protocol_version":1,"operation":"extract_action_intent","text":"install nodejs",)"
              R"("context":{"platform":"linux","available_harnesses":[],"workspace":null,"locale":null}})");
    EXPECT_EQ(environ_of(dir / "environ"),
              (std::set<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent-home", "LANG=C", "LC_ALL=C"}));

    // The caller's own locale variables are passed on.
    const auto with_locale =
        model(dir / "data", "verify", {"TAVRIN_INFERENCE_HELPER=" + h.string(), "LANG=en_GB.UTF-8", "LC_ALL=POSIX"});
    ASSERT_EQ(answered_target(with_locale), "from-helper");
    EXPECT_EQ(environ_of(dir / "environ"), (std::set<std::string>{"PATH=/usr/bin:/bin", "HOME=/nonexistent-home",
                                                                  "LANG=en_GB.UTF-8", "LC_ALL=POSIX"}));

    const auto info = model(dir / "data", "info", {"TAVRIN_INFERENCE_HELPER=" + h.string()});
    EXPECT_EQ(ordered_json::parse(info.out)["helper"], h.string());
}

TEST(ModelCommand, WhichHelperIsTrusted) {
    ScratchDir dir;
    const fs::path h = write_helper(dir.path(), "h.sh", "printf '%s\\n' '" + kIntentReply + "'");
    // The checksum belongs beside the helper with its extension replaced, not appended.
    write_checksum(dir / "h.sh.sha256", h);
    const std::string helper_var = "TAVRIN_INFERENCE_HELPER=" + h.string();
    struct Case {
        std::vector<std::string> env;
        std::string target;
    };
    const std::vector<Case> cases = {
        {{helper_var}, "nodejs"},
        {{helper_var, "TAVRIN_INFERENCE_HELPER_ALLOW_UNVERIFIED=yes"}, "nodejs"},
        {{helper_var, "TAVRIN_INFERENCE_HELPER_ALLOW_UNVERIFIED=TRUE"}, "from-helper"},
        {{helper_var, "TAVRIN_INFERENCE_HELPER_ALLOW_UNVERIFIED=1"}, "from-helper"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answered_target(model(dir / "data", "verify", c.env)), c.target) << c.env.back();

    // A digest of other bytes is refused as well.
    write_text(dir / "h.sha256", std::string(64, 'A') + "  h.sh\n");
    EXPECT_EQ(answered_target(model(dir / "data", "verify", {helper_var})), "nodejs");
    write_checksum(dir / "h.sha256", h);
    EXPECT_EQ(answered_target(model(dir / "data", "verify", {helper_var})), "from-helper");
    ::chmod(h.c_str(), 0644);
    EXPECT_EQ(answered_target(model(dir / "data", "verify", {helper_var})), "nodejs");
}

TEST(ModelCommand, HelperBesideTheProgram) {
    ScratchDir dir;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::copy_file(TAVRIN_BIN_PATH, bin / "tavrin");
    write_helper(
        bin, "tavrin-inference",
        "printf '%s\\n' '" +
            std::string(
                R"({"protocol_version":1,"ok":true,"intent":{"action":"stop","target":"beside","options":[],"clarification_required":false,"confidence":0.7}})") +
            "'");
    // A verified helper named by a relative path is not taken.
    const fs::path h = write_helper(dir.path(), "h.sh", "printf '%s\\n' '" + kIntentReply + "'");
    write_checksum(dir / "h.sha256", h);
    const auto verify =
        model(dir / "data", "verify", {"TAVRIN_INFERENCE_HELPER=h.sh"}, dir.path(), (bin / "tavrin").string());
    EXPECT_EQ(answered_target(verify), "beside");
    const auto info = model(dir / "data", "info", {}, dir.path(), (bin / "tavrin").string());
    EXPECT_EQ(ordered_json::parse(info.out)["helper"], (bin / "tavrin-inference").string());
}

TEST(ModelCommand, HelperFailures) {
    struct Case {
        std::string name;
        std::string body;
        std::string error;
        bool check_gone;
    };
    const std::vector<Case> cases = {
        {"exit 3 after a reply", "printf '%s\\n' '" + kIntentReply + "'\nexit 3",
         "Error: inference runtime unavailable: helper exited with exit status: 3\n", false},
        {"not ok", R"(printf '%s\n' '{"protocol_version":1,"ok":false}')",
         "Error: inference runtime unavailable: helper returned not-ok\n", false},
        {"version 2", R"(printf '%s\n' '{"protocol_version":2,"ok":true}')",
         "Error: helper protocol error: helper protocol version mismatch\n", false},
        {"a URL as target",
         R"(printf '%s\n' '{"protocol_version":1,"ok":true,"intent":{"action":"install","target":"https://example.com","options":[],"clarification_required":false,"confidence":0.9}}')",
         "Error: intent validation failed: model output contained a URL\n", false},
        {"no output", "exit 0",
         "Error: helper protocol error: invalid helper response: EOF while parsing a value at line 1 column 0\n",
         false},
        {"a reply and no exit", "printf '%s\\n' '" + kIntentReply + "'\nexec /bin/sleep 30",
         "Error: inference runtime unavailable: helper did not exit within 2s after its reply\n", true},
        {"no reply", "exec /bin/sleep 30", "Error: inference runtime unavailable: helper read timed out after 8s\n",
         true},
    };
    // Each case waits on its own clock; run them side by side.
    std::vector<RunResult> results(cases.size());
    std::vector<std::chrono::steady_clock::duration> took(cases.size());
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<fs::path> helpers;
    // Every script is written and closed before the first run starts: a child forked while
    // another script is still open for writing would keep it busy ("Text file busy").
    for (std::size_t i = 0; i < cases.size(); ++i) {
        dirs.push_back(std::make_unique<ScratchDir>());
        helpers.push_back(write_helper(dirs[i]->path(), "h.sh", cases[i].body));
        write_checksum(dirs[i]->path() / "h.sha256", helpers[i]);
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        threads.emplace_back([&, i, h = helpers[i]] {
            const auto start = std::chrono::steady_clock::now();
            results[i] = model(dirs[i]->path() / "data", "verify", {"TAVRIN_INFERENCE_HELPER=" + h.string()});
            took[i] = std::chrono::steady_clock::now() - start;
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(results[i].exit_code, 1) << c.name;
        EXPECT_EQ(results[i].out, "") << c.name;
        EXPECT_EQ(results[i].err, c.error) << c.name;
        if (c.check_gone) {
            EXPECT_TRUE(gone(dirs[i]->path() / "pid")) << c.name;
        }
    }
    // The deadline is not cut short.
    EXPECT_GE(took[6], std::chrono::seconds(8));
}

}  // namespace
}  // namespace tavrin::cli
