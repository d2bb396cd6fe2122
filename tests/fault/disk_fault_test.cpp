// Disk faults: fsync and fdatasync fail with EIO under an interposed shim, either for every
// file or only for files whose path holds a given text. A write the client waits for must
// come back as an error, never as success, and the daemon must go on serving.

#include "fault/fault_support.hpp"

namespace tavrin::fault {
namespace {

// fsync and fdatasync of chosen descriptors fail with EIO.
constexpr const char* kSyncs = R"C(
int fsync(int fd) {
    static int (*real)(int);
    if (should_fail(fd)) { errno = EIO; return -1; }
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (should_fail(fd)) { errno = EIO; return -1; }
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return real(fd);
}
)C";

class DiskFaults : public ::testing::Test {
protected:
    void SetUp() override {
        auto err = shim.build(scratch.path(), "fsync_eio", kSyncs);
        ASSERT_FALSE(err) << *err;
        daemon = std::make_unique<Daemon>(scratch.path(), shim.env());
        ASSERT_TRUE(daemon->start()) << daemon->log();
        client = std::make_unique<Client>(daemon->socket());
        ASSERT_FALSE(client->register_client().empty());
        client_instance_ = client->instance_id();
        session = client->create_session(ws());
        ASSERT_FALSE(session.empty());
    }

    fs::path ws() const { return daemon->root() / "ws"; }

    void expect_serving() {
        ASSERT_TRUE(daemon->alive()) << daemon->log();
        Client other(daemon->socket());
        auto ready = result_of(other.call("runtime/ready", nullptr, 10s));
        ASSERT_TRUE(ready);
        EXPECT_EQ((*ready)["ready"], true);
    }

    Scratch scratch;
    FaultShim shim;
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<Client> client;
    std::string client_instance_;
    std::string session;
};

struct Operation {
    const char* name;
    const char* failing_path;  // the files whose fsync fails
    bool reported;             // false: the failure is ignored by design and the call succeeds
    // Sends the operation; `n` makes its keys unique.
    std::optional<Json> (*run)(Client& c, const fs::path& ws, const std::string& session, int n);
};

std::optional<Json> create_persistent_session(Client& c, const fs::path& ws, const std::string&, int n) {
    return c.call("session/create", {{"client_id", c.client_id()},
                                     {"correlation_id", "corr_disk"},
                                     {"workspace", ws.string()},
                                     {"persistence", "persistent"},
                                     {"idempotency_key", "disk-session-" + std::to_string(n)}});
}

std::optional<Json> start_true(Client& c, const fs::path& ws, const std::string& session, int n) {
    return c.start(
        ws, {{"program", "/bin/true"}, {"session_id", session}, {"idempotency_key", "disk-exec-" + std::to_string(n)}});
}

std::optional<Json> grant_reader(Client& c, const fs::path&, const std::string& session, int n) {
    return c.call("session/grant",
                  {{"client_id", c.client_id()},
                   {"session_id", session},
                   {"principal", {{"kind", "client_instance_id"}, {"value", "reader-" + std::to_string(n)}}},
                   {"role", "reader"},
                   {"idempotency_key", "disk-grant-" + std::to_string(n)}});
}

// An unsaved idempotency answer of session/create or execution/start leaves the session or
// execution standing (a retry with the key runs anew), so those calls still succeed; a grant's
// is reported although the grant exists.
const Operation kOperations[] = {
    {"session record", "/durable/sessions", true, create_persistent_session},
    {"session idempotency answer", "/durable/idempotency", false, create_persistent_session},
    {"execution record", "/durable/executions", true, start_true},
    {"execution idempotency answer", "/durable/idempotency", false, start_true},
    {"grant", "/durable/grants", true, grant_reader},
    {"grant idempotency answer", "/durable/idempotency", true, grant_reader},
};

TEST_F(DiskFaults, FailedSynchronousWritesAreReportedAsErrors) {
    int n = 0;
    for (const auto& op : kOperations) {
        SCOPED_TRACE(op.name);
        // The operation works while the disk does, so its failure below is the fault's.
        shim.set_faults("");
        auto ok = op.run(*client, ws(), session, ++n);
        ASSERT_TRUE(result_of(ok)) << (ok ? ok->dump() : "no answer");

        shim.set_faults(op.failing_path);
        auto failed = op.run(*client, ws(), session, ++n);
        ASSERT_TRUE(failed) << "no answer; daemon alive: " << daemon->alive();
        EXPECT_EQ(failed->contains("error"), op.reported) << failed->dump();

        // Once the disk recovers, the same request (same key) can be carried out.
        shim.set_faults("");
        auto retried = op.run(*client, ws(), session, n);
        EXPECT_TRUE(result_of(retried)) << (retried ? retried->dump() : "no answer");
        expect_serving();
    }
}

TEST_F(DiskFaults, EveryFsyncFailingLeavesTheDaemonServing) {
    shim.set_faults("*");
    for (int i = 0; i < 3; ++i) {
        auto created = create_persistent_session(*client, ws(), session, 100 + i);
        ASSERT_TRUE(created);
        EXPECT_TRUE(created->contains("error")) << created->dump();
        auto started = start_true(*client, ws(), session, 100 + i);
        ASSERT_TRUE(started);
        EXPECT_TRUE(started->contains("error")) << started->dump();
    }
    expect_serving();
    shim.set_faults("");
    EXPECT_TRUE(result_of(create_persistent_session(*client, ws(), session, 200)));
    EXPECT_TRUE(result_of(start_true(*client, ws(), session, 200)));
}

std::optional<Json> report_facts(Client& c, const std::string& session, int tokens) {
    return c.call("session/report_facts",
                  {{"client_id", c.client_id()}, {"session_id", session}, {"output_tokens", tokens}});
}

// The sequences of the usage reports among the events.
std::vector<std::uint64_t> reports_of(const std::vector<Json>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events)
        if (e.value("kind", "") == "resource_update") out.push_back(e.value("sequence", std::uint64_t{0}));
    return out;
}

