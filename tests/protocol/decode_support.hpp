// Decoding records from JSON text in the protocol tests.
#pragma once
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "protocol/json/codec.hpp"

namespace tavrin::protocol::decode_support {

/// The record read from a JSON value; a failure fails the test.
template <class T>
T decode_ok(std::string_view text) {
    auto r = json::decode<T>(nlohmann::json::parse(text));
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
    return r ? *r : T{};
}

/// The reader's failure text; a success fails the test.
template <class T>
std::string decode_error(std::string_view text) {
    auto r = json::decode<T>(nlohmann::json::parse(text));
    EXPECT_FALSE(r.has_value()) << text;
    return r ? std::string() : r.error().message;
}

/// The same through our own text parser, answering "<ok>" on success rather than failing, for
/// tables that hold successes and failures side by side.
namespace outcome {

template <class T>
std::string decode_error(const char* text) {
    auto v = json::parse(text);
    if (!v) return "<bad test input: " + v.error().message + ">";
    auto r = json::decode<T>(*v);
    return r ? std::string("<ok>") : r.error().message;
}

template <class T>
T decode_ok(const char* text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    auto r = json::decode<T>(*v);
    EXPECT_TRUE(r) << text << ": " << r.error().message;
    return r ? *r : T{};
}

}  // namespace outcome

}  // namespace tavrin::protocol::decode_support
