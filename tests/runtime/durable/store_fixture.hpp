// A durable store opened on a scratch directory, and the event its journal tests write.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/durable/store.hpp"
#include "scratch.hpp"

namespace tavrin::runtime::durable::testing {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = DurableStore::open(dir_.path());
        ASSERT_TRUE(opened) << opened.error().message();
        store_.emplace(std::move(opened).value());
    }
    const DurableStore& store() const { return *store_; }
    std::filesystem::path root() const { return store_->root(); }
    /// The journal of "sess.1", the session the tests write.
    std::filesystem::path journal() const { return store_->events_path("sess.1"); }
    std::set<std::string> quarantined() const { return names_in(store_->quarantine_dir()); }
    /// What the quarantine's reason files say.
    std::vector<std::string> reasons() const {
        std::vector<std::string> out;
        for (const auto& n : quarantined()) {
            if (n.ends_with(".reason.txt")) out.push_back(get(store_->quarantine_dir() / n));
        }
        return out;
    }

    ScratchDir dir_;
    std::optional<DurableStore> store_;
};

/// Event `sequence` of "sess.1" at a fixed time, `marker` at the end of its id; the kind and
/// payload are the test's.
inline protocol::TavrinEvent session_event(std::uint64_t sequence, protocol::EventKind kind, nlohmann::json payload,
                                           const std::string& marker = "") {
    protocol::TavrinEvent e;
    e.event_id = "evt_" + std::to_string(sequence) + marker;
    e.sequence = sequence;
    e.timestamp = platform::Timestamp{1735787045, 120'000'000};
    e.client_id = "cli_1";
    e.correlation_id = "corr_1";
    e.session_id = "sess.1";
    e.lane_id = "lane_1";
    e.kind = kind;
    e.payload = std::move(payload);
    return e;
}

}  // namespace tavrin::runtime::durable::testing
