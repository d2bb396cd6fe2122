// Finding, verifying and talking to the inference helper program.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <thread>

#include "intent/backend.hpp"
#include "intent/text.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/spawn.hpp"
#include "platform/utf8.hpp"

namespace tavrin::intent {

namespace fs = std::filesystem;

namespace {

using Kind = UnavailableModelError::Kind;
using Clock = std::chrono::steady_clock;

// The two limits follow each other: the reply deadline starts once the request is written, the
// exit grace once the reply is in. The error texts in call_helper spell out "8s" and "2s", so
// change them together with these values.
constexpr auto kReplyDeadline = std::chrono::seconds(8);
constexpr auto kExitGrace = std::chrono::seconds(2);

Unexpected<UnavailableModelError> fail(Kind kind, std::string text) {
    return unexpected(UnavailableModelError{kind, std::move(text)});
}

// ---- Resolution ---------------------------------------------------------------------------------

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    // Follows symbolic links and accepts an execute bit for owner, group or others, so a true
    // result does not promise that this process may run the file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The whole file, read through symbolic links; none when it cannot be read.
std::optional<std::string> read_whole(const fs::path& path) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Accepts lower-case digits only; checksum_matches lowers the word first, so a digest written in
// capitals still passes.
bool is_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The checksum file's first word must be the SHA-256 of the helper file.
bool checksum_matches(const fs::path& helper) {
    fs::path sums = helper;
    // Replaces an extension if there is one: both "helper" and "helper.bin" lead to
    // "helper.sha256" in the same directory.
    sums.replace_extension("sha256");
    const auto text = read_whole(sums);
    if (!text || !platform::is_valid_utf8(*text)) return false;
    // Taking the first word lets a line in the sha256sum style, digest and then file name, serve
    // as it is.
    const auto words = split_space(*text);
    if (words.empty()) return false;
    const std::string expected = ascii_lower(words.front());
    if (!is_hex_digest(expected)) return false;
    const auto content = read_whole(helper);
    if (!content) return false;
    return platform::sha256_hex(*content) == expected;
}

// Only "1" or "true" in any letter case turns the checksum test off; an unset variable or another
// value leaves it on.
bool unverified_allowed() {
    const char* value = std::getenv("TAVRIN_INFERENCE_HELPER_ALLOW_UNVERIFIED");
    if (value == nullptr) return false;
    const std::string_view v(value);
    return v == "1" || (platform::is_valid_utf8(v) && ascii_lower(v) == "true");
}

// Tries the configured path first, then a file beside the running program. A configured path that
// fails a test is passed over without an error, and the search goes on.
std::optional<fs::path> resolve_now() {
    const char* configured = std::getenv("TAVRIN_INFERENCE_HELPER");
    if (configured != nullptr && platform::is_valid_utf8(configured)) {
        const std::string_view value(configured);
        const fs::path path(value);
        // The path must be absolute, so the result doesn't depend on the working directory. The
        // override is asked before the checksum, which spares reading the whole file when it is
        // set.
        if (!value.empty() && value.front() == '/' && is_executable_file(path) &&
            (unverified_allowed() || checksum_matches(path)))
            return path;
    }
    if (auto exe = platform::process_executable(::getpid())) {
        const fs::path program(*exe);
        if (program.has_parent_path()) {
            const fs::path beside = program.parent_path() / "tavrin-inference";
            if (is_executable_file(beside)) return beside;
        }
    }
    return std::nullopt;
}

// ---- The exchange ------------------------------------------------------------------------------

// The helper process from its start until it is reaped; killed and reaped if the exchange
// leaves without having collected it.
class HelperChild {
public:
    explicit HelperChild(pid_t pid) : pid_(pid) {}
    HelperChild(const HelperChild&) = delete;
    HelperChild& operator=(const HelperChild&) = delete;
    ~HelperChild() { kill_and_reap(); }

    pid_t pid() const { return pid_; }
    void kill_and_reap() {
        // After a kill or collected() the pid is -1, which makes further calls do nothing. The
        // guard matters because kill() takes 0 and -1 to mean groups of processes, not one child.
        if (pid_ <= 0) return;
        (void)platform::send_signal(pid_, SIGKILL);
        platform::reap_child(pid_);
        pid_ = -1;
    }
    // Must be called once waitpid has returned the child's status: from then on the system may
    // give the pid to another process, which the destructor would otherwise kill.
    void collected() { pid_ = -1; }

private:
    pid_t pid_;
};

std::string env_utf8_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || !platform::is_valid_utf8(v)) return fallback;
    return v;
}

