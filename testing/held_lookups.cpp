/*
 * Replaces `getaddrinfo` for the whole process, so tests can make look-ups of one name hang. A
 * single shared Hold keeps a flag and a count of threads parked inside a look-up. HeldLookups sets
 * the flag on construction and clears it on destruction, waking every parked look-up; any other
 * name goes to the next `getaddrinfo`.
 */
#include "testing/held_lookups.hpp"

#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <netdb.h>

namespace quorvel::testing {

namespace {

struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    std::size_t waiting = 0;
};

Hold& hold() {
    static Hold* const h = new Hold; // never destroyed: a detached resolver thread may still be inside
    return *h;
}

using LookupFn = int (*)(char const*, char const*, addrinfo const*, addrinfo**);

// RTLD_NEXT finds the next definition in search order, the one this file hides; the pointer is
// looked up once and cached.
LookupFn next_lookup() {
    static LookupFn const next = reinterpret_cast<LookupFn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return next;
}

} // namespace

HeldLookups::HeldLookups() {
    std::lock_guard lock(hold().mutex);
    hold().holding = true;
}

HeldLookups::~HeldLookups() {
    std::lock_guard lock(hold().mutex);
    hold().holding = false;
    hold().changed.notify_all();
}

bool HeldLookups::wait_for_waiting(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(hold().mutex);
    // The look-up notifies after it raises `waiting`, so this wait wakes as soon as the count is
    // reached.
    return hold().changed.wait_for(lock, limit, [&] { return hold().waiting >= count; });
}

std::size_t HeldLookups::waiting() const {
    std::lock_guard lock(hold().mutex);
    return hold().waiting;
}

} // namespace quorvel::testing

extern "C" int getaddrinfo(char const* node, char const* service, addrinfo const* hints, addrinfo** result) {
    using namespace quorvel::testing;
    // A held look-up counts itself, wakes waiters, blocks until the hold ends, then fails as an
    // unknown name without calling the C library.
    if (node != nullptr && HELD_LOOKUP_HOST == node) {
        Hold& h = hold();
        std::unique_lock lock(h.mutex);
        ++h.waiting;
        h.changed.notify_all();
        h.changed.wait(lock, [&] { return !h.holding; });
        --h.waiting;
        return EAI_NONAME;
    }
    return next_lookup()(node, service, hints, result);
}
