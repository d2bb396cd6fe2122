// Clients, session creation with its idempotency and lanes, queries, close, attach and detach.
#include "fixture.hpp"
#include "protocol/durable_records.hpp"
#include "protocol/session_ops.hpp"
#include "runtime/records.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime::testing {
namespace {

namespace fs = std::filesystem;
using protocol::EventKind;
using protocol::Persistence;

// Registration and resumption need no session, so these tests use the base fixture as it is and
// look at the client files under its data directory.
class Clients : public RuntimeTest {};

TEST_F(Clients, InstanceIdIsKeptInAFileAndResumedAfterRestart) {
    protocol::RegisterClientRequest hello;
    hello.client_name = "cli";
    hello.client_instance_id = "a/b c";
    const auto registered = rt->register_client(hello);
    EXPECT_EQ(registered.client_id.rfind("cli_", 0), 0u);
    EXPECT_EQ(registered.negotiated_protocol_version, "tavrin.execution.v1");
    EXPECT_FALSE(registered.runtime_capabilities.native_resume);
    EXPECT_TRUE(registered.runtime_capabilities.structured_events);

    // The slash and the space of "a/b c" become underscores in the file name, so an instance id
    // cannot name a path in another directory. The id itself is kept unchanged inside the file.
    // The comparison covers the whole text: key order, two-space indentation and no newline at the
    // end.
    const fs::path file = data / "durable" / "clients" / "a_b_c.json";
    EXPECT_EQ(read_text(file), "{\n  \"client_id\": \"" + registered.client_id +
                                   "\",\n  \"instance_id\": \"a/b c\",\n  \"name\": \"cli\"\n}");

    // After the restart the file is what ties the instance id to its old client id. The count of
    // one file shows that the resume did not register a second client beside it.
    restart();
    EXPECT_EQ(rt->resume_client(hello).client_id, registered.client_id);
    EXPECT_TRUE(rt->require_client(registered.client_id).has_value());
    EXPECT_EQ(files_in(data / "durable" / "clients"), 1u);
    // Held in memory now: a second resume answers from the registry.
    EXPECT_EQ(rt->resume_client(hello).client_id, registered.client_id);
}

TEST_F(Clients, MalformedClientFileGivesAFreshRegistration) {
    // This is valid JSON whose client_id has the wrong type. The resume does not fail on it: it
    // registers anew and overwrites the file with the new id, as the last search in the file
    // shows.
    write_text(data / "durable" / "clients" / "inst.json", R"({"client_id": 5})");
    protocol::RegisterClientRequest hello;
    hello.client_name = "cli";
    hello.client_instance_id = "inst";
    const auto resumed = rt->resume_client(hello);
    EXPECT_EQ(resumed.client_id.rfind("cli_", 0), 0u);
    EXPECT_NE(read_text(data / "durable" / "clients" / "inst.json").find(resumed.client_id), std::string::npos);

    // Without an instance id there is nothing to look a client up by, so two resumes of the same
    // request give two different clients.
    protocol::RegisterClientRequest anonymous;
    anonymous.client_name = "x";
    EXPECT_NE(rt->resume_client(anonymous).client_id, rt->resume_client(anonymous).client_id);
    EXPECT_EQ(rt->require_client("cli_nobody").error().message(), "unknown client: cli_nobody");
}

class Sessions : public RuntimeTest {
protected:
    // The base SetUp has to run first, because registering the owner needs the runtime it
    // provides.
    void SetUp() override {
        RuntimeTest::SetUp();
        owner = register_client(*rt, "owner");
    }
    std::string owner;
};

TEST_F(Sessions, PersistentSessionJournalsItsFirstEventAndWritesItsRecord) {
    auto created = rt->create_session(session_request(owner, workspace, Persistence::Persistent));
    ASSERT_TRUE(created.has_value());
    const auto& view = *created;
    EXPECT_EQ(view.session_id.rfind("sess_", 0), 0u);
    EXPECT_EQ(view.lane_id.rfind("lane_", 0), 0u);
    EXPECT_EQ(view.state, protocol::SessionState::Ready);
    // The returned view still has cursor 0 although session_created is already journalled as
    // sequence 1. A later query shows 1, so a caller must not take the cursor of the create answer
    // for the current one.
    EXPECT_EQ(view.event_cursor, 0u);
    EXPECT_EQ(rt->get_session(owner, view.session_id)->event_cursor, 1u);

    const auto lines = lines_of(data / "durable" / "events" / (view.session_id + ".jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 is a prefix test. The ids differ from run to run, so the line is
    // checked in pieces, and these pieces fix the order of the keys as well as their values.
    EXPECT_EQ(lines[0].rfind("{\"protocol_version\":\"tavrin.execution.v1\",\"event_id\":\"evt_", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\"sequence\":1,"), std::string::npos);
    EXPECT_NE(lines[0].find("\"correlation_id\":\"corr_test\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"kind\":\"session_created\",\"payload\":{\"lane_id\":\"" + view.lane_id +
                            "\",\"workspace\":\"" + workspace.string() + "\"}}"),
              std::string::npos)
        << lines[0];

    auto stored = rt->store().raw().load_session(view.session_id);
    // There are two layers to test: the read itself can fail, and a read that succeeds can find no
    // record.
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->last_event_cursor, 1u);
    EXPECT_EQ((*stored)->session_state, protocol::SessionState::Ready);
    EXPECT_EQ((*stored)->terminal_size, (protocol::TerminalSize{120, 40}));
}

TEST_F(Sessions, OnlyPersistentSessionsTouchTheDisk) {
    for (auto p : {Persistence::Ephemeral, Persistence::UntilClientDisconnect}) {
        // Each session is closed as well as created, since a close also records an event and a
        // state. The counts of zero thus cover both ends of a session's life.
        const std::string id = make_session(*rt, owner, workspace, p);
        ASSERT_TRUE(rt->close_session(owner, id).has_value());
    }
    EXPECT_EQ(files_in(data / "durable" / "sessions"), 0u);
    EXPECT_EQ(files_in(data / "durable" / "events"), 0u);
}

TEST_F(Sessions, IdempotentCreateReplaysOrConflicts) {
    auto request = session_request(owner, workspace, Persistence::Persistent);
    request.idempotency_key = "k1";
    auto first = rt->create_session(request);
    ASSERT_TRUE(first.has_value());
    // A repeat with the same key gives the stored answer, with its cursor still 0, and leaves one
    // journal line and one session record. Nothing is run a second time.
    auto again = rt->create_session(request);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->session_id, first->session_id);
    EXPECT_EQ(again->event_cursor, 0u);
    EXPECT_EQ(lines_of(data / "durable" / "events" / (first->session_id + ".jsonl")).size(), 1u);
    EXPECT_EQ(files_in(data / "durable" / "sessions"), 1u);

    // The key is unchanged but the request is not; a different correlation id alone is enough for
    // a conflict. The scope contains the client id, so a key is tied to the client that used it.
    request.correlation_id = "corr_other";
    auto conflict = rt->create_session(request);
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error().kind, RuntimeError::Kind::IdempotencyConflict);
    EXPECT_EQ(conflict.error().scope, "session_create_" + owner);
    EXPECT_EQ(conflict.error().key, "k1");
}

