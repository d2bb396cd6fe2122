/*
 * Rates command lines and screens environments by matching text against fixed tables. A command is
 * joined into one lower-cased line and tested against the deny table, then the approval table, and
 * only after both by whether it is a shell call, so a shell warning cannot hide a denial. The
 * environment check walks the allowlist, then the set variables, and hands back the first problem
 * as a finished Deny decision. The rule id in a command result is also what the engine records and
 * looks approvals up by.
 */
#include "security/classify.hpp"

#include <array>

#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace tavrin::security {

namespace {

struct Pattern {
    std::string_view text;
    std::string_view rule_id;
};

// Texts must be lower case because the line they are sought in is lower-cased: "chmod -R 777" is
// found through "chmod -r 777". When several match, table order decides which rule id is reported,
// not position in the line.
constexpr std::array<Pattern, 9> kDestructive{{
    {"rm -rf /", "cmd.rm_rf_root"},
    {"rm -rf *", "cmd.rm_rf_star"},
    {"mkfs", "cmd.mkfs"},
    {"dd if=", "cmd.dd_if"},
    {":(){:|:&};:", "cmd.fork_bomb"},
    {"shutdown", "cmd.shutdown"},
    {"reboot", "cmd.reboot"},
    {"chmod -r 777", "cmd.chmod_recursive_777"},
    {"chown -r ", "cmd.chown_recursive_root"},
}};

// Every entry ends in a blank, so "sudoers" does not match "sudo ". curl and wget stand first, so
// a line that also holds sudo is still reported under the download rule.
constexpr std::array<Pattern, 10> kHighRisk{{
    {"curl ", "cmd.curl_pipe_sh"},
    {"wget ", "cmd.wget_pipe"},
    {"sudo ", "cmd.sudo"},
    {"pkill ", "cmd.pkill"},
    {"killall ", "cmd.kill_all"},
    {"launchctl ", "cmd.launchctl"},
    {"systemctl ", "cmd.systemctl"},
    {"crontab ", "cmd.crontab"},
    {" dd ", "cmd.dd"},
    {"diskutil ", "cmd.diskutil"},
}};

// Compared whole and case-sensitively with the trimmed program, so a shell at another path counts
// only through a "-c" or "-lc" argument.
constexpr std::array<std::string_view, 9> kShellPrograms{
    "sh", "bash", "zsh", "/bin/sh", "/bin/bash", "/bin/zsh", "/usr/bin/sh", "/usr/bin/bash", "/usr/bin/zsh",
};

// These count only in a line that also holds "curl " or "wget "; a pipe to a shell alone does not
// raise the verdict.
constexpr std::array<std::string_view, 4> kPipeToShell{"| sh", "|sh", "| bash", "|bash"};

constexpr std::array<std::string_view, 13> kSensitiveNames{
    "DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH", "LD_PRELOAD",        "LD_LIBRARY_PATH",       "PYTHONPATH",
    "NODE_OPTIONS",          "RUSTC_WRAPPER",     "SSH_AUTH_SOCK",     "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY_ID",
    "GITHUB_TOKEN",          "OPENAI_API_KEY",    "ANTHROPIC_API_KEY",
};

// OpenAI secret keys, GitHub personal access tokens, AWS access key ids.
constexpr std::array<std::string_view, 3> kTokenPrefixes{"sk-", "ghp_", "AKIA"};
constexpr std::string_view kPrivateKeyMarker = "BEGIN PRIVATE KEY";
// Counted in bytes after trimming; shorter values are not tested at all. A value starting "sk-"
// therefore needs at least 17 more bytes to count.
constexpr std::size_t kSecretMinBytes = 20;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// Program "sh" with arguments "-c" and "curl x | sh" becomes "sh -c curl x | sh": shell is set, no
// destructive text matches, "curl " does, and with "| sh" present the result is Deny under
// cmd.download_execute.
CommandClassification classify_command(std::string_view program, const std::vector<std::string>& args) {
    const std::string_view p = platform::trim_unicode_space(program);
    std::string line(p);
    // Added even without arguments, so a bare "sudo" becomes "sudo " and still matches its
    // pattern.
    line += ' ';
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) line += ' ';
        line += args[i];
    }
    line = platform::ascii_lower(line);

    bool shell = false;
    for (auto s : kShellPrograms) shell = shell || p == s;
    // Any program given one of these flags counts as a shell call, so an interpreter run with "-c"
    // is flagged too.
    for (const auto& a : args) shell = shell || a == "-c" || a == "-lc";

    // Each result carries the shell flag, denials included, because the engine applies its
    // structured-execution rule whatever the verdict.
    auto result = [&](std::string_view rule, std::string message, SecurityVerdict v) {
        return CommandClassification{std::string(rule), std::move(message), shell, v};
    };

    // Looks at the program only; ".." in an argument is not a finding here.
    if (contains(p, ".."))
        return result("cmd.unsafe_executable_path", "executable path contains ..", SecurityVerdict::Deny);
    for (const auto& d : kDestructive) {
        if (contains(line, d.text))
            return result(d.rule_id, "destructive pattern: " + std::string(d.text), SecurityVerdict::Deny);
    }
    for (const auto& h : kHighRisk) {
        if (!contains(line, h.text)) continue;
        bool downloads = contains(line, "curl ") || contains(line, "wget ");
        bool pipes_to_shell = false;
        for (auto m : kPipeToShell) pipes_to_shell = pipes_to_shell || contains(line, m);
        if (downloads && pipes_to_shell)
            return result("cmd.download_execute", "shell download-and-execute pattern", SecurityVerdict::Deny);
        return result(h.rule_id, "high-risk pattern: " + std::string(h.text), SecurityVerdict::RequireExplicitApproval);
    }
    if (shell)
        return result("cmd.shell_execution", "shell execution is higher risk than structured program+args",
                      SecurityVerdict::AllowWithWarning);
    return result("cmd.structured_ok", "structured program/args", SecurityVerdict::Allow);
}

