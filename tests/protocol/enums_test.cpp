/*
 * Pins how the protocol enums read and write as JSON: which names and aliases are accepted, which
 * single name is written back, the exact error texts with their columns, which execution states
 * are final, and how an authentication state carries its client id. Text goes in through
 * `read_text`, an already parsed value through `decode`, and `to_compact` and `to_value` check the
 * way out.
 */
#include "protocol/enums.hpp"

using namespace tavrin::protocol;
namespace json = tavrin::json;

namespace {

// A successful read becomes "<ok>", so input that is wrongly accepted shows as a plain string
// mismatch and `error()` is called just on a failed result.
template <class E>
std::string read_error(const char* text) {
    auto r = json::read_text<E>(text);
    return r ? std::string("<ok>") : r.error().message;
}

TEST(Enums, NamesAndAliases) {
    auto m = json::read_text<TerminalMode>(R"("pipes")");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, TerminalMode::Pipe);
    EXPECT_EQ(json::to_compact(*m), R"("pipe")");
    for (const char* bad : {R"("Pipe")", R"("PTY")", R"(" pty")"})
        EXPECT_THAT(read_error<TerminalMode>(bad), testing::StartsWith("unknown variant")) << bad;
    EXPECT_EQ(read_error<TerminalMode>(R"("tty")"),
              "unknown variant `tty`, expected one of `pty`, `pipe`, `pipes`, `auto` at line 1 column 5");
    EXPECT_EQ(read_error<SessionVisibility>(R"("public")"),
              "unknown variant `public`, expected `private` or `shared` at line 1 column 8");
    EXPECT_EQ(read_error<ExecutionState>(R"("cancelled")").substr(0, 30), "unknown variant `cancelled`, e");
    auto p = json::read_text<Persistence>(R"({"persistent": null})");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, Persistence::Persistent);
    // The column is where the reader stood before the brace: `{"persistent": ` is 15 characters
    // and the offending `{` would be the 16th.
    EXPECT_EQ(read_error<Persistence>(R"({"persistent": {}})"), "invalid type: map, expected unit at line 1 column 15");
    // Column 20 is the closing quote of "pipe": the second key alone fails the read, before its
    // value is looked at.
    EXPECT_EQ(read_error<TerminalMode>(R"({"pty": null, "pipe": null})"),
              "invalid value: map, expected map with a single key at line 1 column 20");
}

TEST(Enums, Finality) {
    EXPECT_TRUE(is_final(ExecutionState::Orphaned));
    EXPECT_TRUE(is_final(ExecutionState::TimedOut));
    EXPECT_FALSE(is_final(ExecutionState::Detached));
    EXPECT_FALSE(is_final(ExecutionState::Exiting));
    EXPECT_FALSE(is_final(ExecutionState::ResumeRequired));
}

TEST(Enums, AuthenticationState) {
    EXPECT_EQ(json::to_compact(AuthenticationState::registered("c1")), R"({"registered":{"client_id":"c1"}})");
    EXPECT_EQ(json::to_value(AuthenticationState{}), "anonymous");
    auto r = json::read_text<AuthenticationState>(R"({"registered":{"client_id":"c1"}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, AuthenticationState::registered("c1"));
    auto b = json::decode<AuthenticationState>("bearer_required");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->kind, AuthenticationState::Kind::BearerRequired);
}

}  // namespace
