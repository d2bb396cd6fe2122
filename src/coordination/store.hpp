// What agent coordination reads of the workspace store: four queries, each taking the store's
// own lock for its own duration only. The workspace layer adapts its store to this.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/workspace_facts.hpp"

namespace tavrin::coordination {

class CoordStore {
public:
    virtual ~CoordStore() = default;
    /// Every event of the workspace with a sequence above `after`, ascending.
    virtual protocol::StoreResult<std::vector<protocol::WorkspaceEvent>> events_since(const std::string& workspace_id,
                                                                                      std::uint64_t after) = 0;
    /// The sequence of the workspace's latest event.
    virtual protocol::StoreResult<std::uint64_t> sequence(const std::string& workspace_id) = 0;
    virtual protocol::StoreResult<protocol::WorkspaceFacts> state(const std::string& workspace_id,
                                                                  const protocol::WorkspaceLiveFacts& live) = 0;
    virtual protocol::StoreResult<protocol::WorkspaceDiff> diff_since(const std::string& workspace_id,
                                                                      const protocol::DiffSince& since,
                                                                      const protocol::WorkspaceLiveFacts& live) = 0;
};

}  // namespace tavrin::coordination
