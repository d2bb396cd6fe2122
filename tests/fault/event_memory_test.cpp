// What the daemon keeps of its sessions' events in memory: within one budget for all sessions
// (set small here through TAVRIN_EVENT_MEMORY_MIB), let go of at close, not loaded at start-up;
// a journaled session answers from its journal what its memory let go, exactly as before.
#include <iostream>
#include <thread>

#include "fault/fault_support.hpp"

namespace tavrin::fault {
namespace {

constexpr long kMiB = 1024;  // in KiB, as Daemon::rss_kib counts
// Freed memory held back by AddressSanitizer would hide what the daemon gives back.
const std::string kSmallQuarantine = "ASAN_OPTIONS=quarantine_size_mb=8";

// Events as replay answers them: the journal writes absent members as null.
Json normalized(Json event) {
    for (auto it = event.begin(); it != event.end();) it = it->is_null() ? event.erase(it) : std::next(it);
    return event;
}

std::vector<Json> journal_of(const Daemon& daemon, const std::string& session_id) {
    std::vector<Json> out;
    for (auto& e : read_journal(journal_path(daemon.data_dir(), session_id))) out.push_back(normalized(std::move(e)));
    return out;
}

std::vector<Json> after(const std::vector<Json>& events, std::uint64_t cursor) {
    std::vector<Json> out;
    for (const auto& e : events)
        if (e["sequence"].get<std::uint64_t>() > cursor) out.push_back(e);
    return out;
}

std::string create(Client& c, const fs::path& ws, const std::string& persistence) {
    auto r = result_of(c.call("session/create", {{"client_id", c.client_id()},
                                                 {"correlation_id", "corr_memory"},
                                                 {"workspace", ws.string()},
                                                 {"persistence", persistence}}));
    return r ? r->value("session_id", "") : "";
}

// `seq 1 <n>` run to its end in the session, on pipes or a terminal.
void print_numbers(Client& c, const fs::path& ws, const std::string& session_id, const std::string& mode, int n) {
    std::string why;
    auto handle = result_of(c.start(ws,
                                    {{"program", "seq"},
                                     {"args", {"1", std::to_string(n)}},
                                     {"session_id", session_id},
                                     {"terminal_mode", mode},
                                     {"timeout_ms", 600000}},
                                    600s),
                            &why);
    ASSERT_TRUE(handle) << why;
    ASSERT_EQ((*handle)["state"], "completed") << handle->dump();
}

// Replays from the start and from cursors through the journal, each against the journal. A live
// session may go on meanwhile: each replay is held against the journal up to where it ended, and
// reaches at least as far as the journal did before it.
void expect_replays_match(Client& c, const Daemon& daemon, const std::string& session_id) {
    const std::uint64_t last = journal_of(daemon, session_id).back()["sequence"];
    ASSERT_GT(last, 100u);
    std::vector<std::pair<std::uint64_t, std::vector<Json>>> replays;
    for (std::uint64_t cursor : {std::uint64_t{0}, std::uint64_t{1}, last / 3, last - 2, last}) {
        auto replay = c.replay_all(session_id, cursor);
        ASSERT_TRUE(replay) << session_id << " from " << cursor;
        if (cursor < last) {
            ASSERT_FALSE(replay->empty()) << session_id << " from " << cursor;
            EXPECT_GE(replay->back()["sequence"].get<std::uint64_t>(), last) << session_id << " from " << cursor;
        }
        replays.emplace_back(cursor, std::move(*replay));
    }
    const auto journal = journal_of(daemon, session_id);
    for (const auto& [cursor, replay] : replays) {
        const std::uint64_t end = replay.empty() ? cursor : replay.back()["sequence"].get<std::uint64_t>();
        std::vector<Json> expected;
        for (const auto& e : after(journal, cursor))
            if (e["sequence"].get<std::uint64_t>() <= end) expected.push_back(e);
        EXPECT_EQ(replay, expected) << session_id << " from " << cursor;
    }
}

// Attach without a cursor answers every event before its own.
void expect_attach_matches(Client& c, const Daemon& daemon, const std::string& session_id) {
    auto attached = result_of(c.call("session/attach", {{"client_id", c.client_id()}, {"session_id", session_id}}));
    ASSERT_TRUE(attached && attached->is_array() && !attached->empty());
    const std::uint64_t last = attached->back()["sequence"];
    std::vector<Json> before;
    for (auto& e : journal_of(daemon, session_id))
        if (e["sequence"].get<std::uint64_t>() <= last) before.push_back(e);
    EXPECT_EQ((*attached)[0]["sequence"], 1);
    EXPECT_TRUE(attached->get<std::vector<Json>>() == before) << session_id;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// Waits for `marker` in what a terminal session prints, reading its events as they come.
bool wait_for_output(Client& c, const std::string& session_id, const std::string& marker) {
    std::uint64_t since = 0;
    std::string tail;
    return wait_until(
        [&] {
            auto page = result_of(
                c.call("events/replay", {{"client_id", c.client_id()}, {"session_id", session_id}, {"since", since}}));
            if (!page) return false;
            for (const auto& e : (*page)["events"]) {
                since = e["sequence"];
                if (e["kind"] != "terminal_output") continue;
                tail += e["payload"].value("data", "");
                if (tail.find(marker) != std::string::npos) return true;
                if (tail.size() > 4096) tail.erase(0, tail.size() - 64);
            }
            return false;
        },
        300s);
}

class EventMemory : public ::testing::Test {
protected:
    void start(std::vector<std::string> env) {
        env.push_back(kSmallQuarantine);
        daemon = std::make_unique<Daemon>(scratch.path(), std::move(env));
        ASSERT_TRUE(daemon->start()) << daemon->log();
        client = std::make_unique<Client>(daemon->socket());
        ASSERT_FALSE(client->register_client().empty());
        instance = client->instance_id();
        // The daemon's own start-up costs (threads, the first run) are paid before it is measured.
        auto warm = create(*client, ws(), "ephemeral");
        print_numbers(*client, ws(), warm, "pipe", 10);
        std::this_thread::sleep_for(1500ms);
        idle = daemon->rss_kib();
    }
    void TearDown() override {
        client.reset();
        if (daemon) {
            daemon->kill9();
            daemon->kill_leftovers();
        }
    }
    fs::path ws() const { return scratch.path() / "ws"; }

    Scratch scratch;
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<Client> client;
    std::string instance;
    long idle = 0;
};

// Six sessions print about 4 MB each with a budget of 1 MiB: the daemon keeps about the budget,
// a journaled session's replay, attach and recovery answer exactly what its journal holds,
// before a restart and after it, and a session kept only in memory answers truncated past
// what it kept.
TEST_F(EventMemory, LogsStayWithinTheBudgetAndAnswerFromTheirJournals) {
    start({"TAVRIN_EVENT_MEMORY_MIB=1"});
    constexpr int kNumbers = 600000;  // about 4.2 MB
    Client& c = *client;

    // A terminal session whose program printed and stays, so that it can be attached to.
    const std::string terminal = create(c, ws(), "persistent");
    ASSERT_FALSE(terminal.empty());
    std::string why;
    ASSERT_TRUE(result_of(
        c.start(ws(), {{"program", "sh"},
                       {"args", {"-c", "seq 1 " + std::to_string(kNumbers) + "; echo printed-all; exec sleep 600"}},
                       {"session_id", terminal},
                       {"terminal_mode", "pty"},
                       {"detach", true}}),
        &why))
        << why;
    ASSERT_TRUE(wait_for_output(c, terminal, "printed-all"));

    std::vector<std::string> piped;
    std::vector<std::string> ephemeral;
    for (int i = 0; i < 2; ++i) {
        piped.push_back(create(c, ws(), "persistent"));
        print_numbers(c, ws(), piped.back(), "pipe", kNumbers);
    }
    // The runs after these add nothing beyond the budget: memory follows what is kept, not what
    // has run. (Measured against the first runs, whose buffers the later ones reuse, whatever
    // the allocator gives back.)
    const long first_runs = daemon->rss_kib();
    for (int i = 0; i < 3; ++i) {
        ephemeral.push_back(create(c, ws(), "ephemeral"));
        print_numbers(c, ws(), ephemeral.back(), "pipe", kNumbers);
    }
    const long after_runs = daemon->rss_kib();
    std::cout << "daemon RSS " << idle << " KiB idle, " << first_runs << " KiB after three runs, " << after_runs
              << " KiB after six\n";
    EXPECT_LE(after_runs - first_runs, 1 * kMiB + 8 * kMiB) << "RSS " << first_runs << " -> " << after_runs << " KiB";
    EXPECT_LE(after_runs - idle, 1 * kMiB + 64 * kMiB) << "RSS " << idle << " -> " << after_runs << " KiB";

    for (const auto& id : piped) expect_replays_match(c, *daemon, id);
    expect_replays_match(c, *daemon, terminal);
    expect_attach_matches(c, *daemon, terminal);

    // Kept only in memory: its newest events, within its share of the budget, and truncated
    // where the replay reaches past them.
    for (const auto& id : ephemeral) {
        auto first =
            result_of(c.call("events/replay", {{"client_id", c.client_id()}, {"session_id", id}, {"since", 0}}));
        ASSERT_TRUE(first);
        EXPECT_TRUE((*first)["truncated"].get<bool>()) << id;
        ASSERT_FALSE((*first)["events"].empty()) << id;
        EXPECT_GT((*first)["events"][0]["sequence"].get<std::uint64_t>(), 1u) << id;
        auto kept = c.replay_all(id, 0);
        ASSERT_TRUE(kept);
        std::size_t bytes = 0;
        for (const auto& e : *kept) bytes += e.dump().size();
        EXPECT_LE(bytes, std::size_t{1} << 20) << id;
        EXPECT_EQ(kept->back()["kind"], "execution_completed") << id;
    }

    // Recovery: the verdict names the session's last event (the audit of the call itself), and
    // numbering goes on after it.
    auto verdict = result_of(c.call("session/recover", {{"client_id", c.client_id()}, {"session_id", piped[0]}}));
    ASSERT_TRUE(verdict);
    const std::uint64_t last = journal_of(*daemon, piped[0]).back()["sequence"];
    EXPECT_EQ((*verdict)["recovery_status"], "event_replay_only");
    EXPECT_EQ((*verdict)["last_event_cursor"], last);
    expect_replays_match(c, *daemon, piped[0]);
    print_numbers(c, ws(), piped[0], "pipe", 3);
    auto next = c.replay_all(piped[0], last);
    ASSERT_TRUE(next && !next->empty());
    EXPECT_EQ((*next)[0]["sequence"], last + 1);

    // A restart loads none of the journals, and answers from them as before.
    daemon->stop();
    ASSERT_TRUE(daemon->start()) << daemon->log();
    client = std::make_unique<Client>(daemon->socket());
    ASSERT_FALSE(client->resume_client(instance).empty());
    const long restarted = daemon->rss_kib();
    std::cout << "daemon RSS " << restarted << " KiB after the restart\n";
    EXPECT_LE(restarted - idle, 12 * kMiB) << "RSS " << idle << " at the first start, " << restarted << " KiB after";
    // After a restart the verdict is the one start-up reached, from the journal as it found it.
    const std::uint64_t stored = journal_of(*daemon, piped[1]).back()["sequence"];
    auto again =
        result_of(client->call("session/recover", {{"client_id", client->client_id()}, {"session_id", piped[1]}}));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["last_event_cursor"], stored);
    for (const auto& id : piped) expect_replays_match(*client, *daemon, id);
    expect_replays_match(*client, *daemon, terminal);
    expect_attach_matches(*client, *daemon, terminal);
}

// Closing sessions lets go of what their logs kept, on pipes and on a terminal, within
// seconds; a journaled session still replays whole.
TEST_F(EventMemory, ClosingASessionLetsGoOfItsEvents) {
    start({});
    constexpr int kNumbers = 1700000;  // about 12 MB
    Client& c = *client;
    const std::vector<std::pair<std::string, std::string>> made = {
        {"persistent", "pipe"}, {"ephemeral", "pipe"}, {"persistent", "pty"}, {"ephemeral", "pty"}};
    std::vector<std::string> sessions;
    for (const auto& [persistence, mode] : made) {
        sessions.push_back(create(c, ws(), persistence));
        print_numbers(c, ws(), sessions.back(), mode, kNumbers);
    }
    const long after_runs = daemon->rss_kib();
    std::cout << "daemon RSS " << idle << " KiB idle, " << after_runs << " KiB after the runs\n";
    // What the four sessions keep: the persistent ones' journals, and as much again for the two
    // kept in memory only, which printed the same.
    long kept = 0;
    for (std::size_t i : {0u, 2u})
        kept += 2 * static_cast<long>(fs::file_size(journal_path(daemon->data_dir(), sessions[i])) / 1024);
    ASSERT_GE(after_runs - idle, kept / 2) << "RSS " << idle << " -> " << after_runs << " KiB";

    for (const auto& id : sessions)
        ASSERT_TRUE(result_of(c.call("session/close", {{"client_id", c.client_id()}, {"session_id", id}})));
    // Most of it is given back to the system within seconds.
    long closed = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            closed = daemon->rss_kib();
            return after_runs - closed >= kept * 6 / 10;
        },
        10s))
        << "RSS " << idle << " -> " << after_runs << " -> " << closed << " KiB after closing, " << kept << " KiB kept";

    expect_replays_match(c, *daemon, sessions[0]);
    expect_replays_match(c, *daemon, sessions[2]);
    auto gone =
        result_of(c.call("events/replay", {{"client_id", c.client_id()}, {"session_id", sessions[1]}, {"since", 0}}));
    ASSERT_TRUE(gone);
    EXPECT_TRUE((*gone)["truncated"].get<bool>());
}

