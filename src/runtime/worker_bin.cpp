/*
 * Finds the worker executable by trying candidates in turn and returning at the first that fits.
 * Only names looked up in a directory are tested on disk; the override and the final bare name are
 * returned as they are. Nothing is cached, so each call reads the environment and the process's
 * own path again.
 */
#include "runtime/worker_bin.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kOwnNames = {"tavrin-session-worker", "tavrin-daemon", "tavrin"};
constexpr std::array<std::string_view, 3> kSearchOrder = {"tavrin-session-worker", "tavrin", "tavrin-daemon"};

std::optional<fs::path> first_regular_file(const fs::path& dir) {
    for (auto name : kSearchOrder) {
        std::error_code ec;
        const fs::path candidate = dir / std::string(name);
        // With the error code passed in, a missing or unreadable candidate is just no match and
        // throws nothing.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

fs::path resolve_worker_bin() {
    if (const char* env = std::getenv("TAVRIN_WORKER_BIN"); env && platform::is_valid_utf8(env)) return fs::path(env);

    if (auto own = platform::process_executable(::getpid())) {
        const fs::path exe(*own);
        const std::string name = exe.filename().string();
        for (auto n : kOwnNames)
            if (name == n) return exe;
        const fs::path dir = exe.parent_path();
        if (auto found = first_regular_file(dir)) return *found;
        // For example, build/deps/some_test finds build/tavrin when build/deps holds none of the
        // names.
        if (dir.filename() == "deps") {
            if (auto found = first_regular_file(dir.parent_path())) return *found;
        }
    }
    return fs::path("tavrin");
}

}  // namespace tavrin::runtime
