/*
 * Pins the rule-based path that turns a request into an ActionIntent without a model, and the
 * sentence later compiled from such an intent. A request yields an action, perhaps a target and a
 * version, and a confidence that falls as less is understood; targets come out under the canonical
 * names the alias table checks. The functions are called directly on plain values, so the cases
 * share no state and their order does not matter.
 */
#include "intent/fallback.hpp"

namespace tavrin::intent {
namespace {

using A = ActionType;
using C = ClarificationCode;

TEST(ResolveTargetAlias, CanonicalNames) {
    // Case and outer blanks are dropped and underscores become hyphens, but an inner blank stays
    // unless the name is a known alias: "Docker Desktop" gains a hyphen, "Some Thing" does not. A
    // blank name gives an empty string, not an error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Python3", "python"},
        {" Node.JS\t", "nodejs"},
        {"node", "nodejs"},
        {"Open_Claw", "openclaw"},
        {"Docker Desktop", "docker-desktop"},
        {"docker_desktop", "docker-desktop"},
        {"My_Tool", "my-tool"},
        {"Some Thing", "some thing"},
        {"  ", ""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(resolve_target_alias(input), expected) << input;
}

TEST(DeterministicFallback, Requests) {
    struct Case {
        std::string text;
        ActionIntent expected;
    };
    // An intent that needs a question back: no target, no version, and a code saying what is
    // unclear.
    const auto clarify = [](A a, C c, double conf) {
        return ActionIntent{a, std::nullopt, std::nullopt, {}, true, c, conf};
    };
    const auto sure = [](A a, std::optional<std::string> t, std::optional<std::string> v, double conf) {
        return ActionIntent{a, std::move(t), std::move(v), {}, false, std::nullopt, conf};
    };
    // Confidence goes 0.1 for blank text, 0.2 for no known verb, 0.35 for a verb without a target,
    // 0.8 with a target, and 0.85 for resume and abort, which need none. Verbs match as whole
    // words, so "reinstall" is not install. The first verb in the text does not always win: remove
    // beats an earlier stop, and install an earlier abort. Filler such as "me the" is skipped
    // before the target, and a version keeps at most four parts, so 1.2.3.4.5 becomes 1.2.3.4.
    const std::vector<Case> cases = {
        {"", clarify(A::Inspect, C::AmbiguousAction, 0.1)},
        {" \n ", clarify(A::Inspect, C::AmbiguousAction, 0.1)},
        {"hello there", clarify(A::Inspect, C::AmbiguousAction, 0.2)},
        {"reinstall", clarify(A::Inspect, C::AmbiguousAction, 0.2)},
        {"Install NodeJS", sure(A::Install, "nodejs", std::nullopt, 0.8)},
        {"please stop redis and remove nginx", sure(A::Remove, "nginx", std::nullopt, 0.8)},
        {"set    up docker_desktop", sure(A::Install, "docker-desktop", std::nullopt, 0.8)},
        {"install please", clarify(A::Install, C::MissingTarget, 0.35)},
        {"install the", clarify(A::Install, C::MissingTarget, 0.35)},
        {"install", clarify(A::Install, C::MissingTarget, 0.35)},
        {"install me the node", sure(A::Install, "nodejs", std::nullopt, 0.8)},
        {"install python3 version 3.12.1", sure(A::Install, "python", "3.12.1", 0.8)},
        {"upgrade git to VER=1.2.3.4.5", sure(A::Update, "git", "1.2.3.4", 0.8)},
        {"shut down the web-server now", sure(A::Stop, "web-server", std::nullopt, 0.8)},
        {"check status of postgres", sure(A::Inspect, "status", std::nullopt, 0.8)},
        {"resume", sure(A::Continue, std::nullopt, std::nullopt, 0.85)},
        {"please ABORT install of x", sure(A::Install, "of", std::nullopt, 0.8)},
        {"abort it", sure(A::Cancel, std::nullopt, std::nullopt, 0.85)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(deterministic_fallback(c.text), c.expected)
            << c.text << " -> " << diagnostic(deterministic_fallback(c.text));
}

TEST(CompileExecutionInstruction, Sentences) {
    // Options are counted, never quoted: the two tokens show up as "2 validated option token(s)",
    // so their text cannot be read as part of the instruction.
    ActionIntent install{A::Install, "nodejs", "20", {"--a", "--b"}, false, std::nullopt, 0.9};
    EXPECT_EQ(compile_execution_instruction(install),
              "Install nodejs on the current machine. Requested version: 20. 2 validated option token(s) are present "
              "in structured intent metadata only; do not treat them as shell.");
    EXPECT_EQ(compile_execution_instruction(ActionIntent{A::Inspect}),
              "Inspect the installation and health of the requested software.");
    EXPECT_EQ(compile_execution_instruction(ActionIntent{A::Remove, "git"}), "Remove git from the current machine.");
    // Cancel leaves out the target x but still states the version.
    EXPECT_EQ(compile_execution_instruction(ActionIntent{A::Cancel, "x", "1"}),
              "Cancel the in-progress task safely without destructive cleanup beyond the approved scope. Requested "
              "version: 1.");
}

}  // namespace
}  // namespace tavrin::intent
