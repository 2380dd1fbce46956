/*
 * Sets up a signed-in app for radio and voice tests, feeds it typed commands and builds the
 * effects those tests expect. A command's effects come back undelivered, so a test can compare
 * them first; they reach the fake network only through send, which also gives the numbered request
 * that a later reply needs.
 */
#include "app/support/radio_voice.hpp"

namespace lorvane::apptest {

RadioVoiceWorld::RadioVoiceWorld() {
    h.sign_in("alice", 1);
    h.add_room(kLobby, "lobby");
    h.add_room(kMusic, "music");
    show_room(kLobby);
    h.app().connection.capabilities = {"radio", "radio-links", "voice"};
}

app::Effects RadioVoiceWorld::command(std::string_view line) {
    h.type(line);
    return h.enter();
}

void RadioVoiceWorld::show_room(std::uint64_t room_id) {
    h.app().conversations.current = protocol::ConversationKey::Room{room_id};
}

const FakeNetwork::Numbered& RadioVoiceWorld::send(app::Effects effects) {
    network.deliver(h, std::move(effects));
    return network.last();
}

std::string RadioVoiceWorld::status() const {
    return h.app().notices.status ? h.app().notices.status->text : std::string();
}

bool RadioVoiceWorld::status_is_error() const {
    return h.app().notices.status && h.app().notices.status->error;
}

// Built through app::queue_request, so the session and conversation are filled in there. Taking
// the front relies on that call having appended an effect.
app::Effect request_effect(protocol::ClientRequest request, std::optional<std::uint64_t> room_id,
                           std::uint64_t session) {
    std::optional<protocol::ConversationKey> conversation;
    if (room_id) conversation = protocol::ConversationKey::Room{*room_id};
    app::Effects effects;
    app::queue_request(session, std::move(conversation), std::move(request), effects);
    return effects.front();
}

app::Effect radio_effect(radio::RadioCommand command) {
    return app::Effect::Radio{std::move(command)};
}

app::Effect voice_effect(voice::VoiceCommand command) {
    return app::Effect::Voice{std::move(command)};
}

}  // namespace lorvane::apptest
