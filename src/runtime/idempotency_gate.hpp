// Reservations of idempotency keys while their request runs, so that two requests carrying one
// key never both do the work: the second waits for the first to finish and then finds its
// stored answer.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::runtime {

class IdempotencyGate {
public:
    /// Holds one key's reservation; releasing it lets the next request with that key go on.
    class Hold {
    public:
        Hold(IdempotencyGate* gate, std::string slot) : gate_(gate), slot_(std::move(slot)) {}
        Hold(Hold&& other) noexcept : gate_(other.gate_), slot_(std::move(other.slot_)) { other.gate_ = nullptr; }
        Hold& operator=(Hold&& other) noexcept {
            if (this != &other) {
                if (gate_) gate_->release(slot_);
                gate_ = other.gate_;
                slot_ = std::move(other.slot_);
                other.gate_ = nullptr;
            }
            return *this;
        }
        Hold(const Hold&) = delete;
        ~Hold() {
            if (gate_) gate_->release(slot_);
        }

    private:
        IdempotencyGate* gate_;
        std::string slot_;
    };

    /// Waits while a request with the same scope, key and request hash runs, then reserves the
    /// key. None, at once, when the running request has a different hash: a conflict.
    std::optional<Hold> reserve(std::string_view scope, std::string_view key, std::string_view request_hash);

private:
    struct Slot {
        std::string request_hash;
        bool held = false;
        std::size_t waiting = 0;
    };
    void release(const std::string& slot);

    std::mutex mu_;
    std::condition_variable freed_;
    std::map<std::string, Slot> slots_;
};

}  // namespace tavrin::runtime
