#include "protocol/execution.hpp"
#include "protocol/idempotency.hpp"
#include "runtime/durable/terminal_redaction.hpp"

using tavrin::runtime::durable::redact_terminal_output;

namespace {

TEST(TerminalRedaction, Cases) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain output, nothing here\n", "plain output, nothing here\n"},
        {"token tvht_abc123XYZ done", "token [REDACTED] done"},
        {"sk-one and sk-two", "[REDACTED] and [REDACTED]"},
        // An occurrence without token characters stays and the scan goes on.
        {"ghp_ then ghp_x", "ghp_ then [REDACTED]"},
        {"ends with AKIA", "ends with AKIA"},
        {"AKIA", "AKIA"},
        {"sk-a.b sk-c/d sk-e\"f sk-g\xC3\xA9", "[REDACTED].b [REDACTED]/d [REDACTED]\"f [REDACTED]\xC3\xA9"},
        // A prefix starts a token only where no token character comes before it.
        {"disk-fault risk-free task-list", "disk-fault risk-free task-list"},
        {"mask- xAKIAQQ flag_ghp_x 9sk-1 a-tvht_x", "mask- xAKIAQQ flag_ghp_x 9sk-1 a-tvht_x"},
        {"key=sk-abc123 \"sk-q\" (ghp_x) :AKIAZ /tvht_y",
         "key=[REDACTED] \"[REDACTED]\" ([REDACTED]) :[REDACTED] /[REDACTED]"},
        {"AKIAIOSFODNN7\nAKIAX\tghp_y", "[REDACTED]\n[REDACTED]\t[REDACTED]"},
        {"\xC3\xA9sk-x", "\xC3\xA9[REDACTED]"},
        // Inside a word, then as a token of its own.
        {"risk-free sk-live", "risk-free [REDACTED]"},
        {"AKIAIOSFODNN7EXAMPLE-x_y!", "[REDACTED]!"},
        {"key=sk-\xC3\xA9 ok", "key=sk-\xC3\xA9 ok"},
        {"-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n",
         "-----[REDACTED_PRIVATE_KEY]-----\nMIIE\n-----END PRIVATE KEY-----\n"},
        {"BEGIN PRIVATE KEYBEGIN PRIVATE KEY", "[REDACTED_PRIVATE_KEY][REDACTED_PRIVATE_KEY]"},
        {"-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redact_terminal_output(in), out) << in;
}

TEST(ExecutionRequestHash, Vectors) {
    EXPECT_EQ(tavrin::protocol::request_hash("abc"), "4aa3e4b34416e6c9");

    tavrin::protocol::ExecuteRequest r;
    r.client_id = "cli_1";
    r.program = "echo";
    r.args = {"hi"};
    r.workspace = "/tmp/w";
    r.terminal_mode = tavrin::protocol::TerminalMode::Auto;
    r.environment.inherit = tavrin::protocol::EnvironmentInherit::None;
    EXPECT_EQ(tavrin::protocol::execution_start_form(r).size(), 249u);
    EXPECT_EQ(tavrin::protocol::execution_idempotency_hash(r), "19521592954210ab");

    // Members outside the form do not change the hash.
    auto other = r;
    other.correlation_id = "corr_2";
    other.lane_id = "lane_9";
    other.idempotency_key = "k";
    EXPECT_EQ(tavrin::protocol::execution_idempotency_hash(other), "19521592954210ab");
    other.detach = true;
    EXPECT_NE(tavrin::protocol::execution_idempotency_hash(other), "19521592954210ab");
}

}  // namespace
