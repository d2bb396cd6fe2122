/*
 * Decides which security policy a data directory yields and explains a refusal in words. Loading
 * goes through a status check, a full read with a UTF-8 check, JSON parsing and a schema
 * comparison; a failure after the status check becomes a Deny decision. The loader does not
 * substitute the fail-closed policy itself: it returns the decision and leaves the fallback to its
 * caller. The notice function runs the same loader and turns that decision into one line of text.
 */
#include "security/policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace tavrin::security {

namespace {

// The policy is an operator-edited file that may legitimately be a link into a dotfiles
// checkout, so it is opened following links; nothing here ever writes through it.
Result<std::string> read_policy_text(const std::filesystem::path& path) {
    // `raw` stays a plain int until the open succeeds, so that a signal can repeat the call; from
    // then on UniqueFd closes it on each return path.
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return unexpected(Error{platform::os_error_text(errno)});
    platform::UniqueFd fd(raw);
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(Error{platform::os_error_text(errno)});
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // Checked on the whole text because a character may straddle two blocks. The failure counts as
    // a read error, so the loader reports config_read_failed and not config_parse_failed.
    if (!platform::is_valid_utf8(out)) return unexpected(Error{"stream did not contain valid UTF-8"});
    return out;
}

}  // namespace

std::string_view printed_name(EnforcementMode m) {
    switch (m) {
        case EnforcementMode::WarnAndRequireApproval:
            return "WarnAndRequireApproval";
        case EnforcementMode::StrictDeny:
            return "StrictDeny";
    }
    return "";
}

std::string_view printed_name(NetworkPolicy n) {
    switch (n) {
        case NetworkPolicy::Denied:
            return "Denied";
        case NetworkPolicy::LoopbackOnly:
            return "LoopbackOnly";
        case NetworkPolicy::AllowlistedHosts:
            return "AllowlistedHosts";
        case NetworkPolicy::UnrestrictedWithApproval:
            return "UnrestrictedWithApproval";
    }
    return "";
}

// Takes the member initializers and not the defaults of the JSON fields: audit_retention_days is
// 30 here, but 0 for a file that omits the key.
SecurityPolicyConfig SecurityPolicyConfig::default_policy() { return SecurityPolicyConfig{}; }

// Sets the network stance explicitly although it equals today's initializer, so a change to the
// default does not loosen this policy.
SecurityPolicyConfig SecurityPolicyConfig::fail_closed_policy() {
    SecurityPolicyConfig p;
    p.mode = EnforcementMode::StrictDeny;
    p.network = NetworkPolicy::Denied;
    p.require_structured_execution = true;
    return p;
}

std::filesystem::path security_policy_path(const std::filesystem::path& data_dir) {
    return data_dir / std::string(kPolicyFileName);
}

Expected<SecurityPolicyConfig, SecurityDecision> load_security_policy(
    const std::optional<std::filesystem::path>& path) {
    if (!path) return SecurityPolicyConfig::default_policy();
    // An absent file (or one whose status cannot be had) relaxes nothing beyond the default.
    struct stat st {};
    // A C string ends at its first NUL, so "a\0b" would make stat look at "a"; such a path is
    // treated as absent instead.
    if (path->native().find('\0') != std::string::npos || ::stat(path->c_str(), &st) != 0) {
        return SecurityPolicyConfig::default_policy();
    }
    // From here on the file is known to have existed, so even its removal before the open gives a
    // refusal and not the default policy.
    auto text = read_policy_text(*path);
    if (!text) {
        return unexpected(SecurityDecision::deny(SecurityReasonCode::free("config_read_failed"), "config.read",
                                                 std::move(text).error().message));
    }
    auto parsed = json::read_text<SecurityPolicyConfig>(*text);
    if (!parsed) {
        return unexpected(SecurityDecision::deny(SecurityReasonCode::free("config_parse_failed"), "config.parse",
                                                 std::move(parsed).error().message));
    }
    // Runs after parsing, so a file of another schema that also fails to parse is reported as a
    // parse failure.
    if (parsed->schema != kPolicySchema) {
        return unexpected(SecurityDecision::deny(SecurityReason::ConfigUnknownVersion, "config.unknown_schema",
                                                 "unsupported security policy schema " + parsed->schema));
    }
    return std::move(*parsed);
}

std::optional<std::string> rejected_policy_notice(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = security_policy_path(data_dir);
    auto loaded = load_security_policy(path);
    if (loaded) return std::nullopt;
    // Refers into `loaded`, which has to stay alive while the text is built.
    const SecurityDecision& refusal = loaded.error();
    std::string why(refusal.reason_code.text());
    if (!refusal.evidence.empty() && !refusal.evidence.front().detail.empty())
        why += " (" + refusal.evidence.front().detail + ")";
    // The path may hold bytes that are not UTF-8; the lossy conversion keeps the message printable
    // text.
    return "security policy " + platform::from_utf8_lossy(path.native()) + " rejected: " + why +
           "; the fail-closed policy applies until it is fixed: strict deny, network denied, no shell commands";
}

}  // namespace tavrin::security
