// Construction, readiness, the daemon identity, the in-process opening (and its read-only
// mode beside a live daemon), the discovery descriptor, the doctor report and metrics hooks.
#include "fixture.hpp"
#include "platform/fs.hpp"
#include "protocol/execution.hpp"
#include "runtime/hooks.hpp"
#include "runtime/records.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime::testing {
namespace {

namespace fs = std::filesystem;

// Readiness needs both the flag and the identity. The flag is set first to show that it is not
// enough alone, and the identity then completes it. The doctor report works before either is
// there, with nulls for what is still absent.
TEST(RuntimeConstruction, NewRuntimeIsNotReadyUntilFlagAndIdentity) {
    ScratchDir dir;
    const fs::path data = dir.path() / "data";
    auto made = InProcessRuntime::create(data);
    ASSERT_TRUE(made.has_value());
    auto rt = *made;

    EXPECT_EQ(rt->ready_response().error().kind, RuntimeError::Kind::NotReady);
    EXPECT_FALSE(rt->identity().has_value());
    const auto report = rt->doctor_report(false, std::nullopt);
    EXPECT_EQ(report["status"], "starting");
    EXPECT_TRUE(report["recovery"].is_null());
    EXPECT_TRUE(report["daemon"]["identity"].is_null());

    rt->set_ready();
    EXPECT_EQ(rt->ready_response().error().kind, RuntimeError::Kind::NotReady);

    ASSERT_TRUE(rt->bootstrap_identity(std::nullopt).has_value());
    auto ready = rt->ready_response();
    ASSERT_TRUE(ready.has_value());
    EXPECT_TRUE(ready->ready);
    EXPECT_TRUE(ready->recovery_complete);
    EXPECT_EQ(ready->daemon_id, rt->identity()->daemon_id);
    EXPECT_EQ(rt->doctor_report(true, 42)["status"], "ready");
    EXPECT_EQ(rt->doctor_report(true, 42)["daemon"]["pid"], 42);

    // Everything the runtime creates is owner-only.
    for (const char* sub : {"", "sessions", "benchmarks", "durable"}) EXPECT_EQ(mode_of(data / sub), 0700u) << sub;
}

// A plain file stands where the store needs its directory, so creation fails and hands back the
// error. rfind with position 0 tests for a prefix, which leaves the wording after it open.
TEST(RuntimeConstruction, StoreThatCannotOpenFailsWithItsDiagnostic) {
    ScratchDir dir;
    write_text(dir.path() / "durable", "not a directory");
    auto made = InProcessRuntime::create(dir.path());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message().rfind("open durable store: Io(", 0), 0u) << made.error().message();
}

