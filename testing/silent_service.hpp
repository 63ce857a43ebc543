#pragma once

// A stand-in desktop service that owns names on the session bus and never answers a call: what a hung
// notification server, keyring or file manager looks like to its callers. Calls to it wait until their own
// time-out, or until the stand-in goes (the bus then answers them with an error). It has a connection of its
// own, as a separate program would. Tests only; any thread.

#include <string>
#include <vector>

using GDBusConnection = struct _GDBusConnection; // as GIO declares it, without its headers

namespace quorvel::testing {

class SilentService {
  public:
    SilentService();
    ~SilentService(); // leaves the bus: the names go and calls still waiting end with an error
    SilentService(SilentService const&) = delete;
    SilentService& operator=(SilentService const&) = delete;

    // Takes `name` on the session bus. False, with the reason in `why_not`, when there is no bus or someone
    // else owns the name already.
    bool own(std::string const& name, std::string& why_not);

    // The calls that reached it so far, as "interface.member", in order of arrival.
    std::vector<std::string> calls() const;

    struct Shared; // what GDBus's thread and the test share

  private:
    GDBusConnection* m_connection = nullptr;
    Shared* m_shared = nullptr;
    unsigned m_filter = 0;
    std::string m_error;
};

} // namespace quorvel::testing