TEST_F(Sessions, LanesBelongToTheClientThatMadeThem) {
    auto request = session_request(owner, workspace, Persistence::Ephemeral);
    request.lane_id = "lane_shared";
    ASSERT_TRUE(rt->create_session(request).has_value());
    // The request carries no idempotency key, so sending it twice makes two sessions, and both
    // join the lane.
    ASSERT_TRUE(rt->create_session(request).has_value());
    EXPECT_EQ(rt->state().lanes.lock()->at("lane_shared").session_ids.size(), 2u);

    const std::string other = register_client(*rt, "other");
    request.client_id = other;
    EXPECT_EQ(rt->create_session(request).error().kind, RuntimeError::Kind::LaneAccessDenied);

    // This lane is put straight into the table, not made through a client's request. The request
    // still carries the second client's id, which lane_shared has just refused, and here it is let
    // in.
    rt->state().lanes.lock()->emplace("lane_free", Lane{"lane_free", workspace, {}, std::nullopt, {}, false});
    request.lane_id = "lane_free";
    EXPECT_TRUE(rt->create_session(request).has_value());
}

TEST_F(Sessions, CreationChecksClientPolicyAndReadsMetadata) {
    EXPECT_EQ(rt->create_session(session_request("cli_ghost", workspace, Persistence::Ephemeral)).error().kind,
              RuntimeError::Kind::UnknownClient);

    auto request = session_request(owner, workspace, Persistence::Ephemeral);
    request.policy_context.network_required = true;
    auto denied = rt->create_session(request);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message(), "policy denied: policy_denied: network_denied");

    request = session_request(owner, workspace, Persistence::Ephemeral);
    // Metadata of the wrong type is passed over, not refused: branch is the number 7, so it stays
    // unset while the session is made. The model name goes both to the view and to the token
    // meter.
    request.metadata = {{"display_name", "claude"}, {"branch", 7}, {"model", "gpt-4o"}};
    auto view = rt->create_session(request);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->display_name, "claude");
    EXPECT_FALSE(view->branch.has_value());
    EXPECT_EQ(view->model_id, "gpt-4o");
    EXPECT_EQ(view->token_meter.model_id, "gpt-4o");
}

