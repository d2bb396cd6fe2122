#include "runtime/durable/journal_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fs.hpp"

namespace tavrin::runtime::durable {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Lines handed over while the file was busy; written together by the next leader. The pieces
// point into the producers' own buffers, which stay put while their producers wait.
struct Batch {
    std::vector<std::string_view> pieces;
    std::uint64_t end = 0;  // where the file ends after the batch, once written
    bool done = false;
    std::optional<DurableError> error;
};

// Writes every piece, in order, with as few system calls as the descriptor allows.
DurableResult<void> write_pieces(int fd, std::vector<std::string_view> pieces) {
    std::size_t first = 0;
    while (first < pieces.size()) {
        iovec iov[64];
        int count = 0;
        for (std::size_t i = first; i < pieces.size() && count < 64; ++i) {
            if (pieces[i].empty()) continue;
            iov[count++] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
        }
        if (count == 0) return {};
        const ssize_t n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(DurableError::io_errno(errno));
        }
        if (n == 0) return unexpected(DurableError::io("failed to write whole buffer"));
        auto left = static_cast<std::size_t>(n);
        while (first < pieces.size() && left >= pieces[first].size()) {
            left -= pieces[first].size();
            ++first;
        }
        if (left > 0) pieces[first].remove_prefix(left);
    }
    return {};
}

struct Journal {
    std::mutex mu;
    std::condition_variable cv;
    // Touched only by the leader (busy) or under mu while nobody leads.
    platform::UniqueFd fd;
    std::uint64_t size = 0;       // where the next batch begins
    bool directory_owed = false;  // the file is new: its directory entry is not yet durable
    bool busy = false;
    std::shared_ptr<Batch> gathering;
    Clock::time_point last_use = Clock::now();
    std::size_t users = 0;   // producers between submit() and wait(); guarded by the map's mutex
    std::string session_id;  // set before first use, never changed
};

}  // namespace

struct JournalWriter::Impl {
    Impl(DurableStore s, Options o) : store(std::move(s)), options(o) {}

    DurableStore store;
    Options options;
    std::atomic<std::uint64_t> batches{0};
    std::atomic<std::size_t> open{0};
    mutable std::mutex map_mu;
    std::map<std::string, std::shared_ptr<Journal>, std::less<>> journals;

    std::shared_ptr<Journal> acquire(std::string_view session_id) {
        std::lock_guard lk(map_mu);
        auto it = journals.find(session_id);
        if (it == journals.end()) {
            auto j = std::make_shared<Journal>();
            j->session_id = std::string(session_id);
            it = journals.emplace(std::string(session_id), std::move(j)).first;
        }
        ++it->second->users;
        return it->second;
    }

    void release(const std::shared_ptr<Journal>& j) {
        std::lock_guard lk(map_mu);
        --j->users;
    }

    void close_fd(Journal& j) {
        if (!j.fd) return;
        j.fd.reset();
        open.fetch_sub(1);
    }

    // Before a new descriptor is opened: closes the least recently used idle ones beyond the limit.
    void make_room() {
        if (open.load() < options.max_open) return;
        std::lock_guard lk(map_mu);
        while (open.load() >= options.max_open) {
            Journal* oldest = nullptr;
            for (auto& [id, j] : journals) {
                if (j->users != 0 || !j->fd) continue;
                if (!oldest || j->last_use < oldest->last_use) oldest = j.get();
            }
            if (!oldest) return;  // every open journal is in use: go above the limit for now
            std::lock_guard jl(oldest->mu);
            close_fd(*oldest);
        }
    }

    DurableResult<void> open_journal(Journal& j, const fs::path& path) {
        if (auto ok = store.check_directories(path); !ok) return ok;
        make_room();
        auto opened = platform::open_nofollow(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (!opened) return unexpected(DurableError::io(std::move(opened).error().message));
        platform::UniqueFd fd(*opened);
        (void)::fchmod(fd.get(), 0600);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return unexpected(DurableError::io_errno(errno));
        j.size = static_cast<std::uint64_t>(st.st_size);
        j.directory_owed = j.size == 0;
        j.fd = std::move(fd);
        open.fetch_add(1);
        return {};
    }

    // The leader's round: everything in `bytes` written and synced, or the file cut back.
    DurableResult<void> write_batch(Journal& j, std::string_view session_id, std::vector<std::string_view> pieces) {
        const fs::path path = store.events_path(session_id);
        if (!j.fd) {
            if (auto ok = open_journal(j, path); !ok) return ok;
        }
        if (j.size > 0) {
            // A crash in an earlier append can leave a last line without its line feed; start
            // on a fresh line so that the torn piece stays alone and the new lines stay readable.
            char last = '\n';
            ssize_t n;
            do {
                n = ::pread(j.fd.get(), &last, 1, static_cast<off_t>(j.size - 1));
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                const int err = errno;
                close_fd(j);
                return unexpected(DurableError::io_errno(err));
            }
            if (n == 1 && last != '\n') pieces.insert(pieces.begin(), std::string_view("\n"));
        }
        std::size_t size = 0;
        for (auto piece : pieces) size += piece.size();
        const std::uint64_t start = j.size;
        const auto undo = [&](DurableError error) -> DurableResult<void> {
            // Whatever reached the file of this batch goes: the producers hear of a failure, and
            // nothing a later sync covers may look as if this batch had succeeded.
            (void)::ftruncate(j.fd.get(), static_cast<off_t>(start));
            close_fd(j);
            return unexpected(std::move(error));
        };
        if (auto w = write_pieces(j.fd.get(), std::move(pieces)); !w) return undo(std::move(w).error());
        const auto sync = options.sync ? options.sync : ::fdatasync;
        if (sync(j.fd.get()) != 0) return undo(DurableError::io_errno(errno));
        if (j.directory_owed) {
            if (auto synced = platform::fsync_dir(path.parent_path()); !synced)
                return undo(DurableError::io(std::move(synced).error().message));
            j.directory_owed = false;
        }
        j.size = start + size;
        batches.fetch_add(1);
        return {};
    }
};

JournalWriter::JournalWriter(DurableStore store, Options options)
    : impl_(std::make_unique<Impl>(std::move(store), options)) {}

JournalWriter::~JournalWriter() = default;

struct JournalWriter::Pending::State {
    Impl* impl = nullptr;
    std::shared_ptr<Journal> journal;
    std::shared_ptr<Batch> batch;
    std::size_t piece = 0;
    bool waited = false;

