#include "platform/descriptors.hpp"

#include <sys/resource.h>

#include <atomic>

namespace quorvel::platform {

namespace {
// 0 until the limit was raised.
std::atomic<std::uint64_t> s_start_limit{0};
} // namespace

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // A hard limit of "unlimited" may be more than the kernel allows (nr_open): then the old one stays.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            std::uint64_t expected = 0;
            s_start_limit.compare_exchange_strong(expected, static_cast<std::uint64_t>(limit.rlim_cur));
            limit = raised;
        }
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> descriptor_limit_at_start() {
    if (auto const limit = s_start_limit.load(); limit != 0)
        return limit;
    return std::nullopt;
}

} // namespace quorvel::platform
