// The command tree of `tavrin`: the root command over the top-level commands, each of whose
// grammars (arguments, defaults, help texts, as data) is defined in the command's own file.
#pragma once
#include "cmdline/parser.hpp"

namespace tavrin::cli {

/// The root command; its subcommands are the top-level commands in the order of the root
/// help, which is also the order of the CliCommand variants.
const CommandSpec& root_command();

}  // namespace tavrin::cli
