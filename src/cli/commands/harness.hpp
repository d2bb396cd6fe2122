// The decoded value of `harness ...`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

// Holds one decoded harness subcommand, as a variant with a separate struct for each name,
// including those that carry no arguments.
struct HarnessCommand {
    struct List {
        bool operator==(const List&) const = default;
    };
    struct Discover {
        bool operator==(const Discover&) const = default;
    };
    struct Status {
        std::string id;
        bool operator==(const Status&) const = default;
    };
    struct Doctor {
        std::string id;
        bool operator==(const Doctor&) const = default;
    };
    struct Capabilities {
        std::string id;
        bool operator==(const Capabilities&) const = default;
    };
    struct Register {
        Path manifest;
        bool operator==(const Register&) const = default;
    };
    struct Unregister {
        std::string id;
        bool operator==(const Unregister&) const = default;
    };
    struct Select {
        // Filled from the option typed as `--for`.
        std::string for_request;
        bool operator==(const Select&) const = default;
    };
    // Alternatives with the same fields stay separate types so that a visitor can recover the
    // subcommand name. A new alternative also needs a grammar leaf, a decoder branch and a case in
    // the handler's visitor.
    std::variant<List, Discover, Status, Doctor, Capabilities, Register, Unregister, Select> value;
    bool operator==(const HarnessCommand&) const = default;
};

}  // namespace tavrin::cli
