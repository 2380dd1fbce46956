/*
 * Supplies the built-in limits of the network task and the check that tells whether a set of
 * limits may be used.
 */
#include "lorvane/net/options.hpp"

namespace lorvane::net {

using std::chrono::seconds;

NetOptions NetOptions::defaults() {
    // The durations have no initialiser, so they are indeterminate until set below; a new duration
    // field needs its own line here.
    NetOptions o;
    o.reconnect_backoff = {seconds(1), seconds(2),  seconds(4),
                           seconds(8), seconds(16), seconds(30)};
    o.connect_timeout = seconds(10);
    o.tls_timeout = seconds(10);
    o.welcome_timeout = seconds(10);
    o.sign_in_timeout = seconds(60);
    o.write_timeout = seconds(10);
    o.partial_frame_timeout = seconds(30);
    o.keepalive_interval = seconds(30);
    o.pong_timeout = seconds(15);
    o.event_timeout = seconds(5);
    o.max_pending_replies = 256;
    return o;
}

bool NetOptions::validate() const {
    // A span is never negative; anything not above zero is refused.
    const Duration singles[] = {connect_timeout,    tls_timeout,   welcome_timeout,
                                sign_in_timeout,    write_timeout, partial_frame_timeout,
                                keepalive_interval, pong_timeout,  event_timeout};
    for (Duration d : singles) {
        if (d <= Duration::zero()) return false;
    }
    // Needs its own test, since the loop below would let an empty list pass.
    if (reconnect_backoff.empty()) return false;
    for (Duration d : reconnect_backoff) {
        if (d <= Duration::zero()) return false;
    }
    // Both ends are allowed: 1 and 4096 pass, 0 and 4097 fail.
    return max_pending_replies >= 1 && max_pending_replies <= 4096;
}

}  // namespace lorvane::net
