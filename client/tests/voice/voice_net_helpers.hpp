// Driving voice connection attempts on a test-clock runtime against real loopback UDP.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory_resource>
#include <stdexcept>
#include <thread>

#include "lorvane/runtime/task.hpp"
#include "lorvane/voice/net/voice_connection.hpp"
#include "support/test_pki.hpp"

namespace lorvane::voice {

// Records, for every block handed back, whether it held only zeros over its whole size.
class ReleaseRecorder : public std::pmr::memory_resource {
public:
    // One entry is kept for each deallocation, in the order the blocks came back; allocations
    // leave no entry.
    struct Release {
        std::size_t bytes;
        bool all_zero;
    };
    std::vector<Release> releases;

private:
    void* do_allocate(std::size_t bytes, std::size_t align) override {
        return std::pmr::new_delete_resource()->allocate(bytes, align);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
        const auto* b = static_cast<const unsigned char*>(p);
        // The block is scanned before it goes back to the upstream resource, because its memory
        // may no longer be read after that. A block of 0 bytes counts as all zero, since all_of
        // holds for an empty range.
        releases.push_back(
            {bytes, std::all_of(b, b + bytes, [](unsigned char c) { return c == 0; })});
        std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override {
        // Equality is identity, so a container does not take over a block that came from another
        // recorder, and each block returns to the recorder that gave it out.
        return this == &o;
    }
};

// A test builds inputs(), passes them to start() with the addresses the lookup shall yield, and
// drives the attempt with finish(). The resolver holds `this`, so the harness has to outlive the
// task.
struct VoiceNetHarness {
    runtime::Runtime rt{runtime::test_clock};
    test::TempDir dir;
    VoiceConnectOptions options;
    bool resolved = false;

    static VoiceAddress v4(std::uint16_t port) { return {"127.0.0.1", port}; }
    static VoiceAddress v6(std::uint16_t port) { return {"::1", port}; }

    VoiceConnectionInputs inputs(std::string token, std::uint64_t session) {
        VoiceConnectionInputs in;
        in.endpoint.host = "localhost";
        in.endpoint.ca_cert = dir.write("ca.pem", test::test_pki().ca_pem);
        in.endpoint.port = 1;
        in.port = 4433;
        in.token = protocol::SecretString(std::move(token));
        in.voice_session = session;
        return in;
    }

    runtime::Task<Result<VoiceLink, std::string>> start(VoiceConnectionInputs in,
                                                        std::vector<VoiceAddress> addresses) {
        // The lookup ignores the host and port it is asked for and yields the caller's list. A
        // coroutine lambda reads its captures from the closure object, so that object must stay
        // alive until the lookup has completed.
        options.resolve = [this, addresses](runtime::Runtime&, std::string, std::uint16_t)
            -> asio::awaitable<Result<std::vector<VoiceAddress>, std::string>> {
            // Nothing clears this flag, so after a second start() on the same harness
            // wait_resolved() no longer waits for the new lookup.
            resolved = true;
            co_return addresses;
        };
        return runtime::spawn(rt, voice_connection(rt, std::move(in), options));
    }

    // Runs the runtime (real I/O, clock standing) until `pred` holds; at most 5 s of real time.
    template <class P>
    void wait_real(P pred) {
        // The limit uses the steady clock because the runtime's test clock stands still here and
        // would never reach it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("wait_real: time-out");
            if (rt.run_one() == 0) std::this_thread::yield();
        }
        // Work made ready by the step that satisfied `pred` is finished before the test looks at
        // the results.
        rt.run_until_idle();
    }

    void wait_resolved() {
        wait_real([this] { return resolved; });
    }

    Result<VoiceLink, std::string> finish(runtime::Task<Result<VoiceLink, std::string>>& task) {
        wait_real([&] { return task.is_finished(); });
        auto r = task.take_result();
        // Two results are nested: the outer one tells whether the task itself completed, the inner
        // one is the outcome of the connection. A failed task is folded into the inner error as
        // text.
        if (!r) return err(r.error().text());
        return std::move(*r);
    }

    std::vector<std::uint8_t> receive(QuicConnection& conn) {
        std::optional<Result<std::vector<std::uint8_t>, std::string>> got;
        // The predicate stores what it polls, so the datagram that ends the wait is the one
        // returned. A connection error comes back as an empty vector, just like a datagram of zero
        // length.
        wait_real([&] { return (got = conn.try_receive_datagram()).has_value(); });
        if (!*got) return {};
        return std::move(**got);
    }
};

}  // namespace lorvane::voice
