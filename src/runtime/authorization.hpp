// Who may do what on a session: the owner everything, anyone else what their live grants carry.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/grants.hpp"
#include "runtime/error.hpp"

namespace tavrin::runtime {

/// What is known about a session at the moment of a check.
struct SessionAuthorizationContext {
    std::string session_id;
    std::string owner_client_id;
    bool shared = false;
    std::vector<protocol::SessionGrant> grants;  // this session's, ascending grant id
    std::uint64_t grant_revision = 0;            // the record's, or the highest grant's if larger
};

/// A stateless decision policy; performs no I/O.
class SessionAuthorizer {
public:
    virtual ~SessionAuthorizer() = default;
    virtual protocol::AuthorizationDecision authorize(const protocol::AuthorizationSubject& subject,
                                                      protocol::SessionAction action,
                                                      const SessionAuthorizationContext& context) const = 0;
};

class DefaultSessionAuthorizer final : public SessionAuthorizer {
public:
    protocol::AuthorizationDecision authorize(const protocol::AuthorizationSubject& subject,
                                              protocol::SessionAction action,
                                              const SessionAuthorizationContext& context) const override;
};

/// The answer to a permissions query: all twelve for the owner, else the union of the
/// subject's live grants (and of the decision's permissions when it allowed read_metadata).
protocol::SessionPermissionsView effective_permissions_for(const SessionAuthorizer& authorizer,
                                                           const protocol::AuthorizationSubject& subject,
                                                           const SessionAuthorizationContext& context);

/// A refusal as an error: SessionNotFoundOrNotVisible for a session the client may not even
/// see, else AuthorizationDenied {"authorization_denied", reason and action in audit form}.
RuntimeError authorization_denied_error(const std::string& session_id, protocol::SessionAction action,
                                        const protocol::AuthorizationDecision& decision);

}  // namespace tavrin::runtime
