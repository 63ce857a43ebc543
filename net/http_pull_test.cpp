#include "net/http_pull.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvel::net::detail {
namespace {

// Takes what the reader would take now; whether its waiter was called since the last look.
struct Reader {
    explicit Reader(PullState& s) : state(s) {}

    std::optional<std::string> take() {
        woken = false;
        auto out = state.read_or_wait([this] { woken = true; });
        if (!out)
            return std::nullopt;
        EXPECT_TRUE(*out);
        return *out ? std::optional<std::string>(**out) : std::nullopt;
    }

    PullState& state;
    bool woken = false;
};

TEST(PullBatchingTest, TheReaderIsWokenOnlyForAWholeBatchAPauseOrTheEnd) {
    PullState state(PullBatching{8, 6, {}});
    Reader reader(state);
    state.push_head(HttpHead{});

    EXPECT_FALSE(reader.take());
    EXPECT_EQ(state.push_chunk("abc"), Flow::Continue);
    EXPECT_FALSE(reader.woken) << "woken for less than a batch";
    EXPECT_FALSE(reader.take()) << "a part of a batch was handed over";
    EXPECT_EQ(state.push_chunk("def"), Flow::Continue);
    EXPECT_TRUE(reader.woken);
    EXPECT_EQ(reader.take(), "abcdef");

    // A piece that would overflow the buffer pauses the transfer; the reader waiting for a batch that can
    // now never fill must be woken, or both would wait for ever.
    EXPECT_EQ(state.push_chunk("ghij"), Flow::Continue);
    EXPECT_FALSE(reader.take());
    EXPECT_EQ(state.push_chunk("klmno"), Flow::Pause);
    EXPECT_TRUE(reader.woken);
    EXPECT_EQ(reader.take(), "ghij");
    EXPECT_EQ(state.push_chunk("klmno"), Flow::Continue);

    // The end hands over what is left, then the empty end of the body.
    EXPECT_FALSE(reader.take());
    state.push_end({});
    EXPECT_TRUE(reader.woken);
    EXPECT_EQ(reader.take(), "klmno");
    EXPECT_EQ(reader.take(), "");
}

TEST(PullBatchingTest, ABlockingReaderGetsBatchesInBuffersThatComeBack) {
    PullState state(PullBatching{1 << 16, 1 << 12, {}});
    state.push_head(HttpHead{});
    std::string const piece(1 << 12, 'x');
    std::string batch;
    std::vector<char const*> storage;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(state.push_chunk(piece), Flow::Continue);
        ASSERT_TRUE(state.wait_read_into(batch));
        EXPECT_EQ(batch, piece);
        storage.push_back(batch.data());
    }
    // Two buffers take turns: the transfer fills one while the reader holds the other.
    EXPECT_EQ(storage[2], storage[0]);
    EXPECT_EQ(storage[3], storage[1]);
    state.push_end({});
    ASSERT_TRUE(state.wait_read_into(batch));
    EXPECT_TRUE(batch.empty());
}

TEST(PullBatchingTest, AFailedEndReachesTheReaderAfterWhatArrived) {
    PullState state(PullBatching{1 << 16, 1 << 12, {}});
    state.push_head(HttpHead{});
    state.push_chunk("part");
    state.push_end(unexpected(HttpError{HttpFailure::BrokeOff, "broke"}));
    std::string batch;
    ASSERT_TRUE(state.wait_read_into(batch));
    EXPECT_EQ(batch, "part");
    auto const end = state.wait_read_into(batch);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, HttpFailure::BrokeOff);
}

TEST(PullBatchingTest, APartOfABatchReachesABlockingReaderOnceItHasWaitedItsInterval) {
    // A slow body never fills a batch: what came must still reach the reader while the body goes on, or a
    // slow download's progress and resume record would stand still until its end.
    struct Case {
        char const* name;
        bool trickles; // more bytes keep coming; otherwise the body stalls after its first piece
    };
    for (auto const& c : {Case{"a body that trickles", true}, Case{"a body that stalls", false}}) {
        SCOPED_TRACE(c.name);
        PullState state(PullBatching{1 << 20, 1 << 20, std::chrono::milliseconds(100)});
        state.push_head(HttpHead{});
        std::atomic<bool> taken{false};
        std::atomic<bool> ended{false};
        std::thread body([&] {
            // The body goes on until the reader has had a piece; the bound only keeps a failing run finite.
            auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            state.push_chunk("x");
            while (!taken && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (c.trickles)
                    state.push_chunk("y");
            }
            ended = true;
            state.push_end({});
        });
        std::string piece;
        auto const read = state.wait_read_into(piece);
        bool const came_before_the_end = !ended;
        taken = true;
        body.join();
        ASSERT_TRUE(read);
        EXPECT_TRUE(piece.starts_with("x"));
        EXPECT_TRUE(came_before_the_end) << "the reader saw nothing until the body ended";
    }
}

} // namespace
} // namespace quorvel::net::detail
