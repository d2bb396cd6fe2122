// The line client of the server's tests.
#pragma once
#include "support/line_client.hpp"

namespace tavrin::server::testing {

using tavrin::testkit::LineClient;

}  // namespace tavrin::server::testing
