/*
 * Checks how a child's environment is put together from a request, the daemon's own variables and
 * a secrets file. Each test writes its inputs into the real process environment and a scratch data
 * directory, calls resolve_environment, and compares the resulting variables and notes. The main
 * test runs a table of cases through one fixture, so it resets both inputs before each case. The
 * other two cover secrets files that are passed over with a note because of their mode or because
 * they are links.
 */
#include "runtime/child_environment.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "protocol/environment.hpp"

namespace tavrin::runtime::env {
namespace {

using testing::ScratchDir;
using Vars = std::map<std::string, std::string>;

// The daemon variables a case may touch; every one is cleared before a case and restored after.
const std::vector<std::string> kTouched = {"PATH",  "HOME",    "USER",      "LOGNAME", "TMPDIR", "TMP",
                                           "TEMP",  "LANG",    "LC_ALL",    "TERM",    "SHELL",  "PWD",
                                           "EXTRA", "API_KEY", "EMPTY_KEY", "BAD_UTF8"};

// The process environment is shared by all tests in the binary, so the fixture puts it back
// afterwards. A variable that a case sets for the daemon must be listed in kTouched, or it would
// leak into later cases and tests.
class ChildEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& name : kTouched) {
            // The value is copied at once, because the pointer from getenv may not survive later
            // changes to the environment. Unset names get no entry, while empty values are saved
            // as empty.
            if (const char* v = ::getenv(name.c_str())) saved_[name] = v;
        }
        clear_env();
    }
    static void clear_env() {
        for (const auto& name : kTouched) ::unsetenv(name.c_str());
    }
    void TearDown() override {
        // A name without a saved entry was unset before the test, so it is removed rather than set
        // to an empty text.
        for (const auto& name : kTouched) {
            if (auto it = saved_.find(name); it != saved_.end())
                ::setenv(name.c_str(), it->second.c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    // Parses a request. Bad JSON is reported together with its text, and the test goes on with a
    // default spec.
    static protocol::EnvironmentSpec spec(const std::string& text) {
        auto s = json::read_text<protocol::EnvironmentSpec>(text);
        EXPECT_TRUE(s.has_value()) << text;
        return s ? *s : protocol::EnvironmentSpec{};
    }

    // The mode is set by chmod after writing, since the mode of a newly created file depends on
    // the umask.
    void write_secrets(const std::string& text, mode_t mode) {
        std::filesystem::create_directories(data() / "secrets");
        testing::write_text(secrets_file_path(data()), text);
        ::chmod(secrets_file_path(data()).c_str(), mode);
    }

    std::filesystem::path data() const { return dir_.path(); }

private:
    ScratchDir dir_;
    std::map<std::string, std::string> saved_;
};

// One row of the table. expected is the whole result, so an extra variable fails the case just as
// a missing one does.
struct Case {
    const char* name;
    Vars daemon;                         // set in the daemon's environment
    const char* spec;                    // the request's EnvironmentSpec as JSON
    std::optional<std::string> secrets;  // the secrets file (mode 0600), when present
    Vars expected;
};

TEST_F(ChildEnvironmentTest, ResolvesTheTable) {
    const std::string keys = R"({"schema":"qel.tavrin_secrets/v1","keys":{"API_KEY":"from-file","EMPTY_KEY":"f2"}})";
    // Together the rows fix the order: the inherited base, then unset, then set, then secrets. In
    // the third row PATH, HOME and TERM are inherited, unset removes PATH and TERM, and set adds
    // TERM=dumb, which leaves HOME and TERM. A secret is taken from the daemon's variable if that
    // is not empty, otherwise from the file, and it replaces a value from set.
    const std::vector<Case> cases = {
        {"none and nothing set is empty", {{"PATH", "/bin"}}, R"({"inherit":"none"})", std::nullopt, {}},
        {"safe defaults take only the twelve names present",
         {{"PATH", "/bin"}, {"HOME", "/h"}, {"LANG", ""}, {"EXTRA", "x"}},
         R"({"inherit":"safe_defaults"})",
         std::nullopt,
         {{"HOME", "/h"}, {"LANG", ""}, {"PATH", "/bin"}}},
        {"unset removes from the base; set puts it back",
         {{"PATH", "/bin"}, {"HOME", "/h"}, {"TERM", "xterm"}},
         R"({"unset":["PATH","TERM"],"set":{"TERM":"dumb"}})",
         std::nullopt,
         {{"HOME", "/h"}, {"TERM", "dumb"}}},
        {"allowlist in place of the defaults; invalid UTF-8 is left out",
         {{"PATH", "/bin"}, {"EXTRA", "x"}, {"BAD_UTF8", "\xff\xfe"}},
         R"({"inherit":"allowlist","allowlist":["EXTRA","BAD_UTF8","MISSING"]})",
         std::nullopt,
         {{"EXTRA", "x"}}},
        {"names that cannot stand in an environment are dropped",
         {},
         R"({"inherit":"none","set":{"A":"1","B=C":"2","":"3"}})",
         std::nullopt,
         {{"A", "1"}}},
        {"the daemon's value of a reference wins over the file and over set",
         {{"API_KEY", "from-env"}},
         R"({"inherit":"none","set":{"API_KEY":"set"},"secret_references":[{"kind":"environment_variable","name":"API_KEY"}]})",
         keys,
         {{"API_KEY", "from-env"}}},
        {"an empty daemon value falls through to the file",
         {{"EMPTY_KEY", ""}},
         R"({"inherit":"none","secret_references":[{"kind":"environment_variable","name":"EMPTY_KEY"}]})",
         keys,
         {{"EMPTY_KEY", "f2"}}},
        {"a file secret overrides set",
         {},
         R"({"inherit":"none","set":{"API_KEY":"set"},"secret_references":[{"kind":"environment_variable","name":"API_KEY"}]})",
         keys,
         {{"API_KEY", "from-file"}}},
        {"a reference found nowhere is absent; no file counts as no keys",
         {},
         R"({"inherit":"none","set":{"A":"1"},"secret_references":[{"kind":"environment_variable","name":"NOPE"}]})",
         std::nullopt,
         {{"A", "1"}}},
        {"keys without schema, and any schema text, are used",
         {},
         R"({"inherit":"none","secret_references":[{"kind":"environment_variable","name":"K"}]})",
         R"({"schema":"something else","keys":{"K":"v"}})",
         {{"K", "v"}}},
        {"text after the object resolves nothing",
         {},
         R"({"inherit":"none","secret_references":[{"kind":"environment_variable","name":"K"}]})",
         R"({"keys":{"K":"v"}} x)",
         {}},
        {"keyring and external provider references add nothing",
         {{"API_KEY", "from-env"}},
         R"({"inherit":"none","secret_references":[{"kind":"os_keyring_entry","name":"API_KEY"},{"kind":"external_provider","name":"API_KEY"}]})",
         keys,
         {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one fixture, so the variables and secrets file of the previous row must
        // go first. Otherwise a row without secrets would still find the old file.
        clear_env();
        std::error_code ec;
        std::filesystem::remove_all(data() / "secrets", ec);
        for (const auto& [k, v] : c.daemon) ::setenv(k.c_str(), v.c_str(), 1);
        if (c.secrets) write_secrets(*c.secrets, 0600);

        const ResolvedEnvironment got = resolve_environment(spec(c.spec), data());
        EXPECT_EQ(got.variables, c.expected);
        // Holds for all rows, even the one with text after the JSON object: that file yields no
        // keys but also no note.
        EXPECT_TRUE(got.notes.empty());
    }
}

TEST_F(ChildEnvironmentTest, SecretsFileReadableByOthersIsIgnoredWithANote) {
    // Two references to one file, so that a note per reference would show up as two.
    const auto request = spec(
        R"({"inherit":"none","secret_references":[{"kind":"environment_variable","name":"K"},{"kind":"environment_variable","name":"L"}]})");
    // Mode 0644 lets group and others read the file, and that alone is enough to leave both keys
    // unresolved.
    write_secrets(R"({"keys":{"K":"s3cr3t-value","L":"other-s3cr3t"}})", 0644);

    const ResolvedEnvironment refused = resolve_environment(request, data());
    EXPECT_TRUE(refused.variables.empty());
    ASSERT_EQ(refused.notes.size(), 1u);  // one line, not one per reference
    EXPECT_NE(refused.notes[0].find(secrets_file_path(data()).string()), std::string::npos);
    EXPECT_NE(refused.notes[0].find("0644"), std::string::npos);
    // Both secret values contain this piece, so one search shows that the note gives away neither.
    EXPECT_EQ(refused.notes[0].find("s3cr3t"), std::string::npos);

    ::chmod(secrets_file_path(data()).c_str(), 0600);
    // The same request on the same file now works, so the mode is checked on each call and the
    // earlier refusal is not remembered.
    const ResolvedEnvironment used = resolve_environment(request, data());
    EXPECT_EQ(used.variables, (Vars{{"K", "s3cr3t-value"}, {"L", "other-s3cr3t"}}));
    EXPECT_TRUE(used.notes.empty());
}

TEST_F(ChildEnvironmentTest, SecretsFileBehindASymbolicLinkIsIgnored) {
    // The target has valid content and, after the next line, mode 0600, so the link is the only
    // reason left for refusing it.
    testing::write_text(data() / "elsewhere.json", R"({"keys":{"K":"v"}})");
    ::chmod((data() / "elsewhere.json").c_str(), 0600);
    // Made by hand because write_secrets would put a regular file where the link has to be.
    std::filesystem::create_directories(data() / "secrets");
    std::filesystem::create_symlink(data() / "elsewhere.json", secrets_file_path(data()));

    const auto got = resolve_environment(
        spec(R"({"inherit":"none","secret_references":[{"kind":"environment_variable","name":"K"}]})"), data());
    EXPECT_TRUE(got.variables.empty());
    // The file is skipped with a note that gives the reason, and the call still returns a result.
    ASSERT_EQ(got.notes.size(), 1u);
    EXPECT_NE(got.notes[0].find("symbolic link"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::runtime::env
