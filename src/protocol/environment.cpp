/*
 * Converts between SecretReferenceKind and the alternatives of the SecretReference variant, and
 * supplies the fixed environment policy. make and kind undo each other, so a new alternative must
 * be added to both.
 */
#include "protocol/environment.hpp"

namespace tavrin::protocol {

SecretReference SecretReference::make(SecretReferenceKind kind, std::string name) {
    switch (kind) {
        case SecretReferenceKind::EnvironmentVariable:
            return EnvironmentVariableSecret{std::move(name)};
        case SecretReferenceKind::OsKeyringEntry:
            return OsKeyringEntrySecret{std::move(name)};
        case SecretReferenceKind::ExternalProvider:
            break;
    }
    return ExternalProviderSecret{std::move(name)};
}

SecretReferenceKind SecretReference::kind() const {
    // The index follows the order of the alternatives in SecretReference's base.
    switch (index()) {
        case 0:
            return SecretReferenceKind::EnvironmentVariable;
        case 1:
            return SecretReferenceKind::OsKeyringEntry;
        default:
            return SecretReferenceKind::ExternalProvider;
    }
}

const std::string& SecretReference::name() const {
    // Without the explicit reference return type the lambda would return a copy, and name() would
    // hand out a dangling reference.
    return std::visit([](const auto& v) -> const std::string& { return v.name; }, static_cast<const variant&>(*this));
}

EnvironmentPolicy EnvironmentPolicy::restrictive_default() {
    return EnvironmentPolicy{{"PATH", "HOME", "USER", "LANG", "TERM", "TMPDIR", "TMP", "TEMP"}, {}, true};
}

}  // namespace tavrin::protocol
