/*
 * Checks how workspace paths are cleaned, resolved and held to a list of allowed roots. The first
 * two tests need no files: one compares paths component by component, the other feeds in paths
 * that do not exist and expects either a rule id or a cleaned path. The remaining tests build
 * directories and links in a scratch tree, because an existing path is resolved through its links
 * before it is compared with the roots. A refusal carries a rule id, a reason code and evidence
 * text, and the tests pin the exact strings.
 */
#include "security/workspace_roots.hpp"

#include <unistd.h>

#include "security/scratch.hpp"

namespace tavrin::security {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Folds a result into one string, so that success and refusal can be compared in a single
// expectation. The at(0) throws if a refusal carries no rule id, which fails the test.
std::string rule_of(const Expected<fs::path, SecurityDecision>& r) { return r ? "ok" : r.error().rule_ids.at(0); }

TEST(PathWithin, ComparesByComponent) {
    EXPECT_TRUE(path_within("/work/app", "/work"));
    EXPECT_TRUE(path_within("/work/app", "/work/app"));
    EXPECT_TRUE(path_within("/work/app/", "/work/app"));
    EXPECT_TRUE(path_within("/work/app", "/work/"));
    EXPECT_TRUE(path_within("/anything", "/"));
    // "/work" is a string prefix of "/workspace" but not a whole component of it, so a plain
    // prefix comparison would get this case wrong.
    EXPECT_FALSE(path_within("/workspace", "/work"));
    EXPECT_FALSE(path_within("/workspace-x", "/workspace"));
    EXPECT_FALSE(path_within("/work", "/work/app"));
    EXPECT_FALSE(path_within("work/app", "/work"));
}

TEST(CanonicalizeWorkspace, TextualCleanUpOfPathsThatDoNotExist) {
    struct Case {
        std::string path;
        std::string expect;  // a rule id, or "=" followed by the canonical path
    };
    // The NUL case passes its length of 8 explicitly, since a string built from the bare literal
    // would stop at "/tmp/a" and lose the byte under test. "a/.." cancels out to nothing and
    // counts as empty, while "a/../.." has one ".." left over and counts as traversal.
    const std::vector<Case> cases = {
        {"", "workspace.empty"},
        {"../x", "workspace.traversal"},
        {"a/../..", "workspace.traversal"},
        {"/no-such-xyz/../..", "workspace.traversal"},
        {"a/..", "workspace.empty"},
        {std::string("/tmp/a\0b", 8), "workspace.null_byte"},
        {"/no-such-root-xyz/new/../other/./x/", "=/no-such-root-xyz/other/x"},
        {"rel-no-such/./a", "=rel-no-such/a"},
    };
    for (const auto& c : cases) {
        // With an empty root list no path is refused for lying outside the roots, so these cases
        // see only the textual rules.
        auto r = canonicalize_workspace(c.path, {});
        if (c.expect[0] == '=') {
            ASSERT_TRUE(r.has_value()) << c.path << ": " << rule_of(r);
            EXPECT_EQ(r->native(), c.expect.substr(1)) << c.path;
        } else {
            EXPECT_EQ(rule_of(r), c.expect) << c.path;
        }
    }
    auto traversal = canonicalize_workspace("../x", {});
    EXPECT_EQ(traversal.error().reason_code.text(), "workspace_traversal");
    EXPECT_EQ(traversal.error().evidence.at(0).detail, "relative traversal escapes path root");
}

class CanonicalizeInScratch : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "app" / "sub");
        fs::create_directories(outside());
    }
    // Both directories are siblings under the scratch directory, so neither lies within the other.
    fs::path root() const { return dir_ / "root"; }
    fs::path outside() const { return dir_ / "outside"; }
    ScratchDir dir_;
};

