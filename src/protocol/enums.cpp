/*
 * Converts AuthenticationState to and from JSON: a state without data is a bare name, while the
 * registered state is an object with one key that wraps the client id. Both directions go through
 * the numeric value of Kind as an index into kAuthNames, and write and to_value have to keep
 * producing the same shape. read relies on r.fail not returning, since the code after it uses the
 * values just checked.
 */
#include "protocol/enums.hpp"

namespace tavrin::json {

namespace {
using protocol::AuthenticationState;
// Indexed by Kind's numeric value, so the order must follow the enum: index 2 is both
// "bearer_required" and Kind::BearerRequired.
constexpr std::array<std::string_view, 4> kAuthNames = {"anonymous", "registered", "bearer_required",
                                                        "bearer_authenticated"};

struct RegisteredBody {
    std::string client_id;
    static constexpr std::string_view json_name = "variant AuthenticationState::Registered";
    static const auto& json_fields() {
        static const auto f = fields(field("client_id", &RegisteredBody::client_id));
        return f;
    }
};
}  // namespace

AuthenticationState Codec<AuthenticationState>::read(Reader& r) {
    using K = AuthenticationState::Kind;
    if (r.peek() == Reader::Next::String) {
        std::string name = r.string("variant identifier");
        for (std::size_t i = 0; i < kAuthNames.size(); ++i) {
            if (kAuthNames[i] != name) continue;
            // Index 1 is registered, which needs a client id and so cannot come as a bare string.
            if (i == 1) r.fail("invalid type: unit variant, expected struct variant");
            return AuthenticationState{static_cast<K>(i), {}};
        }
        r.fail("unknown variant `" + name + "`, expected " + expected_list(kAuthNames));
    }
    if (r.peek() != Reader::Next::Object) r.invalid_type("string or map");
    r.begin_object("string or map");
    auto key = r.next_key();
    if (!key) {
        r.end_object();
        r.fail("invalid value: map, expected map with a single key");
    }
    AuthenticationState out;
    std::size_t index = kAuthNames.size();
    for (std::size_t i = 0; i < kAuthNames.size(); ++i)
        if (kAuthNames[i] == *key) index = i;
    if (index == kAuthNames.size()) r.fail("unknown variant `" + *key + "`, expected " + expected_list(kAuthNames));
    out.kind = static_cast<K>(index);
    // The other kinds may also come as a map if their value is null: {"anonymous":null} reads the
    // same as "anonymous".
    if (out.kind == K::Registered) {
        out.client_id = Codec<RegisteredBody>::read(r).client_id;
    } else if (!r.null_if_present()) {
        r.invalid_type("unit");
    }
    // A second key is refused, even one that is itself a known name.
    if (r.next_key()) r.fail("invalid value: map, expected map with a single key");
    r.end_object();
    return out;
}

void Codec<AuthenticationState>::write(Writer& w, const AuthenticationState& v) {
    if (v.kind != AuthenticationState::Kind::Registered) {
        w.string(kAuthNames[static_cast<std::size_t>(v.kind)]);
        return;
    }
    w.begin_object();
    w.key("registered");
    w.begin_object();
    w.key("client_id");
    w.string(v.client_id);
    w.end_object();
    w.end_object();
}

nlohmann::json Codec<AuthenticationState>::to_value(const AuthenticationState& v) {
    if (v.kind != AuthenticationState::Kind::Registered) return kAuthNames[static_cast<std::size_t>(v.kind)];
    return nlohmann::json{{"registered", {{"client_id", v.client_id}}}};
}

}  // namespace tavrin::json
