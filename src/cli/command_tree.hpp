// The command tree of `tavrin`: every command, argument, default and help text, as data.
#pragma once
#include "cmdline/parser.hpp"

namespace tavrin::cli {

/// The root command; its subcommands are the top-level commands in the order of the root
/// help, which is also the order of the CliCommand variants.
const CommandSpec& root_command();

}  // namespace tavrin::cli
