/*
 * Feeds hand-cut byte chunks to a LineFramer and compares the resulting events with an expected
 * list. One helper drives the framer: it calls feed until a chunk is used up, turns an event into
 * a short text, and calls finish once after the last chunk to collect what is still pending. The
 * cases differ in the framer's byte limit and in where the chunks are cut.
 */
#include "server/line_framer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::server {
namespace {

using Kind = LineFramer::Event::Kind;

// Feeds `chunks` one after another and collects "line:<text>" / "oversized" entries.
std::vector<std::string> frame(LineFramer& framer, const std::vector<std::string>& chunks,
                               std::size_t* peak = nullptr) {
    std::vector<std::string> out;
    for (const std::string& chunk : chunks) {
        std::string_view data = chunk;
        // One feed may use part of the data and yields at most one event, so "f\n\nlast" needs
        // several turns.
        while (!data.empty()) {
            auto [used, event] = framer.feed(data);
            data.remove_prefix(used);
            if (peak) *peak = std::max(*peak, framer.pending_bytes());
            if (event) out.push_back(event->kind == Kind::Line ? "line:" + event->line : "oversized");
        }
    }
    if (auto last = framer.finish()) out.push_back(last->kind == Kind::Line ? "line:" + last->line : "oversized");
    return out;
}

TEST(LineFramer, SplitsLinesAcrossChunksAndKeepsEmptyLines) {
    LineFramer framer(100);
    EXPECT_EQ(frame(framer, {"ab", "c\nde", "f\n\nlast"}),
              (std::vector<std::string>{"line:abc", "line:def", "line:", "line:last"}));
}

TEST(LineFramer, AcceptsALineOfExactlyTheLimit) {
    LineFramer framer(4);
    EXPECT_EQ(frame(framer, {"abcd\n"}), (std::vector<std::string>{"line:abcd"}));
}

TEST(LineFramer, DiscardsAnOversizedLineToItsLineFeedAndGoesOn) {
    LineFramer framer(4);
    std::size_t peak = 0;
    EXPECT_EQ(frame(framer, {"abc", "de", "fghij", "klm\nok\n"}, &peak),
              (std::vector<std::string>{"oversized", "line:ok"}));
    // The long line has 13 bytes, but the framer may hold no more than its limit of 4 while
    // dropping them.
    EXPECT_LE(peak, 4u);
}

TEST(LineFramer, ReportsAnOversizedLineCutShortByTheEndOfTheStream) {
    LineFramer framer(3);
    EXPECT_EQ(frame(framer, {"abcdef"}), (std::vector<std::string>{"oversized"}));
}

}  // namespace
}  // namespace tavrin::server
