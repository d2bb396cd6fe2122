#include "runtime/schedule_delay.hpp"

#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;

namespace {

// A real record is a few hundred bytes; anything far larger is not one, and is not read whole
// on every execution start.
constexpr std::size_t kControlFileLimit = 1 << 20;

// The record reader also takes the array form of a record; the file holds objects only.
bool has_object_form(const nlohmann::json& value) {
    if (!value.is_object()) return false;
    for (const char* nested : {"gpu", "usage"}) {
        auto it = value.find(nested);
        if (it != value.end() && !it->is_object()) return false;
    }
    return true;
}

std::optional<OptimisationControl> read_control(const fs::path& path) {
    auto text = platform::read_file_limited(path, kControlFileLimit);
    if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
    auto value = json::parse(*text);
    if (!value || !has_object_form(*value)) return std::nullopt;
    // Read from the text itself, so that a repeated key is refused rather than overwritten.
    auto record = json::read_text<OptimisationControl>(*text);
    if (!record) return std::nullopt;
    return std::move(record).value();
}

}  // namespace

OptimisationControl OptimisationControl::default_record() {
    OptimisationControl c;
    c.updated_at = platform::now_utc();
    c.gpu.observed_at = c.updated_at;
    return c;
}

fs::path control_path(const fs::path& data_dir) { return data_dir / "optimisation_control.json"; }

OptimisationControl load_control(const fs::path& data_dir) {
    if (auto stored = read_control(control_path(data_dir))) return std::move(stored).value();
    return OptimisationControl::default_record();
}

std::uint64_t read_schedule_delay_ms(const fs::path& data_dir) {
    const OptimisationControl control = load_control(data_dir);
    return control.apply_optimisations ? control.schedule_delay_ms : 0;
}

}  // namespace tavrin::runtime
