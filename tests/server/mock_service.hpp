// A TavrinService whose operations a test scripts.
#pragma once
#include <gmock/gmock.h>

#include "protocol/coordination_requests.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "protocol/reports.hpp"
#include "protocol/session.hpp"
#include "protocol/session_ops.hpp"
#include "protocol/tokens.hpp"
#include "server/service.hpp"

namespace tavrin::server::testing {

// The service operations are gmock methods that a test scripts with EXPECT_CALL or ON_CALL, while
// the two accessors are ordinary overrides backed by fields. Code that takes a TavrinService can
// therefore run without a daemon behind it, and a test sets up just the operations it expects to
// be reached.
class MockService : public TavrinService {
public:
    MockService() : limits_(TransportLimits::defaults()) {}
    // Lets a test pass limits of its own, for instance small ones that are quick to exceed. The
    // constructor is explicit, so a TransportLimits is not silently turned into a whole service.
    explicit MockService(TransportLimits limits) : limits_(limits) {}

    // Not a mock method, so it cannot be given an expectation. It returns the pointer below, which
    // is not set anywhere in this class: callers get an empty shared_ptr and must not dereference
    // it.
    const std::shared_ptr<runtime::InProcessRuntime>& runtime() const override { return runtime_; }
    // The reference points into the mock, so it is valid for as long as the mock lives.
    const TransportLimits& limits() const override { return limits_; }

    using C = const RequestContext&;
    using A = const AuthSnapshot&;
    using S = const std::string&;
    // The aliases C, A and S above stand for reference types, so an action sees the caller's
    // objects and must copy what it wants to keep after the call. An operation without a scripted
    // action gets gmock's default for ServiceResult<Json>: a default-constructed value if the type
    // has one, otherwise a failure at run time.
    MOCK_METHOD(ServiceResult<Json>, initialize, (C, A), (override));
    MOCK_METHOD(ServiceResult<Json>, runtime_ready, (C), (override));
    MOCK_METHOD(ServiceResult<Json>, runtime_identity, (C), (override));
    MOCK_METHOD(ServiceResult<Json>, runtime_capabilities, (C), (override));
    MOCK_METHOD(ServiceResult<Json>, recovery_summary, (C), (override));
    // Registering and resuming take the connection's ConnectionAuth by non-const reference, where
    // most other operations take a constant snapshot. An action can thus change the connection's
    // state through its second argument, as well as return a result.
    MOCK_METHOD(ServiceResult<Json>, register_client, (C, ConnectionAuth&, const protocol::RegisterClientRequest&),
                (override));
    MOCK_METHOD(ServiceResult<Json>, resume_client, (C, ConnectionAuth&, const protocol::RegisterClientRequest&),
                (override));
    // The optional string keeps "not given" apart from an empty text, so a matcher should compare
    // with std::nullopt when it expects no value.
    MOCK_METHOD(ServiceResult<Json>, list_sessions, (C, A, const std::optional<std::string>&), (override));
    // The last two arguments have the same type. Swapping their matchers still compiles, so their
    // order has to be checked against the interface.
    MOCK_METHOD(ServiceResult<Json>, get_session, (C, A, S, S), (override));
    MOCK_METHOD(ServiceResult<Json>, create_session, (C, A, const protocol::CreateSessionRequestV1&), (override));
    MOCK_METHOD(ServiceResult<Json>, close_session, (C, A, S, S), (override));
    MOCK_METHOD(ServiceResult<Json>, session_activity, (C, A), (override));
    MOCK_METHOD(ServiceResult<Json>, attach_session, (C, A, const protocol::AttachSessionRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, detach_session, (C, A, const protocol::DetachSessionRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, resize_session, (C, A, const protocol::ResizeSessionRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, write_input, (C, A, const protocol::WriteInputRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, report_usage, (C, A, const protocol::ReportTokenUsageRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, report_facts, (C, A, const protocol::ReportSessionFactsRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, recover_session, (C, A, S), (override));
    MOCK_METHOD(ServiceResult<Json>, recovery_status, (C, A, S), (override));
    MOCK_METHOD(ServiceResult<Json>, start_execution, (C, A, const protocol::ExecuteRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, get_execution, (C, A, S), (override));
    MOCK_METHOD(ServiceResult<Json>, interrupt_execution, (C, A, const protocol::InterruptExecutionRequest&),
                (override));
    MOCK_METHOD(ServiceResult<Json>, terminate_execution, (C, A, const protocol::TerminateExecutionRequest&),
                (override));
    // The optional last number is distinct from zero: a test that expects no value matches
    // std::nullopt, not 0.
    MOCK_METHOD(ServiceResult<Json>, replay_events, (C, A, S, S, std::uint64_t, std::optional<std::uint64_t>),
                (override));
    // Both checkpoint operations receive the raw Json instead of a typed request, so a test
    // matches on its members and no parsing has happened by the time the mock is called.
    MOCK_METHOD(ServiceResult<Json>, create_checkpoint, (C, A, const Json&), (override));
    MOCK_METHOD(ServiceResult<Json>, resume_checkpoint, (C, A, const Json&), (override));
    MOCK_METHOD(ServiceResult<Json>, list_grants, (C, A, S, S), (override));
    MOCK_METHOD(ServiceResult<Json>, grant_access, (C, A, const protocol::GrantSessionAccessRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, revoke_access, (C, A, const protocol::RevokeSessionAccessRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, permissions, (C, A, S, S), (override));
    MOCK_METHOD(ServiceResult<Json>, can, (C, A, const protocol::CanActionRequest&), (override));
    // The two protect_ operations take no AuthSnapshot, so the first string is at position one
    // here and at position two in operations such as get_session.
    MOCK_METHOD(ServiceResult<Json>, protect_list_sessions, (C, S), (override));
    MOCK_METHOD(ServiceResult<Json>, protect_close_session, (C, S, S), (override));
    MOCK_METHOD(ServiceResult<Json>, workspace_open, (C, A, const protocol::WorkspaceRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, workspace_state, (C, A, const protocol::WorkspaceRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, workspace_checkpoint, (C, A, const protocol::WorkspaceRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, workspace_diff_since, (C, A, const protocol::WorkspaceDiffRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, agent_sync, (C, A, const protocol::AgentSessionRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, agent_state, (C, A, const protocol::AgentSessionRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, agent_diff_pending, (C, A, const protocol::AgentSessionRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, coordination_status, (C, A, const protocol::WorkspaceRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, coordination_acknowledge, (C, A, const protocol::WarningAcknowledgeRequest&),
                (override));
    MOCK_METHOD(ServiceResult<Json>, context_create, (C, A, const protocol::CapsuleCreateRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, agent_sync_prepare, (C, A, const protocol::CapsuleCreateRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, context_get, (C, A, const protocol::CapsuleRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, context_latest, (C, A, const protocol::CapsuleRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, context_acknowledge, (C, A, const protocol::CapsuleRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, handoff_create, (C, A, const protocol::HandoffRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, handoff_get, (C, A, const protocol::HandoffRequest&), (override));
    MOCK_METHOD(ServiceResult<Json>, handoff_latest, (C, A, const protocol::WorkspaceRequest&), (override));

private:
    // Stays empty, because neither constructor sets it.
    std::shared_ptr<runtime::InProcessRuntime> runtime_;
    TransportLimits limits_;
};

}  // namespace tavrin::server::testing