// A helper that already exited makes the write fail instead of ending the program.
Expected<void, std::string> write_request(int fd, const std::string& line) {
    Expected<void, std::string> result = platform::write_all_to_child(fd, line);
    // The newline marks the end of the request and is sent only if the text itself went out whole.
    if (result) result = platform::write_all_to_child(fd, "\n");
    return result;
}

// What the reader thread hands back: the first line, or the text of why it could not be read.
struct ReplyChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Expected<std::string, std::string>> result;
};

// Runs on its own thread and may outlive the call that started it, so it owns the descriptor and
// shares the channel instead of borrowing either. End of input without a newline also counts as a
// line, possibly an empty one.
void read_first_line(platform::UniqueFd fd, std::shared_ptr<ReplyChannel> channel) {
    std::string line;
    std::optional<std::string> error;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = platform::os_error_text(errno);
            break;
        }
        if (n == 0) break;
        const std::string_view chunk(buffer, static_cast<std::size_t>(n));
        const std::size_t newline = chunk.find('\n');
        if (newline != std::string_view::npos) {
            // The newline is kept, and whatever follows it in the chunk is dropped.
            line.append(chunk.substr(0, newline + 1));
            break;
        }
        line.append(chunk);
    }
    // Tested on the whole line, not on each chunk, because a multi-byte character can be split
    // between two reads.
    if (!error && !platform::is_valid_utf8(line)) error = "stream did not contain valid UTF-8";
    // The result is set under the mutex, so it can't slip in between the waiter's test and its
    // sleep and leave the wake-up unnoticed.
    std::lock_guard lock(channel->mutex);
    if (error)
        channel->result.emplace(unexpected(std::move(*error)));
    else
        channel->result.emplace(std::move(line));
    channel->ready.notify_one();
}

// Waits up to `grace` for the child to end; its wait status, none on time-out, or the error text.
Expected<std::optional<int>, std::string> wait_for_exit(pid_t pid, Clock::duration grace) {
    const auto deadline = Clock::now() + grace;
    // With a pidfd the wait ends as soon as the child does; without one the loop looks again at
    // least every 5 ms.
    auto pidfd = platform::pidfd_open(pid);
    for (;;) {
        int status = 0;
        // Asked before the deadline is looked at, so a child that has already ended is found even
        // with no time left. A returned status means the child is reaped, and the caller must then
        // call collected().
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return std::optional<int>(status);
        if (r < 0) {
            if (errno == EINTR) continue;
            return unexpected(platform::os_error_text(errno));
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::optional<int>();
        if (pidfd) {
            // The cast above drops fractions, so 1999.6 ms becomes 1999; the extra millisecond
            // makes poll sleep past the deadline instead of waking just short of it. The result of
            // poll is ignored because the loop asks waitpid again anyway.
            pollfd p{pidfd->get(), POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(left.count()) + 1);
        } else {
            std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(5)));
        }
    }
}

}  // namespace

std::optional<fs::path> resolve_inference_helper() {
    // Resolved once per process, and finding nothing is remembered too: later changes to the
    // environment or the files have no effect.
    static const std::optional<fs::path> resolved = resolve_now();
    return resolved;
}

// Takes a raw status from waitpid, not an exit code. Exit code 3 gives "exit status: 3", a kill
// gives "signal: 9 (SIGKILL)".
std::string describe_exit_status(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        std::string out = "signal: " + std::to_string(sig);
        if (const char* abbrev = ::sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
        if (WCOREDUMP(status)) out += " (core dumped)";
        return out;
    }
    return "unknown wait status: " + std::to_string(status);
}

