/*
 * Checks, from tables of cases, how a path is named relative to its root, which relative paths
 * count as ignored, and which paths are accepted under a root. The first two tests and the rule
 * matching work on strings, so the paths in their tables need not exist. The last test depends on
 * where symlinks lead, so it builds a real scratch tree first.
 */
#include "workspace/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/scratch.hpp"

namespace tavrin::workspace {
namespace {

namespace fs = std::filesystem;

TEST(RelativePath, Table) {
    struct Case {
        const char* root;
        const char* path;
        const char* want;
    } cases[] = {
        {"/w", "/w", ""},
        {"/w", "/w/a/b.txt", "a/b.txt"},
        {"/w/b", "/w/bc/x", "/w/bc/x"},          // a sibling that shares a prefix is not below
        {"/w", "/elsewhere/x", "/elsewhere/x"},  // outside: the whole path
        {"/w", "/w/dir\\name", "dir\\name"},     // a backslash is a name character
        {"/w", "/w/../x", "../x"},               // nothing normalised
    };
    for (const Case& c : cases) EXPECT_EQ(relative_path(c.root, c.path), c.want) << c.path;
}

TEST(IgnoredPath, BuiltInNamesAndScratchFiles) {
    // The root does not exist, so there is no .gitignore to read and the rules are the built-in
    // ones alone.
    const std::vector<std::string> rules = ignore_rules_for("/nonexistent-root");
    struct Case {
        const char* path;
        bool ignored;
    } cases[] = {
        {"target/debug/app", true},
        {".tavrin/state.json", true},
        {"pkg/node_modules/x/index.js", true},
        {"targets/x", false},
        {"notes.txt~", true},
        {"src/main.rs.swp", true},
        {".#main.rs", true},
        {"#main.rs#", true},
        {"a/#", true},
        {"report.temp", true},
        {".DS_Store", true},
        {"main.tmpl", false},
        {"./target/x", true},
        {"", false},
        {"./", false},
        {"sub/.git/HEAD", true},
        {"dist", true},
        {"src/lib.cpp", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_ignored_path(rules, c.path), c.ignored) << c.path;
}

TEST(IgnoredPath, GitignoreLines) {
    testkit::ScratchDir dir;
    testkit::write_text(dir / ".gitignore", "*.log\r\ndocs/api\n   \n  # comment\nbuild\n!keep.log\n");
    const auto rules = ignore_rules_for(dir.path());
    // Ten built-in rules come first, then four from the file: *.log, docs/api, build and
    // !keep.log. The blank line, the line of spaces and the indented comment add none.
    ASSERT_EQ(rules.size(), 14u);
    // The first line ended in a carriage return, which must be stripped or the pattern would match
    // no ordinary name.
    EXPECT_EQ(rules[10], "*.log");
    struct Case {
        const char* path;
        bool ignored;
    } cases[] = {
        {"logs/today.log", true}, {"a.log", true},           {"docs/api", true},  {"docs/api/x.md", true},
        {"x/docs/api", false},    {"src/build/out.o", true}, {"!keep.log", true}, {"keep.txt", false},
    };
    // A rule with a slash is tied to the root, so docs/api covers docs/api/x.md but not
    // x/docs/api. A bare name such as build matches a component at any depth.
    for (const Case& c : cases) EXPECT_EQ(is_ignored_path(rules, c.path), c.ignored) << c.path;
}

TEST(ResolveUnderRoot, Table) {
    testkit::ScratchDir dir;
    const fs::path root = dir / "root";
    const fs::path outside = dir / "outside";
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    testkit::write_text(outside / "secret", "x");
    testkit::write_text(root / "sub" / "file", "x");
    // The two links fail differently: a last component that is itself a link out gives
    // SymlinkEscape, while a path that passes through a linked directory gives OutsideRoot.
    fs::create_symlink(outside / "secret", root / "escape");
    fs::create_directory_symlink(outside, root / "linked");

    struct Case {
        fs::path path;
        std::optional<PathError::Kind> error;
        fs::path want;
    } cases[] = {
        {"../x", PathError::Kind::Traversal, {}},
        {"sub/../../x", PathError::Kind::Traversal, {}},
        {"sub/../sub/file", std::nullopt, root / "sub/file"},
        {outside / "secret", PathError::Kind::OutsideRoot, {}},
        {"escape", PathError::Kind::SymlinkEscape, {}},
        {"linked/secret", PathError::Kind::OutsideRoot, {}},
        {"sub/new-file", std::nullopt, root / "sub/new-file"},
        {"missing/dir/file", std::nullopt, root / "missing/dir/file"},
        {root, std::nullopt, root},
    };
    // A tail that does not exist yet is accepted, even with its parent directories missing, so a
    // caller can resolve a file before creating it.
    for (const Case& c : cases) {
        auto got = resolve_under_root(root, c.path);
        if (c.error) {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().kind, *c.error) << c.path;
        } else {
            ASSERT_TRUE(got) << c.path << " " << got.error().message();
            EXPECT_EQ(*got, c.want);
        }
    }
    auto refused = resolve_under_root(root, "escape");
    // The message names the link inside the root and does not reveal its target.
    EXPECT_EQ(refused.error().message(), "symlink escape refused: " + (root / "escape").string());
}

}  // namespace
}  // namespace tavrin::workspace
