/*
 * Exercises the shell end to end through the headless harness. It covers the command pipeline from
 * access check to dispatcher and plug-ins, responders that answer for their owner, URL-scheme
 * handlers and their body kinds, and request aborts. It also covers admission of page messages by
 * key, the state registry, shutdown with a body still running, windows and their handlers, events,
 * taskbar progress, the builder's setup order and the XDG folder rules. Most tests build an App
 * with Builder and make, open windows by label, and await the answers the harness collects.
 */
#include "shell/headless_harness.hpp"

#include "base/json.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/builder.hpp"
#include "shell/page_script.hpp"
#include "shell/window.hpp"
#include "testing/stall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace quorvel::shell {
namespace {

using ::testing::ElementsAre;

// One call to the access check, with the arguments it was given.
struct Seen {
    std::string key, window, webview, url;
};

// A small application: "echo" answers its arguments from a worker, as real commands do.
struct Fixture {
    // Guards checked and dispatched, which the check and the invoke handler append to while the
    // test reads them.
    std::mutex mutex;
    std::vector<Seen> checked;
    std::vector<std::string> dispatched;

    Builder builder() {
        Builder b;
        b.runtime_options(2, 1);
        // Records every command it is offered, declined ones included, so a test can tell which
        // calls got past the access check. Only "echo" is taken; any other gives false, which the
        // page sees as not found.
        b.invoke_handler([this](App& app, Invocation& call) {
            {
                std::lock_guard lock(mutex);
                dispatched.push_back(call.command);
            }
            if (call.command != "echo")
                return false;
            // The whole call moves into the worker task, so its responder answers there with the
            // arguments unchanged.
            app.post_worker([call = std::move(call)]() mutable { call.responder.resolve(call.args); });
            return true;
        });
        return b;
    }

    ShellConfig config() {
        ShellConfig c;
        c.identifier = "test.shell";
        // Records each check and refuses only "forbidden"; the text it returns is the error the
        // page receives.
        c.access_check = [this](App&, std::string_view key, std::string_view window, std::string_view webview,
                                std::string_view url) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            checked.push_back(
                {std::string(key), std::string(window), std::string(webview), std::string(url)});
            if (key == "forbidden")
                return "Command forbidden not allowed by ACL";
            return std::nullopt;
        };
        return c;
    }
};

Builder small() {
    Builder b;
    b.runtime_options(2, 1);
    return b;
}

// A failed build adds a test failure carrying the error's message and gives null.
std::unique_ptr<HeadlessHarness> make(Builder builder, ShellConfig config) {
    auto harness = HeadlessHarness::create(std::move(builder), std::move(config));
    if (!harness) {
        ADD_FAILURE() << harness.error().message();
        return nullptr;
    }
    return std::move(*harness);
}

WindowOptions window_at(std::string label, std::string url) {
    WindowOptions o;
    o.label = std::move(label);
    o.url = std::move(url);
    return o;
}

TEST(CommandPipeline, TheCheckSeesTheWindowRecordAndItsRefusalPassesThroughUnchanged) {
    Fixture f;
    auto h = make(f.builder(), f.config());
    ASSERT_TRUE(h->open_window(window_at("main", "app://localhost/")));

    // The first check must see the window's label, the view's label and the URL the window was
    // opened at.
    auto answer = HeadlessHarness::await(h->invoke("main", "echo", Json{{"n", 1}}));
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(*answer.value, (Json{{"n", 1}}));

    // After navigation the check sees the new URL, taken from the view. The second call's answer
    // is not inspected; the call only adds a check.
    ASSERT_TRUE(h->navigate("main", "app://localhost/other"));
    (void)HeadlessHarness::await(h->invoke("main", "echo"));

    auto refused = HeadlessHarness::await(h->invoke("main", "forbidden"));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error, "Command forbidden not allowed by ACL");

    std::lock_guard lock(f.mutex);
    // Three checks, one per call, the refused one included.
    ASSERT_EQ(f.checked.size(), 3u);
    EXPECT_EQ(f.checked[0].window, "main");
    EXPECT_EQ(f.checked[0].webview, "main");
    EXPECT_EQ(f.checked[0].url, "app://localhost/");
    EXPECT_EQ(f.checked[1].url, "app://localhost/other");
    // A refused call reaches no dispatcher.
    EXPECT_THAT(f.dispatched, ElementsAre("echo", "echo"));
}

