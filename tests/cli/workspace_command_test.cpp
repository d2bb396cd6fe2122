// `tavrin workspace ...` through the real binary and its auto-started daemon.
#include <filesystem>

#include "scratch_home.hpp"
#include "support/scratch.hpp"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

class WorkspaceCommand : public test_support::ScratchHome {
protected:
    // Runs the binary from inside `cwd`.
    test_support::RunResult tavrin_from(const fs::path& cwd, const std::string& args) {
        // The cd happens in a child shell, so the test process keeps its own directory, and exec
        // replaces that shell, so the exit code is the binary's own. cwd is wrapped in single
        // quotes and must not contain one; args is split into words by the shell.
        return test_support::run_program(
            "/bin/sh", {"-c", "cd '" + cwd.string() + "' && exec '" TAVRIN_BIN_PATH "' " + args}, env());
    }
};

TEST_F(WorkspaceCommand, StateCheckpointAndDiffOfTheCurrentDirectory) {
    const fs::path w = home() / "w";
    // The only file sits one level down, so files[0] shows that paths are relative to the root.
    testkit::write_text(w / "sub" / "f.txt", "f");

    const auto state = tavrin_from(w, "workspace state");
    ASSERT_EQ(state.exit_code, 0) << state.err;
    const json facts = json::parse(state.out);
    EXPECT_EQ(facts["canonical_root"], fs::canonical(w).string());
    EXPECT_EQ(facts["files"][0]["path"], "sub/f.txt");
    // nlohmann::json keeps object keys sorted, so dumping the parsed output again must reproduce
    // it byte for byte, including the one final newline.
    EXPECT_EQ(state.out, facts.dump(2) + "\n") << "pretty, keys sorted at every level";

    // A relative --workspace is taken from the current directory.
    const auto same = tavrin_from(home(), "workspace state --json --workspace w");
    ASSERT_EQ(same.exit_code, 0) << same.err;
    EXPECT_EQ(json::parse(same.out)["workspace_id"], facts["workspace_id"]);

    const auto cp = tavrin_from(w, "workspace checkpoint");
    ASSERT_EQ(cp.exit_code, 0) << cp.err;
    const std::string cp_id = json::parse(cp.out)["checkpoint_id"];
    // From w/sub, `..` resolves to w, the workspace that owns the checkpoint.
    const auto diff = tavrin_from(w / "sub", "workspace diff --workspace .. --checkpoint " + cp_id);
    ASSERT_EQ(diff.exit_code, 0) << diff.err;
    EXPECT_EQ(json::parse(diff.out)["from_sequence"], 0);

    const auto refused = tavrin_from(w, "workspace diff --checkpoint nope");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_THAT(refused.err, HasSubstr("Error: "));
    EXPECT_THAT(refused.err, HasSubstr("unknown checkpoint: nope"));
}

}  // namespace
}  // namespace tavrin::cli
