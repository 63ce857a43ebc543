#include "net/http_pull.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace quorvel::net::detail