TEST(CommandPipeline, RoutesPluginCallsByNameAndAnswersNotFoundOtherwise) {
    Fixture f;
    std::vector<std::string> plugin_saw;
    Builder b = f.builder();
    b.plugin({.name = "tools", .dispatch = [&](App&, Invocation& call) {
                  plugin_saw.push_back(call.command);
                  if (call.command != "ping")
                      return false;
                  call.responder.resolve("pong");
                  return true;
              }});
    b.plugin({.name = "silent"});
    auto h = make(std::move(b), f.config());
    ASSERT_TRUE(h->open_window(window_at("main", "app://localhost/")));

    struct Case {
        std::string key;
        std::optional<Json> value;
    };
    // Routing is exact and case-sensitive: "plugin:NAME|" sends the rest to that plug-in. A
    // missing "|", a trailing space, an unknown plug-in, a plug-in without a dispatcher, a
    // declined command and a nonexistent "event" command all end in not found. "echo" with no
    // arguments answers an empty object, so missing arguments reach the handler as one.
    Case const cases[] = {
        {"plugin:tools|ping", Json("pong")},
        {"echo", Json::object()},
        {"plugin:tools|nope", {}},
        {"plugin:missing|ping", {}},
        {"plugin:tools", {}},
        {"plugin:silent|x", {}},
        {"Echo", {}},
        {"echo ", {}},
        {"plugin:event|nope", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        auto answer = HeadlessHarness::await(h->invoke("main", c.key));
        if (c.value) {
            ASSERT_TRUE(answer.ok()) << answer.error;
            EXPECT_EQ(*answer.value, *c.value);
        } else {
            // The not-found text names the key exactly as the page sent it, prefix included.
            EXPECT_EQ(answer.error, "Command " + c.key + " not found");
        }
    }
    // Only calls routed to "tools" reach its dispatcher, and they arrive with the prefix removed.
    EXPECT_THAT(plugin_saw, ElementsAre("ping", "nope"));
}

TEST(CommandPipeline, ACallIsAnsweredEvenWhenItsHandlerDropsItOrThrows) {
    Builder b;
    b.runtime_options(2, 1);
    b.invoke_handler([](App& app, Invocation& call) {
        if (call.command == "drop")
            return true; // took the call and let the responder go
        if (call.command == "throw_on_main")
            throw std::runtime_error("boom");
        if (call.command == "throw_on_worker") {
            app.post_worker(
                [responder = std::move(call.responder)]() mutable { throw std::runtime_error("boom"); });
            return true;
        }
        return false;
    });
    auto h = make(std::move(b), ShellConfig{.identifier = "test.shell"});
    ASSERT_TRUE(h->open_window(window_at("main", "app://localhost/")));
    // All three ways of leaving a call unanswered end with the same fixed rejection. These are a
    // handler that took the call and let it go, one that threw on the main thread, and a worker
    // task that threw while owning the responder.
    for (auto const* key : {"drop", "throw_on_main", "throw_on_worker"}) {
        SCOPED_TRACE(key);
        auto answer = HeadlessHarness::await(h->invoke("main", key));
        EXPECT_FALSE(answer.ok());
        EXPECT_EQ(answer.error, UNANSWERED_COMMAND_TEXT);
    }
}

TEST(Responders, AnswerOnceAndADroppedOneAnswersForItsOwner) {
    std::vector<Outcome> outcomes;
    {
        CommandResponder r([&](Outcome o) { outcomes.push_back(std::move(o)); });
        // The first answer wins; the later rejection gives false and is never delivered.
        EXPECT_TRUE(r.resolve(1));
        EXPECT_FALSE(r.reject("late"));
        CommandResponder dropped([&](Outcome o) { outcomes.push_back(std::move(o)); });
        // The answer owed by dropped now belongs to moved, which answers with the fixed rejection
        // at the end of the scope; dropped itself is empty.
        CommandResponder moved = std::move(dropped);
        EXPECT_FALSE(dropped.resolve(2)); // NOLINT: a moved-from responder is empty
    }
    // Two outcomes: the resolved 1 and moved's rejection. Nothing came from the moved-from
    // responder.
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(*outcomes[0].value, 1);
    EXPECT_EQ(outcomes[1].error, UNANSWERED_COMMAND_TEXT);

    std::vector<int> statuses;
    {
        SchemeResponder r([&](SchemeResponse s) { statuses.push_back(s.status); });
        EXPECT_TRUE(r.respond({204, {}, std::string()}));
        EXPECT_FALSE(r.respond({200, {}, std::string()}));
        // Dropped without answering, it delivers the 500 response as the scope ends.
        SchemeResponder dropped([&](SchemeResponse s) { statuses.push_back(s.status); });
    }
    EXPECT_THAT(statuses, ElementsAre(204, 500));
}

TEST(Schemes, RequestsReachTheirHandlerWholeAndEveryFailureIsARealResponse) {
    std::optional<SchemeRequest> seen;
    Builder b;
    b.runtime_options(2, 1);
    b.scheme("sync", [&](App&, SchemeRequest const& request) -> SchemeResponse {
        seen = request;
        if (request.url == "sync://localhost/throw")
            throw std::runtime_error("boom");
        return {201, {{"Content-Type", "text/plain"}}, request.body};
    });
    b.scheme_async("async", [](App& app, SchemeRequest request, SchemeResponder responder) {
        if (request.url == "async://localhost/drop")
            return;
        app.post_worker([request = std::move(request), responder = std::move(responder)]() mutable {
            responder.respond({200, {}, "from a worker: " + request.url});
        });
    });
    auto h = make(std::move(b), ShellConfig{.identifier = "test.shell"});

    // The explicit length keeps the NUL byte inside the body, which must reach the handler and
    // come back as bytes, not as a C string.
    SchemeRequest post{.method = "POST",
                       .headers = {{"Content-Type", "application/json"}},
                       .body = std::string("{\"a\":\0\"b\"}", 11),
                       .webview_label = "main"};
    auto r = HeadlessHarness::await(h->request("sync://localhost/api", post));
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(read_body(r).value_or(""), post.body);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->url, "sync://localhost/api");
    // Header lookup ignores ASCII case.
    EXPECT_EQ(seen->header("content-type"), "application/json");
    EXPECT_EQ(seen->webview_label, "main");

    struct Case {
        std::string url;
        int status;
    };
    // Each of these still gives a real response: an async handler that returns without posting
    // drops its responder and gives 500, a sync handler that throws gives 500, and a scheme with
    // no handler gives 404.
    Case const cases[] = {{"async://localhost/x", 200},
                          {"async://localhost/drop", 500},
                          {"sync://localhost/throw", 500},
                          {"other://localhost/", 404}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(HeadlessHarness::await(h->request(c.url)).status, c.status);
    }
}

