/*
 * Runs attachment requests as concurrent tasks under one loop, which alone changes the
 * bookkeeping. Each turn clears away ended tasks, then waits for a request, for room to send a
 * queued refusal, for the event queue to close or for an operation to end. A request starts an
 * operation, is refused when too many are running, or stops earlier work. Operations send their
 * own events through a copy of the sender; refusals are sent by the loop. When requests end or the
 * event queue closes, the remaining operations are shut down.
 */
#include "lorvane/attachments/service.hpp"

#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "context.hpp"
#include "lorvane/runtime/select.hpp"
#include "lorvane/runtime/task.hpp"
#include "operations.hpp"

namespace lorvane::attachments {

runtime::Semaphore make_attachment_blocking_permits(runtime::Runtime& rt) {
    return runtime::Semaphore(rt, ATTACHMENT_BLOCKING_PERMITS);
}

namespace {

// The state of one service: its running operations, the preparations that Cancel can stop,
// and the refusals still to deliver.
class Service {
public:
    Service(runtime::Runtime& rt, runtime::Receiver<AttachmentRequest> requests,
            runtime::Sender<AttachmentEvent> events, AttachmentServiceOptions options)
        : rt_(rt),
          requests_(std::move(requests)),
          events_(std::move(events)),
          ctx_(std::make_shared<const AttachmentContext>(
              AttachmentContext{&rt,
                                std::move(options.blocking_permits),
                                std::move(options.decode_permits),
                                std::move(options.download),
                                {}})),
          operations_(rt) {}

    asio::awaitable<void> run() {
        while (co_await turn()) {
        }
        // Stopping: every operation ends without an event; pending refusals are dropped.
        co_await operations_.shutdown();
    }

private:
    // One turn of the loop; false when the service stops.
    asio::awaitable<bool> turn() {
        // Reaps everything that has already ended, so the operation count tested in `handle` is
        // not inflated by finished tasks.
        while (operations_.try_join_next()) {
        }
        // Without this, handles of finished preparations would pile up under keys that are never
        // cancelled.
        std::erase_if(preparations_, [](const auto& entry) { return entry.second.is_finished(); });

        // The case numbers below follow the order of these branches. Requests are not read while
        // the refusal queue is full; since a request adds at most one refusal, the queue never
        // exceeds kMaxPendingRejections. Watching for closure lets an idle service stop as well.
        auto woke = co_await runtime::select(
            rt_, runtime::fixed_order,
            runtime::when(rejections_.size() < kMaxPendingRejections,
                          runtime::on_receive(requests_)),
            runtime::when(!rejections_.empty(), runtime::on_room(events_)),
            runtime::on_closed(events_),
            runtime::when(!operations_.is_empty(), runtime::on_join_next(operations_)));
        switch (woke.index()) {
            case 0: {
                auto request = std::get<0>(std::move(woke));
                if (!request) co_return false;
                co_await handle(std::move(*request));
                co_return true;
            }
            case 1:
                // The wait for room can also wake because the receiver has gone, in which case
                // nothing more can be delivered.
                if (events_.is_closed()) co_return false;
                (void)events_.try_send(std::move(rejections_.front()));
                rejections_.pop_front();
                co_return true;
            case 2:
                co_return false;
            default:
                co_return true;  // an operation ended; its outcome is of no interest
        }
    }

    asio::awaitable<void> handle(AttachmentRequest request) {
        // Cancel and Reset come before the limit check, so they still work when the service is
        // full.
        if (const auto* cancel = request.get_if<AttachmentRequest::Cancel>()) {
            co_await cancel_preparation(cancel->key);
            co_return;
        }
        if (request.is<AttachmentRequest::Reset>()) {
            // Waits for the operations to end before the records are cleared, so the next request
            // starts with none of them running.
            co_await operations_.shutdown();
            rejections_.clear();
            preparations_.clear();
            co_return;
        }
        if (operations_.size() >= kMaxOperations) {
            if (auto refusal = attachment_failure_event(request, kTooManyOperations)) {
                // Queued rather than sent at once, so a full event queue does not hold up the
                // loop.
                rejections_.push_back(std::move(*refusal));
            }
            co_return;
        }
        // `prepare` points into `request`, so the key is copied out before the request is moved
        // into the task.
        const auto* prepare = request.get_if<AttachmentRequest::Prepare>();
        const std::optional<AttachmentKey> key =
            prepare != nullptr ? std::optional(prepare->key) : std::nullopt;
        auto task = runtime::spawn(rt_, attachment_operation(ctx_, std::move(request), events_));
        // An earlier preparation under the same key is forgotten here, not stopped.
        if (key) preparations_.insert_or_assign(*key, task);
        operations_.add(std::move(task));
    }

    // Stops the preparation recorded under `key` and waits until that very operation has
    // ended, serving nothing else meanwhile.
    asio::awaitable<void> cancel_preparation(const AttachmentKey& key) {
        const auto found = preparations_.find(key);
        if (found == preparations_.end()) co_return;
        // The handle is moved out first because erasing the entry destroys it.
        runtime::Task<void> task = std::move(found->second);
        preparations_.erase(found);
        task.abort();
        // join_next returns whichever operation ends first. If A is cancelled while B runs and B
        // ends first, B is reaped and the wait goes on for A. An empty set also ends the loop, as
        // nothing would be left to wait for.
        while (!task.is_finished() && !operations_.is_empty()) {
            (void)co_await operations_.join_next();
        }
    }

    runtime::Runtime& rt_;
    runtime::Receiver<AttachmentRequest> requests_;
    runtime::Sender<AttachmentEvent> events_;
    std::shared_ptr<const AttachmentContext> ctx_;
    runtime::TaskSet<void> operations_;
    // Holds handles to tasks that are also in `operations_`; only Prepare requests are entered
    // here.
    std::map<AttachmentKey, runtime::Task<void>> preparations_;
    std::deque<AttachmentEvent> rejections_;
};

}  // namespace

asio::awaitable<void> attachment_service(runtime::Runtime& rt, runtime::Receiver<Command> requests,
                                         runtime::Sender<Event> events,
                                         AttachmentServiceOptions options) {
    // The service lives in this coroutine's frame and keeps `rt` by reference, so the runtime must
    // outlive it.
    Service service(rt, std::move(requests), std::move(events), std::move(options));
    co_await service.run();
}

}  // namespace lorvane::attachments
