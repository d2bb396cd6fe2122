// The `tavrin-reference-client` program.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "reference_client/app.hpp"

int main(int argc, char** argv) {
    // A write to a closed daemon connection must come back as an error, not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> words(argv + 1, argv + argc);
    const std::string bin = tavrin::cli::program_name(argc > 0 ? argv[0] : "", "tavrin-reference-client");
    std::string out;
    std::string err;
    // Progress lines are shown as they happen; the rest when the command ends.
    const int status =
        tavrin::reference_client::run(bin, words, tavrin::cli::process_env(), out, err, [](std::string_view line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        });
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stderr);
    return status;
}