TEST(BodyStreams, TheWindowHoldsTheFeederBackAndTheEndIsSeenOnlyAfterTheBytes) {
    struct Case {
        char const* what;
        std::function<void(BodyFeed&)> end;
        BodyRead::Kind last;
    };
    Case const cases[] = {
        {"whole", [](BodyFeed& f) { f.finish(); }, BodyRead::Kind::end},
        {"failed", [](BodyFeed& f) { f.fail("cut"); }, BodyRead::Kind::failed},
        {"replaced before its end", [](BodyFeed& f) { f = BodyFeed(); }, BodyRead::Kind::failed},
        // As when the task that feeds it is destroyed (at exit, say).
        {"destroyed before its end", [](BodyFeed& f) { BodyFeed destroyed(std::move(f)); },
         BodyRead::Kind::failed},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A stream of 6 bytes whose window holds 4. After "abcd" the window is full, so
        // room_or_wait gives false and keeps its callback. Reading "abc" frees room and calls that
        // callback once; the first room_or_wait, which found room, called nothing.
        auto [feed, stream] = open_body_stream(6, 4);
        EXPECT_EQ(stream->length(), 6u);
        std::atomic<int> room_calls{0};
        EXPECT_TRUE(feed.room_or_wait([&] { ++room_calls; }));
        EXPECT_TRUE(feed.write(std::string_view("abcd")));
        EXPECT_FALSE(feed.room_or_wait([&] { ++room_calls; })) << "the window is full";
        char buffer[3];
        auto read = stream->read_or_wait(buffer, nullptr);
        ASSERT_EQ(read.kind, BodyRead::Kind::bytes);
        EXPECT_EQ(std::string(buffer, read.size), "abc");
        EXPECT_EQ(room_calls.load(), 1) << "reading made room";
        // Writing "ef" completes the 6 bytes. The unread "d" plus "ef" must all be read before the
        // ending shows, whichever way the feed ended.
        EXPECT_TRUE(feed.write(std::string("ef")));
        std::atomic<int> read_calls{0};
        c.end(feed);
        std::string rest;
        for (;;) {
            read = stream->read_or_wait(buffer, [&] { ++read_calls; });
            if (read.kind != BodyRead::Kind::bytes)
                break;
            rest.append(buffer, read.size);
        }
        EXPECT_EQ(rest, "def") << "the bytes before the end are all read";
        EXPECT_EQ(read.kind, c.last);
        // No read had to wait, so no wake-up callback ran.
        EXPECT_EQ(read_calls.load(), 0);
        // A body that finished reads whole; one that failed, or whose feed was replaced or
        // destroyed first, gives an error.
        EXPECT_EQ(read_body(SchemeResponse{200, {}, stream}).has_value(), c.last == BodyRead::Kind::end);
    }
}

