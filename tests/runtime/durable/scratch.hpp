// A scratch data directory and small file helpers for the durable store's tests.
#pragma once
#include "support/scratch.hpp"

namespace tavrin::runtime::durable::testing {

using tavrin::testkit::mode_of;
using tavrin::testkit::names_in;

class ScratchDir : public tavrin::testkit::ScratchDir {
public:
    ScratchDir() : tavrin::testkit::ScratchDir("tvd") {}
};

inline void put(const std::filesystem::path& p, const std::string& text) { tavrin::testkit::write_text(p, text); }
inline std::string get(const std::filesystem::path& p) { return tavrin::testkit::read_text(p); }

}  // namespace tavrin::runtime::durable::testing
