// A test fixture that runs the real `tavrin` with HOME set to a fresh scratch directory (so the
// default data directory is <scratch>/.tavrin) and stops every daemon it left behind.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run_tavrin.hpp"

namespace tavrin::cli::test_support {

inline std::optional<nlohmann::json> parse_json(const std::string& text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

/// The lines of `text`, each parsed as JSON (unparsable lines left out).
inline std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (auto v = parse_json(text.substr(start, end - start))) out.push_back(std::move(*v));
        start = end + 1;
    }
    return out;
}

inline std::string slurp_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(interval);
    }
    return done();
}

inline bool accepts_connections(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

class ScratchHome : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/tvh-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        home_ = tmpl;
        data_dirs_.push_back(data_dir());
    }

    void TearDown() override {
        for (const std::filesystem::path& dir : data_dirs_) stop_daemon(dir);
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path data_dir() const { return home_ / ".tavrin"; }
    std::filesystem::path socket() const { return data_dir() / "runtime.sock"; }

    /// HOME and PATH only: TAVRIN_DATA_DIR and the rest of the test's environment stay out.
    std::vector<std::string> env() const { return {"PATH=/usr/bin:/bin", "HOME=" + home_.string()}; }

    RunResult tavrin(const std::vector<std::string>& args, const std::string& input = "") {
        return run_tavrin(args, env(), input);
    }

    /// Runs with `--data-dir dir` and remembers the directory so that its daemon is stopped.
    RunResult tavrin_in(const std::filesystem::path& dir, std::vector<std::string> args) {
        data_dirs_.push_back(dir);
        args.insert(args.begin(), {"--data-dir", dir.string()});
        return run_tavrin(args, env());
    }

    /// `daemon status` parsed, when a daemon answers.
    std::optional<nlohmann::json> status(const std::filesystem::path& dir) {
        auto r = run_tavrin({"--data-dir", dir.string(), "daemon", "status"}, env());
        if (r.exit_code != 0) return std::nullopt;
        return parse_json(r.out);
    }

private:
    // `daemon stop` when one answers, then SIGKILL for whatever pid is still known.
    void stop_daemon(const std::filesystem::path& dir) {
        std::optional<pid_t> pid;
        if (auto s = status(dir); s && (*s)["identity"].is_object()) pid = (*s)["identity"]["pid"].get<pid_t>();
        if (std::ifstream in(dir / "runtime.pid"); in) {
            pid_t from_file = 0;
            if (in >> from_file && from_file > 1) pid = from_file;
        }
        if (accepts_connections(dir / "runtime.sock"))
            (void)run_tavrin({"--data-dir", dir.string(), "daemon", "stop"}, env());
        if (pid && *pid > 1) {
            if (!wait_until([&] { return ::kill(*pid, 0) != 0; }, std::chrono::seconds(3))) ::kill(*pid, SIGKILL);
        }
    }

    std::filesystem::path home_;
    std::vector<std::filesystem::path> data_dirs_;
};

}  // namespace tavrin::cli::test_support
