// Received tickets and tokens must not survive in memory the program has let go of: every block
// handed back to operator delete in this test is searched for the secret first.
#include <malloc.h>
#include <string.h>  // memmem

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "lorvane/protocol/frame.hpp"
#include "lorvane/protocol/message.hpp"
#include "lorvane/protocol/secret_string.hpp"
#include "support/server_encoder.hpp"

namespace {
std::atomic<bool> g_watching{false};
std::string_view g_secret;
std::atomic<int> g_released_copies{0};

void inspect(void* p, std::size_t n) {
    if (p == nullptr || !g_watching.load(std::memory_order_relaxed)) return;
    if (memmem(p, n, g_secret.data(), g_secret.size()) != nullptr) ++g_released_copies;
}
}  // namespace

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p != nullptr) inspect(p, malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
    inspect(p, n);
    std::free(p);
}

namespace lorvane::protocol {
namespace {

using M = ServerMessage;

// How many blocks released while `run` ran still held `secret`.
template <class F>
int released_copies(std::string_view secret, F&& run) {
    g_secret = secret;
    g_released_copies = 0;
    g_watching = true;
    run();
    g_watching = false;
    return g_released_copies;
}

bool holds(const void* p, std::size_t n, std::string_view secret) {
    return memmem(p, n, secret.data(), secret.size()) != nullptr;
}
template <class T>
bool object_holds(const T& object, std::string_view secret) {
    return holds(&object, sizeof object, secret);
}

// Short enough for a std::string to keep inline, exactly the inline limit, and heap-sized.
constexpr std::string_view kSecrets[] = {"tk-7f3a9c", "tk-7f3a9c2e51d8", "tk-7f3a9c2e51d84b",
                                         "tk-7f3a9c2e51d84b06aa5e93c1f0d27b6648e2a9"};

TEST(ReleasedBlocks, AnOrdinaryCopyIsSeen) {
    const std::string_view secret = kSecrets[3];
    EXPECT_EQ(released_copies(secret, [&] { std::string copy(secret); }), 1);
    EXPECT_EQ(released_copies(secret, [&] { Bytes copy(secret.begin(), secret.end()); }), 1);
}

TEST(SecretString, NeverHoldsItsCharactersInsideTheObject) {
    for (std::string_view secret : kSecrets) {
        SCOPED_TRACE(secret.size());
        SecretString s(secret);
        EXPECT_EQ(s, secret);
        EXPECT_FALSE(object_holds(s, secret));
        SecretString moved(std::move(s));
        EXPECT_EQ(moved, secret);
        EXPECT_TRUE(s.empty());
        EXPECT_FALSE(object_holds(s, secret));
        EXPECT_FALSE(object_holds(moved, secret));

        // The string a secret is taken from keeps no copy, inline or on the heap.
        std::string source(secret);
        SecretString taken(std::move(source));
        EXPECT_EQ(taken, secret);
        EXPECT_FALSE(object_holds(source, secret));
        EXPECT_FALSE(holds(source.data(), source.capacity(), secret));
    }
}

TEST(SecretString, EveryBlockItReleasesIsWiped) {
    for (std::string_view secret : kSecrets) {
        SCOPED_TRACE(secret.size());
        const std::string kept(secret);
        const int copies = released_copies(secret, [&] {
            SecretString a(secret);
            SecretString b(kept);
            SecretString c(std::string{secret});
            SecretString d = a;
            d = b;                      // copy over a value
            c = SecretString("other");  // move over a value
            SecretString e(std::move(a));
            e.wipe();
            EXPECT_TRUE(e.empty());
            std::vector<SecretString> grown;
            for (int i = 0; i < 9; ++i)
                grown.push_back(b);  // reallocations move the values
        });
        EXPECT_EQ(copies, 0);
    }
}

// The frame of a message that carries `secret`, with the secret as its first field.
Bytes frame_with(const M& message) {
    return testing::encode_server_message_bytes(message, 3).value();
}

TEST(ReceivedFrames, NoReleasedBufferKeepsATicketOrAToken) {
    for (std::string_view secret : kSecrets) {
        SCOPED_TRACE(secret.size());
        const SecretString value(secret);
        const Bytes frames[] = {frame_with(M::MediaTicket{value, 7}),
                                frame_with(M::AttachmentTicket{value, 8}),
                                frame_with(M::VoiceJoined{1, 2, value, 9000, {}})};
        for (const Bytes& wire : frames) {
            const auto check = [&](const Frame& frame) {
                auto message = decode_server_message(frame);
                ASSERT_TRUE(message);
                const auto* media = message->get_if<M::MediaTicket>();
                const auto* attachment = message->get_if<M::AttachmentTicket>();
                const auto* voice = message->get_if<M::VoiceJoined>();
                EXPECT_EQ(media        ? media->ticket
                          : attachment ? attachment->ticket
                                       : voice->token,
                          secret);
            };
            const int copies = released_copies(secret, [&] {
                // One byte at a time the decoder's buffer grows, leaving smaller ones behind.
                FrameDecoder trickled;
                std::vector<Frame> got;
                for (std::size_t i = 0; i < wire.size(); ++i) {
                    auto frames_done = trickled.push(ByteSpan(wire).subspan(i, 1));
                    ASSERT_TRUE(frames_done);
                    for (Frame& f : *frames_done)
                        got.push_back(std::move(f));
                }
                ASSERT_EQ(got.size(), 1u);
                check(got[0]);
                FrameDecoder whole;
                auto at_once = whole.push(wire);
                ASSERT_TRUE(at_once);
                ASSERT_EQ(at_once->size(), 1u);
                check(at_once->front());
                check(decode_frame(wire).value());
            });
            EXPECT_EQ(copies, 0);
            // The same payload in an ordinary buffer would have been seen.
            EXPECT_EQ(released_copies(secret, [&] { Bytes copy(wire); }), 1);
        }
    }
}

}  // namespace
}  // namespace lorvane::protocol