// One exchange per helper process: start it, send one line, close its input, read one line, wait
// for a zero exit and only then parse. The lock is held throughout, so calls sharing it run one
// after another. Protocol errors mean a request that can't be encoded or a reply that can't be
// used; the other failures, including a reply that says not-ok, are Runtime.
InferenceResult<HelperResponse> EmbeddedBackend::call_helper(const HelperRequest& request) const {
    if (!helper_path_) return fail(Kind::Runtime, "helper path not set");

    std::unique_lock lock(helper_lock_.mutex);
    // Set when an exception leaves an earlier exchange; nothing in this function clears it, so
    // later calls stop here.
    if (helper_lock_.poisoned) return fail(Kind::Runtime, "helper lock poisoned");
    // Declared after the lock, so it runs first on the way out, while the lock is still held.
    struct PoisonOnThrow {
        HelperLock& lock;
        // The count at entry is the baseline, so a call made while another exception is already
        // unwinding does not poison the lock by itself.
        int uncaught = std::uncaught_exceptions();
        ~PoisonOnThrow() {
            if (std::uncaught_exceptions() > uncaught) lock.poisoned = true;
        }
    } poison_guard{helper_lock_};

    // Everything the child gets is built before it starts.
    const std::string program = helper_path_->native();
    const platform::CStringArray argv(std::vector<std::string>{program});
    const platform::CStringArray envp = platform::environment_block({
        {"PATH", env_utf8_or("PATH", "")},
        {"HOME", env_utf8_or("HOME", "")},
        {"LANG", env_utf8_or("LANG", "C")},
        {"LC_ALL", env_utf8_or("LC_ALL", "C")},
    });
    platform::Pipe in_pipe;
    platform::Pipe out_pipe;
    platform::Pipe err_pipe;
    if (!platform::make_pipe(in_pipe) || !platform::make_pipe(out_pipe) || !platform::make_pipe(err_pipe))
        return fail(Kind::Runtime, "failed to start helper: " + platform::os_error_text(errno));

    platform::SpawnPlan plan;
    plan.path = program.c_str();
    plan.argv = argv.get();
    plan.envp = envp.get();
    plan.stdin_fd = in_pipe.read.get();
    plan.stdout_fd = out_pipe.write.get();
    plan.stderr_fd = err_pipe.write.get();
    const auto spawned = platform::spawn_program(plan);
    if (!spawned) return fail(Kind::Runtime, "failed to start helper: " + platform::os_error_text(spawned.error()));
    // Takes over the pid at once, so each return from here on kills and reaps a child that has not
    // been collected. Being declared after the lock, it does so before the next call can begin.
    HelperChild child(*spawned);
    // The parent must drop its copies of the child's ends. With the output end still open here,
    // the reader would not see end of input when the helper exits; with the input end open, a
    // write to a dead helper would not fail.
    in_pipe.read.reset();
    out_pipe.write.reset();
    err_pipe.write.reset();
    // err_pipe.read stays open, unread, until the exchange ends.

    auto encoded = json::try_to_compact(request);
    if (!encoded) return fail(Kind::Protocol, std::move(encoded.error().message));
    if (auto written = write_request(in_pipe.write.get(), *encoded); !written) {
        // A helper that exits at once, before reading, closes its end first: its exit status
        // says why, the broken pipe only that it went.
        in_pipe.write.reset();
        if (auto ended = wait_for_exit(child.pid(), kExitGrace); ended && *ended) {
            child.collected();
            const int status = **ended;
            // A zero exit explains nothing, so the write error is reported in that case, as it is
            // when the helper has not ended within the grace time.
            if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
                return fail(Kind::Runtime, "helper exited with " + describe_exit_status(status));
        }
        return fail(Kind::Runtime, std::move(written.error()));
    }
    // Gives end of input to a helper that reads until its input closes.
    in_pipe.write.reset();

    auto channel = std::make_shared<ReplyChannel>();
    // A blocking read has no time limit of its own, so it runs on a separate thread while this one
    // waits against the deadline.
    std::thread(read_first_line, std::move(out_pipe.read), channel).detach();
    const auto deadline = Clock::now() + kReplyDeadline;

    // Two layers: the outer optional says whether anything arrived in time, the inner value
    // whether the read succeeded.
    std::optional<Expected<std::string, std::string>> reply;
    {
        std::unique_lock wait(channel->mutex);
        // The predicate covers a result posted before the wait began as well as spurious wake-ups.
        channel->ready.wait_until(wait, deadline, [&] { return channel->result.has_value(); });
        if (channel->result) reply = std::move(channel->result);
    }
    if (!reply) return fail(Kind::Runtime, "helper read timed out after 8s");
    if (!*reply) return fail(Kind::Runtime, std::move(reply->error()));

    auto ended = wait_for_exit(child.pid(), kExitGrace);
    if (!ended) {
        child.kill_and_reap();
        return fail(Kind::Runtime, std::move(ended.error()));
    }
    if (!*ended) return fail(Kind::Runtime, "helper did not exit within 2s after its reply");
    child.collected();
    const int status = **ended;
    // The exit status is judged before the reply is parsed: a helper that prints a good line and
    // then exits with 1 has failed.
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        return fail(Kind::Runtime, "helper exited with " + describe_exit_status(status));

    // Trimming removes the newline the reader kept. A helper that exits with 0 without writing
    // leaves an empty text, which fails to parse here.
    auto response = json::read_text<HelperResponse>(trim_space(**reply));
    if (!response) return fail(Kind::Protocol, "invalid helper response: " + response.error().message);
    if (response->protocol_version != 1) return fail(Kind::Protocol, "helper protocol version mismatch");
    if (!response->ok) return fail(Kind::Runtime, response->error ? *response->error : "helper returned not-ok");
    return std::move(*response);
}

}  // namespace tavrin::intent
