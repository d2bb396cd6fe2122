/*
 * Masks secrets in text by scanning once for each token marker and then once for the private key
 * phrase. The token scans edit the string in place, while the phrase pass builds a new string when
 * the phrase occurs.
 */
#include "runtime/durable/terminal_redaction.hpp"

#include <array>
#include <utility>

#include "protocol/redaction.hpp"

namespace tavrin::runtime::durable {

namespace {

constexpr std::array<std::string_view, 4> kTokenMarkers = {"sk-", "ghp_", "AKIA", "tvht_"};
constexpr std::string_view kPrivateKeyPhrase = "BEGIN PRIVATE KEY";
constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kRedactedPrivateKey = "[REDACTED_PRIVATE_KEY]";

}  // namespace

std::string redact_terminal_output(std::string text) {
    std::string out = std::move(text);
    for (std::string_view marker : kTokenMarkers) {
        std::size_t pos = 0;
        while ((pos = out.find(marker, pos)) != std::string::npos) {
            std::size_t end = pos + marker.size();
            if (!protocol::starts_token(out, pos)) {
                pos = end;
                continue;
            }
            while (end < out.size() && protocol::is_token_char(out[end])) ++end;
            if (end == pos + marker.size()) {
                pos = end;
                continue;
            }
            // In "x=sk-ab1 ok" the marker is at 2 and the run ends at 8, giving "x=[REDACTED] ok".
            // The scan resumes at 12, behind the mask.
            out.replace(pos, end - pos, kRedacted);
            pos += kRedacted.size();
        }
    }
    if (out.find(kPrivateKeyPhrase) != std::string::npos) {
        std::string replaced;
        // Each mask is 5 characters longer than the phrase (22 against 17), so the 8 spare ones
        // cover a single hit; further hits may reallocate.
        replaced.reserve(out.size() + 8);
        std::size_t from = 0;
        std::size_t pos = 0;
        while ((pos = out.find(kPrivateKeyPhrase, from)) != std::string::npos) {
            replaced.append(out, from, pos - from);
            replaced.append(kRedactedPrivateKey);
            from = pos + kPrivateKeyPhrase.size();
        }
        replaced.append(out, from, std::string::npos);
        out = std::move(replaced);
    }
    return out;
}

std::vector<std::string> redact_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    // Arguments are filtered one by one, so a marker ending one argument is not joined with the
    // next.
    for (const std::string& a : args) out.push_back(redact_terminal_output(a));
    return out;
}

}  // namespace tavrin::runtime::durable
