#include "apps/desktop/components/components_fixture.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <future>

namespace quorvel::components {
namespace {

class StalledSite : public test::ComponentsTest {
  protected:
    StalledSite() { m_workers = 2; }
};

// Nine status queries and an installation wait on a site that sent its heads and holds its bodies, on a run
// time of two workers: other worker work still runs at once, and every call ends once the site goes on.
TEST_F(StalledSite, WaitingComponentCallsHoldNoWorker) {
    std::string const archive = test::component_zip(test::meta_json("1.3.0"));
    Json build = Json::object();
    build["version"] = "1.3.0";
    build["size"] = archive.size();
    build["sha256"] = sha256_hex(archive);
    build["url"] = "/files/orx.zip";
    m_site.add_static("/api/components/orx", dump_json(build));
    m_site.add_static("/files/orx.zip", archive);
    m_site.stall_bodies();

    auto answer_into = [](std::shared_ptr<std::promise<Result<Json>>> p) {
        return [p](Result<Json> r) { p->set_value(std::move(r)); };
    };
    std::vector<std::future<Result<Json>>> statuses;
    for (int i = 0; i < 9; ++i) {
        auto p = std::make_shared<std::promise<Result<Json>>>();
        statuses.push_back(p->get_future());
        component_status(app(), "orx", answer_into(p));
    }
    auto installed = std::make_shared<std::promise<Result<Json>>>();
    auto install_answer = installed->get_future();
    component_install(app(), "orx", answer_into(installed));
    ASSERT_TRUE(m_site.wait_for_requests(10));

    std::promise<void> ran;
    auto const posted = std::chrono::steady_clock::now();
    app().runtime().post([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - posted, std::chrono::milliseconds(200));
    for (auto& status : statuses)
        EXPECT_EQ(status.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    m_site.release_bodies();
    for (auto& status : statuses) {
        ASSERT_EQ(status.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto const answer = status.get();
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(dump_json(*answer), R"({"installed":null,"available":{"version":"1.3.0","size":)" +
                                          std::to_string(archive.size()) + R"(},"missing":null})");
    }
    ASSERT_EQ(install_answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto const version = install_answer.get();
    ASSERT_TRUE(version) << version.error().message();
    EXPECT_EQ(*version, Json("1.3.0"));
}

// A call that waits on a site that never goes on ends when the client is shut down, as at the end of the
// process.
TEST_F(StalledSite, AHungCallEndsWhenItsTransferIsCancelled) {
    m_site.add_static("/api/components/orx", R"({"version":"1","size":1,"sha256":"00","url":"/f"})");
    m_site.stall_bodies();
    auto status = std::async(std::launch::async, [&] { return status_of("orx"); });
    ASSERT_TRUE(m_site.wait_for_requests(1));
    m_client->shutdown();
    ASSERT_EQ(status.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto const answer = status.get();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(dump_json(*answer), R"({"installed":null,"available":null,"missing":"offline"})");
}

} // namespace
} // namespace quorvel::components
