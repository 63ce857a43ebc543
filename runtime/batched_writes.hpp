#pragma once

// Writing a body that arrives piece by piece without a worker ever waiting on the disk: the pieces gather in
// memory and each full batch is written on the blocking pool while the coroutine that receives them waits
// without holding its thread. One batch is held at a time, so memory stays bounded by the batch size. Includes
// Asio: only for .cpp files. Belongs to one coroutine at a time.

#include "base/result.hpp"
#include "runtime/asio.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::runtime {

class BatchedWrites {
  public:
    // `write` takes one batch on the blocking pool; its failure is the failure of the `add` or `flush` that
    // handed it over.
    using Write = std::function<Result<void>(std::string_view)>;

    BatchedWrites(Runtime& rt, Write write, std::size_t batch = std::size_t(1) << 20)
        : m_runtime(rt), m_write(std::move(write)), m_batch(batch) {}

    // Keeps `piece`, and writes the batch once it is full.
    asio::awaitable<Result<void>> add(std::string_view piece) {
        m_pending.append(piece);
        if (m_pending.size() < m_batch)
            co_return Result<void>();
        auto flushing = flush();
        co_return co_await std::move(flushing);
    }

    // Writes what is kept.
    asio::awaitable<Result<void>> flush() {
        if (m_pending.empty())
            co_return Result<void>();
        std::string batch = std::exchange(m_pending, std::string());
        auto writing = run_blocking(m_runtime, [this, &batch] { return m_write(batch); });
        auto written = co_await std::move(writing);
        // The same memory serves the next batch.
        batch.clear();
        m_pending = std::move(batch);
        co_return written;
    }

  private:
    Runtime& m_runtime;
    Write m_write;
    std::size_t m_batch;
    std::string m_pending;
};

} // namespace quorvel::runtime
