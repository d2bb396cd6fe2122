// bench/run's tokenizer_o200k row: times the o200k_base counter of the coordination library.
//
//   tavrin-count-tokens FILE [REPEAT]
//
// Prints one JSON line: the first-use load (the first count in the process builds the encoder),
// the token count of FILE and the median time of REPEAT counts of it, and one count of a 1 MiB
// run of letters.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "coordination/token_counter.hpp"

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tavrin-count-tokens FILE [REPEAT]\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tavrin-count-tokens: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const int repeat = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    tavrin::coordination::O200kCounter counter;
    auto t0 = std::chrono::steady_clock::now();
    (void)counter.count_text("x");
    const double load_ms = ms_since(t0);

    std::uint64_t tokens = 0;
    std::vector<double> runs;
    for (int i = 0; i < repeat; ++i) {
        t0 = std::chrono::steady_clock::now();
        tokens = counter.count_bytes(text).value();
        runs.push_back(ms_since(t0));
    }
    std::sort(runs.begin(), runs.end());

    std::string letters(1 << 20, 'a');
    std::uint32_t state = 12345;
    for (char& c : letters) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>('a' + (state >> 16) % 26);
    }
    t0 = std::chrono::steady_clock::now();
    const std::uint64_t letter_tokens = counter.count_text(letters).value();
    const double letters_ms = ms_since(t0);

    std::printf(
        "{\"load_ms\": %.3f, \"bytes\": %zu, \"tokens\": %llu, \"count_ms\": %.3f, "
        "\"letters_ms\": %.3f, \"letters_tokens\": %llu}\n",
        load_ms, text.size(), static_cast<unsigned long long>(tokens), runs[runs.size() / 2], letters_ms,
        static_cast<unsigned long long>(letter_tokens));
    return 0;
}
