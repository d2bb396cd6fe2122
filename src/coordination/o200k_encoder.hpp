// The o200k_base byte-pair encoder behind O200kCounter: the rank table, loaded once per process
// from the embedded text, the pre-tokenizer and the merging.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::coordination::o200k {

inline constexpr std::string_view kEndOfText = "<|endoftext|>";
inline constexpr std::string_view kEndOfPrompt = "<|endofprompt|>";

/// End of the pre-tokenizer piece that starts at `pos` (< text.size()) of a text holding no
/// special-token text. The piece is never empty.
std::size_t piece_end(std::string_view text, std::size_t pos);

/// Tokens the byte-pair merging makes of one pre-tokenizer piece (special-token texts are not
/// recognised here). Builds the encoder on first use.
std::uint64_t merge_count(std::string_view piece);

/// The merging used for long pieces, applied whatever the length: for tests, which hold it to
/// the same counts as the short-piece merging.
std::uint64_t merge_count_long(std::string_view piece);

/// Builds the encoder now if no count has yet: the first-use cost, paid up front.
void load();

/// How many tokens the loaded table holds, and the rank of a token's bytes (-1 when it is not a
/// token): for tests and benchmarks.
std::size_t table_size();
std::int64_t rank_of(std::string_view bytes);

}  // namespace tavrin::coordination::o200k
