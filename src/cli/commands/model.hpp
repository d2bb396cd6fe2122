// The decoded value of `model status|verify|repair|info`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct ModelCommand {
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct Verify {
        bool operator==(const Verify&) const = default;
    };
    struct Repair {
        bool operator==(const Repair&) const = default;
    };
    struct Info {
        bool operator==(const Info&) const = default;
    };
    std::variant<Status, Verify, Repair, Info> value;
    bool operator==(const ModelCommand&) const = default;
};

}  // namespace tavrin::cli
