// The parse entry of `tavrin`: the command line in, the typed command (or help / a usage
// error, already rendered) out.
#pragma once
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cmdline/parser.hpp"

namespace tavrin::cli {

/// Parses the process arguments (argv[0] first) against the command tree and decodes them.
/// Help yields exit status 0 with the text on `out`; usage and decoding errors yield exit
/// status 2 with the text on `err`. The root options' environment fallbacks come from `env`.
Expected<Args, ParseExit> parse_args(const std::vector<std::string>& argv, const EnvLookup& env);
/// As above, with the process environment.
Expected<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

/// Decodes the matches of the root command into its top-level command. The error is one of
/// the fixed decoding messages; it only arises when the tree and the decoders disagree.
Result<CliCommand> decode_cli_command(Matches& root);

/// The absolute path of this component's source directory on the machine that built it.
std::string build_source_dir();

}  // namespace tavrin::cli
