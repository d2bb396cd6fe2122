/*
 * Checks the status moves of a session and turns the legacy records into JSON and back. transition
 * asks can_transition before it touches a status and reports a refused move with both ends. The
 * three hand-written codecs read through read_lenient, which accepts an object or an array.
 * Writing has two paths that both drop a session's environment: write_record goes straight to text
 * and keeps floats short, while record_value builds a JSON value.
 */
#include "protocol/legacy.hpp"

#include <charconv>
#include <cmath>

#include "protocol/diagnostic.hpp"

namespace tavrin::protocol {

std::string_view variant_name(SessionStatus s) {
    switch (s) {
        case SessionStatus::Created:
            return "Created";
        case SessionStatus::Starting:
            return "Starting";
        case SessionStatus::Running:
            return "Running";
        case SessionStatus::WaitingForInput:
            return "WaitingForInput";
        case SessionStatus::Cancelling:
            return "Cancelling";
        case SessionStatus::Cancelled:
            return "Cancelled";
        case SessionStatus::TimedOut:
            return "TimedOut";
        case SessionStatus::Failed:
            return "Failed";
        case SessionStatus::Completed:
            return "Completed";
    }
    // The switch has no default label, so a compiler can warn about a status without a case. Only
    // a value outside the enumeration gets here, and its name is empty.
    return {};
}

bool can_transition(SessionStatus from, SessionStatus to) {
    using S = SessionStatus;
    switch (from) {
        case S::Created:
            // Only a session that was never started may go straight to Cancelled; from Starting
            // on, the way there leads through Cancelling.
            return to == S::Starting || to == S::Cancelled;
        case S::Starting:
            return to == S::Running || to == S::Cancelling || to == S::TimedOut || to == S::Failed;
        case S::Running:
            return to == S::WaitingForInput || to == S::Cancelling || to == S::TimedOut || to == S::Failed ||
                   to == S::Completed;
        case S::WaitingForInput:
            return to == S::Running || to == S::Cancelling || to == S::TimedOut || to == S::Failed ||
                   to == S::Completed;
        case S::Cancelling:
            // A run can still fail or complete while it is being cancelled, so those ends stay
            // open, but it cannot return to Running.
            return to == S::Cancelled || to == S::Failed || to == S::Completed;
        // These four have to stay the same set as in is_final, which states the rule a second
        // time.
        case S::Cancelled:
        case S::TimedOut:
        case S::Failed:
        case S::Completed:
            return false;
    }
    return false;
}

std::string TransitionError::message() const { return transition_error_message(variant_name(from), variant_name(to)); }

std::optional<TransitionError> transition(SessionStatus& status, SessionStatus to) {
    // The error copies the old status and nothing has been written yet, so a refused move such as
    // Completed to Running leaves `status` at Completed.
    if (!can_transition(status, to)) return TransitionError{status, to};
    status = to;
    return std::nullopt;
}

double f32_shortest_as_f64(float v) {
    if (!std::isfinite(v)) return static_cast<double>(v);
    // The shortest decimal of a float has at most 9 significant digits, so the double
    // nearest to it prints back as the same digits.
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same float. It
    // writes no terminator, so `end` marks the length. For 0.2f the text is "0.2" and the result
    // 0.2, where a plain cast would give 0.20000000298023224.
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    double d = 0;
    std::from_chars(buf, end, d);
    return d;
}

json::ReadResult<ExecutionEvent> decode_execution_event(const nlohmann::json& value) {
    return json::decode<ExecutionEvent>(value);
}

json::ReadResult<LegacySession> decode_legacy_session(const nlohmann::json& value) {
    return json::decode<LegacySession>(value);
}

// ExecutionEvent has no hand-written codec, so the marks in its json_fields decide the output.
std::string execution_event_text(const ExecutionEvent& event) { return json::to_compact(event); }

std::string legacy_session_print_text(const LegacySession& session) {
    json::StringSink sink;
    json::Writer w(sink, json::Writer::Layout::Pretty);
    json::Codec<LegacySession>::write(w, session);
    // A member of a local is not moved implicitly on return; without std::move the whole text
    // would be copied.
    return std::move(sink.out);
}

std::string legacy_sessions_print_text(const std::vector<LegacySession>& sessions) {
    json::StringSink sink;
    json::Writer w(sink, json::Writer::Layout::Pretty);
    json::Codec<std::vector<LegacySession>>::write(w, sessions);
    return std::move(sink.out);
}

}  // namespace tavrin::protocol

