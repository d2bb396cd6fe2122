/*
 * Gathers facts about the running Linux host from system calls and two /proc text files, and hands
 * out the built-in commit in full or shortened. The /proc parsers take text, not paths, and share
 * one line walker whose callback decides when to stop. A source that cannot be read becomes
 * "unknown" or zero instead of an error.
 */
#include "metrics/machine_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/build_info.hpp"
#include "platform/utf8.hpp"

namespace tavrin::metrics {

namespace {

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // A file that did not open gives an empty string, in which the parsers simply find no entries.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string_view trim_ascii(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// "key<spaces/tabs>: value" lines of the /proc text files.
template <class Fn>
void for_each_entry(std::string_view text, Fn&& fn) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // Advanced before the colon check, so that skipping a line without a colon still moves on.
        start = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!fn(trim_ascii(line.substr(0, colon)), trim_ascii(line.substr(colon + 1)))) return;
    }
}

}  // namespace

CpuFacts cpu_facts_from_cpuinfo(std::string_view text) {
    CpuFacts facts;
    for_each_entry(text, [&](std::string_view key, std::string_view value) {
        if (key == "processor") ++facts.processors;
        // The first non-empty name wins, and it is copied because the view points into text that
        // may be a temporary.
        if (key == "model name" && !facts.brand && !value.empty()) facts.brand = std::string(value);
        return true;
    });
    return facts;
}

std::uint64_t mem_total_from_meminfo(std::string_view text) {
    std::uint64_t bytes = 0;
    for_each_entry(text, [&](std::string_view key, std::string_view value) {
        if (key != "MemTotal") return true;
        std::uint64_t kib = 0;
        std::size_t i = 0;
        for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
            // Stops before the next digit could overflow: 1844674407370955160 still passes, as ten
            // times it plus 9 fits in 64 bits. Stopping here leaves the result 0.
            if (kib > (UINT64_MAX - 9) / 10) return false;
            kib = kib * 10 + static_cast<std::uint64_t>(value[i] - '0');
        }
        // The figure is in kibibytes, so "16384 kB" gives 16777216 bytes; no digits, or a product
        // too large, leaves 0.
        if (i > 0 && kib <= UINT64_MAX / 1024) bytes = kib * 1024;
        return false;
    });
    return bytes;
}

MachineInfo MachineInfo::capture() {
    MachineInfo info;
    info.os = "linux";
    struct utsname names {};
    const bool have_names = ::uname(&names) == 0;
    info.arch = have_names ? platform::from_utf8_lossy(names.machine) : "unknown";

    char host[256] = {};
    // The last byte is held back and stays zero, so a truncated name is still terminated.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        info.hostname = platform::from_utf8_lossy(host);
    } else {
        info.hostname = "unknown";
    }

    const CpuFacts cpu = cpu_facts_from_cpuinfo(slurp("/proc/cpuinfo"));
    info.cpu_brand = cpu.brand ? platform::from_utf8_lossy(*cpu.brand) : "unknown";
    info.cpu_cores = cpu.processors;
    info.total_memory_bytes = mem_total_from_meminfo(slurp("/proc/meminfo"));
    return info;
}

json::ReadResult<MachineInfo> machine_info_from_text(std::string_view text) {
    return json::read_text<MachineInfo>(text);
}

std::optional<std::string> source_revision() {
    const std::string_view commit = platform::build_commit();
    if (commit.empty() || commit.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
    return std::string(commit);
}

std::optional<std::string> short_source_revision() {
    auto full = source_revision();
    // The size check matters because resize would pad a shorter string with NUL characters.
    if (full && full->size() > 7) full->resize(7);
    return full;
}

}  // namespace tavrin::metrics