// Expects an upper-cased name, since the comparison is exact. The two prefixes also catch loader
// variables that the table does not list.
bool is_sensitive_env_name(std::string_view upper) {
    for (auto n : kSensitiveNames)
        if (upper == n) return true;
    return upper.starts_with("DYLD_") || upper.starts_with("LD_");
}

bool is_secret_like_value(std::string_view value) {
    const std::string_view v = platform::trim_unicode_space(value);
    if (v.size() < kSecretMinBytes) return false;
    for (auto prefix : kTokenPrefixes)
        if (v.starts_with(prefix)) return true;
    return contains(v, kPrivateKeyMarker);
}

// Allowlist entries are judged by name alone and come first, so a sensitive name there is denied
// before any value is looked at. Variables in the map are then visited in key order, which decides
// the one reported when several are at fault.
std::optional<SecurityDecision> evaluate_environment(const std::vector<std::string>& allowlist,
                                                     const std::map<std::string, std::string>& set) {
    for (const auto& name : allowlist) {
        std::string upper = platform::ascii_upper(name);
        if (is_sensitive_env_name(upper)) {
            return SecurityDecision::deny(
                SecurityReason::UnsafeEnvironment, "env.allowlist_secret",
                "allowlist key " + upper + " is secret-sensitive; use secret_references instead");
        }
    }
    for (const auto& [name, value] : set) {
        std::string upper = platform::ascii_upper(name);
        // The value is tested before the name, so a token held in GITHUB_TOKEN is reported as
        // env.secret_literal. The message names the variable but leaves the value out, because it
        // becomes evidence in the decision.
        if (is_secret_like_value(value)) {
            return SecurityDecision::deny(SecurityReason::SecretInEnvironment, "env.secret_literal",
                                          "refusing to persist/pass literal secret-like value for " + upper);
        }
        if (is_sensitive_env_name(upper)) {
            bool allowlisted = false;
            for (const auto& a : allowlist) allowlisted = allowlisted || platform::ascii_iequals(a, name);
            if (!allowlisted) {
                return SecurityDecision::deny(SecurityReason::UnsafeEnvironment, "env.suspicious_var",
                                              "variable " + upper + " requires explicit allowlist entry");
            }
        }
    }
    return std::nullopt;
}

std::optional<SecurityDecision> evaluate_environment(const protocol::EnvironmentSpec& environment) {
    return evaluate_environment(environment.allowlist, environment.set);
}

}  // namespace tavrin::security
