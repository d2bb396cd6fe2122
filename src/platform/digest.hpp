// Content digests: SHA-256 for files and records, SipHash-1-3 for request forms.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::platform {

/// Sets the crypto library up for the whole life of the process, without the clean-up it would
/// otherwise run at exit: a program whose threads may still hash or draw random numbers while
/// it exits (a daemon's watchers and pools) must not have the library's state torn down under
/// them. Called first thing in `main`.
void init_crypto_for_process();

/// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

/// Incremental SHA-256, for data that arrives in pieces (files read in
/// blocks). After final_hex() the object starts over as if new.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    /// The 32-byte digest of everything given since construction or the last final.
    std::string final_bytes();
    std::string final_hex();

private:
    void* ctx_;  // EVP_MD_CTX*, kept opaque to spare includers the OpenSSL headers
};

/// SipHash-1-3 with the all-zero key.
std::uint64_t siphash13(std::string_view bytes);

/// SipHash-1-3 with the all-zero key over the length of `bytes` as 8
/// little-endian bytes followed by the bytes themselves: the hash of a
/// request's canonical form.
std::uint64_t siphash13_hashed_form(std::string_view bytes);

/// 16 lower-case hexadecimal digits, most significant first.
std::string hex16(std::uint64_t value);

}  // namespace tavrin::platform
