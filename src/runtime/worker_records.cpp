#include "runtime/worker_records.hpp"

#include <string>

namespace tavrin::runtime {

namespace {

const protocol::ExecutionEvent* event_of(const protocol::ServerMessage& message) {
    if (const auto* e = std::get_if<protocol::WorkerEventMessage>(&message)) return &e->event;
    if (const auto* o = std::get_if<protocol::WorkerOutput>(&message)) return &o->event;
    return nullptr;
}

bool starts_generation(const protocol::ExecutionEvent& e, std::string_view generation) {
    if (e.type != "process.started" || !e.payload.is_object()) return false;
    auto it = e.payload.find("generation");
    return it != e.payload.end() && it->is_string() && it->get_ref<const std::string&>() == generation;
}

}  // namespace

protocol::ExecutionState completion_state(const nlohmann::json& payload) {
    std::string status;
    if (payload.is_object()) {
        auto it = payload.find("status");
        if (it != payload.end() && it->is_string()) status = it->get<std::string>();
    }
    if (status == "failed") return protocol::ExecutionState::Failed;
    if (status == "canceled" || status == "cancelled") return protocol::ExecutionState::Canceled;
    if (status == "timed_out") return protocol::ExecutionState::TimedOut;
    return protocol::ExecutionState::Completed;
}

GenerationRecords select_generation_records(const std::vector<protocol::ServerMessage>& spool,
                                            std::string_view generation, std::uint64_t after_sequence) {
    // A worker of this version names its generation on every record, so once one record does,
    // the records that name none are never its own.
    bool named = false;
    for (const auto& record : spool) {
        if (const auto& g = protocol::record_generation(record); g && *g == generation) {
            named = true;
            break;
        }
    }

    GenerationRecords out;
    bool in_legacy_run = false;  // found its unnamed "process.started"
    bool over = false;           // its completion has been taken
    for (const auto& record : spool) {
        const protocol::ExecutionEvent* e = event_of(record);
        if (e == nullptr) continue;
        const auto& g = protocol::record_generation(record);
        if (g ? *g != generation : named) {
            ++out.passed_over;
            continue;
        }
        if (!g) {
            // A worker numbers its records one after another: within its run, a record whose
            // number does not follow the last one taken is another worker's.
            if (!in_legacy_run) {
                if (!starts_generation(*e, generation)) {
                    ++out.passed_over;
                    continue;
                }
                in_legacy_run = true;
            } else if (e->sequence != out.last_sequence + 1) {
                if (e->sequence != out.last_sequence) ++out.passed_over;
                continue;
            }
        }
        if (over) continue;
        // The same record spooled twice (an append retried after it reached the disk).
        if (out.any() && e->sequence <= out.last_sequence) continue;
        out.last_sequence = e->sequence;
        if (e->type == "process.started") out.started = true;
        if (e->type == "session.completed") {
            out.completed = completion_state(e->payload);
            over = true;
        }
        if (e->sequence > after_sequence) out.records.push_back(record);
    }
    return out;
}

}  // namespace tavrin::runtime
