#include "platform/pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace tavrin::platform {

std::size_t page_size() {
    static const std::size_t size = [] {
        const long got = ::sysconf(_SC_PAGESIZE);
        return got > 0 ? static_cast<std::size_t>(got) : std::size_t{4096};
    }();
    return size;
}

std::optional<PageRun> PageRun::map(std::size_t size) {
    const std::size_t page = page_size();
    if (size == 0) size = page;
    size = (size + page - 1) / page * page;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return std::nullopt;
#ifdef MADV_DONTFORK
    // A child forked to run a program has no use for them; copying their page tables would make
    // each spawn cost as much as the memory held.
    (void)::madvise(base, size, MADV_DONTFORK);
#endif
    return PageRun(static_cast<char*>(base), size);
}

PageRun::~PageRun() { unmap(); }

PageRun::PageRun(PageRun&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageRun& PageRun::operator=(PageRun&& other) noexcept {
    if (this != &other) {
        unmap();
        base_ = std::exchange(other.base_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void PageRun::unmap() {
    if (base_ != nullptr) (void)::munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
}

}  // namespace tavrin::platform