// A session that lives until its client disconnects lets go of what it keeps once the client's
// last connection has closed.
TEST_F(EventMemory, ASessionThatLivesUntilItsClientDisconnectsLetsGoWhenItHas) {
    start({});
    const std::string id = create(*client, ws(), "until_client_disconnect");
    print_numbers(*client, ws(), id, "pipe", 2000);
    auto whole = [&](Client& c) {
        auto page =
            result_of(c.call("events/replay", {{"client_id", c.client_id()}, {"session_id", id}, {"since", 0}}));
        return page && !(*page)["events"].empty() && (*page)["events"][0]["sequence"] == 1 &&
               !(*page)["truncated"].get<bool>();
    };
    ASSERT_TRUE(whole(*client));

    // While another connection of the client is open, the client has not gone.
    auto other = std::make_unique<Client>(daemon->socket());
    ASSERT_FALSE(other->resume_client(instance).empty());
    client.reset();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(whole(*other));

    other.reset();
    Client later(daemon->socket());
    ASSERT_FALSE(later.resume_client(instance).empty());
    EXPECT_TRUE(wait_until(
        [&] {
            auto page = result_of(
                later.call("events/replay", {{"client_id", later.client_id()}, {"session_id", id}, {"since", 0}}));
            return page && (*page)["events"].empty() && (*page)["truncated"].get<bool>();
        },
        10s));
}

}  // namespace
}  // namespace tavrin::fault
