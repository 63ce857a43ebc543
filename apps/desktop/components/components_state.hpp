#pragma once

// `Components`: the ids of the components whose installation is under way. One shared state object placed at
// start-up and kept for the whole process; it is not stored on disk. Any thread; locked only for a short
// check or change, never across a wait.

#include "base/guarded.hpp"

#include <string>
#include <vector>

namespace quorvel::components {

struct Components {
    Guarded<std::vector<std::string>> installing;
};

} // namespace quorvel::components