// An event whose journal line cannot be synced is not acknowledged, not shown and its number
// is never given to another event, not even after a SIGKILL and a restart.
TEST_F(DiskFaults, AnEventTheJournalCannotTakeIsNeitherAcknowledgedNorShownNorNumberedAgain) {
    ASSERT_TRUE(result_of(report_facts(*client, session, 1)));
    auto before = client->replay_all(session);
    ASSERT_TRUE(before);
    ASSERT_EQ(reports_of(*before).size(), 1u);
    const std::uint64_t last_seen = before->back().value("sequence", std::uint64_t{0});

    shim.set_faults("/durable/events");
    for (int i = 0; i < 3; ++i) {
        auto failed = report_facts(*client, session, 2 + i);
        ASSERT_TRUE(failed);
        ASSERT_TRUE(failed->contains("error")) << failed->dump();
        const Json& error = (*failed)["error"];
        EXPECT_EQ(error["data"].value("code", ""), "internal_error") << failed->dump();
        EXPECT_EQ(error["data"].value("retryable", false), true) << failed->dump();
    }
    shim.set_faults("");
    ASSERT_TRUE(result_of(report_facts(*client, session, 9)));
    auto after = client->replay_all(session);
    ASSERT_TRUE(after);
    const auto reports = reports_of(*after);
    ASSERT_EQ(reports.size(), 2u) << "an unjournaled report was shown";
    EXPECT_GT(reports[1], last_seen + 3) << "a number handed to an unjournaled event was given again";

    daemon->kill9();
    ASSERT_TRUE(daemon->start()) << daemon->log();
    client = std::make_unique<Client>(daemon->socket());
    ASSERT_FALSE(client->resume_client(client_instance_).empty());
    auto replayed = client->replay_all(session);
    ASSERT_TRUE(replayed);
    // Every event shown before the kill is still there under its number.
    std::map<std::uint64_t, std::string> ids;
    for (const auto& e : *replayed) ids[e.value("sequence", std::uint64_t{0})] = e.value("event_id", "");
    for (const auto& e : *after) EXPECT_EQ(ids[e.value("sequence", std::uint64_t{0})], e.value("event_id", ""));
    ASSERT_TRUE(result_of(report_facts(*client, session, 10)));
    auto last = client->replay_all(session);
    ASSERT_TRUE(last);
    EXPECT_GT(reports_of(*last).back(), after->back().value("sequence", std::uint64_t{0}));
}

// A start whose first events the journal cannot take answers an error and runs nothing: the
// program must not have done its work behind an answer that says it did not start.
TEST_F(DiskFaults, AStartTheJournalCannotTakeRunsNothing) {
    const fs::path marker = scratch.path() / "ran";
    shim.set_faults("/durable/events");
    auto reply = client->start(
        ws(), {{"program", "/bin/sh"}, {"args", {"-c", "touch '" + marker.string() + "'"}}, {"session_id", session}});
    shim.set_faults("");
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->contains("error")) << reply->dump();
    EXPECT_EQ((*reply)["error"]["data"].value("code", ""), "internal_error") << reply->dump();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(marker)) << "the program ran although its start was refused";
    expect_serving();
}

// A start whose execution file cannot be written answers an error, and the program it had
// already started, on pipes or under a session worker, is stopped before it can do its work.
TEST_F(DiskFaults, AStartWhoseRecordCannotBeWrittenLeavesNothingRunning) {
    for (const char* mode : {"pipe", "pty"}) {
        SCOPED_TRACE(mode);
        const fs::path marker = scratch.path() / (std::string("ran-") + mode);
        shim.set_faults("/durable/executions");
        auto reply = client->start(ws(), {{"program", "/bin/sh"},
                                          {"args", {"-c", "sleep 1; touch '" + marker.string() + "'"}},
                                          {"terminal_mode", mode},
                                          {"session_id", session}});
        shim.set_faults("");
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->contains("error")) << reply->dump();
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(fs::exists(marker)) << "the program went on running behind an error";
        expect_serving();
    }
}

}  // namespace
}  // namespace tavrin::fault
