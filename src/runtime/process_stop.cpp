#include "runtime/process_stop.hpp"

#include <signal.h>

#include <algorithm>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "runtime/pipe_child.hpp"
#include "runtime/process_identity.hpp"

namespace tavrin::runtime {

namespace {

namespace targeted = protocol::targeted;
using protocol::ProcessIdentity;
using Clock = std::chrono::steady_clock;

constexpr auto kLookEvery = std::chrono::milliseconds(50);

// Whether the (verified) process still belongs to `group`, so that signalling the group reaches
// the recorded execution and not a group whose number was handed out again.
bool still_in_group(const ProcessIdentity& process, std::uint32_t group) {
    auto current = platform::process_group_of(static_cast<pid_t>(process.pid));
    return current && static_cast<std::int64_t>(*current) == static_cast<std::int64_t>(group);
}

bool same_pid(const std::shared_ptr<PipeChild>& child, std::uint32_t pid) {
    return child && static_cast<std::int64_t>(child->pid()) == static_cast<std::int64_t>(pid);
}

// Whether a group that the program led is still the one it made. Only a process of the group's
// number can make a group of that number: while the program is there, or gone without another
// process taking its number, the group (if anything is left of it) is the program's; a
// stranger with its number that leads a group of it made that group anew.
bool group_still_ours(const StopTarget& t, std::uint32_t group) {
    if (!t.process) return true;
    const ProcessIdentity& p = *t.process;
    if (p.pid != group) return verify_process_identity(p) && still_in_group(p, group);
    switch (classify_process_identity(p).kind) {
        case ProcessIdentityClass::Kind::Alive:
        case ProcessIdentityClass::Kind::NotRunning:
            return true;
        default: {
            auto led = platform::process_group_of(static_cast<pid_t>(group));
            return !led || static_cast<std::int64_t>(*led) != static_cast<std::int64_t>(group);
        }
    }
}

// Whether anything of the target may still run: its pipe child unreaped, a process in one of
// its groups, or its root process.
bool anything_left(const StopTarget& t) {
    if (t.child && !t.child->reaped()) return true;
    for (std::uint32_t g : t.groups)
        if (platform::process_group_exists(g)) return true;
    return t.root_too && t.process && platform::process_running(static_cast<pid_t>(t.process->pid));
}

// SIGKILL to whatever of the target is left and still the program's.
void kill_remains(const StopTarget& t) {
    if (t.child && t.child->signal_group(SIGKILL)) {
        (void)t.child->signal(SIGKILL);
        // Its group is the child's own; other groups are looked at below.
    }
    for (std::uint32_t g : t.groups) {
        if (same_pid(t.child, g) && !t.child->reaped()) continue;
        if (platform::process_group_exists(g) && group_still_ours(t, g))
            (void)platform::send_signal_to_group(g, SIGKILL);
    }
    if (t.root_too && t.process && !same_pid(t.child, t.process->pid) && verify_process_identity(*t.process))
        (void)platform::send_signal(t.process->pid, SIGKILL);
}

}  // namespace

Delivery deliver_signal(const StopTarget& target, int sig) {
    const std::optional<ProcessIdentity>& process = target.process;
    Delivery d;
    if (!process) {
        // Nothing recorded to check a group against; the pid guard still applies.
        for (std::uint32_t g : target.groups) {
            d.targeted = targeted::kProcessGroup;
            if (auto sent = platform::send_signal_to_group(g, sig))
                d.delivered = true;
            else
                d.failure = sent.error().message;
        }
        return d;
    }

    if (!platform::is_signalable_pid(process->pid)) return {targeted::kStalePidRejected, false, {}};
    // Our own pipe child cannot be mistaken while unreaped, and its handle refuses after that.
    PipeChild* child = same_pid(target.child, process->pid) ? target.child.get() : nullptr;
    platform::UniqueFd pin;
    if (child) {
        // Its pid and group name nobody else until its follower reaps it, whatever program it
        // runs by now; only one that has already ended is left to that follower.
        if (platform::process_ended(child->pid())) return {targeted::kStalePidRejected, false, {}};
    } else {
        // Pin any other process before checking it: a pid freed and reused after the check
        // cannot then be hit through the pidfd.
        if (platform::pidfd_supported())
            if (auto fd = platform::pidfd_open(static_cast<pid_t>(process->pid))) pin = std::move(*fd);
        if (!verify_process_identity(*process)) return {targeted::kStalePidRejected, false, {}};
    }

    bool group_hit = false;
    bool group_aimed = false;
    for (std::uint32_t g : target.groups) {
        if (!still_in_group(*process, g)) continue;
        group_aimed = true;
        const bool own_group = child && static_cast<std::int64_t>(child->pid()) == static_cast<std::int64_t>(g);
        if (auto sent = own_group ? child->signal_group(sig) : platform::send_signal_to_group(g, sig))
            group_hit = true;
        else
            d.failure = sent.error().message;
    }
    bool root_hit = false;
    if (target.root_too || !group_hit) {
        auto sent = child ? child->signal(sig)
                    : pin ? platform::pidfd_send_signal(pin.get(), sig)
                          : platform::send_signal(process->pid, sig);
        if (sent)
            root_hit = true;
        else if (d.failure.empty())
            d.failure = sent.error().message;
    }
    d.delivered = group_hit || root_hit;
    if (group_hit || (group_aimed && !root_hit))
        d.targeted = targeted::kProcessGroup;
    else
        d.targeted = targeted::kRootProcess;
    if (d.delivered) d.failure.clear();
    return d;
}

Delivery ProcessStops::stop(const StopTarget& target, int first, std::chrono::milliseconds grace) {
    if (grace.count() <= 0) first = SIGKILL;
    const Delivery d = deliver_signal(target, first);
    if (first == SIGKILL || !d.delivered) return d;
    std::lock_guard lk(mu_);
    if (ending_) return d;
    waiting_.push_back({target, Clock::now() + grace});
    if (!running_) {
        // The thread of an earlier round has ended, or is about to: it found nothing waiting.
        if (thread_.joinable()) thread_.join();
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
    return d;
}

void ProcessStops::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        if (waiting_.empty()) {
            running_ = false;
            return;
        }
        // Looked at without the lock: reading /proc and signalling take their time.
        std::vector<Waiting> now;
        now.swap(waiting_);
        const std::optional<Clock::time_point> end_by = ending_ ? std::optional(end_by_) : std::nullopt;
        lk.unlock();
        const auto due_of = [&](const Waiting& w) { return end_by ? std::min(w.due, *end_by) : w.due; };
        const auto at = Clock::now();
        std::vector<Waiting> later;
        for (Waiting& w : now) {
            if (!anything_left(w.target)) continue;
            if (at >= due_of(w)) {
                kill_remains(w.target);
                continue;
            }
            later.push_back(std::move(w));
        }
        lk.lock();
        for (Waiting& w : later) waiting_.push_back(std::move(w));
        if (waiting_.empty()) continue;
        auto next = Clock::now() + kLookEvery;
        for (const Waiting& w : waiting_) next = std::min(next, ending_ ? std::min(w.due, end_by_) : w.due);
        cv_.wait_until(lk, next);
    }
}

ProcessStops::~ProcessStops() {
    {
        std::lock_guard lk(mu_);
        ending_ = true;
        // What is due within the grace comes due; what a client gave longer ends by then.
        end_by_ = Clock::now() + kDefaultStopGrace;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace tavrin::runtime
