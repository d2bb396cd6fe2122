#include "runtime/schedule_delay.hpp"

#include <algorithm>

namespace tavrin::runtime {

std::uint64_t read_schedule_delay_ms(const std::filesystem::path& data_dir) {
    const OptimisationControl control = metrics::load_control(data_dir);
    if (!control.apply_optimisations) return 0;
    // A larger value was not written by a pass (a hand edit, a damaged file): it must not hold
    // every start for hours.
    return std::min(control.schedule_delay_ms, kMaxScheduleDelayMs);
}

}  // namespace tavrin::runtime
