#include "protocol/redaction.hpp"

#include <re2/re2.h>

namespace tavrin::protocol {

Result<RedactionPatterns> RedactionPatterns::compile(std::span<const std::string> patterns) {
    RedactionPatterns out;
    out.patterns_.reserve(patterns.size());
    RE2::Options options;
    options.set_log_errors(false);  // the caller reports the failure
    for (const auto& pattern : patterns) {
        auto re = std::make_shared<const RE2>(pattern, options);
        if (!re->ok()) return unexpected(Error{re->error()});
        out.patterns_.push_back(std::move(re));
    }
    return out;
}

std::string redact(std::string_view text, const RedactionPatterns& patterns) {
    std::string working(text);
    // GlobalReplace gives the non-overlapping leftmost-first iteration wanted here, stepping
    // one UTF-8 character past an empty match; the rewrite holds no backslash, so it is
    // inserted literally.
    for (const auto& re : patterns.patterns_)
        RE2::GlobalReplace(&working, *re, re2::StringPiece(kRedactedText.data(), kRedactedText.size()));
    return working;
}

}  // namespace tavrin::protocol
