/*
 * Finds rooms and direct chats by key, switches between them, and keeps the state that goes with a
 * conversation: the composer text, scroll position, unread counts, and history and member
 * requests. Lookups go through conversation_state, where null means the key is in neither list.
 * open_conversation ties the rest together: it puts the old composer away, makes the new key
 * current, clears its unread count and asks for what is not yet loaded. Requests go out through
 * queue_request with the caller's Effects, and loading flags on the entries keep the same request
 * from being queued twice.
 */
#include "lorvane/app/conversations.hpp"

#include <algorithm>
#include <limits>

#include "lorvane/app/app.hpp"
#include "lorvane/app/effect.hpp"
#include "lorvane/app/gif.hpp"
#include "lorvane/app/overlays.hpp"
#include "lorvane/app/radio.hpp"
#include "lorvane/app/typing.hpp"
#include "lorvane/common/saturating.hpp"

namespace lorvane::app {
namespace {

// The pointer leads into the key, so it lasts only as long as the key does; a direct conversation
// gives null.
const std::uint64_t* room_id_of(const ConversationKey& key) {
    const auto* room = std::get_if<ConversationKey::Room>(&key.value);
    return room != nullptr ? &room->room_id : nullptr;
}

// Must run while `current` still names the conversation being left, because the text is filed
// under that key. The field and reply target are emptied in any case; if the conversation is no
// longer listed, their contents are dropped.
void save_composer(App& app) {
    input::TextField composer = std::exchange(app.composer.field, input::TextField{});
    std::optional<ReplyTarget> reply = std::exchange(app.composer.reply_target, std::nullopt);
    if (app.conversations.current &&
        conversation_state(app, *app.conversations.current) != nullptr) {
        app.composer.saved.insert_or_assign(*app.conversations.current,
                                            SavedComposer{std::move(composer), std::move(reply)});
    }
}

// Relies on save_composer having emptied the field: with no saved entry, the field and reply
// target are left as they are.
void restore_composer(App& app, const std::optional<ConversationKey>& key) {
    if (key) {
        // extract takes the entry out of the map, so a conversation's text is either in the live
        // field or in `saved`, not in both.
        if (auto node = app.composer.saved.extract(*key); !node.empty()) {
            app.composer.field = std::move(node.mapped().composer);
            app.composer.reply_target = std::move(node.mapped().reply_target);
        }
    }
    app.typing.since.reset();
}

}  // namespace

// Only reorders the queue; request_next_history sends the request when a slot is free. Rooms whose
// members are loaded or on their way are left alone.
void queue_members_first(App& app, std::uint64_t room_id) {
    const RoomEntry* room = find_room(app, room_id);
    if (room == nullptr || room->members_loaded || room->members_loading ||
        app.members.in_flight.contains(room_id)) {
        return;
    }
    // Erasing first keeps the room from being queued twice when it was already waiting further
    // back.
    std::erase(app.members.queue, room_id);
    app.members.queue.push_front(room_id);
}

RoomEntry* find_room(App& app, std::uint64_t room_id) {
    // The const overload does the search. Casting its result back is valid because this App is not
    // const.
    return const_cast<RoomEntry*>(find_room(std::as_const(app), room_id));
}

const RoomEntry* find_room(const App& app, std::uint64_t room_id) {
    const auto it =
        std::find_if(app.conversations.rooms.begin(), app.conversations.rooms.end(),
                     [&](const RoomEntry& room) { return room.info.room_id == room_id; });
    return it == app.conversations.rooms.end() ? nullptr : &*it;
}

// Rooms come first, then direct chats, each in the order of its own list.
std::vector<ConversationKey> conversation_list(const App& app) {
    std::vector<ConversationKey> keys;
    keys.reserve(app.conversations.rooms.size() + app.conversations.directs.size());
    for (const RoomEntry& room : app.conversations.rooms)
        keys.push_back(ConversationKey::Room{room.info.room_id});
    for (const DirectEntry& direct : app.conversations.directs)
        keys.push_back(ConversationKey::Direct{direct.peer});
    return keys;
}

ConversationView* conversation_state(App& app, const ConversationKey& key) {
    return const_cast<ConversationView*>(conversation_state(std::as_const(app), key));
}

const ConversationView* conversation_state(const App& app, const ConversationKey& key) {
    return std::visit(Overloaded{
                          [&](const ConversationKey::Room& r) -> const ConversationView* {
                              const RoomEntry* room = find_room(app, r.room_id);
                              return room != nullptr ? &room->view : nullptr;
                          },
                          [&](const ConversationKey::Direct& d) -> const ConversationView* {
                              for (const DirectEntry& direct : app.conversations.directs) {
                                  if (direct.peer == d.peer) return &direct.view;
                              }
                              return nullptr;
                          },
                      },
                      key.value);
}

std::optional<ConversationSummary> conversation_summary(const App& app,
                                                        const ConversationKey& key) {
    const ConversationView* view = conversation_state(app, key);
    if (view == nullptr) return std::nullopt;
    // The values are given by position, so their order has to follow the field order of
    // ConversationSummary.
    return ConversationSummary{view->unread_marker, view->lines,          view->scroll,
                               view->unread,        view->new_below,      view->mentioned,
                               view->more_history,  view->history_loaded, view->history_loading};
}

// Collects the texts of the current session's messages to this conversation that are still among
// the pending requests, in request order.
std::vector<PendingSend> pending_notices(const App& app, const ConversationKey& key) {
    using R = protocol::ClientRequest;
    std::vector<PendingSend> sends;
    // `pending` is ordered by (session, request id): the session's entries are one range, in
    // request-id order.
    for (auto it = app.requests.pending.lower_bound(RequestKey{app.connection.session, 0});
         it != app.requests.pending.end() && it->first.session == app.connection.session; ++it) {
        const PendingRequest& pending = it->second;
        if (pending.conversation != key) continue;
        const std::string* text =
            std::visit(Overloaded{
                           [](const R::SendRoomMessage& r) { return &r.text; },
                           [](const R::SendDirectMessage& r) { return &r.text; },
                           [](const R::SendReply& r) { return &r.text; },
                           [](const auto&) -> const std::string* { return nullptr; },
                       },
                       pending.request.value);
        // Pending requests other than the three message kinds, such as a history request, carry no
        // text to show.
        if (text == nullptr) continue;
        // A request without a recorded send time is shown with the current time.
        const auto sent = app.requests.sent_at.find(it->first);
        sends.push_back(
            PendingSend{*text, sent != app.requests.sent_at.end() ? sent->second : app.unix_ms(),
                        it->first.request_id});
    }
    return sends;
}

std::uint64_t conversation_scroll(const App& app) {
    if (!app.conversations.current) return 0;
    const ConversationView* view = conversation_state(app, *app.conversations.current);
    return view != nullptr ? view->scroll : 0;
}

// Also runs when the key is already current: the composer then stays untouched, but the popup, the
// selected message and the unread marker are still renewed. An empty key leaves no conversation
// open.
void open_conversation(App& app, std::optional<ConversationKey> key, Effects& effects) {
    // A GIF session survives only when the conversation it belongs to is opened again.
    if (app.gif.session && (!key || *key != app.gif.session->conversation)) end_gif_session(app);
    if (app.overlay.current.is<Overlay::Emoji>() || app.overlay.current.is<Overlay::Image>()) {
        set_overlay(app, Overlay::None{});
    }
    app.completion = {};
    app.frame.sidebar_scroll.reset();
    // The regions describe the last drawn frame; a click before the next one must not hit a target
    // from the old view.
    app.frame.click_regions.clear();
    // These steps come before `current` is assigned below, since save_composer reads the old key
    // from it.
    if (key != app.conversations.current) {
        stop_typing(app, effects);
        save_composer(app);
        restore_composer(app, key);
    }
    app.conversations.selected_message_id.reset();
    app.conversations.current = key;
    app.frame.message_lines = 0;
    // Without an anchor the next viewport report adds no growth to the scroll, so the line count
    // of the old conversation is not compared with that of the new one.
    app.frame.message_anchored = false;
    if (key) {
        if (ConversationView* view = conversation_state(app, *key)) {
            // The marker has to be taken before the next two statements clear its sources. With 5
            // unread and first_unread at 120 it becomes 120; opening the conversation again with 0
            // unread removes it.
            view->unread_marker = view->unread > 0 ? view->first_unread : std::nullopt;
            view->first_unread.reset();
            // Goes through set_unread so that the app-wide totals drop by this conversation's
            // share as well.
            set_unread(app, *view, 0, false);
            request_history(app, *key, std::nullopt, effects);
            if (const std::uint64_t* room_id = room_id_of(*key)) {
                queue_members_first(app, *room_id);
                radio_request_allowed(app, *room_id, false, effects);
            }
        }
    }
    // Drains the member queue, in which the opened room, if it still needs its members, now stands
    // first.
    request_next_history(app, effects);
}

// Scroll counts lines up from the latest message, so 0 is the bottom and the limit is the top of
// what is loaded.
void scroll_conversation(App& app, bool up, std::uint64_t lines, Effects& effects) {
    if (!app.conversations.current) return;
    ConversationView* view = conversation_state(app, *app.conversations.current);
    if (view == nullptr) return;
    // With 100 lines and 20 rows the limit is 80. A row count of 0 is taken as 1.
    const std::uint64_t limit = sat_sub<std::uint64_t>(
        app.frame.message_lines, std::max<std::uint64_t>(app.frame.message_rows, 1));
    bool older_due = false;
    if (up) {
        const std::uint64_t wanted = sat_add(view->scroll, lines);
        // Tested on the value before clamping: at scroll 75 with limit 80, 10 lines up want 85, so
        // the scroll stops at 80 and an older page is due. Landing exactly on 80 asks for nothing.
        older_due = wanted > limit && view->more_history && !view->history_loading;
        view->scroll = std::min(wanted, limit);
    } else {
        view->scroll = sat_sub(view->scroll, lines);
    }
    if (view->scroll == 0) view->new_below = 0;
    if (!older_due) return;
    // Messages are in id order: the first one is the oldest.
    for (const ConversationLine& line : view->lines) {
        // Lines of other kinds, such as local ones, have no message id to page from and are passed
        // over. With no message at all, no request is made.
        if (const auto* message = line.get_if<ConversationLine::Message>()) {
            request_history(app, *app.conversations.current, message->record.message_id, effects);
            return;
        }
    }
}

void scroll_to_latest(App& app) {
    if (!app.conversations.current) return;
    if (ConversationView* view = conversation_state(app, *app.conversations.current)) {
        view->scroll = 0;
        view->new_below = 0;
    }
}

// Without `before` it asks for the newest page, which is done only until history_loaded is set;
// with `before` it asks for an older page even after that. One request per conversation runs at a
// time.
void request_history(App& app, const ConversationKey& key, std::optional<std::uint64_t> before,
                     Effects& effects) {
    if (!app.connected()) return;
    ConversationView* view = conversation_state(app, key);
    if (view == nullptr || view->history_loading || (!before && view->history_loaded)) return;
    // Set before queueing, so further calls return early until the flag is cleared.
    view->history_loading = true;
    using R = protocol::ClientRequest;
    protocol::ClientRequest request =
        std::visit(Overloaded{
                       [&](const ConversationKey::Room& r) -> protocol::ClientRequest {
                           return R::GetRoomHistory{r.room_id, before, kHistoryPageSize};
                       },
                       [&](const ConversationKey::Direct& d) -> protocol::ClientRequest {
                           return R::GetDirectHistory{d.peer, before, kHistoryPageSize};
                       },
                   },
                   key.value);
    queue_request(app.connection.session, key, std::move(request), effects);
}

// Fills the free member-list slots from the front of the queue. The number of rooms in flight
// never grows past kMaxMemberRequests here.
void request_next_history(App& app, Effects& effects) {
    if (!app.connected()) return;
    std::size_t count = app.members.in_flight.size();
    if (count >= kMaxMemberRequests) return;
    while (!app.members.queue.empty()) {
        const std::uint64_t room_id = app.members.queue.front();
        app.members.queue.pop_front();
        RoomEntry* room = find_room(app, room_id);
        // The room may have gone or been loaded since it was queued; such an entry is dropped
        // without using a slot.
        if (room == nullptr || room->members_loaded || room->members_loading ||
            app.members.in_flight.contains(room_id)) {
            continue;
        }
        room->members_loading = true;
        app.members.in_flight.insert(room_id);
        queue_request(app.connection.session, ConversationKey::Room{room_id},
                      protocol::ClientRequest::GetRoomMembers{room_id}, effects);
        if (++count >= kMaxMemberRequests) return;
    }
}

// All changes to a view's unread state need to pass through here, or the totals drift from the
// views. The view's old share is taken out before the new one is added: with a total of 10, going
// from 4 to 1 gives 10 - 4 + 1 = 7.
void set_unread(App& app, ConversationView& view, std::uint32_t unread, bool mentioned) {
    app.conversations.unread_total = sat_add<std::uint64_t>(
        sat_sub<std::uint64_t>(app.conversations.unread_total, view.unread), unread);
    app.conversations.mentioned_total = sat_add<std::uint64_t>(
        sat_sub<std::uint64_t>(app.conversations.mentioned_total, view.mentioned ? 1 : 0),
        mentioned ? 1 : 0);
    view.unread = unread;
    view.mentioned = mentioned;
}

// Rebuilds both totals from the views, for cases where adjusting by a difference is not enough,
// such as a changed list.
void recount_unread(App& app) {
    app.conversations.unread_total = 0;
    app.conversations.mentioned_total = 0;
    const auto count = [&](const ConversationView& view) {
        app.conversations.unread_total += view.unread;
        app.conversations.mentioned_total += view.mentioned ? 1 : 0;
    };
    for (const RoomEntry& room : app.conversations.rooms)
        count(room.view);
    for (const DirectEntry& direct : app.conversations.directs)
        count(direct.view);
}

// The raised counter gives each local line its own number across all conversations.
ConversationLine::Local make_local_line(App& app, std::string text) {
    // 64 bits of lines added one by one never run out.
    return ConversationLine::Local{std::move(text), app.now, app.unix_ms(),
                                   ++app.conversations.local_lines};
}

void push_local_line(App& app, std::string_view text) {
    if (!app.conversations.current) return;
    if (ConversationView* view = conversation_state(app, *app.conversations.current)) {
        view->lines.push_back(make_local_line(app, std::string(text)));
    }
}

void set_mouse_capture_state(App& app, bool on, Effects& effects) {
    app.options.mouse_capture = on;
    app.frame.click_regions.clear();
    effects.push_back(Effect::SetMouseCapture{on});
    set_status(app, std::string(on ? kMouseEnabled : kMouseOff));
}

// Needs a sidebar region from the last drawn frame; without one, or without geometry, it does
// nothing.
void scroll_sidebar(App& app, bool up) {
    const auto region =
        std::find_if(app.frame.click_regions.begin(), app.frame.click_regions.end(),
                     [](const ClickRegion& r) { return r.target.is<ClickTarget::Sidebar>(); });
    if (region == app.frame.click_regions.end() || !app.geometry) return;
    const term::Rect screen{0, 0, app.frame.terminal_size.columns, app.frame.terminal_size.rows};
    // The layout is worked out again to learn which row is first on screen now, so the step starts
    // from there even when no scroll has been stored.
    const ScreenLayout layout = app.geometry->compute_layout(screen, LayoutFlags{});
    const SidebarScroll offset =
        app.geometry->sidebar_scroll_offset(app, region->rect, layout.roomy);
    constexpr std::uint64_t kStep = 3;
    // Both ends are clamped: up from row 2 gives 0, and down from row 9 with a maximum of 10 gives
    // 10.
    app.frame.sidebar_scroll =
        up ? sat_sub(offset.first_row, kStep)
           : std::min(sat_add(offset.first_row, kStep), offset.max_first_row);
}

}  // namespace lorvane::app
