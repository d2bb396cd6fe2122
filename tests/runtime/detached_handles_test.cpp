/*
 * Exercises the record file of detached execution handles through persist_detached_handle and
 * find_detached_handle. The fixture gives each test a scratch directory; a test stores handles or
 * plants damaged text, then looks at both the lookup result and the raw JSON. Storing a handle
 * replaces the member with its id and keeps the others, and a record that cannot be read as an
 * object is moved to quarantine before a new one is written. Lookups answer nullopt for what they
 * cannot use and leave the disk as it was.
 */
#include "runtime/detached_handles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "protocol/execution.hpp"

namespace tavrin::runtime {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::ScratchDir;
using testing::write_text;

// State, cursor and times are fixed, so two handles differ only by id and process and can be
// compared whole.
protocol::ExecutionHandle handle_for(const std::string& id, bool with_process) {
    protocol::ExecutionHandle h;
    h.execution_id = id;
    h.session_id = "ses_" + id;
    h.lane_id = "lane_1";
    h.state = protocol::ExecutionState::Detached;
    h.event_cursor = 4;
    h.started_at = platform::Timestamp{1700000000, 0};
    if (with_process) h.process = protocol::ProcessIdentity{4321, 4321, 1700000000, "/usr/bin/sleep"};
    return h;
}

class DetachedHandlesTest : public ::testing::Test {
protected:
    std::filesystem::path record() const { return detached_handles_path(data); }
    std::vector<std::filesystem::path> quarantined() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        // With the error_code overload a missing quarantine directory ends the loop at once, and
        // the result is an empty list instead of an exception.
        for (auto it = std::filesystem::directory_iterator(data / "durable" / "quarantine", ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            out.push_back(it->path());
        // Directory order is unspecified, while callers take element 0 as the moved file and
        // element 1 as its reason.
        std::sort(out.begin(), out.end());
        return out;
    }

    ScratchDir dir;
    // Initialised from dir, so dir has to stay declared above it.
    std::filesystem::path data = dir.path() / "data";
};

TEST_F(DetachedHandlesTest, RoundTripsInAPrivateSortedFile) {
    const auto b = handle_for("exe_b", true);
    const auto a = handle_for("exe_a", false);
    // The handle that sorts last is stored first, so the order checked below cannot come from
    // insertion order.
    ASSERT_TRUE(persist_detached_handle(data, b).has_value());
    ASSERT_TRUE(persist_detached_handle(data, a).has_value());

    EXPECT_EQ(find_detached_handle(data, "exe_a"), a);
    EXPECT_EQ(find_detached_handle(data, "exe_b"), b);
    EXPECT_EQ(find_detached_handle(data, "exe_c"), std::nullopt);
    EXPECT_EQ(mode_of(record()), 0600u);
    EXPECT_TRUE(std::filesystem::exists(detached_handles_lock_path(data)));

    const std::string text = read_text(record());
    EXPECT_NE(text.back(), '\n');
    EXPECT_LT(text.find("\"exe_a\""), text.find("\"exe_b\""));
    const auto value = nlohmann::json::parse(text);
    ASSERT_EQ(value.size(), 2u);
    EXPECT_TRUE(value["exe_a"].contains("process"));
    EXPECT_TRUE(value["exe_a"]["process"].is_null());
    EXPECT_EQ(value["exe_a"].size(), 7u);
    EXPECT_EQ(text.substr(0, 4), "{\n  ");

    // Same id with another state: the member is replaced, so the record still holds two.
    auto replaced = a;
    replaced.state = protocol::ExecutionState::Running;
    ASSERT_TRUE(persist_detached_handle(data, replaced).has_value());
    EXPECT_EQ(nlohmann::json::parse(read_text(record())).size(), 2u);
    EXPECT_EQ(find_detached_handle(data, "exe_a"), replaced);
}

TEST_F(DetachedHandlesTest, UnreadableRecordIsQuarantinedNotOverwritten) {
    for (const std::string damaged : {"[]", "{\"exe_old\": {\"execution_id\""}) {
        SCOPED_TRACE(damaged);
        // Starts each round without the quarantine of the round before; otherwise the count of two
        // would be wrong in the second round.
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(data);
        write_text(record(), damaged);

        // A reader never repairs the file.
        EXPECT_EQ(find_detached_handle(data, "exe_old"), std::nullopt);
        EXPECT_EQ(read_text(record()), damaged);

        ASSERT_TRUE(persist_detached_handle(data, handle_for("exe_new", true)).has_value());
        const auto value = nlohmann::json::parse(read_text(record()));
        EXPECT_EQ(value.size(), 1u);
        EXPECT_TRUE(value.contains("exe_new"));

        const auto moved = quarantined();
        ASSERT_EQ(moved.size(), 2u);  // the file and its reason
        EXPECT_EQ(read_text(moved[0]), damaged);
        EXPECT_NE(moved[1].filename().string().find("reason"), std::string::npos);
        EXPECT_FALSE(read_text(moved[1]).empty());
    }
}

TEST_F(DetachedHandlesTest, MemberThatIsNotAHandleIsNotFound) {
    std::filesystem::create_directories(data);
    // The file is valid JSON here; exe_x lacks the other members of a handle and exe_y is a
    // number.
    write_text(record(), R"({"exe_x": {"execution_id": "exe_x"}, "exe_y": 3})");
    EXPECT_EQ(find_detached_handle(data, "exe_x"), std::nullopt);
    EXPECT_EQ(find_detached_handle(data, "exe_y"), std::nullopt);
    EXPECT_EQ(find_detached_handle(dir.path() / "absent", "exe_x"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
}

TEST_F(DetachedHandlesTest, ConcurrentPersistsAllLand) {
    constexpr int kThreads = 8;
    constexpr int kEach = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // i % 2 becomes with_process, so both shapes of handle are written side by side.
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(persist_detached_handle(
                                data, handle_for("exe_" + std::to_string(t) + "_" + std::to_string(i), i % 2))
                                .has_value());
        });
    for (auto& th : threads) th.join();

    const auto value = nlohmann::json::parse(read_text(record()));
    // 8 threads times 12 handles make 96 distinct ids. Two writers that read the same old record
    // would lose one of them and lower this number.
    EXPECT_EQ(value.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_TRUE(quarantined().empty());
}

}  // namespace
}  // namespace tavrin::runtime