TEST_F(CanonicalizeInScratch, ExistingPathUnderRootGivesItsRealPath) {
    auto r = canonicalize_workspace((root() / "app" / "sub" / ".." / ".").string(), {root()});
    ASSERT_TRUE(r.has_value()) << rule_of(r);
    // The trailing "sub/../." must vanish completely: "app/" and "app" are different values to
    // fs::path.
    EXPECT_EQ(*r, root() / "app");
}

TEST_F(CanonicalizeInScratch, PrefixOfTheNameIsNotUnderTheRoot) {
    fs::create_directories(dir_ / "root-x");
    auto r = canonicalize_workspace((dir_ / "root-x").string(), {root()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rule_ids.at(0), "workspace.outside_root");
    EXPECT_EQ(r.error().reason_code.text(), "workspace_outside_root");
    EXPECT_EQ(r.error().evidence.at(0).detail, "workspace " + (dir_ / "root-x").string() + " outside allowed roots");
}

TEST_F(CanonicalizeInScratch, LinkInsideRootPointingOutsideNamesTheTarget) {
    fs::create_directory_symlink(outside(), root() / "escape");
    auto r = canonicalize_workspace((root() / "escape").string(), {root()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rule_ids.at(0), "workspace.outside_root");
    // The evidence names the link's target, not the path that was asked for, which shows that the
    // link was resolved before the roots were checked.
    EXPECT_EQ(r.error().evidence.at(0).detail, "workspace " + outside().string() + " outside allowed roots");

    // The same link also escapes through a directory below it.
    fs::create_directories(outside() / "deeper");
    EXPECT_EQ(rule_of(canonicalize_workspace((root() / "escape" / "deeper").string(), {root()})),
              "workspace.outside_root");
}

TEST_F(CanonicalizeInScratch, LinksThatStayInsideAndDanglingLinksAreAccepted) {
    fs::create_directory_symlink(root() / "app", root() / "alias");
    auto inside = canonicalize_workspace((root() / "alias").string(), {root()});
    ASSERT_TRUE(inside.has_value()) << rule_of(inside);
    EXPECT_EQ(*inside, root() / "app");

    // The target never exists, so the link is handled like any missing path: it is cleaned as text
    // and returned under its own name, which lies under the root.
    fs::create_directory_symlink(dir_ / "gone", root() / "dangling");
    auto dangling = canonicalize_workspace((root() / "dangling").string(), {root()});
    ASSERT_TRUE(dangling.has_value()) << rule_of(dangling);
    EXPECT_EQ(*dangling, root() / "dangling");
}

TEST_F(CanonicalizeInScratch, RootsAreResolvedButMissingPathsOnlyCleaned) {
    // A root reached through a link resolves to its target, while a workspace that does not
    // exist is only cleaned textually and so is not under it.
    fs::create_directory_symlink(root(), dir_ / "root-link");
    EXPECT_EQ(rule_of(canonicalize_workspace((dir_ / "root-link" / "new").string(), {dir_ / "root-link"})),
              "workspace.outside_root");
    // An existing workspace under the linked root is fine.
    EXPECT_EQ(rule_of(canonicalize_workspace((dir_ / "root-link" / "app").string(), {dir_ / "root-link"})), "ok");
    // A root that does not exist is compared as written.
    EXPECT_EQ(rule_of(canonicalize_workspace("/no-such-root-xyz/new/../other", {"/no-such-root-xyz"})), "ok");
    // A relative path that does not exist never lies under an absolute root.
    EXPECT_EQ(rule_of(canonicalize_workspace("no-such-rel", {root()})), "workspace.outside_root");
}

TEST_F(CanonicalizeInScratch, RootsAreTriedInOrder) {
    // The first root does not contain the path, and the search must go on to the second instead of
    // refusing at once.
    auto r = canonicalize_workspace((outside()).string(), {root(), outside()});
    ASSERT_TRUE(r.has_value()) << rule_of(r);
    EXPECT_TRUE(workspace_within_allowed_roots({root(), outside()}, outside()));
    EXPECT_FALSE(workspace_within_allowed_roots({root()}, outside()));
}

}  // namespace
}  // namespace tavrin::security
