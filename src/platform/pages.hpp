// Memory taken from the system in whole pages and given back to it as soon as it is let go,
// whatever state the heap is in: for stores that grow to hundreds of megabytes and shrink again,
// whose freed space a heap would keep among its live allocations.
#pragma once
#include <cstddef>
#include <optional>

namespace tavrin::platform {

/// The system's page size.
std::size_t page_size();

/// A run of private, zero-filled pages. Pages cost memory only once written. A forked child does
/// not get them.
class PageRun {
public:
    PageRun() = default;
    /// At least `size` bytes, in whole pages; none when the system refuses.
    static std::optional<PageRun> map(std::size_t size);
    ~PageRun();
    PageRun(PageRun&& other) noexcept;
    PageRun& operator=(PageRun&& other) noexcept;
    PageRun(const PageRun&) = delete;
    PageRun& operator=(const PageRun&) = delete;

    char* data() const { return base_; }
    std::size_t size() const { return size_; }

private:
    PageRun(char* base, std::size_t size) : base_(base), size_(size) {}
    void unmap();

    char* base_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tavrin::platform
