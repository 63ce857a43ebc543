#pragma once

// The local build as the download worker's hook: it builds with the shared client and real pauses, and tells
// the job in the queue how far it got a few times a second. The hook's coroutines run on the run time's
// workers; it holds only a weak reference to the queue. Includes Asio through the worker's header: only for
// .cpp files.

#include "apps/desktop/downloads/download_queue.hpp"
#include "apps/desktop/downloads/download_worker.hpp"

#include <memory>

namespace quorvel::net {
class HttpClient;
}
namespace quorvel::runtime {
class Runtime;
}

namespace quorvel::downloads {

// The hook the download worker calls: builds with the shared client, real pauses and the run time's blocking
// pool for the file work, reporting progress to the job in `downloads`.
LocalBuild local_build_hook(std::weak_ptr<Downloads> downloads, std::shared_ptr<net::HttpClient> http,
                            runtime::Runtime& runtime);

} // namespace quorvel::downloads
