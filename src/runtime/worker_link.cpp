#include "runtime/worker_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/unix_socket.hpp"
#include "protocol/events.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"
#include "worker/frame.hpp"
#include "worker/identity.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using platform::os_error_text;
using platform::UniqueFd;
using worker::fail;
using worker::WorkerError;
using worker::WorkerResult;

namespace {

constexpr auto kConnectLimit = 2s;
constexpr auto kReplyLimit = 2s;
// How often an idle link looks whether its runtime still exists.
constexpr int kIdleCheckMillis = 500;
// Output quiet this long counts as stopped: the session record owed since is written.
constexpr int kSnapshotQuietMillis = 100;
// Worker frames taken in together, under one journal sync.
constexpr std::size_t kFramesPerBatch = 512;
constexpr std::size_t kSocketReadChunk = 65536;
constexpr std::size_t kSocketReadBudget = 1024 * 1024;

// The worker is our own child: its socket sits in the data directory's owner-only socket folder.
WorkerResult<UniqueFd> connect_unix(const fs::path& path, std::optional<Clock::time_point> deadline) {
    auto fd = platform::connect_unix_socket(path, {.deadline = deadline, .same_user = false});
    if (fd) return std::move(*fd);
    const platform::UnixConnectError& e = fd.error();
    if (e.kind == platform::UnixConnectError::Kind::TimedOut) return fail("connect worker socket timed out");
    const std::string cause = e.path_refused() ? os_error_text(ENAMETOOLONG) : e.text();
    return fail(WorkerError::wrap("connect " + path.string(), cause));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Hello

FoundIdentity find_worker_identity(const fs::path& data_dir, const std::string& session_id,
                                   const std::string& generation) {
    FoundIdentity out;
    const auto load = [&](const fs::path& path) {
        errno = 0;
        auto identity = worker::load_identity(path);
        if (!identity) {
            out.kind = FoundIdentity::Kind::Unreadable;
            out.error = errno;
            out.problem = std::move(identity).error();
            return false;
        }
        out.identity = std::move(*identity);
        return true;
    };
    auto own = worker::generation_identity_path(data_dir, session_id, generation);
    if (!own) {
        out.kind = FoundIdentity::Kind::Unreadable;
        out.problem = std::move(own).error();
        return out;
    }
    struct stat st {};
    if (::lstat(own->c_str(), &st) == 0) {
        if (load(*own)) out.kind = FoundIdentity::Kind::Found;
        return out;
    }
    // A worker of an older version keeps only the session's file.
    auto shared = worker::identity_path(data_dir, session_id);
    if (!shared || ::lstat(shared->c_str(), &st) != 0) {
        out.kind = FoundIdentity::Kind::Absent;
        out.problem = WorkerError::wrap("read worker identity", os_error_text(ENOENT));
        return out;
    }
    if (!load(*shared)) return out;
    if (out.identity->generation == generation) {
        out.kind = FoundIdentity::Kind::Found;
    } else {
        out.kind = FoundIdentity::Kind::OtherNamed;
        out.identity.reset();
    }
    return out;
}

WorkerResult<WorkerHandshake> hello_at(const fs::path& socket_path, const std::string& session_id,
                                       const std::string& generation, std::uint64_t after_sequence) {
    auto socket = connect_unix(socket_path, Clock::now() + kConnectLimit);
    if (!socket) return fail(std::move(socket).error());

    const std::string hello = protocol::client_request_text(
        protocol::ClientRequest(protocol::WorkerHello{session_id, generation, after_sequence}));
    if (auto w = worker::write_frame(socket->get(), hello); !w) return fail(std::move(w).error());

    WorkerHandshake out;
    auto reply = worker::read_worker_frame(socket->get(), out.pending, Clock::now() + kReplyLimit);
    if (!reply) return fail(std::move(reply).error());
    if (reply->kind == worker::FrameRead::Kind::TimedOut) return fail("worker hello response timed out");
    if (reply->kind == worker::FrameRead::Kind::EndOfStream) return fail("worker closed during hello");

    auto message = protocol::read_server_message(reply->frame);
    if (!message) return fail(WorkerError::wrap("parse worker hello", message.error().message));
    if (const auto* err = std::get_if<protocol::WorkerHelloErr>(&*message))
        return fail("worker hello rejected: " + err->reason);
    const auto* ok = std::get_if<protocol::WorkerHelloOk>(&*message);
    if (ok == nullptr) return fail("unexpected worker hello response");
    if (ok->identity.session_id != session_id || ok->identity.generation != generation)
        return fail("identity mismatch");
    out.socket = std::move(*socket);
    out.hello = *ok;
    return out;
}

WorkerResult<WorkerHandshake> connect_worker_hello(const fs::path& data_dir, const std::string& session_id,
                                                   const std::string& generation, std::uint64_t after_sequence) {
    if (!worker::valid_session_id(session_id)) return fail("invalid session id");
    FoundIdentity found = find_worker_identity(data_dir, session_id, generation);
    if (found.kind == FoundIdentity::Kind::OtherNamed) return fail("identity mismatch");
    if (found.kind != FoundIdentity::Kind::Found) return fail(std::move(found.problem));
    const protocol::WorkerIdentity& identity = *found.identity;
    if (auto under = worker::path_under_socket_dir(data_dir, identity.socket_path); !under)
        return fail(std::move(under).error());
    if (identity.session_id != session_id || identity.generation != generation) return fail("identity mismatch");
    return hello_at(identity.socket_path, session_id, generation, after_sequence);
}

// ---------------------------------------------------------------------------------------
// Control channel

std::vector<std::string> control_frames(const ControlKind& message) {
    using K = ControlKind::Kind;
    std::vector<std::string> out;
    switch (message.kind) {
        case K::Input: {
            const std::string_view bytes = message.bytes;
            std::size_t at = 0;
            do {
                const std::string_view piece = bytes.substr(at, kInputBytesPerFrame);
                out.push_back(protocol::client_request_text(protocol::input_request(piece)));
                at += piece.size();
            } while (at < bytes.size());
            break;
        }
        case K::CloseInput:
            out.push_back(protocol::client_request_text(protocol::ClientRequest(protocol::WorkerCloseInput{})));
            break;
        case K::Resize:
            out.push_back(protocol::client_request_text(
                protocol::ClientRequest(protocol::WorkerResize{message.rows, message.cols})));
            break;
        case K::Cancel:
            out.push_back(protocol::client_request_text(protocol::ClientRequest(protocol::WorkerCancel{})));
            break;
    }
    return out;
}

struct ControlQueue {
    std::mutex mu;
    std::deque<ControlKind> items;
    std::size_t capacity = kControlChannelCapacity;
    std::size_t senders = 0;
    bool closed = false;
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    void notify() { platform::signal_eventfd(wake.get()); }
};

namespace {

class QueueSender final : public ControlSender {
public:
    explicit QueueSender(std::shared_ptr<ControlQueue> queue) : queue_(std::move(queue)) {
        std::lock_guard lk(queue_->mu);
        ++queue_->senders;
    }
    ~QueueSender() override {
        {
            std::lock_guard lk(queue_->mu);
            --queue_->senders;
        }
        queue_->notify();
    }
    QueueSender(const QueueSender&) = delete;
    QueueSender& operator=(const QueueSender&) = delete;

    Result<void> try_send(ControlKind message) override {
        {
            std::lock_guard lk(queue_->mu);
            if (queue_->closed) return unexpected(Error{"channel closed"});
            if (queue_->items.size() >= queue_->capacity) return unexpected(Error{"no available capacity"});
            queue_->items.push_back(std::move(message));
        }
        queue_->notify();
        return {};
    }

private:
    std::shared_ptr<ControlQueue> queue_;
};

}  // namespace

ControlReceiver::~ControlReceiver() { close(); }

std::optional<ControlKind> ControlReceiver::try_receive() {
    std::lock_guard lk(queue_->mu);
    if (queue_->items.empty()) return std::nullopt;
    ControlKind out = std::move(queue_->items.front());
    queue_->items.pop_front();
    return out;
}

bool ControlReceiver::senders_gone() const {
    std::lock_guard lk(queue_->mu);
    return queue_->senders == 0 && queue_->items.empty();
}

int ControlReceiver::wake_fd() const { return queue_->wake.get(); }

void ControlReceiver::close() {
    if (!queue_) return;
    std::lock_guard lk(queue_->mu);
    queue_->closed = true;
    queue_->items.clear();
}

ControlChannel make_control_channel(std::size_t capacity) {
    auto queue = std::make_shared<ControlQueue>();
    queue->capacity = capacity;
    auto sender = std::make_shared<QueueSender>(queue);
    return ControlChannel{std::move(sender), ControlReceiver(std::move(queue))};
}

// ---------------------------------------------------------------------------------------
// The link thread

namespace {

// Readable once the link's owner asks it to end.
struct LinkStop {
    UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::atomic<bool> requested{false};
    std::atomic<bool> ended{false};
    std::mutex mu;  // between request() and end(): the descriptor goes when the link does

    void request() {
        requested.store(true);
        std::lock_guard lk(mu);
        if (fd.valid()) platform::signal_eventfd(fd.get());
    }
    // The link is over; its thread may wait a while to be joined, its descriptor need not.
    void end() {
        {
            std::lock_guard lk(mu);
            fd.reset();
        }
        ended.store(true);
    }
};

class Link {
public:
    Link(std::weak_ptr<InProcessRuntime> runtime, std::string session_id, std::shared_ptr<WorkerFeed> feed,
         WorkerHandshake handshake, ControlReceiver receiver, std::shared_ptr<LinkStop> stop)
        : runtime_(std::move(runtime)),
          session_id_(std::move(session_id)),
          feed_(std::move(feed)),
          socket_(std::move(handshake.socket)),
          pending_(std::move(handshake.pending)),
          receiver_(std::move(receiver)),
          stop_(std::move(stop)) {}

    void run() {
        run_until_end();
        ::shutdown(socket_.get(), SHUT_WR);
        socket_.reset();
        receiver_.close();
        if (auto runtime = runtime_.lock()) {
            (void)unfollow_worker(runtime->state(), session_id_, feed_->generation);
            runtime->release_worker_control(session_id_, feed_->generation);
        }
    }

private:
    // Returns when the link ends, for whatever reason. An end on a broken frame or a broken
    // read leaves the session as it is: the worker may still be alive and re-adoptable.
    void run_until_end() {
        std::size_t scanned = 0;  // bytes at the front of pending_ known to hold no line feed
        bool broken = false;      // a frame that cannot be read follows the batch: end after it
        std::vector<protocol::WorkerMessage> batch;
        int retry_delay_ms = 0;  // while the journal cannot take the batch
        Clock::time_point retry_at{};
        // A link may start with its session's record owed (re-adoption leaves it so): the first
        // quiet moment writes it.
        bool snapshot_owed = true;
        for (;;) {
            if (stop_->requested.load()) return;
            // A queued control request goes out before the next worker frame is taken in.
            if (outgoing_.empty() && control_open_) {
                if (auto message = receiver_.try_receive()) {
                    for (const auto& frame : control_frames(*message)) {
                        outgoing_ += frame;
                        outgoing_ += '\n';
                    }
                } else if (receiver_.senders_gone()) {
                    control_open_ = false;
                }
            }
            if (!outgoing_.empty()) {
                if (!write_some()) return;
                if (outgoing_.empty()) continue;
            }

            // Every whole frame already received goes into one batch: one journal sync for all.
            // Frames are read where they lie; the bytes they took are cut from the buffer once
            // per batch, not once per frame.
            const bool gathering = batch.empty();
            std::size_t taken = 0;
            while (gathering && !broken && batch.size() < kFramesPerBatch) {
                const std::string_view rest = std::string_view(pending_).substr(taken);
                const std::size_t end = rest.find('\n', scanned);
                if (end == std::string_view::npos) {
                    broken = rest.size() > worker::kMaxFrameBytes;
                    scanned = rest.size();
                    break;
                }
                if (end > worker::kMaxFrameBytes) {
                    broken = true;
                    break;
                }
                auto message = protocol::read_worker_message(rest.substr(0, end));
                if (!message) {
                    broken = true;
                    break;
                }
                taken += end + 1;
                scanned = 0;
                batch.push_back(std::move(*message));
            }
            if (taken > 0) pending_.erase(0, taken);
            if (!batch.empty() && (retry_delay_ms == 0 || Clock::now() >= retry_at)) {
                auto runtime = runtime_.lock();
                if (!runtime) return;
                const WorkerIngestOutcome outcome = runtime->ingest_worker_messages(session_id_, *feed_, batch);
                if (outcome.not_journaled) {
                    // The frames wait here, and the ones behind them in the worker's spool: the
                    // socket is not read until the journal takes this batch.
                    retry_delay_ms = retry_delay_ms == 0 ? 10 : std::min(retry_delay_ms * 2, 1000);
                    retry_at = Clock::now() + std::chrono::milliseconds(retry_delay_ms);
                    continue;
                }
                retry_delay_ms = 0;
                batch.clear();
                snapshot_owed = outcome.snapshot_owed;
                if (outcome.stop) return;
                continue;
            }
            if (batch.empty() && broken) return;

            pollfd fds[3];
            nfds_t count = 0;
            short events = batch.empty() ? POLLIN : 0;
            if (!outgoing_.empty()) events |= POLLOUT;
            fds[count++] = {socket_.get(), events, 0};
            fds[count++] = {stop_->fd.get(), POLLIN, 0};
            const bool watch_control = control_open_ && outgoing_.empty();
            if (watch_control) fds[count++] = {receiver_.wake_fd(), POLLIN, 0};
            int timeout = snapshot_owed ? kSnapshotQuietMillis : kIdleCheckMillis;
            if (!batch.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(retry_at - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
            }
            const int r = ::poll(fds, count, timeout);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (r == 0) {
                if (runtime_.expired()) return;
                if (snapshot_owed && batch.empty()) {
                    // The output has paused: the session record catches up with it.
                    if (auto runtime = runtime_.lock()) snapshot_owed = !runtime->flush_session_snapshot(session_id_);
                }
                continue;
            }
            if (watch_control && (fds[2].revents & POLLIN)) platform::drain_eventfd(receiver_.wake_fd());
            if (batch.empty() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                // What the socket holds now, up to a bound, so that one batch covers it.
                char buf[kSocketReadChunk];
                for (std::size_t taken = 0; taken < kSocketReadBudget;) {
                    const ssize_t n = ::read(socket_.get(), buf, sizeof buf);
                    if (n > 0) {
                        pending_.append(buf, static_cast<std::size_t>(n));
                        taken += static_cast<std::size_t>(n);
                    } else if (n == 0 || errno == ECONNRESET) {
                        // What came before the end is taken in first. A worker that went away
                        // leaving requests unread ends its stream with a reset instead.
                        if (!pending_.empty() && pending_.find('\n') != std::string::npos) break;
                        end_of_stream();
                        return;
                    } else if (errno == EINTR) {
                        continue;
                    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                        break;
                    } else {
                        return;
                    }
                }
            }
        }
    }

    // False when the link must end. A worker that went away while a request was on its way
    // is not an error of the link: what it sent before is still read, and its end is seen as
    // the end of its stream.
    bool write_some() {
        const ssize_t n = ::send(socket_.get(), outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            outgoing_.erase(0, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EPIPE || errno == ECONNRESET) {
            outgoing_.clear();
            control_open_ = false;
            receiver_.close();
            return true;
        }
        return false;
    }

    void end_of_stream() {
        // Part of a frame without its line feed: a worker that is still there may be taken up
        // again. One that is gone was killed in the middle of a send; its spool holds the whole
        // record, which the end of its stream takes in.
        if (!pending_.empty()) {
            if (worker_may_live()) return;
            pending_.clear();
        }
        auto runtime = runtime_.lock();
        if (!runtime) return;
        runtime->worker_stream_ended(session_id_, *feed_);
    }

    bool worker_may_live() const {
        struct ucred peer {};
        socklen_t len = sizeof peer;
        if (::getsockopt(socket_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer ||
            peer.pid <= 1)
            return true;
        return platform::process_running(peer.pid);
    }

    std::weak_ptr<InProcessRuntime> runtime_;
    std::string session_id_;
    std::shared_ptr<WorkerFeed> feed_;
    UniqueFd socket_;
    std::string pending_;
    std::string outgoing_;
    ControlReceiver receiver_;
    std::shared_ptr<LinkStop> stop_;
    bool control_open_ = true;
};

// Every link thread of the process, by the runtime it was started for, until joined.
class LinkThreads {
public:
    ~LinkThreads() { stop(nullptr); }

    void add(const InProcessRuntime* owner, std::thread thread, std::shared_ptr<LinkStop> stop) {
        std::vector<std::thread> finished;
        {
            std::lock_guard lk(mu_);
            // Links that ended by themselves are joined here, so that the list stays short.
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->stop->ended.load() && it->thread.get_id() != std::this_thread::get_id()) {
                    finished.push_back(std::move(it->thread));
                    it = entries_.erase(it);
                } else {
                    ++it;
                }
            }
            entries_.push_back(Entry{owner, std::move(thread), std::move(stop)});
        }
        for (auto& t : finished) t.join();
    }

    // The links of `owner`, or every link without one.
    void stop(const InProcessRuntime* owner) {
        std::vector<Entry> stopping;
        {
            std::lock_guard lk(mu_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                const bool mine = owner == nullptr || it->owner == owner;
                if (mine) it->stop->request();
                if ((mine || it->stop->ended.load()) && it->thread.get_id() != std::this_thread::get_id()) {
                    stopping.push_back(std::move(*it));
                    it = entries_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& e : stopping) e.thread.join();
    }

private:
    struct Entry {
        const InProcessRuntime* owner;
        std::thread thread;
        std::shared_ptr<LinkStop> stop;
    };
    std::mutex mu_;
    std::vector<Entry> entries_;
};

LinkThreads& link_threads() {
    static LinkThreads threads;
    return threads;
}

}  // namespace

void start_worker_link(const std::shared_ptr<InProcessRuntime>& runtime, std::string session_id,
                       std::shared_ptr<WorkerFeed> feed, WorkerHandshake handshake, ControlReceiver receiver) {
    follow_worker(runtime->state(), session_id, feed->generation);
    // Blocking reads would keep the link from its control requests.
    (void)platform::set_nonblocking(handshake.socket.get());
    auto stop = std::make_shared<LinkStop>();
    auto link = std::make_unique<Link>(runtime, std::move(session_id), std::move(feed), std::move(handshake),
                                       std::move(receiver), stop);
    LinkThreads& threads = link_threads();
    std::thread thread([link = std::move(link), stop] {
        link->run();
        stop->end();
    });
    threads.add(runtime.get(), std::move(thread), std::move(stop));
}

void stop_worker_links(const InProcessRuntime* runtime) { link_threads().stop(runtime); }

void follow_worker(RuntimeState& state, const std::string& session_id, const std::string& generation) {
    (*state.followed_workers.lock())[session_id].insert(generation);
}

bool unfollow_worker(RuntimeState& state, const std::string& session_id, const std::string& generation) {
    auto followed = state.followed_workers.lock();
    auto it = followed->find(session_id);
    if (it == followed->end()) return true;
    it->second.erase(generation);
    if (!it->second.empty()) return false;
    followed->erase(it);
    return true;
}

bool worker_process_running(const protocol::WorkerIdentity& identity) {
    // Looked at again after the identity: it may have ended while that was read.
    return worker::identity_matches_live_worker(identity) && !platform::process_ended(identity.worker_pid);
}

bool worker_socket_accepts(const fs::path& socket_path) { return connect_unix(socket_path, std::nullopt).has_value(); }

std::optional<std::uint32_t> worker_listening_at(const fs::path& socket_path) {
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    auto fd = platform::connect_unix_socket(socket_path, {.deadline = Clock::now() + kConnectLimit, .same_user = true});
    if (!fd) return std::nullopt;
    struct ucred peer {};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer || peer.pid <= 1)
        return std::nullopt;
    auto args = platform::process_arguments(peer.pid);
    if (!args || std::find(args->begin(), args->end(), "--session-worker") == args->end()) return std::nullopt;
    return static_cast<std::uint32_t>(peer.pid);
}

}  // namespace tavrin::runtime
