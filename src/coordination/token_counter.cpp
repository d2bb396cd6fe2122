/*
 * Counts the tokens of a text, either exactly with the o200k_base encoder or by an estimate from
 * its byte length, and hands out counters by name. resolve_tokenizer wraps the chosen counter in a
 * CachedCounter, so a call hashes the bytes, looks the digest up and asks the wrapped counter only
 * on a miss. The cache is the one state that changes after construction; its mutex covers both the
 * map and the broken flag.
 */
#include "coordination/token_counter.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "coordination/o200k_encoder.hpp"
#include "platform/digest.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace tavrin::coordination {

std::string TokenError::message() const {
    if (kind_ == Kind::Unsupported)
        return "unsupported tokenizer " + text_ + "; use o200k_base / gpt-4o (exact) or density-4.0 (estimated)";
    return "tokenizer failed: " + text_;
}

TokenResult<std::uint64_t> O200kCounter::count_text(std::string_view text) const {
    std::uint64_t total = 0;
    O200kPieces pieces(text);
    std::string_view piece;
    while (pieces.next(piece)) total += count_piece(piece);
    return total;
}

TokenResult<std::uint64_t> O200kCounter::count_bytes(std::string_view bytes) const {
    if (platform::is_valid_utf8(bytes)) return count_text(bytes);
    return count_text(platform::from_utf8_lossy(bytes));
}

// Scaling before dividing rounds up in whole numbers: 4 bytes give 7999 / 4000 = 1, 5 bytes give
// 8999 / 4000 = 2. Both steps stop at the largest 64-bit value, since a wrapped product would turn
// a huge length into a small count.
std::uint64_t DensityCounter::estimate(std::uint64_t n) {
    if (n == 0) return 0;
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    std::uint64_t scaled = n > kMax / 1000 ? kMax : n * 1000;
    std::uint64_t rounded = scaled > kMax - 3999 ? kMax : scaled + 3999;
    return rounded / 4000;
}

TokenResult<std::uint64_t> DensityCounter::count_text(std::string_view text) const { return estimate(text.size()); }

TokenResult<std::uint64_t> DensityCounter::count_bytes(std::string_view bytes) const { return estimate(bytes.size()); }

namespace {
// Past this many entries an insert empties the cache first.
constexpr std::size_t kCacheLimit = 2048;
}  // namespace

std::size_t CachedCounter::DigestHash::operator()(const std::string& digest) const {
    // The key is already a uniformly distributed digest.
    std::size_t h = 0;
    std::memcpy(&h, digest.data(), std::min(sizeof h, digest.size()));
    return h;
}

CachedCounter::CachedCounter(std::unique_ptr<TokenCounter> inner) : inner_(std::move(inner)) {}

// Text and bytes share one set of keys, so an entry made by either method serves both.
TokenResult<std::uint64_t> CachedCounter::count_text(std::string_view text) const { return count_bytes(text); }

TokenResult<std::uint64_t> CachedCounter::count_bytes(std::string_view bytes) const {
    platform::Sha256 sha;
    sha.update(bytes);
    std::string key = sha.final_bytes();
    {
        std::lock_guard lock(mutex_);
        if (!broken_ && !cache_.empty()) {
            auto it = cache_.find(key);
            if (it != cache_.end()) return it->second;
        }
    }
    // Counting runs unlocked, so two threads that miss on the same digest may both count it;
    // insert_or_assign then lets the second overwrite the first.
    auto counted = inner_->count_bytes(bytes);
    if (!counted) return counted;
    std::lock_guard lock(mutex_);
    if (!broken_) {
        try {
            if (cache_.size() > kCacheLimit) cache_.clear();
            cache_.insert_or_assign(std::move(key), *counted);
        } catch (...) {
            // A failed insert may leave the map half-changed: stop using it, but still count.
            broken_ = true;
        }
    }
    return counted;
}

std::size_t CachedCounter::cached_entries() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

TokenResult<std::unique_ptr<TokenCounter>> resolve_tokenizer(std::optional<std::string_view> name) {
    static constexpr std::array<std::string_view, 8> kExact = {"o200k_base", "gpt-4o", "gpt-4o-mini", "gpt-4.1",
                                                               "gpt-4.5",    "o1",     "o3",          "o4"};
    static constexpr std::array<std::string_view, 3> kEstimate = {"density-4.0", "estimated", "gpt-4o-density"};
    // A missing name means the default, but a name that is given and blank is refused.
    std::string_view trimmed = platform::trim_unicode_space(name.value_or("o200k_base"));
    if (trimmed.empty()) return unexpected(TokenError::Unsupported(""));
    // Only the comparison uses the lower-cased copy: GPT-4o matches gpt-4o, while an unknown Foo
    // is reported as Foo.
    const std::string lowered = platform::ascii_lower(trimmed);
    for (std::string_view n : kExact)
        if (lowered == n) return std::unique_ptr<TokenCounter>(new CachedCounter(std::make_unique<O200kCounter>()));
    for (std::string_view n : kEstimate)
        if (lowered == n) return std::unique_ptr<TokenCounter>(new CachedCounter(std::make_unique<DensityCounter>()));
    return unexpected(TokenError::Unsupported(std::string(trimmed)));
}

}  // namespace tavrin::coordination
