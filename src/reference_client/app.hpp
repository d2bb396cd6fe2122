// The reference client program: its command line and the commands that show discovery,
// identity and registration against a running `tavrin`.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmdline/parser.hpp"

namespace tavrin::reference_client {

const cli::CommandSpec& root_command();

/// `tavrin` beside the running executable when that file exists, else the bare name.
std::filesystem::path resolve_tavrin_bin();
/// $HOME/.tavrin-reference-client, or ./.tavrin-reference-client without HOME.
std::filesystem::path default_reference_data_dir();

/// Where lines printed while a command runs go; without one they join `out`.
using ProgressSink = std::function<void(std::string_view)>;

/// Parses `words` (after the program name), runs one subcommand and returns the exit status.
/// Everything the command prints goes to `out` and `err` (progress lines to `progress` first).
int run(std::string_view bin, const std::vector<std::string>& words, const cli::EnvLookup& env, std::string& out,
        std::string& err, const ProgressSink& progress = {});

}  // namespace tavrin::reference_client