TEST_F(Sessions, ListShowsOnlyDiscoverableSessionsAndCloseIsRecorded) {
    const std::string mine = make_session(*rt, owner, workspace);
    const std::string other = register_client(*rt, "other");
    const std::string theirs = make_session(*rt, other, workspace);

    auto listed = rt->list_sessions(owner);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].session_id, mine);
    // A caller without a client id is shown nothing. Asking for another client's session gives an
    // error kind that covers both missing and hidden sessions, so the answer does not reveal which
    // it is.
    EXPECT_TRUE(rt->list_sessions(std::nullopt).empty());
    EXPECT_EQ(rt->get_session(owner, theirs).error().kind, RuntimeError::Kind::SessionNotFoundOrNotVisible);

    ASSERT_TRUE(rt->close_session(owner, mine).has_value());
    // Closing a closed session succeeds and is recorded again, hence the two SessionClosed events
    // below.
    ASSERT_TRUE(rt->close_session(owner, mine).has_value());
    EXPECT_EQ(rt->get_session(owner, mine)->state, protocol::SessionState::Closed);
    const auto kinds = kinds_of(*rt, mine);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), EventKind::SessionClosed), 2);
    EXPECT_EQ((*rt->store().raw().load_session(mine))->session_state, protocol::SessionState::Closed);
}

TEST_F(Sessions, FirstQueryEstimatesTokensFromOutputAndSnapshotsOnce) {
    const std::string id = make_session(*rt, owner, workspace);
    // The output is 400 plain bytes and no token usage is reported, so the query has to derive a
    // total from the byte count and mark it as estimated. A session with no output has no total at
    // all, which is not the same as a total of zero.
    rt->emit_stream(id, std::nullopt, EventKind::Stdout, std::string(400, 'x'));
    auto view = rt->get_session(owner, id);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->token_source, protocol::TokenSource::Estimated);
    ASSERT_TRUE(view->token_total.has_value());
    EXPECT_GT(*view->token_total, 0u);
    EXPECT_EQ((*rt->store().raw().load_session(id))->token_meter.estimated_output_bytes, 400u);

    const std::string empty = make_session(*rt, owner, workspace);
    EXPECT_FALSE(rt->get_session(owner, empty)->token_total.has_value());
}

TEST_F(Sessions, AttachNeedsALiveTerminalAndDetachCheckpoints) {
    const std::string id = make_session(*rt, owner, workspace);
    protocol::AttachSessionRequest attach{owner, id, std::nullopt};
    auto refused = rt->attach(attach);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "PTY unavailable for attach: native PTY attach unavailable (recovery_status=EventReplayOnly, "
              "resume_mode=EventReplayOnly); use events/replay or session/recover. ");

    // A worker link makes the terminal live.
    struct NullSender : ControlSender {
        // Each request is accepted and dropped. The attach needs a control sender to be present,
        // not a worker that answers.
        Result<void> try_send(ControlKind) override { return {}; }
    };
    {
        SessionRuntime entry;
        entry.session_id = id;
        entry.control = std::make_shared<NullSender>();
        rt->state().session_runtimes.lock()->emplace(id, std::move(entry));
    }
    // Events after sequence 1 are asked for, so session_created is left out and the answer starts
    // at 2. The refused attach above had already taken that number with its audit event.
    attach.since = 1;
    auto events = rt->attach(attach);
    ASSERT_TRUE(events.has_value());
    // After the session_created event: the owner's two audited attaches; the new
    // session_attached event is not part of the answer.
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[0].sequence, 2u);
    EXPECT_EQ((*events)[1].kind, EventKind::AuthorizationAllowed);
    EXPECT_EQ(kinds_of(*rt, id).back(), EventKind::SessionAttached);
    EXPECT_EQ(rt->get_session(owner, id)->state, protocol::SessionState::Attached);

    ASSERT_TRUE(rt->detach(protocol::DetachSessionRequest{owner, id}).has_value());
    EXPECT_EQ(rt->get_session(owner, id)->state, protocol::SessionState::Detached);
    // The order counts: the detach is recorded first and the checkpoint after it, so they are the
    // last two events of the session.
    const auto kinds = kinds_of(*rt, id);
    EXPECT_EQ(kinds[kinds.size() - 2], EventKind::SessionDetached);
    EXPECT_EQ(kinds.back(), EventKind::CheckpointCreated);
}

}  // namespace
}  // namespace tavrin::runtime::testing