// The daemon id belongs to the data directory and lasts, while the generation is new at each
// bootstrap, both within one process and after a restart.
TEST(DaemonIdentity, KeepsDaemonIdAcrossRestartsWithNewGeneration) {
    ScratchDir dir;
    auto first = daemon_runtime(dir.path());
    const auto a = *first->identity();
    EXPECT_EQ(a.daemon_id.rfind("daemon_", 0), 0u);
    // The prefix takes 7 characters and a UUID in its usual text form 36, so 43 in all.
    EXPECT_EQ(a.daemon_id.size(), 7u + 36u);
    EXPECT_EQ(a.generation.size(), 36u);
    EXPECT_EQ(a.socket_path, dir.path() / "runtime.sock");
    EXPECT_EQ(a.protocol_versions, std::vector<std::string>{"tavrin.execution.v1"});
    EXPECT_EQ(a.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(a.process_start_time.has_value());

    auto again = first->bootstrap_identity(fs::path("/tmp/elsewhere.sock"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->daemon_id, a.daemon_id);
    EXPECT_NE(again->generation, a.generation);
    EXPECT_EQ(first->identity()->generation, again->generation);

    // The first runtime goes before the second opens the same directory, so the id can only come
    // from what was stored.
    first.reset();
    auto second = daemon_runtime(dir.path());
    EXPECT_EQ(second->identity()->daemon_id, a.daemon_id);
    EXPECT_NE(second->identity()->generation, a.generation);
}

// A damaged identity is reported and not replaced, since writing a new id over it would lose the
// old one for good. The bytes stay as they were, and the runtime is left without an identity.
TEST(DaemonIdentity, UnreadableStoredIdentityFailsAndIsLeftInPlace) {
    ScratchDir dir;
    auto rt = *InProcessRuntime::create(dir.path());
    const fs::path file = dir.path() / "durable" / "daemon_identity.json";
    write_text(file, "{not json");
    auto id = rt->bootstrap_identity(std::nullopt);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind, RuntimeError::Kind::Durable);
    EXPECT_EQ(read_text(file), "{not json");
    EXPECT_FALSE(rt->identity().has_value());
}

TEST(InProcessOpen, FreshDirectoryIsReadyWithIdentityRecoveryAndDescriptor) {
    ScratchDir dir;
    auto opened = InProcessRuntime::open(dir.path());
    ASSERT_TRUE(opened.has_value());
    auto rt = *opened;
    EXPECT_TRUE(rt->ready_response().has_value());
    EXPECT_FALSE(rt->read_only());
    EXPECT_TRUE(fs::exists(dir.path() / "durable" / "daemon_identity.json"));
    ASSERT_TRUE(rt->recovery_summary().has_value());
    EXPECT_EQ(rt->recovery_summary()->daemon_id, rt->identity()->daemon_id);

    const std::string text = read_text(dir.path() / "integration.json");
    EXPECT_NE(text.back(), '\n');
    auto value = nlohmann::json::parse(text);
    EXPECT_EQ(value["capabilities"], nlohmann::json({"pty", "persistent_sessions", "structured_events", "interrupt",
                                                     "resize", "checkpoints", "multi_client", "recovery"}));
    EXPECT_EQ(value["discovery"]["doctor_command"], nlohmann::json({"tavrin", "doctor", "--json"}));
    // json::array is spelled out because braces around a single value can be taken as that value
    // itself and not as a list of one.
    EXPECT_EQ(value["protocol_versions"], nlohmann::json::array({"tavrin.execution.v1"}));
    EXPECT_EQ(value["schema_version"], 1);
    EXPECT_TRUE(value["transports"]["http"]["url"].is_null());
    EXPECT_EQ(value["transports"]["mcp"]["args"], nlohmann::json({"serve", "--mcp"}));
    EXPECT_EQ(value["transports"]["unix_socket"]["path"], (dir.path() / "runtime.sock").string());
    // Pretty, two spaces, keys in byte order.
    EXPECT_EQ(text.rfind("{\n  \"capabilities\": [", 0), 0u) << text;
}

// Opening goes on past the failed identity. The flag is set, so is_ready() holds, but
// ready_response() also asks for an identity and stays NotReady.
TEST(InProcessOpen, UnreadableIdentityStillGivesAReadyButUnidentifiedRuntime) {
    ScratchDir dir;
    fs::create_directories(dir.path() / "durable");
    write_text(dir.path() / "durable" / "daemon_identity.json", "garbage");
    auto rt = *InProcessRuntime::open(dir.path());
    EXPECT_TRUE(rt->is_ready());
    EXPECT_EQ(rt->ready_response().error().kind, RuntimeError::Kind::NotReady);
    EXPECT_FALSE(rt->identity().has_value());
}

// Holding the exclusive lock on runtime.lock is what makes the directory look like a live
// daemon's. A daemon runtime comes and goes first, so that a stored identity is there to be read.
// After that, open() has to give a usable runtime that leaves the disk alone.
TEST(InProcessOpen, BesideALiveDaemonNothingIsWritten) {
    ScratchDir dir;
    {
        auto daemon = daemon_runtime(dir.path());
        register_client(*daemon);
    }
    const fs::path identity_file = dir.path() / "durable" / "daemon_identity.json";
    const std::string stored = read_text(identity_file);
    auto lock = platform::FileLock::try_lock_exclusive(dir.path() / "runtime.lock");
    // The outer result tells whether the attempt worked, the inner one whether the lock was got.
    // The variable has to live through open(), or the directory would look free.
    ASSERT_TRUE(lock && lock->has_value());

    fs::create_directories(dir.path() / "ws");
    auto rt = *InProcessRuntime::open(dir.path());
    EXPECT_TRUE(rt->read_only());
    EXPECT_TRUE(rt->is_ready());
    ASSERT_TRUE(rt->identity().has_value());
    EXPECT_EQ(json::to_compact(*rt->identity()), json::to_compact(*json::read_text<protocol::DaemonIdentity>(stored)));
    EXPECT_FALSE(rt->recovery_summary().has_value());

    const std::string client = register_client(*rt, "doctor", "inst-1");
    const std::string session = make_session(*rt, client, dir.path() / "ws");
    ASSERT_TRUE(rt->checkpoint(client, session).has_value());

    EXPECT_EQ(read_text(identity_file), stored);
    EXPECT_FALSE(fs::exists(dir.path() / "integration.json"));
    // Registering, making a session and taking a checkpoint all succeeded above, yet these
    // directories hold no file.
    for (const char* sub : {"clients", "sessions", "events", "checkpoints"})
        EXPECT_EQ(files_in(dir.path() / "durable" / sub), 0u) << sub;
}

// The environment belongs to the whole process, so the variables are cleared first and the one set
// here is cleared again. One runtime gives new answers as the file and the variable appear, so
// neither is fixed at creation; the variable wins over the default address.
TEST(EndpointInfo, HttpIsAdvertisedByTokenFileOrListenVariable) {
    ScratchDir dir;
    ::unsetenv("TAVRIN_HTTP_LISTEN");
    ::unsetenv("TAVRIN_HTTP_URL");
    auto rt = daemon_runtime(dir.path());
    EXPECT_FALSE(rt->endpoint_info(std::nullopt).http.has_value());
    EXPECT_TRUE(rt->doctor_report(false, std::nullopt)["endpoints"]["http"].is_null());

    write_text(dir.path() / "http-token", "secret");
    EXPECT_EQ(rt->endpoint_info(std::nullopt).http, "http://127.0.0.1:8790");
    ::setenv("TAVRIN_HTTP_URL", "http://127.0.0.1:9999", 1);
    EXPECT_EQ(rt->endpoint_info(fs::path("/x.sock")).http, "http://127.0.0.1:9999");
    EXPECT_EQ(rt->endpoint_info(fs::path("/x.sock")).unix_socket, fs::path("/x.sock"));
    ::unsetenv("TAVRIN_HTTP_URL");
}

// Seven executions in seven states go in. The buckets hold 2 running and one each failed, queued,
// completed and waiting, which makes 6, so one state shows only in the total.
TEST(Metrics, RuntimeCountsBucketExecutionsByState) {
    ScratchDir dir;
    auto rt = daemon_runtime(dir.path());
    {
        // The lock ends with this block, because the refresh has to count the same map.
        auto executions = rt->state().executions.lock();
        using S = protocol::ExecutionState;
        const std::pair<const char*, S> table[] = {{"e1", S::Running},        {"e2", S::Detached}, {"e3", S::Exiting},
                                                   {"e4", S::Orphaned},       {"e5", S::Accepted}, {"e6", S::Completed},
                                                   {"e7", S::ApprovalPending}};
        for (auto [id, state] : table) {
            ExecutionRecord e;
            e.handle.execution_id = id;
            e.handle.state = state;
            executions->emplace(id, e);
        }
    }
    rt->refresh_metrics_gauges();
    const RuntimeCounts c = rt->metrics().runtime_snapshot();
    EXPECT_EQ(c.execution_count, 7u);
    EXPECT_EQ(c.running_executions, 2u);
    EXPECT_EQ(c.failed_executions, 1u);
    EXPECT_EQ(c.queue_depth, 1u);
    EXPECT_EQ(c.completed_executions, 1u);
    EXPECT_EQ(c.waiting_executions, 1u);

    // A busy sampler is not waited for: the latest sample (or a zero one) comes back at once.
    auto held = rt->state().system->lock();
    // The sampler is held above, so this call cannot take a fresh reading and the memory figure
    // stays empty. The execution count does not depend on the sampler and is still 7.
    const MetricsSample zero = rt->sample_metrics_once();
    EXPECT_FALSE(zero.rss_bytes.has_value());
    EXPECT_EQ(zero.execution_count, 7u);
}

}  // namespace
}  // namespace tavrin::runtime::testing