TEST(SchemeRequests, AnAbortReachesItsListenerOnceEvenWhenItListensLate) {
    RequestAbort abort;
    int heard = 0;
    abort.on_abort([&] { heard += 10; });
    // Only the second listener remains; the first never runs.
    abort.on_abort([&] { ++heard; }); // replaces the first
    EXPECT_FALSE(abort.aborted());
    abort.abort();
    // A second abort does nothing, so heard stays 1.
    abort.abort();
    EXPECT_TRUE(abort.aborted());
    EXPECT_EQ(heard, 1);
    // Listening after the abort calls the listener at once, here on the test's thread.
    abort.on_abort([&] { ++heard; });
    EXPECT_EQ(heard, 2);
}

TEST(BodyStreams, AReaderWaitsForTheFeederAndItsGoingTellsTheFeeder) {
    // A stream of unknown length whose window holds one byte.
    auto [feed, stream] = open_body_stream(std::nullopt, 1);
    std::promise<void> woken;
    char buffer[8];
    // Nothing is written yet, so the read returns waiting and keeps the callback, which the write
    // on another thread then calls.
    EXPECT_EQ(stream->read_or_wait(buffer, [&] { woken.set_value(); }).kind, BodyRead::Kind::waiting);
    std::thread feeder([&feed] { feed.write(std::string_view("x")); });
    EXPECT_EQ(woken.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    feeder.join();
    EXPECT_FALSE(feed.room_or_wait([] {}));
    std::promise<void> room;
    feed.room_or_wait([&] { room.set_value(); });
    int gone_calls = 0;
    feed.on_reader_gone([&] { ++gone_calls; });
    // Dropping the reader wakes the feeder's pending room wait and calls its gone listener, so the
    // waiting feeder is released.
    stream.reset(); // the page went away
    EXPECT_EQ(room.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(gone_calls, 1) << "the feeder heard of it whatever it waited for";
    feed.on_reader_gone([&] { ++gone_calls; });
    EXPECT_EQ(gone_calls, 2) << "a listener that comes later hears at once";
    EXPECT_TRUE(feed.reader_gone());
    // After the reader is gone, writes fail and room_or_wait reports room at once instead of
    // waiting.
    EXPECT_FALSE(feed.write(std::string_view("y")));
    EXPECT_TRUE(feed.room_or_wait([] {}));
}

TEST(Schemes, AFileRangeBodyReadsOnlyItsRange) {
    auto path = std::filesystem::temp_directory_path() / ("shell-range-" + std::to_string(::getpid()));
    std::ofstream(path) << "0123456789";
    // Of "0123456789", offset 3 and length 4 select "3456"; offset 8 and length 4 run two bytes
    // past the end.
    SchemeResponse r{200, {}, *FileRange::open(path, 3, 4)};
    SchemeResponse past{200, {}, *FileRange::open(path, 8, 4)};
    // The answer reads the file it opened, not whatever the path names by the time the body is read.
    auto other = path.string() + ".new";
    std::ofstream(other) << "abcdefghij";
    // The rename replaces the path after both ranges were opened; read_body still reads the first
    // file through the kept descriptor.
    std::filesystem::rename(other, path);
    EXPECT_EQ(read_body(r).value_or("?"), "3456");
    // The range past the end fails when read, not when opened.
    EXPECT_FALSE(read_body(past));
    EXPECT_FALSE(FileRange::open(path.string() + ".missing", 0, 1));
    std::filesystem::remove(path);
}

TEST(PageInterface, OnlyACallCarryingTheViewsOwnKeyIsAdmitted) {
    auto const mine = App::new_invoke_key();
    auto const other = App::new_invoke_key();
    ASSERT_NE(mine, other);
    struct Case {
        std::string text;
        bool admitted;
    };
    // A message is admitted only when it is a JSON object whose single "key" equals the view's key
    // exactly and whose "cmd" is a string, while "args" may be left out. A truncated key, a
    // missing or null key, a numeric command, a repeated "key" member, an array and non-JSON text
    // are all refused.
    Case const cases[] = {
        {R"({"key":")" + mine + R"(","cmd":"echo","args":{"a":1}})", true},
        {R"({"key":")" + mine + R"(","cmd":"echo"})", true},
        // Another view's key, as a frame that read it there would send it.
        {R"({"key":")" + other + R"(","cmd":"echo","args":{}})", false},
        {R"({"key":")" + mine.substr(1) + R"(","cmd":"echo"})", false},
        {R"({"cmd":"echo","args":{}})", false},
        {R"({"key":null,"cmd":"echo"})", false},
        {R"({"key":")" + mine + R"(","cmd":7})", false},
        {R"({"key":")" + mine + R"(","key":"x","cmd":"echo"})", false},
        {R"(["echo"])", false},
        {"not json", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const message = admitted_message(c.text, mine);
        ASSERT_EQ(message.has_value(), c.admitted);
        if (message) {
            EXPECT_EQ(message->command, "echo");
        }
    }
    EXPECT_FALSE(admitted_message(R"({"key":"","cmd":"echo"})", ""));
    EXPECT_EQ(admitted_message(R"({"key":")" + mine + R"(","cmd":"echo","args":{"a":1}})", mine)->args,
              Json::parse(R"({"a":1})"));
}

struct Counter {
    int value = 0;
};

TEST(StateRegistry, TheFirstPlacementStays) {
    auto h = make(small(), ShellConfig{.identifier = "test.shell"});
    auto& app = h->app();
    // Before any placement, try_state gives null rather than ending the process as state does.
    EXPECT_EQ(app.try_state<Counter>(), nullptr);
    EXPECT_TRUE(app.manage(std::make_shared<Counter>(Counter{1})));
    // A second placement of the same type is refused, and the first object stays.
    EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));
    EXPECT_EQ(app.state<Counter>()->value, 1);
}

// A blocking body still running when its application is shut down keeps the App alive: it finds its states,
// nothing it posts to the main thread runs, it can build no window, and the App goes once the body has ended.
TEST(Shutdown, ABlockingBodyThatOutlivesItFindsTheAppShutDownNotGone) {
    auto h = make(small(), ShellConfig{.identifier = "test.shell"});
    auto& app = h->app();
    app.manage(std::make_shared<Counter>(Counter{7}));
    // The gate holds the blocking body until the test opens it, after the harness is gone.
    auto gate = std::make_shared<quorvel::testing::Gate>();
    auto seen = std::make_shared<std::promise<std::string>>();
    app.runtime().post_blocking([&app, gate, seen] {
        gate->wait();
        std::string found = std::to_string(app.state<Counter>()->value);
        app.post_main([] { ADD_FAILURE() << "a main-thread task ran after the shutdown"; });
        auto const built = app.build_window(window_at("late", "app://localhost/"));
        seen->set_value(found + " " + (built ? "built" : built.error().message()));
    });
    // Waits until the body is blocked in the gate, so it is already running when shutdown starts.
    ASSERT_TRUE(gate->wait_for_waiting(1));
    std::weak_ptr<App> const gone = app.weak_from_this();
    h.reset(); // the harness shuts the App down, waiting the blocking pool's grace for the body
    // The App is still alive after the harness released it, while the body is still running.
    EXPECT_FALSE(gone.expired());
    gate->open();
    EXPECT_EQ(seen->get_future().get(), "7 The application is closing.");
    // Polls for up to 500 × 10 ms, about 5 seconds, for the App to be released once the body has
    // ended.
    for (int i = 0; i < 500 && !gone.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone.expired());
}

TEST(StateRegistryDeathTest, AskingForStateNeverPlacedEndsTheProcessNamingTheType) {
    // The threadsafe style runs the death test in a freshly started process, which matters because
    // the harness starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression, so the anonymous namespace's parentheses are
    // escaped.
    EXPECT_DEATH(
        {
            auto h = make(small(), ShellConfig{.identifier = "test.shell"});
            (void)h->app().state<Counter>();
        },
        "quorvel::shell::\\(anonymous namespace\\)::Counter");
}

TEST(Windows, ClosingTheLastWindowEndsTheLoopAfterHooksAndPluginsHeardIt) {
    std::vector<std::string> heard; // main thread only
    Builder b;
    b.runtime_options(2, 1);
    b.plugin({.name = "watcher", .on_event = [&](App&, RunEvent const& e) {
                  if (e.kind == RunEvent::Kind::exiting)
                      heard.push_back("exiting");
                  else if (e.window_event == WindowEventKind::destroyed)
                      heard.push_back("plugin: " + e.window_label + " destroyed");
              }});
    auto h = make(std::move(b), ShellConfig{.identifier = "test.shell"});

    auto main = window_at("main", "app://localhost/");
    main.on_event = [&](Window& w, WindowEventKind kind) {
        heard.push_back("main: " + std::string(to_string(kind)));
        // Closing the main window takes the settings window with it.
        if (kind == WindowEventKind::close_requested)
            if (auto settings = w.app().window("settings"))
                (void)settings->close();
    };
    ASSERT_TRUE(h->open_window(main));
    ASSERT_TRUE(h->open_window(window_at("settings", "app://localhost/settings/")));
    // Labels are unique: a second window called settings can't be opened.
    ASSERT_FALSE(h->open_window(window_at("settings", "app://localhost/settings/")));

    h->close("main");
    EXPECT_EQ(h->wait_for_exit(), 0);
    // Settings, closed from main's close_requested hook, is destroyed before main. The exiting
    // event comes only after both windows are destroyed.
    EXPECT_THAT(h->closed_windows(), ElementsAre("settings", "main"));
    EXPECT_THAT(heard, ElementsAre("main: close_requested", "plugin: settings destroyed", "main: destroyed",
                                   "plugin: main destroyed", "exiting"));
    EXPECT_TRUE(h->app().window_labels().empty());
}

TEST(Windows, OperationsFromAWorkerRunOnTheMainThreadAndFailOnceTheWindowIsGone) {
    auto h = make(small(), ShellConfig{.identifier = "test.shell"});
    ASSERT_TRUE(h->open_window(window_at("keep", "app://localhost/")));

    std::promise<std::vector<std::string>> done;
    h->app().runtime().post([&] {
        std::vector<std::string> log;
        auto& app = h->app();
        auto w = app.build_window(window_at("worker", "app://localhost/w"));
        log.push_back(w ? "built" : w.error().message());
        log.push_back(app.build_window(window_at("worker", "x")).error().message());
        auto win = app.window("worker");
        // Focusing also restores a minimized window, as the next check shows.
        log.push_back((*win).minimize() ? "minimized" : "?");
        log.push_back(win->is_minimized() ? "is minimized" : "not minimized");
        log.push_back(win->focus() ? "focused" : "?");
        log.push_back(!win->is_minimized() && win->is_focused() ? "restored and focused" : "?");
        log.push_back(win->set_title("New") && win->title() == "New" ? "titled" : "?");
        (void)win->close();
        // Once a window is closed, its operations fail with a closed message and the label lookup
        // gives null.
        log.push_back(win->focus() ? "?" : win->focus().error().message());
        log.push_back(app.window("worker") == nullptr ? "gone" : "still there");
        done.set_value(log);
    });
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THAT(future.get(), ElementsAre("built", "A window labelled worker already exists.", "minimized",
                                          "is minimized", "focused", "restored and focused", "titled",
                                          "The window worker is closed.", "gone"));
}

TEST(Windows, NavigationAndNewWindowRequestsGoThroughTheWindowsHandlers) {
    std::vector<std::string> opened_elsewhere;
    auto h = make(small(), ShellConfig{.identifier = "test.shell"});
    auto o = window_at("main", "app://localhost/");
    // Only app: URLs may be navigated to; a refused navigation leaves the window's URL as it was.
    o.on_navigation = [](std::string const& url) { return url.starts_with("app:"); };
    o.on_new_window = [&](std::string const& url) {
        opened_elsewhere.push_back(url);
        return NewWindowDecision::deny;
    };
    ASSERT_TRUE(h->open_window(o));
    EXPECT_FALSE(h->navigate("main", "https://example.com/"));
    EXPECT_EQ(h->app().window("main")->url(), "app://localhost/");
    EXPECT_TRUE(h->navigate("main", "app://localhost/next"));
    EXPECT_EQ(h->app().window("main")->url(), "app://localhost/next");
    // A denied new-window request still reaches the handler with its URL and opens no window, as
    // window_labels shows.
    EXPECT_EQ(h->request_new_window("main", "https://example.com/x"), NewWindowDecision::deny);
    EXPECT_THAT(opened_elsewhere, ElementsAre("https://example.com/x"));
    EXPECT_EQ(h->app().window_labels(), std::vector<std::string>{"main"});
}

TEST(Windows, DownloadsAskTheWindowsHandlerWhichMayMoveOrCancelThem) {
    std::vector<std::string> finished;
    auto h = make(small(), ShellConfig{.identifier = "test.shell"});
    auto o = window_at("game", "http://127.0.0.1:9/");
    // For a started download, the handler may change the destination or return false to cancel.
    // For the finished event, it records where the file went and whether it succeeded.
    o.on_download = [&](DownloadEvent& e) {
        if (e.kind == DownloadEvent::Kind::finished) {
            finished.push_back(e.destination.string() + (e.succeeded ? " ok" : " failed"));
            return true;
        }
        if (e.url.ends_with(".exe"))
            return false;
        e.destination = "/chosen/" + e.destination.filename().string();
        return true;
    };
    ASSERT_TRUE(h->open_window(o));
    ASSERT_TRUE(h->open_window(window_at("plain", "app://localhost/")));
    EXPECT_EQ(h->download("game", "http://127.0.0.1:9/report.pdf", "/tmp/report.pdf", true),
              std::filesystem::path("/chosen/report.pdf"));
    EXPECT_EQ(h->download("game", "http://127.0.0.1:9/setup.exe", "/tmp/setup.exe", true), std::nullopt);
    // A window with no download handler gets no download.
    EXPECT_EQ(h->download("plain", "http://127.0.0.1:9/x.zip", "/tmp/x.zip", true), std::nullopt);
    // Only the moved report reaches the finished event; the cancelled and refused downloads never
    // finish.
    EXPECT_THAT(finished, ElementsAre("/chosen/report.pdf ok"));
}

TEST(Events, ReachTheirWindowsFromNativeCodeAndFromPages) {
    auto h = make(small(), ShellConfig{.identifier = "test.shell"});
    ASSERT_TRUE(h->open_window(window_at("a", "app://localhost/")));
    ASSERT_TRUE(h->open_window(window_at("b", "app://localhost/")));

    h->app().emit_all("tick", 1);
    ASSERT_TRUE(h->app().emit_to("b", "only-b", "x"));
    // Emitting to an unknown label gives false.
    EXPECT_FALSE(h->app().emit_to("c", "nobody", nullptr));
    EXPECT_TRUE(
        HeadlessHarness::await(h->invoke("a", "plugin:event|emit_to",
                                         Json{{"target", "a"}, {"event", "page"}, {"payload", {1, 2}}}))
            .ok());
    // Listening answers with an unsigned number.
    auto listen = HeadlessHarness::await(h->invoke("a", "plugin:event|listen", Json{{"event", "tick"}}));
    ASSERT_TRUE(listen.ok());
    EXPECT_TRUE(listen.value->is_number_unsigned());
    // An event name containing a space is refused with this text.
    EXPECT_EQ(HeadlessHarness::await(h->invoke("a", "plugin:event|emit", Json{{"event", "bad name"}})).error,
              "Invalid event name: the event must be a non-empty string of letters, digits, '-', '/', ':' "
              "and '_'.");

    auto names = [](std::vector<EmittedEvent> const& events) {
        std::vector<std::string> out;
        for (auto const& e : events)
            out.push_back(e.event + "=" + e.payload.dump());
        return out;
    };
    // Each window records events in the order they were emitted. The page's emit_to "a" reaches
    // only a, and the refused emit reaches no window.
    EXPECT_THAT(names(h->events("a")), ElementsAre("tick=1", "page=[1,2]"));
    EXPECT_THAT(names(h->events("b")), ElementsAre("tick=1", "only-b=\"x\""));
}

TEST(Taskbar, ProgressIsRecordedAndHandedToTheHook) {
    auto h = make(small(), ShellConfig{.identifier = "test.shell"});
    std::vector<std::string> hooked;
    std::mutex mutex;
    h->app().set_taskbar_hook([&](std::string const& label, ProgressState state, unsigned percent) {
        std::lock_guard lock(mutex);
        hooked.push_back(label + " " + to_string(state) + " " + std::to_string(percent));
    });
    auto w = h->open_window(window_at("main", "app://localhost/"));
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->set_taskbar_progress(ProgressState::normal, 40));
    // A percent above 100 is clamped to 100, in the record and in the hook alike.
    ASSERT_TRUE((*w)->set_taskbar_progress(ProgressState::normal, 250));
    ASSERT_TRUE((*w)->set_taskbar_progress(ProgressState::none, 0));
    EXPECT_THAT(h->taskbar("main"), ElementsAre(TaskbarProgress{ProgressState::normal, 40},
                                                TaskbarProgress{ProgressState::normal, 100},
                                                TaskbarProgress{ProgressState::none, 0}));
    std::lock_guard lock(mutex);
    EXPECT_THAT(hooked, ElementsAre("main normal 40", "main normal 100", "main none 0"));
}

