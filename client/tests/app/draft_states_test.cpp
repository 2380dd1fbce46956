// The attachment draft's life as the user and the services drive it: every state against every
// event that reaches it, through commands, keys, replies and the attachment service's results.
#include <gtest/gtest.h>

#include "app/support/harness.hpp"
#include "app/support/messages.hpp"
#include "app/support/printers.hpp"
#include "lorvane/app/app.hpp"
#include "lorvane/app/drafts.hpp"

namespace lorvane::apptest {
namespace {

using app::DraftState;
using app::Effect;
using app::Effects;
using protocol::ConversationKey;

// The room that RoomRig's commands act in, so the attachment draft of a test belongs to this key.
const ConversationKey kGeneral = ConversationKey::Room{1};
// File size given to every preparation that is meant to succeed and to every ticket that is meant
// to fit. MisfitTicket adds one to it, 301 against a reservation for 300, which is enough for the
// ticket to be refused as invalid.
constexpr std::size_t kFileBytes = 300;

// Where a draft starts in a row of the table.
enum class Start {
    Preparing,
    Attached,
    PrepareFailed,  // the preparation failed: nothing prepared
    Failed,         // the reservation failed: prepared data kept
    Reserving,
    Uploading,
    DeliveryUnknown,
};

// An event is not tied to a state, but some need a fitting start. NotSent takes the waiting
// reservation out of `reserve`, which is filled only when the row starts from Reserving.
enum class Event {
    Stage,          // "/attach /pics/b.png"
    Prepared,       // the preparation of the draft succeeded
    PrepareFailed,  // it failed
    OverBudget,     // it succeeded with a preview over the 64 MiB budget
    Enter,          // Enter with an empty composer
    Retry,          // "/attach retry"
    Clear,          // "/attach clear"
    Ticket,         // a ticket that fits the reservation
    MisfitTicket,   // a ticket for another size
    ErrorReply,     // the server refuses the reservation
    NotSent,        // the dispatcher could not hand the reservation over
    Uploaded,       // the upload succeeded
    UploadFailed,   // it failed
    UploadUnknown,  // it broke with the outcome open
    Disconnect,     // the connection session ends
};

// One staged draft in #general of a signed-in App with attachments.
class DraftRig : public RoomRig {
public:
    // Filled by reach() when Enter has produced the reservation, and emptied by hand_over() or by
    // the NotSent event, so one reservation is either handed over or refused, never both.
    std::optional<Effect::Request> reserve;  // the reservation, while not handed to the network

    DraftRig() : RoomRig({"attachments"}) {}

    // Null once the draft is gone, for example after a clear or a finished upload. id()
    // dereferences the result unchecked, so it may be called only while a draft exists.
    const app::AttachmentDraft* draft() const { return app::current_draft(h.app()); }
    std::uint64_t id() const { return draft()->draft_id; }

    // Plays the real events along one path, Preparing, Attached, Reserving, Uploading,
    // DeliveryUnknown, and returns at the wanted stop; the two failed starts branch off on the
    // way. The order of the checks matters, because each stop is a step towards the later ones. A
    // failed ASSERT leaves only this function, not the test that called it.
    void reach(Start start) {
        command("/attach /pics/a.png");
        if (start == Start::Preparing) return;
        if (start == Start::PrepareFailed) {
            h.event(prepared_event(kGeneral, 1, id(), err(std::string("Unreadable image"))));
            return;
        }
        // The 8 by 8 preview stays far below the memory budget, so the draft becomes Attached. The
        // size passed here is the one a later ticket has to match.
        h.event(prepared_event(kGeneral, 1, id(), prepared_of(8, 8, kFileBytes)));
        if (start == Start::Attached) return;
        Effects sent = h.enter();
        // The next line reads the last effect as a request without a null check, so the walk has
        // to stop here if Enter produced something other than the reservation.
        ASSERT_EQ(effect_kinds(sent), "ReserveAttachment");
        reserve = *sent.back().get_if<Effect::Request>();
        if (start == Start::Reserving) return;
        // The remaining starts all need a server reply, and a reply is made for network.last(), so
        // the reservation must have been numbered by the network before this point.
        hand_over();
        if (start == Start::Failed) {
            network.deliver(h, network.reply(h, network.last(), error(3, "quota exceeded")));
            return;
        }
        network.deliver(h, network.reply(h, network.last(), attachment_ticket("t", kFileBytes)));
        if (start == Start::Uploading) return;
        // The trailing true marks the outcome as open and leads to DeliveryUnknown. The
        // UploadFailed event passes an error without it and ends in Failed instead.
        h.event(uploaded_event(1, id(), err(std::string("Connection lost")), true));
    }

