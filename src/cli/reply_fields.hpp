// Lenient reads of members of a daemon reply: a reply of an unexpected shape yields the
// fallback instead of throwing.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace tavrin::cli {

inline const nlohmann::json* reply_member(const nlohmann::json& reply, const char* name) {
    if (!reply.is_object()) return nullptr;
    auto it = reply.find(name);
    return it == reply.end() ? nullptr : &*it;
}

inline std::string reply_text(const nlohmann::json& reply, const char* name) {
    const nlohmann::json* v = reply_member(reply, name);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

inline bool reply_flag(const nlohmann::json& reply, const char* name) {
    const nlohmann::json* v = reply_member(reply, name);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

inline std::uint64_t reply_count(const nlohmann::json& reply, const char* name, std::uint64_t fallback) {
    const nlohmann::json* v = reply_member(reply, name);
    return v != nullptr && v->is_number_unsigned() ? v->get<std::uint64_t>() : fallback;
}

}  // namespace tavrin::cli
