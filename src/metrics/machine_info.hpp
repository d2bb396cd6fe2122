// The description of the host that reports and evidence embed, and the source revision of the
// directory the program runs in.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/client.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::metrics {

struct MachineInfo {
    std::string os;
    std::string arch;
    std::string hostname;
    std::string cpu_brand;
    protocol::Usize cpu_cores;
    std::uint64_t total_memory_bytes = 0;

    bool operator==(const MachineInfo& other) const {
        return os == other.os && arch == other.arch && hostname == other.hostname && cpu_brand == other.cpu_brand &&
               cpu_cores.value == other.cpu_cores.value && total_memory_bytes == other.total_memory_bytes;
    }

    static constexpr std::string_view json_name = "MachineInfo";
    template <class = void>
    static const auto& json_fields() {
        using T = MachineInfo;
        static const auto f = json::fields(
            json::field("os", &T::os), json::field("arch", &T::arch), json::field("hostname", &T::hostname),
            json::field("cpu_brand", &T::cpu_brand), json::field("cpu_cores", &T::cpu_cores),
            json::field("total_memory_bytes", &T::total_memory_bytes));
        return f;
    }

    /// The running host: "linux", the kernel's machine name, its host name ("unknown" when it
    /// cannot be read), the first processor's model name ("unknown" when none is listed), the
    /// processors listed and the total memory. Never fails; text is made valid UTF-8.
    static MachineInfo capture();
};

/// Reads a `MachineInfo` from JSON text: all six members required, a repeated one refused;
/// failures carry their position.
json::ReadResult<MachineInfo> machine_info_from_text(std::string_view text);

/// What `capture` takes from the text of /proc/cpuinfo: the first "model name" (trimmed) and
/// the number of "processor" entries.
struct CpuFacts {
    std::optional<std::string> brand;
    std::uint64_t processors = 0;
};
CpuFacts cpu_facts_from_cpuinfo(std::string_view text);

/// MemTotal of /proc/meminfo text, in bytes; 0 when absent or unreadable.
std::uint64_t mem_total_from_meminfo(std::string_view text);

/// The commit this program was built from (40 hexadecimal digits, as `version` shows it), or
/// nothing when it was built outside a checkout. Reports name it rather than whatever
/// repository the process happens to run in.
std::optional<std::string> source_revision();

/// The same commit in short form, its first 7 hexadecimal digits (`git rev-parse --short`),
/// for records that name it to a reader rather than a tool.
std::optional<std::string> short_source_revision();

}  // namespace tavrin::metrics