    // The network numbers the reservation, if it is still waiting.
    void hand_over() {
        // std::exchange empties the optional as the request is taken, so a second call does
        // nothing. The reply events can therefore call this whether or not reach() has done so
        // already.
        if (reserve) network.deliver(h, Effects{*std::exchange(reserve, std::nullopt)});
    }

    Effects run(Event event) {
        // Taken once at the start, so a draft must exist when run() is called. The preparation and
        // upload results below all carry this id, which ties them to the draft that was current
        // before the event.
        const std::uint64_t draft_id = id();
        switch (event) {
            case Event::Stage:
                return command("/attach /pics/b.png");
            case Event::Prepared:
                return h.event(
                    prepared_event(kGeneral, 1, draft_id, prepared_of(8, 8, kFileBytes)));
            case Event::PrepareFailed:
                return h.event(prepared_event(kGeneral, 1, draft_id, err(std::string("Bad GIF"))));
            case Event::OverBudget:
                // 4097 x 4096 pixels at 4 bytes each are 67,125,248 bytes, which is 16,384 more
                // than the 67,108,864 of the budget. One column less would still be accepted.
                return h.event(prepared_event(kGeneral, 1, draft_id, prepared_of(4097, 4096)));
            case Event::Enter:
                return network.deliver(h, h.enter());
            case Event::Retry:
                return command("/attach retry");
            case Event::Clear:
                return command("/attach clear");
            case Event::Ticket:
                // After Start::Reserving the request is still waiting, and network.last() would
                // not name it. Handing it over first gives the reply the right number.
                hand_over();
                return network.deliver(
                    h, network.reply(h, network.last(), attachment_ticket("t", kFileBytes)));
            case Event::MisfitTicket:
                hand_over();
                return network.deliver(
                    h, network.reply(h, network.last(), attachment_ticket("t", kFileBytes + 1)));
            case Event::ErrorReply:
                hand_over();
                return network.deliver(
                    h, network.reply(h, network.last(), error(3, "quota exceeded")));
            case Event::NotSent:
                // Hands the reservation to refuse() instead of the network. `reserve` must be
                // filled, since dereferencing an empty optional is undefined.
                return network.refuse(h, *std::exchange(reserve, std::nullopt));
            case Event::Uploaded:
                return h.event(uploaded_event(1, draft_id, {}));
            case Event::UploadFailed:
                return h.event(uploaded_event(1, draft_id, err(std::string("Upload rejected"))));
            case Event::UploadUnknown:
                return h.event(
                    uploaded_event(1, draft_id, err(std::string("Connection lost")), true));
            case Event::Disconnect:
                return h.net(net::NetEvent::Disconnected{"reset by peer", {}, 1});
        }
        // Every enumerator returns inside the switch. This line only keeps a value outside the
        // enum from running off the end of a non-void function.
        return {};
    }
};

// The rows encode a few rules worth knowing before changing one. An upload result is ignored
// unless the draft is Uploading. A disconnect fails a draft that is Preparing or Reserving, leaves
// Attached, Failed and DeliveryUnknown as they are, and turns Uploading into DeliveryUnknown,
// because the server may already have the file.
TEST(DraftStates, EveryStateAgainstItsEvents) {
    constexpr std::string_view kTransfer = "Disconnected before attachment transfer";
    constexpr std::string_view kUnknown =
        "Disconnected; attachment delivery is unknown. Check the conversation before retrying";
    constexpr std::string_view kDisconnected = "disconnected: reset by peer";
    constexpr std::string_view kStill = "The attachment is still being prepared";
    // A draft that is being sent is refused with different texts depending on what was asked:
    // Enter and retry get this one, clear gets kInProgress and staging another file gets
    // kAlreadySending.
    constexpr std::string_view kBeingSent = "This attachment is already being sent";
    constexpr std::string_view kInProgress =
        "The upload is in progress; wait for its outcome before clearing it";
    constexpr std::string_view kAlreadySending =
        "An attachment is already being sent in this conversation";
    constexpr std::string_view kBudget =
        "Attachment previews exceed the 64 MiB draft memory budget; send or clear another draft "
        "first";
    constexpr std::string_view kDeliveryUnknown =
        "Attachment delivery is unknown. Check the conversation before using /attach retry; "
        "retrying may send a duplicate";
    // `message` is the text kept on the draft, `status` the notice shown to the user, and they are
    // set independently: a failed preparation sets only the message, while Enter on a preparing
    // draft sets only the status.
    struct Row {
        Start start;
        Event event;
        std::optional<DraftState> state;  // none: the draft is gone
        std::optional<std::string_view> message;
        std::string_view status;  // "" when the event sets none
        std::string_view effects;
        bool new_draft = false;  // the draft was replaced by a new one
    };
    using S = DraftState;
    // An empty {} in the third column means that no draft is left, in the fourth that the draft
    // carries no message. Effects are listed by kind in their order, so staging over a preparing
    // draft gives "Cancel Prepare", while staging over a finished one gives just "Prepare".
    const Row rows[] = {
        {Start::Preparing, Event::Stage, S::Preparing, {}, "", "Cancel Prepare", true},
        {Start::Preparing, Event::Prepared, S::Attached, {}, "", ""},
        {Start::Preparing, Event::PrepareFailed, S::Failed, "Bad GIF", "", ""},
        {Start::Preparing, Event::OverBudget, S::Failed, kBudget, "", ""},
        {Start::Preparing, Event::Enter, S::Preparing, {}, kStill, ""},
        {Start::Preparing, Event::Retry, S::Preparing, {}, kStill, ""},
        {Start::Preparing, Event::Clear, {}, {}, "", ""},
        {Start::Preparing, Event::Uploaded, S::Preparing, {}, "", ""},
        {Start::Preparing, Event::Disconnect, S::Failed, kTransfer, kDisconnected, "Reset"},

        {Start::Attached, Event::Stage, S::Preparing, {}, "", "Prepare", true},
        {Start::Attached, Event::Prepared, S::Attached, {}, "", ""},
        {Start::Attached, Event::Enter, S::Reserving, {}, "", "ReserveAttachment"},
        {Start::Attached, Event::Retry, S::Reserving, {}, "", "ReserveAttachment"},
        {Start::Attached, Event::Clear, {}, {}, "", ""},
        {Start::Attached, Event::Uploaded, S::Attached, {}, "", ""},
        {Start::Attached, Event::Disconnect, S::Attached, {}, kDisconnected, "Reset"},

        {Start::PrepareFailed, Event::Enter, S::Failed, "Unreadable image",
         "Choose the attachment again", ""},
        {Start::PrepareFailed, Event::Prepared, S::Failed, "Unreadable image", "", ""},
        {Start::PrepareFailed, Event::Stage, S::Preparing, {}, "", "Prepare", true},

        {Start::Failed, Event::Enter, S::Reserving, {}, "", "ReserveAttachment"},
        {Start::Failed, Event::Retry, S::Reserving, {}, "", "ReserveAttachment"},
        {Start::Failed, Event::Clear, {}, {}, "", ""},
        {Start::Failed, Event::Stage, S::Preparing, {}, "", "Prepare", true},
        {Start::Failed, Event::Disconnect, S::Failed, "quota exceeded", kDisconnected, "Reset"},

        {Start::Reserving, Event::Ticket, S::Uploading, {}, "", "Upload"},
        {Start::Reserving, Event::MisfitTicket, S::Failed, "Invalid attachment ticket", "", ""},
        {Start::Reserving, Event::ErrorReply, S::Failed, "quota exceeded", "", ""},
        {Start::Reserving, Event::NotSent, S::Failed,
         "Network queue is full; request was not sent.",
         "could not reserve attachment upload: not sent (Network queue is full; request was not "
         "sent.)",
         ""},
        {Start::Reserving, Event::Enter, S::Reserving, {}, kBeingSent, ""},
        {Start::Reserving, Event::Retry, S::Reserving, {}, kBeingSent, ""},
        {Start::Reserving, Event::Clear, S::Reserving, {}, kInProgress, ""},
        {Start::Reserving, Event::Stage, S::Reserving, {}, kAlreadySending, ""},
        {Start::Reserving, Event::Uploaded, S::Reserving, {}, "", ""},
        {Start::Reserving, Event::Disconnect, S::Failed, kTransfer, kDisconnected, "Reset"},

        {Start::Uploading, Event::Uploaded, {}, {}, "Attachment sent to #general", ""},
        {Start::Uploading, Event::UploadFailed, S::Failed, "Upload rejected", "", ""},
        {Start::Uploading, Event::UploadUnknown, S::DeliveryUnknown, "Connection lost", "", ""},
        {Start::Uploading, Event::Retry, S::Uploading, {}, kBeingSent, ""},
        {Start::Uploading, Event::Clear, S::Uploading, {}, kInProgress, ""},
        {Start::Uploading, Event::Stage, S::Uploading, {}, kAlreadySending, ""},
        {Start::Uploading, Event::Disconnect, S::DeliveryUnknown, kUnknown, kDisconnected, "Reset"},

        {Start::DeliveryUnknown, Event::Enter, S::DeliveryUnknown, "Connection lost",
         kDeliveryUnknown, ""},
        {Start::DeliveryUnknown, Event::Retry, S::Reserving, {}, "", "ReserveAttachment"},
        {Start::DeliveryUnknown, Event::Clear, {}, {}, "", ""},
        {Start::DeliveryUnknown, Event::Stage, S::Preparing, {}, "", "Prepare", true},
        {Start::DeliveryUnknown, Event::Uploaded, S::DeliveryUnknown, "Connection lost", "", ""},
        {Start::DeliveryUnknown, Event::Disconnect, S::DeliveryUnknown, "Connection lost",
         kDisconnected, "Reset"},
    };
    for (const Row& row : rows) {
        // All rows fail at the same source lines, so the index, taken as the distance from the
        // start of the array, is what tells them apart.
        SCOPED_TRACE(testing::Message() << "row " << (&row - rows));
        // A fresh App for each row keeps drafts, ids and notices of one row out of the next.
        DraftRig rig;
        rig.reach(row.start);
        ASSERT_NE(rig.draft(), nullptr);
        const std::uint64_t before = rig.id();
        // The way to the start state can leave a notice of its own. Dropping it makes the status
        // compared below the event's alone, and lets "" mean that the event set none.
        rig.h.app().notices.status.reset();
        const Effects effects = rig.run(row.event);

        EXPECT_EQ(effect_kinds(effects), row.effects) << describe(effects);
        const app::AttachmentDraft* draft = rig.draft();
        // Fatal on a mismatch, because the checks below dereference both the draft and row.state.
        // When both are empty the loop moves on after the status check.
        ASSERT_EQ(draft != nullptr, row.state.has_value());
        const auto& status = rig.h.app().notices.status;
        EXPECT_EQ(status ? std::string_view(status->text) : std::string_view(), row.status);
        if (draft == nullptr) continue;
        EXPECT_EQ(draft->state, *row.state);
        EXPECT_EQ(draft->message,
                  row.message ? std::optional<std::string>(*row.message) : std::nullopt);
        // A replacement takes the next id, and in all other rows the id must stay. This catches a
        // draft that was swapped for a new one in the same state, which the state check alone
        // would miss.
        EXPECT_EQ(draft->draft_id, row.new_draft ? before + 1 : before);
    }
}

}  // namespace
}  // namespace lorvane::apptest
