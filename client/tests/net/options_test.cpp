/*
 * Pins down the default network options and the rules that validate() enforces. Each test starts
 * from defaults(), which the first test shows to be valid, and then alters a single field. A
 * changed result from validate() can therefore only come from that field.
 */
#include "lorvane/net/options.hpp"

#include <gtest/gtest.h>

namespace lorvane::net {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(NetOptions, DefaultsAreTheValuesInForceAndValidate) {
    NetOptions o = NetOptions::defaults();
    // The waits double from 1 to 16 seconds, and the list then ends at 30 rather than 32.
    EXPECT_EQ(o.reconnect_backoff, (std::vector<Duration>{seconds(1), seconds(2), seconds(4),
                                                          seconds(8), seconds(16), seconds(30)}));
    EXPECT_EQ(o.connect_timeout, seconds(10));
    EXPECT_EQ(o.tls_timeout, seconds(10));
    EXPECT_EQ(o.welcome_timeout, seconds(10));
    EXPECT_EQ(o.sign_in_timeout, seconds(60));
    EXPECT_EQ(o.write_timeout, seconds(10));
    EXPECT_EQ(o.partial_frame_timeout, seconds(30));
    EXPECT_EQ(o.keepalive_interval, seconds(30));
    EXPECT_EQ(o.pong_timeout, seconds(15));
    EXPECT_EQ(o.event_timeout, seconds(5));
    EXPECT_EQ(o.max_pending_replies, 256u);
    EXPECT_TRUE(o.validate());
}

TEST(NetOptions, EachSingleDurationMustNotBeZero) {
    // Pointers to members let one loop cover these fields. A duration that is missing from this
    // array is not tested for zero.
    Duration NetOptions::*fields[] = {
        &NetOptions::connect_timeout,    &NetOptions::tls_timeout,
        &NetOptions::welcome_timeout,    &NetOptions::sign_in_timeout,
        &NetOptions::write_timeout,      &NetOptions::partial_frame_timeout,
        &NetOptions::keepalive_interval, &NetOptions::pong_timeout,
        &NetOptions::event_timeout,
    };
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        NetOptions o = NetOptions::defaults();
        o.*fields[i] = Duration::zero();
        EXPECT_FALSE(o.validate()) << "field " << i;
        // One nanosecond passes, so the rule is only "not zero" and sets no useful minimum.
        o.*fields[i] = nanoseconds(1);
        EXPECT_TRUE(o.validate()) << "field " << i;
    }
}

TEST(NetOptions, BackoffList) {
    NetOptions o = NetOptions::defaults();
    // An empty list is refused, while a single entry is enough.
    o.reconnect_backoff.clear();
    EXPECT_FALSE(o.validate());
    o.reconnect_backoff = {seconds(1)};
    EXPECT_TRUE(o.validate());
    // The zero sits between good entries, so checking just the first or last would miss it.
    o.reconnect_backoff = {seconds(1), seconds(2), Duration::zero(), seconds(4)};
    EXPECT_FALSE(o.validate());
    o.reconnect_backoff = {seconds(9), nanoseconds(1)};  // need not increase
    EXPECT_TRUE(o.validate());
}

TEST(NetOptions, PendingRepliesBetween1And4096) {
    // Both limits are inclusive; each is paired with its nearest refused neighbour.
    const std::pair<std::uint64_t, bool> cases[] = {
        {0, false}, {1, true}, {4096, true}, {4097, false}};
    for (auto [value, valid] : cases) {
        NetOptions o = NetOptions::defaults();
        o.max_pending_replies = value;
        EXPECT_EQ(o.validate(), valid) << value;
    }
}

}  // namespace
}  // namespace lorvane::net
