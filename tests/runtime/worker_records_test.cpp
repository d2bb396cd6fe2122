// Which records of a shared spool are one worker's: a table of interleaved spools.
#include "runtime/worker_records.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/base64.hpp"
#include "platform/time.hpp"

namespace tavrin::runtime {
namespace {

using protocol::ExecutionState;

// A generation per letter: "A" is 32 times "a".
std::string generation(char letter) { return std::string(32, static_cast<char>(letter - 'A' + 'a')); }

// A spool written as tokens "<who><sequence><what>": who is the generation's letter, or "-" for
// a record that names none (a worker of an older version); what is s (process.started, which
// for "-" names its generation after it: "-5sA"), o (output), r (resource sample), x (exit),
// c (completed) or c:f (completed, failed).
std::vector<protocol::ServerMessage> spool_of(const std::string& text) {
    std::vector<protocol::ServerMessage> out;
    std::istringstream in(text);
    for (std::string token; in >> token;) {
        const char who = token[0];
        std::size_t i = 1;
        while (i < token.size() && std::isdigit(static_cast<unsigned char>(token[i]))) ++i;
        protocol::ExecutionEvent e;
        e.schema = "tavrin.execution_event.v1";
        // The digits run from index 1 up to i. For "A502s" i stops at 4, so substr(1, 3) gives 502
        // and the rest, "s", is the kind. A token without digits makes stoull throw.
        e.sequence = std::stoull(token.substr(1, i - 1));
        // The whole spool shares one session id, so the id cannot help to tell the workers'
        // records apart.
        e.session_id = "sess_records";
        e.timestamp = platform::now_utc();
        const std::string what = token.substr(i);
        std::optional<std::string> named;
        // Stays empty for "-", so the message itself names no generation and the selection has to
        // place the record by other means.
        if (who != '-') named = generation(who);
        if (what[0] == 's') {
            e.type = "process.started";
            // A started record carries its generation in the payload even when its message names
            // none. at(1) throws if a "-" start lacks the letter after the s.
            e.payload = {{"generation", generation(who == '-' ? what.at(1) : who)}, {"pid", 100}};
        } else if (what == "o") {
            protocol::WorkerOutput o;
            e.type = "process.output";
            e.payload = {{"byte_length", 1}, {"encoding", "utf-8-lossy"}, {"stream", "pty"}, {"text", "x"}};
            // Output is a message type of its own with a copy of the event inside, so this branch
            // adds it here and skips the shared WorkerEventMessage at the end of the loop.
            o.event = e;
            o.data = platform::base64_encode("x");
            o.byte_length = 1;
            o.generation = named;
            out.emplace_back(std::move(o));
            continue;
        } else if (what == "r") {
            e.type = "process.resource_sample";
        } else if (what == "x") {
            e.type = "process.exit";
            e.payload = {{"exit_code", 0}, {"signal", nullptr}};
        } else {
            e.type = "session.completed";
            e.payload = {{"status", what == "c:f" ? "failed" : "completed"}};
        }
        out.emplace_back(protocol::WorkerEventMessage{std::move(e), named});
    }
    return out;
}

// The selected records in the tokens above (a started record without the name it carries).
std::string tokens_of(const std::vector<protocol::ServerMessage>& records) {
    std::string out;
    for (const auto& r : records) {
        const protocol::ExecutionEvent& e = std::holds_alternative<protocol::WorkerOutput>(r)
                                                ? std::get<protocol::WorkerOutput>(r).event
                                                : std::get<protocol::WorkerEventMessage>(r).event;
        const auto& g = protocol::record_generation(r);
        // A failed completion comes back as plain c, so Failed is checked through the completed
        // field alone.
        std::string what = e.type == "process.started"           ? "s"
                           : e.type == "process.output"          ? "o"
                           : e.type == "process.resource_sample" ? "r"
                           : e.type == "process.exit"            ? "x"
                                                                 : "c";
        if (!out.empty()) out += ' ';
        // The first character is enough to recover the letter because generation() repeats a
        // single one.
        out += (g ? std::string(1, static_cast<char>((*g)[0] - 'a' + 'A')) : std::string("-")) +
               std::to_string(e.sequence) + what;
    }
    return out;
}

// One row: a spool, the question put to it (whose records, after which sequence) and the expected
// answer. The cursor limits the records returned, but not what is known about the run as a whole.
struct Case {
    const char* name;
    std::string spool;
    char asks;
    // Exclusive: with 8, the first record of A returned from kTwo is 9.
    std::uint64_t after;
    std::string records;
    // True when the spool holds the worker's start, even if the cursor is already past it.
    bool started;
    std::optional<ExecutionState> completed;
    // The worker's last sequence, kept when the cursor leaves nothing to return: a run ending at
    // 8, asked for after 8, still gives 8.
    std::uint64_t last;
    // Counts other workers' records only. The worker's own records before the cursor, repeats and
    // records after its completion are left out, so A in kTwo gets 4, B's share, with a cursor of
    // 4 or of 8.
    std::size_t passed_over;
};

// Two workers started moments apart number from the same session counter; a third after them.
const std::string kTwo = "A5s A6r A7o B9s A8o B10o A9o B11x B12c A10o A11x A12c";
// Holds 6 records of A, 11 of B and 5 of C, 22 in all, so the three passed-over counts are 16, 11
// and 17. Number 511 belongs to both B and C.
const std::string kThree =
    "A502s B506s A503o B507o C510s A504o B508o C511o A505o B509o C512o A506x B510o C513x A507c B511o C514c "
    "B512o B513o B514o B515x B516c";
// B never exits or completes. A's completion lies between B's records and must not be taken for
// B's.
const std::string kRefused = "A5s B7s A6o B8o A7o B9o A8x A9c B10o";
// Only the starts name a worker. Record 7 follows B's start at 9 but continues A's run from 6, and
// 9 occurs twice, as B's start and as A's completion.
const std::string kLegacyTwo = "-5sA -6o -9sB -7o -10o -8x -11x -9c -12c";

TEST(WorkerRecords, EachWorkerGetsItsOwnRecordsOnce) {
    const auto C = ExecutionState::Completed;
    // In the last row A's generation appears in an unnamed start and in named records. The named
    // ones are taken, and -3s and -4o are passed over together with B's two, which makes 4.
    const std::vector<Case> cases = {
        {"two workers, overlapping sequences", kTwo, 'A', 4, "A5s A6r A7o A8o A9o A10o A11x A12c", true, C, 12, 4},
        {"the other of the two", kTwo, 'B', 8, "B9s B10o B11x B12c", true, C, 12, 8},
        {"a cursor inside the range", kTwo, 'A', 8, "A9o A10o A11x A12c", true, C, 12, 4},
        {"three workers, first", kThree, 'A', 501, "A502s A503o A504o A505o A506x A507c", true, C, 507, 16},
        {"three workers, second", kThree, 'B', 501, "B506s B507o B508o B509o B510o B511o B512o B513o B514o B515x B516c",
         true, C, 516, 11},
        {"three workers, third", kThree, 'C', 501, "C510s C511o C512o C513x C514c", true, C, 514, 17},
        {"a worker beside a refused one", kRefused, 'A', 4, "A5s A6o A7o A8x A9c", true, C, 9, 4},
        {"the refused worker's own, unfinished", kRefused, 'B', 6, "B7s B8o B9o B10o", true, std::nullopt, 10, 5},
        {"a start the spool does not hold", "A7o A8o B9s A9x A10c B10o", 'A', 6, "A7o A8o A9x A10c", false, C, 10, 2},
        {"nothing of the worker", "B3s B4o B5c", 'A', 0, "", false, std::nullopt, 0, 3},
        {"a completion at the cursor", "A5s A6o A7x A8c", 'A', 8, "", true, C, 8, 0},
        {"a failed run", "A5s A6o A7x A8c:f", 'A', 4, "A5s A6o A7x A8c", true, ExecutionState::Failed, 8, 0},
        {"a record spooled twice", "A5s A6o A6o A7x A8c", 'A', 4, "A5s A6o A7x A8c", true, C, 8, 0},
        {"nothing after its own completion", "A5s A6x A7c A8o", 'A', 4, "A5s A6x A7c", true, C, 7, 0},
        {"an older worker alone", "-5sA -6o -7x -8c", 'A', 4, "-5s -6o -7x -8c", true, C, 8, 0},
        {"two older workers", kLegacyTwo, 'A', 4, "-5s -6o -7o -8x -9c", true, C, 9, 4},
        {"the other older worker", kLegacyTwo, 'B', 8, "-9s -10o -11x -12c", true, C, 12, 5},
        {"a named worker after an older one", "-3sA -4o A6s B6s A7o B7o A8c", 'A', 0, "A6s A7o A8c", true, C, 8, 4},
    };
    for (const Case& c : cases) {
        // EXPECT lets the loop go on after a mismatch, so the trace is what ties a failure to its
        // row.
        SCOPED_TRACE(c.name);
        const GenerationRecords got = select_generation_records(spool_of(c.spool), generation(c.asks), c.after);
        EXPECT_EQ(tokens_of(got.records), c.records);
        EXPECT_EQ(got.started, c.started);
        EXPECT_EQ(got.completed, c.completed);
        EXPECT_EQ(got.last_sequence, c.last);
        EXPECT_EQ(got.passed_over, c.passed_over);
    }
}

}  // namespace
}  // namespace tavrin::runtime
