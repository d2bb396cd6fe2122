#include <sys/stat.h>

#include "store_fixture.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::runtime::durable;
using namespace tavrin::runtime::durable::testing;

namespace {

protocol::TavrinEvent make_event(std::uint64_t sequence, const std::string& marker = "") {
    return session_event(sequence, protocol::EventKind::TerminalOutput, {{"text", "h\xC3\xA9llo"}}, marker);
}

std::vector<std::string> ids_of(const std::vector<protocol::TavrinEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event_id);
    return out;
}

class JournalTest : public StoreTest {
protected:
    std::vector<protocol::TavrinEvent> load(std::uint64_t after = 0) const {
        auto events = store_->load_events("sess.1", after);
        EXPECT_TRUE(events) << events.error().message();
        return events ? *events : std::vector<protocol::TavrinEvent>{};
    }
};

TEST_F(JournalTest, AppendWritesOneCompactLinePerEventOwnerOnly) {
    ASSERT_TRUE(store().append_event("sess.1", make_event(1)));
    EXPECT_EQ(journal(), root() / "events" / "sess_1.jsonl");
    EXPECT_EQ(get(journal()), protocol::journal_line(make_event(1)));
    EXPECT_EQ(mode_of(journal()), 0600u);

    ::chmod(journal().c_str(), 0644);
    ASSERT_TRUE(store().append_event("sess.1", make_event(2)));
    EXPECT_EQ(mode_of(journal()), 0600u);
    EXPECT_EQ(get(journal()), protocol::journal_line(make_event(1)) + protocol::journal_line(make_event(2)));
    EXPECT_EQ(load(), (std::vector<protocol::TavrinEvent>{make_event(1), make_event(2)}));
}

TEST_F(JournalTest, AppendNeedsTheEventsDirectory) {
    fs::remove_all(root() / "events");
    auto appended = store().append_event("sess.1", make_event(1));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().kind, DurableError::Kind::Io);
    EXPECT_FALSE(fs::exists(root() / "events"));
}

TEST_F(JournalTest, LoadSortsByFirstWrittenSequenceAndFiltersAfter) {
    EXPECT_TRUE(load().empty());
    for (auto [seq, marker] : std::vector<std::pair<int, std::string>>{{3, ""}, {1, ""}, {2, "a"}, {2, "b"}}) {
        ASSERT_TRUE(store().append_event("sess.1", make_event(seq, marker)));
    }
    EXPECT_EQ(ids_of(load()), (std::vector<std::string>{"evt_1", "evt_2a", "evt_3"}));
    EXPECT_EQ(ids_of(load(2)), (std::vector<std::string>{"evt_3"}));
    EXPECT_TRUE(quarantined().empty());
}

TEST_F(JournalTest, BadLinesAreQuarantinedByNumberAndTheJournalKept) {
    const std::string bad = R"({"protocol_version":"tavrin.execution.v1","event_id":"evt_x")";
    const std::string text = protocol::journal_line(make_event(1)) + "\r\n" + protocol::journal_line(make_event(2)) +
                             bad + "\n" + "   \n" + "[1,2]\r\n" + protocol::event_text(make_event(3)) + "\r\n";
    put(journal(), text);

    EXPECT_EQ(ids_of(load()), (std::vector<std::string>{"evt_1", "evt_2", "evt_3"}));
    EXPECT_EQ(get(journal()), text);

    // Line 4 is the unterminated object, line 6 the array; blank lines count.
    const std::string stem = "_events_sess_1_line_";
    std::map<std::string, std::string> by_suffix;
    for (const auto& n : quarantined()) {
        const auto at = n.find(stem);
        ASSERT_NE(at, std::string::npos) << n;
        by_suffix[n.substr(at + stem.size())] = get(root() / "quarantine" / n);
    }
    const std::string bad_reason = protocol::read_event_text(bad).error().message;
    EXPECT_EQ(by_suffix, (std::map<std::string, std::string>{
                             {"4.jsonl", bad + "\n"},
                             {"4.reason.txt", "event line 4: " + bad_reason},
                             {"6.jsonl", "[1,2]\n"},
                             {"6.reason.txt", "event line 6: " + protocol::read_event_text("[1,2]").error().message},
                         }));
    EXPECT_TRUE(bad_reason.find(" at line 1 column ") != std::string::npos) << bad_reason;
}

TEST_F(JournalTest, AppendAfterATornLineStartsOnANewLine) {
    const std::string whole = protocol::journal_line(make_event(1));
    const std::string torn = protocol::event_text(make_event(2)).substr(0, 40);
    put(journal(), whole + torn);
    ASSERT_TRUE(store().append_event("sess.1", make_event(3)));
    EXPECT_EQ(get(journal()), whole + torn + "\n" + protocol::journal_line(make_event(3)));
    EXPECT_EQ(ids_of(load()), (std::vector<std::string>{"evt_1", "evt_3"}));
    EXPECT_EQ(quarantined().size(), 2u);
}

TEST_F(JournalTest, ALineCutInsideACharacterIsQuarantinedNotFatal) {
    // A crash can cut a multi-byte character; the rest of the journal must stay readable.
    const std::string line = protocol::event_text(make_event(2));
    const std::string cut = line.substr(0, line.find("\xC3\xA9") + 1);
    put(journal(), protocol::journal_line(make_event(1)) + cut + "\n" + protocol::journal_line(make_event(3)));
    EXPECT_EQ(ids_of(load()), (std::vector<std::string>{"evt_1", "evt_3"}));
    std::vector<std::string> reasons;
    for (const auto& n : quarantined()) {
        if (n.ends_with(".reason.txt")) reasons.push_back(get(root() / "quarantine" / n));
    }
    EXPECT_EQ(reasons, std::vector<std::string>{"event line 2: stream did not contain valid UTF-8"});
}

}  // namespace