namespace tavrin::json {

namespace {

using protocol::LegacySession;
using protocol::ResourceLimits;
using protocol::ResourceUsage;

/// Object form by the record's rules; in the array form every field must be present unless
/// `tail_defaults` lets defaulted fields at the end be missing.
template <class T>
T read_lenient(Reader& r, bool tail_defaults) {
    T out{};
    const std::string desc = struct_description<T>();
    if (r.begin_record(desc) == Reader::Form::Object) {
        read_record_members(r, out);
        return out;
    }
    if (tail_defaults) {
        read_record_elements(r, out, desc);
        return out;
    }
    const auto& fs = T::json_fields();
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fs)>>;
    detail::for_each_field(fs, [&](const auto& f, std::size_t i) {
        // Elements are matched to fields by position, so at a missing one `i` is also the number
        // already read. Three elements for ResourceUsage stop at i = 3 with a text ending in "with
        // 4 elements". fail_length must not return, or the next statement would read an element
        // that is not there.
        if (!r.next_element()) {
            r.end_array();
            detail::fail_length(r, i, desc + " with " + std::to_string(n) + " elements");
        }
        detail::read_field_value(r, out, f);
    });
    r.end_array();
    return out;
}

// The member's type picks the branch at compile time. A nested record takes the last one and
// reaches its own codec, so the floats inside a session's limits and usage stay short too.
template <class M>
void write_member(Writer& w, const M& m) {
    if constexpr (std::is_same_v<M, float>) {
        w.f64(protocol::f32_shortest_as_f64(m));
    } else if constexpr (std::is_same_v<M, std::optional<float>>) {
        if (m)
            w.f64(protocol::f32_shortest_as_f64(*m));
        else
            w.null();
    } else {
        Codec<M>::write(w, m);
    }
}

// Compares the record's json_name, not its C++ type name: renaming either string here or in the
// header would put the environment back into the output.
bool skipped(std::string_view record, std::string_view field) { return record == "Session" && field == "environment"; }

template <class T>
void write_record(Writer& w, const T& v) {
    w.begin_object();
    detail::for_each_field(T::json_fields(), [&](const auto& f, std::size_t) {
        if (skipped(T::json_name, f.name)) return;
        w.key(f.name);
        write_member(w, v.*(f.member));  // every member is written, none as null
    });
    w.end_object();
}

// Floats do not pass through f32_shortest_as_f64 here, and nlohmann::json sorts object keys, so
// declaration order is lost as well.
template <class T>
nlohmann::json record_value(const T& v) {
    auto o = nlohmann::json::object();
    detail::for_each_field(T::json_fields(), [&](const auto& f, std::size_t) {
        if (skipped(T::json_name, f.name)) return;
        const auto& m = v.*(f.member);
        o[std::string(f.name)] = Codec<std::remove_cvref_t<decltype(m)>>::to_value(m);
    });
    return o;
}

}  // namespace

// `enforced` is the last field and has a default, so the array [null, null, null] is accepted and
// reads as not enforced.
ResourceLimits Codec<ResourceLimits>::read(Reader& r) { return read_lenient<ResourceLimits>(r, true); }
void Codec<ResourceLimits>::write(Writer& w, const ResourceLimits& v) { write_record(w, v); }
nlohmann::json Codec<ResourceLimits>::to_value(const ResourceLimits& v) { return record_value(v); }

ResourceUsage Codec<ResourceUsage>::read(Reader& r) { return read_lenient<ResourceUsage>(r, false); }
void Codec<ResourceUsage>::write(Writer& w, const ResourceUsage& v) { write_record(w, v); }
nlohmann::json Codec<ResourceUsage>::to_value(const ResourceUsage& v) { return record_value(v); }

// The defaults of `environment` and `metadata` help only the object form; an array needs all 20
// elements.
LegacySession Codec<LegacySession>::read(Reader& r) { return read_lenient<LegacySession>(r, false); }
void Codec<LegacySession>::write(Writer& w, const LegacySession& v) { write_record(w, v); }
nlohmann::json Codec<LegacySession>::to_value(const LegacySession& v) { return record_value(v); }

}  // namespace tavrin::json