    ~State() {
        if (impl && !waited) impl->release(journal);
    }
};

bool JournalWriter::Pending::done() const {
    if (!state_) return true;
    std::lock_guard lk(state_->journal->mu);
    return state_->batch->done;
}

namespace {

// The batch's pieces lie at the end of what it wrote, in the order they were handed over.
std::uint64_t piece_offset(const Batch& batch, std::size_t piece) {
    std::uint64_t later = 0;
    for (std::size_t i = piece; i < batch.pieces.size(); ++i) later += batch.pieces[i].size();
    return batch.end - later;
}

}  // namespace

JournalWriter::Pending::Outcome JournalWriter::Pending::outcome() const {
    Outcome out;
    if (!state_) return out;
    std::lock_guard lk(state_->journal->mu);
    out.error = state_->batch->error;
    if (!out.error) out.offset = piece_offset(*state_->batch, state_->piece);
    return out;
}

JournalWriter::Pending JournalWriter::submit(std::string_view session_id, std::string_view lines) {
    Pending out;
    if (lines.empty()) return out;
    auto state = std::make_shared<Pending::State>();
    state->journal = impl_->acquire(session_id);
    state->impl = impl_.get();
    {
        std::lock_guard lk(state->journal->mu);
        Journal& j = *state->journal;
        if (!j.gathering) j.gathering = std::make_shared<Batch>();
        state->batch = j.gathering;
        state->piece = state->batch->pieces.size();
        state->batch->pieces.push_back(lines);
    }
    out.state_ = std::move(state);
    return out;
}

DurableResult<void> JournalWriter::wait(Pending& pending, std::uint64_t* offset) {
    if (!pending.state_) return {};
    Pending::State& p = *pending.state_;
    Journal& j = *p.journal;
    {
        std::unique_lock lk(j.mu);
        while (!p.batch->done) {
            if (j.busy) {
                j.cv.wait(lk);
                continue;
            }
            // Nobody writes: lead the gathered batch, which holds our lines.
            auto batch = std::move(j.gathering);
            j.gathering.reset();
            j.busy = true;
            lk.unlock();
            auto written = impl_->write_batch(j, j.session_id, batch->pieces);
            lk.lock();
            batch->done = true;
            batch->end = j.size;
            if (written && j.fd) {
                // Where the appends really landed, should anyone else have written to the file.
                const off_t at = ::lseek(j.fd.get(), 0, SEEK_CUR);
                if (at >= 0) batch->end = static_cast<std::uint64_t>(at);
            }
            if (!written) batch->error = std::move(written).error();
            j.busy = false;
            j.last_use = Clock::now();
            j.cv.notify_all();
        }
    }
    p.waited = true;
    impl_->release(p.journal);
    if (p.batch->error) return unexpected(*p.batch->error);
    if (offset) *offset = piece_offset(*p.batch, p.piece);
    return {};
}

DurableResult<void> JournalWriter::append(std::string_view session_id, std::string_view lines, std::uint64_t* offset) {
    auto pending = submit(session_id, lines);
    return wait(pending, offset);
}

void JournalWriter::close(std::string_view session_id) {
    std::shared_ptr<Journal> j;
    {
        std::lock_guard lk(impl_->map_mu);
        auto it = impl_->journals.find(session_id);
        if (it == impl_->journals.end()) return;
        j = it->second;
    }
    {
        std::unique_lock jl(j->mu);
        j->cv.wait(jl, [&] { return !j->busy; });
        impl_->close_fd(*j);
    }
    std::lock_guard lk(impl_->map_mu);
    auto it = impl_->journals.find(session_id);
    if (it != impl_->journals.end() && it->second == j && j->users == 0) {
        {
            std::lock_guard jl(j->mu);
            impl_->close_fd(*j);
        }
        impl_->journals.erase(it);
    }
}

void JournalWriter::close_idle() {
    const auto now = Clock::now();
    std::lock_guard lk(impl_->map_mu);
    for (auto it = impl_->journals.begin(); it != impl_->journals.end();) {
        auto& j = it->second;
        if (j->users == 0 && now - j->last_use >= impl_->options.idle_after) {
            {
                std::lock_guard jl(j->mu);
                impl_->close_fd(*j);
            }
            it = impl_->journals.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t JournalWriter::open_count() const { return impl_->open.load(); }

std::uint64_t JournalWriter::batches() const { return impl_->batches.load(); }

}  // namespace tavrin::runtime::durable
