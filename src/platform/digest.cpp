/*
 * Computes SHA-256 through OpenSSL and SipHash-1-3 with its own code, and formats 64-bit values as
 * hexadecimal. A Sha256 object owns one OpenSSL context, handed over by pointer on a move and
 * started afresh after each final, so one object can hash several messages in turn. The SipHash
 * functions instead use a local SipHash13 for a single message, because finish changes its state
 * without resetting it.
 */
#include "platform/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "platform/ids.hpp"

namespace tavrin::platform {

void init_crypto_for_process() { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

namespace {

// The caller owns the returned context and must free it.
EVP_MD_CTX* new_sha256_ctx() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Only allocation failure can make these fail; treat it as running out of memory.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
    return ctx;
}

// Gathers input into 64-bit words, carrying a partial word between calls, so that the split into
// writes does not affect the hash. Each full word gets one round and finish runs three.
class SipHash13 {
public:
    void write(const unsigned char* p, std::size_t n) {
        total_ += n;
        while (n > 0) {
            // The first byte goes lowest, whatever the machine's byte order: 01 02 becomes 0x0201.
            tail_ |= static_cast<std::uint64_t>(*p++) << (8 * ntail_);
            --n;
            if (++ntail_ == 8) {
                compress(tail_);
                tail_ = 0;
                ntail_ = 0;
            }
        }
    }

    std::uint64_t finish() {
        // At most 7 bytes are pending, so the top byte is free for the total length modulo 256; a
        // 256-byte input puts 0 there.
        compress(tail_ | (static_cast<std::uint64_t>(total_ & 0xFF) << 56));
        v2_ ^= 0xFF;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    // `b` must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

    void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }

    void compress(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }

    // The key is all zeros, so the initial state is the bare constants.
    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;
    std::size_t ntail_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace

std::string sha256_hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.final_hex();
}

Sha256::Sha256() : ctx_(new_sha256_ctx()) {}

Sha256::~Sha256() {
    if (ctx_ != nullptr) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

// The null pointer marks the source as moved-from, which keeps two destructors from freeing one
// context.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        if (ctx_ != nullptr) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void Sha256::update(std::string_view data) {
    // A moved-from object is usable again, as if new.
    if (ctx_ == nullptr) ctx_ = new_sha256_ctx();
    if (!data.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::final_bytes() {
    // A moved-from object therefore yields the digest of empty input.
    if (ctx_ == nullptr) ctx_ = new_sha256_ctx();
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    // A finalised context takes no more data until it is initialised again; doing it here lets the
    // next update begin a new message.
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
    return std::string(reinterpret_cast<const char*>(md), n);
}

std::string Sha256::final_hex() { return hex_lower(final_bytes()); }

std::uint64_t siphash13(std::string_view bytes) {
    SipHash13 h;
    h.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return h.finish();
}

std::uint64_t siphash13_hashed_form(std::string_view bytes) {
    // Spells the length out byte by byte, lowest first, so the hash is the same on every byte
    // order: "ab" is hashed as 02, seven zero bytes, then 61 62.
    unsigned char len[8];
    std::uint64_t n = bytes.size();
    for (unsigned char& b : len) {
        b = static_cast<unsigned char>(n & 0xFF);
        n >>= 8;
    }
    SipHash13 h;
    h.write(len, sizeof len);
    h.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return h.finish();
}

std::string hex16(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Fills from the right and always writes all 16 places, so leading zeros are kept: 255 gives
    // "00000000000000ff".
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[value & 15];
        value >>= 4;
    }
    return out;
}

}  // namespace tavrin::platform
