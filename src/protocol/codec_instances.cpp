// The one place where the protocol records' codecs are built (their headers declare them extern).
#include "protocol/checkpoint.hpp"
#include "protocol/client.hpp"
#include "protocol/durable_records.hpp"
#include "protocol/environment.hpp"
#include "protocol/events.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "protocol/jsonrpc.hpp"
#include "protocol/legacy.hpp"
#include "protocol/legacy_api.hpp"
#include "protocol/process_identity.hpp"
#include "protocol/reports.hpp"
#include "protocol/session.hpp"
#include "protocol/session_ops.hpp"
#include "protocol/tokens.hpp"
#include "protocol/worker_identity.hpp"
#include "protocol/worker_wire.hpp"

// List each record once. A codec that a header declares extern but that has no line here leaves
// its users with an unresolved symbol at link time, and a second line for the same type would
// define it twice. The type must be complete at this point, so a record from a new header also
// needs that header among the includes above.
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::TerminalCheckpoint);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::TavrinCheckpoint);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::CheckpointResumeResult);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::SessionRecoveryInfo);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::RecoverySummary);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::RegisterClientRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::RuntimeCapabilities);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::RuntimeEndpointInfo);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::RegisterClientResponse);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::TransportLimits);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::InitializeResponse);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::RuntimeReadyResponse);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::DaemonIdentity);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::IntegrationEndpoint);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::DurableSessionRecord);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::DurableExecutionRecord);
// The three secret records have lines of their own beside EnvironmentSpec. An extern declaration
// keeps other source files from building the codec themselves, so a record that is used only
// inside another one still has to be listed.
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::EnvironmentVariableSecret);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::OsKeyringEntrySecret);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ExternalProviderSecret);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::EnvironmentSpec);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::PolicyContext);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ApprovalContext);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::TavrinEvent);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::EventReplayResult);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ExpectedOutput);
// ExecuteRequest here and ExecutionRequest further down are two separate types. Each needs its own
// line, and neither line can stand in for the other despite the close names.
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ExecuteRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ExecutionHandle);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::InterruptExecutionRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::InterruptResult);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::TerminateExecutionRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::TerminateResult);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::SessionGrant);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::GrantSessionAccessRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::RevokeSessionAccessRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::CanActionRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::AuthorizationDecision);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::SessionPermissionsView);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::JsonRpcRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::JsonRpcError);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::JsonRpcResponse);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::TavrinErrorEnvelope);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ResourceLimits);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ResourceUsage);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::LegacySession);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ExecutionEvent);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ExecutionRequest);
// These five records live in the nested namespace api. No namespace is opened in this file, so
// every type is spelled out from tavrin:: down. Dropping api:: would name a different type or
// none: api::WriteInput and api::ResizeSession are not the WriteInputRequest and
// ResizeSessionRequest listed below.
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::api::SessionParams);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::api::WriteInput);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::api::ResizeSession);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::api::ReadParams);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::api::GetCompactState);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ApiError);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ApiResponse);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::OutputChunk);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ProcessIdentity);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ExitStatusRecord);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ReportSessionFactsRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::TerminalConfig);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::TerminalSize);
// The V1 here and in SessionV1 is part of the type name. A record under another version suffix
// would be a new type and would need a line of its own next to this one.
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::CreateSessionRequestV1);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ObservedResourceReport);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::SessionV1);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::SessionPresence);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::AgentActivityRow);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::WriteInputRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::AttachSessionRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::DetachSessionRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ResizeSessionRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::TokenCounts);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::TokenMeter);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::ReportTokenUsageRequest);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::WorkerIdentity);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::WorkerHello);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::WorkerInput);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::WorkerCloseInput);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::WorkerResize);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::WorkerCancel);
// WorkerHelloOk and WorkerHelloErr are types separate from WorkerHello, so all three are listed.
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::WorkerHelloOk);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::WorkerHelloErr);
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::WorkerEventMessage);
// The requests of coordination_requests.hpp are not in this list because they have no codec here:
// their read_ functions pick the members out of the JSON by hand, so that a member of the wrong
// type counts as absent.
TAVRIN_JSON_CODEC_INSTANCE(tavrin::protocol::WorkerOutput);
