/*
 * Walks an already parsed JSON tree and hands it out as a sequence of pull-style reads. cur_
 * points at the one value that is due and is null when none is; stack_ keeps a frame with the
 * position in each open container. next_element and next_key make a child due, and a read, skip or
 * begin call then consumes it. The tree is pointed into, not copied, so it must stay alive and
 * unchanged while reading goes on.
 */
#include "protocol/json/read.hpp"

namespace tavrin::json {

namespace {

// A non-negative integer becomes U64 however the library stored it, so 5 held as signed and 5 held
// as unsigned give the same Number, and I64 implies a negative value.
Number to_number(const nlohmann::json& v) {
    Number n;
    if (v.is_number_unsigned()) {
        n.kind = Number::Kind::U64;
        n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i >= 0) {
            n.kind = Number::Kind::U64;
            n.u = static_cast<std::uint64_t>(i);
        } else {
            n.kind = Number::Kind::I64;
            n.i = i;
        }
    } else {
        n.kind = Number::Kind::F64;
        n.f = v.get<double>();
    }
    return n;
}

}  // namespace

const nlohmann::json& ValueReader::take() {
    const nlohmann::json* v = cur_;
    // Clearing cur_ marks the value as consumed: peek then answers End until the next element or
    // key is fetched.
    cur_ = nullptr;
    return *v;
}

void ValueReader::fail(std::string message) { throw ReadFailure{std::move(message)}; }

void ValueReader::invalid_type(std::string_view expected) {
    const auto& v = take();
    // fail throws, so the callers need no return after a mismatch.
    fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Reader::Next ValueReader::peek() {
    if (!cur_) return Next::End;
    switch (cur_->type()) {
        case nlohmann::json::value_t::null:
            return Next::Null;
        case nlohmann::json::value_t::boolean:
            return Next::Bool;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return Next::Number;
        case nlohmann::json::value_t::string:
            return Next::String;
        case nlohmann::json::value_t::array:
            return Next::Array;
        case nlohmann::json::value_t::object:
            return Next::Object;
        default:
            return Next::Other;
    }
}

std::string ValueReader::string(std::string_view expected) {
    if (!cur_->is_string()) invalid_type(expected);
    return take().get<std::string>();
}

bool ValueReader::boolean(std::string_view expected) {
    if (!cur_->is_boolean()) invalid_type(expected);
    return take().get<bool>();
}

Number ValueReader::number(std::string_view expected) {
    if (!cur_->is_number()) invalid_type(expected);
    return to_number(take());
}

bool ValueReader::null_if_present() {
    if (!cur_->is_null()) return false;
    take();
    return true;
}

void ValueReader::begin_array(std::string_view expected) {
    if (!cur_->is_array()) invalid_type(expected);
    stack_.push_back(Frame{&take(), 0, {}});
}

bool ValueReader::next_element() {
    Frame& f = stack_.back();
    if (f.index >= f.node->size()) return false;
    // index moves on before the element is read, so it counts elements handed out.
    cur_ = &(*f.node)[f.index++];
    return true;
}

void ValueReader::end_array() {
    // Copied because pop_back destroys the frame that the check below still needs. With 3 elements
    // and 2 handed out, 2 < 3 fails with "invalid length 3".
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.index < f.node->size())
        fail("invalid length " + std::to_string(f.node->size()) + ", expected fewer elements in array");
}

void ValueReader::begin_object(std::string_view expected) {
    if (!cur_->is_object()) invalid_type(expected);
    const auto& node = take();
    stack_.push_back(Frame{&node, 0, node.cbegin()});
}

std::optional<std::string> ValueReader::next_key() {
    Frame& f = stack_.back();
    if (f.it == f.node->cend()) return std::nullopt;
    // The member's value becomes due here, before the iterator leaves it. index is kept in step
    // only so that end_object can compare it with the size.
    cur_ = &f.it.value();
    std::string key = f.it.key();
    ++f.it;
    ++f.index;
    return key;
}

void ValueReader::end_object() {
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.index < f.node->size())
        fail("invalid length " + std::to_string(f.node->size()) + ", expected fewer elements in map");
}

Reader::Form ValueReader::begin_record(std::string_view expected) {
    if (cur_->is_object()) {
        begin_object(expected);
        return Form::Object;
    }
    if (cur_->is_array()) {
        begin_array(expected);
        return Form::Array;
    }
    invalid_type(expected);
}

nlohmann::json ValueReader::value() { return take(); }

void ValueReader::skip() { take(); }

Reader::Mark ValueReader::mark() {
    Mark m;
    // Only the top frame's position is saved: the frames below cannot advance while a deeper
    // container is open.
    m.a = stack_.size();
    m.p = cur_;
    if (!stack_.empty()) {
        m.b = stack_.back().index;
        m.it = stack_.back().it;
    }
    return m;
}

void ValueReader::reset(const Mark& m) {
    // Drops containers opened since the mark. Those open at the mark must still be open, because a
    // popped frame's node is not restored.
    stack_.resize(m.a);
    cur_ = static_cast<const nlohmann::json*>(m.p);
    if (!stack_.empty()) {
        stack_.back().index = m.b;
        stack_.back().it = m.it;
    }
}

}  // namespace tavrin::json
