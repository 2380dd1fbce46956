// One session's connection (the stream, the reader of its frames, the request ids) and the
// select branches the network task waits on it with.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "frame_reader.hpp"
#include "lorvane/net/requests.hpp"
#include "lorvane/runtime/runtime.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/wait.hpp"
#include "stream.hpp"

namespace lorvane::net {

struct SessionConnection {
    explicit SessionConnection(std::unique_ptr<ServerStream> s) : stream(std::move(s)) {}

    std::unique_ptr<ServerStream> stream;
    FrameReader reader;
    RequestIds ids;
    // Notified when the reader took in bytes that completed nothing, so that a wait looks again
    // with the reader's new partial-frame deadline instead of sleeping on the old one.
    std::shared_ptr<runtime::WaitList> reader_moved = std::make_shared<runtime::WaitList>();
};

using IoGetter = std::optional<IoResult> (ServerStream::*)() const;

// Ready once a stream operation (connect_result, handshake_result, write_result) has its
// result.
struct IoBranch {
    using Output = IoResult;
    ServerStream* stream;
    IoGetter result;
    void watch(runtime::WaitSet& ws) { stream->watch(ws); }
    bool ready() const { return (stream->*result)().has_value(); }
    Output take() { return *(stream->*result)(); }
};

// The reader: ready once the next frame is there (the winner takes it from the connection's
// reader with take_frame(), so it is moved once, where it is used), or with the end of the
// session when the stream failed or an incomplete frame outlived `limit`. A read that is ready
// and a limit that has passed race from a random start. The one outstanding read is never
// cancelled: the bytes it brings are taken in whenever the reader is polled, and decoded
// frames wait in the reader, so a wait that another branch wins loses nothing.
struct FrameReady {};

class ReaderBranch {
public:
    using Output = std::variant<FrameReady, SessionEnd>;

    ReaderBranch(runtime::Runtime& rt, SessionConnection& sc, Duration limit)
        : rt_(&rt), sc_(&sc), limit_(limit) {}

    void watch(runtime::WaitSet& ws);
    bool ready();
    Output take() { return std::move(*out_); }

private:
    runtime::Runtime* rt_;
    SessionConnection* sc_;
    Duration limit_;
    std::optional<Output> out_;
};

// A deadline branch, switched off when there is no deadline.
runtime::WhenBranch<runtime::DeadlineBranch> on_deadline_opt(runtime::Runtime& rt,
                                                             std::optional<Instant> deadline);

}  // namespace lorvane::net
