/*
 * Lets one request at a time hold a scope and key: reserve takes the slot or waits for it, and the
 * Hold it returns calls release when destroyed.
 */
#include "runtime/idempotency_gate.hpp"

namespace tavrin::runtime {

std::optional<IdempotencyGate::Hold> IdempotencyGate::reserve(std::string_view scope, std::string_view key,
                                                              std::string_view request_hash) {
    // The scope never holds a NUL, so scope and key cannot run into each other.
    std::string name(scope);
    name.push_back('\0');
    name.append(key);
    std::unique_lock lk(mu_);
    Slot& slot = slots_[name];
    if (slot.held) {
        if (slot.request_hash != request_hash) return std::nullopt;
        // The count keeps release from erasing the slot while this thread still refers to it.
        ++slot.waiting;
        freed_.wait(lk, [&] { return !slot.held; });
        --slot.waiting;
    }
    slot.held = true;
    slot.request_hash = std::string(request_hash);
    return Hold(this, std::move(name));
}

void IdempotencyGate::release(const std::string& name) {
    {
        std::lock_guard lk(mu_);
        auto it = slots_.find(name);
        if (it == slots_.end()) return;
        it->second.held = false;
        if (it->second.waiting == 0) slots_.erase(it);
    }
    // Waiters for different names share one condition variable, so all are woken and each rechecks
    // its own slot.
    freed_.notify_all();
}

}  // namespace tavrin::runtime
