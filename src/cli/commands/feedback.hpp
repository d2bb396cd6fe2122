// The decoded value of `feedback template`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct FeedbackCommand {
    struct Template {
        bool json = false;
        bool operator==(const Template&) const = default;
    };
    std::variant<Template> value;
    bool operator==(const FeedbackCommand&) const = default;
};

}  // namespace tavrin::cli
