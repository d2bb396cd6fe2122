// The decoded value of `recovery list|status`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct RecoveryCommand {
    struct List {
        bool json = false;
        bool operator==(const List&) const = default;
    };
    struct Status {
        std::string session_id;
        bool json = false;
        bool operator==(const Status&) const = default;
    };
    std::variant<List, Status> value;
    bool operator==(const RecoveryCommand&) const = default;
};

}  // namespace tavrin::cli