TEST(Builder, RunsPluginSetupsThenTheSetupStepAndReportsItsFailure) {
    std::vector<std::string> order;
    Builder b;
    b.runtime_options(2, 1);
    // Plug-in setups run on the main thread in registration order, then the setup step runs. A
    // failure of that step fails the build, with the step's message wrapped.
    b.plugin(
        {.name = "one", .on_setup = [&](App& app) { order.push_back(app.on_main_thread() ? "one" : "?"); }});
    b.plugin({.name = "two", .on_setup = [&](App&) { order.push_back("two"); }});
    b.setup([&](App&) -> Result<void> {
        order.push_back("app");
        return fail("The games folder can't be read.");
    });
    auto built = b.build(ShellConfig{.identifier = "test.shell"}, BackendKind::headless);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(),
              "The application's setup step failed: The games folder can't be read.");
    EXPECT_THAT(order, ElementsAre("one", "two", "app"));

    Builder twice;
    twice.plugin({.name = "x"}).plugin({.name = "x"});
    // Plug-in names must be unique.
    EXPECT_EQ(twice.build({}, BackendKind::headless).error().message(), "The plug-in x is registered twice.");
    Builder reserved;
    // "event" is taken by the built-in event plug-in that the page calls use, so no plug-in can be
    // registered under it.
    reserved.plugin({.name = "event"});
    EXPECT_FALSE(reserved.build({}, BackendKind::headless));
}

TEST(Paths, FollowTheXdgRules) {
    auto home = std::filesystem::temp_directory_path() / ("shell-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "cfg");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ShellConfig config{.identifier = "org.example.app"};
    Paths paths(config);
    // With no XDG_DATA_HOME, the data folder goes under HOME, and the local one is the same
    // folder.
    EXPECT_EQ(paths.data_dir().value(), home / ".local/share/org.example.app");
    EXPECT_EQ(paths.local_data_dir().value(), paths.data_dir().value());
    // There is no user-dirs.dirs yet, so the fallback is used.
    EXPECT_EQ(paths.download_dir().value(), home / "Downloads");
    std::ofstream(home / "cfg/user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    // The file is read on each call; its comment line is skipped because it does not start with
    // the key.
    EXPECT_EQ(paths.download_dir().value(), home / "Fetched");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative XDG_DATA_HOME is ignored.
    EXPECT_EQ(paths.data_dir().value(), home / ".local/share/org.example.app");
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    EXPECT_EQ(paths.data_dir().value(), home / "data/org.example.app");
    std::filesystem::remove_all(home);
}

} // namespace
} // namespace quorvel::shell
