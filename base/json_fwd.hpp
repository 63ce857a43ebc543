#pragma once

// The JSON value type, declared without the whole library: include base/json.hpp where values are built or read.

#include <nlohmann/json_fwd.hpp>

namespace quorvel {

// Key order is part of our files and answers, so every value keeps its keys in insertion order.
using Json = nlohmann::ordered_json;

} // namespace quorvel
