// Read-only lists: the open room's members, a room's voice participants and the audio
// devices.
#include <algorithm>

#include "lorvane/app/conversations.hpp"
#include "lorvane/common/saturating.hpp"
#include "lorvane/ui/composer.hpp"
#include "lorvane/ui/media.hpp"
#include "lorvane/ui/message_pane.hpp"
#include "lorvane/ui/overlays.hpp"
#include "lorvane/ui/palette.hpp"
#include "lorvane/ui/text.hpp"
#include "overlay_bodies.hpp"

namespace lorvane::ui {

using term::Line;
using term::Span;

namespace {

// Both dots take three columns with their spaces. kMemberReserve and the 3 in
// voice_participant_row count on that width, so a wider mark means changing those too.
constexpr std::string_view kOnlineDot = " ● ";
constexpr std::string_view kOfflineDot = " ○ ";
constexpr std::string_view kTalking = "talking";
constexpr std::string_view kDeafened = "deafened";
constexpr std::string_view kMuted = "muted";
constexpr std::string_view kInputGroup = "Input";
constexpr std::string_view kOutputGroup = "Output";
constexpr std::string_view kDefaultDevice = "default";
// Columns an owner's name must leave free: the dot, at least one space and the owner mark. It is
// one more than the 9 used for the fill in member_row, and that one is the space.
constexpr std::size_t kOwnerReserve = 10;
constexpr std::size_t kMemberReserve = 3;
// Shown for a participant who has no entry in user_volumes.
constexpr unsigned kDefaultUserVolume = 100;

// Used for two meanings: online in the member list, and talking right now in the voice list.
Span dot(bool on) {
    return on ? Span(std::string(kOnlineDot), term::fg(palette::kGreen))
              : Span(std::string(kOfflineDot), term::fg(palette::kDim));
}

// Appends a heading, a row for the default device and one row per listed device. An empty `chosen`
// marks the default row. A chosen name that is not in `devices` leaves the group without a mark.
void push_device_group(OverlayBody& body, std::string_view group,
                       const std::vector<std::string>& devices,
                       const std::optional<std::string>& chosen, std::size_t width) {
    body.items.push_back(dim_item(" " + std::string(group), palette::kSecondary));
    // Makes the heading bold by restyling the item just added, so that item must hold at least one
    // line with one span.
    body.items.back().front().spans.front().style = term::fg(palette::kSecondary).with_bold();
    // The unmarked rows get a space where the mark would be, so the names line up. The cut comes
    // after the prefix is added, so the prefix counts towards the width.
    const auto row = [&](std::string_view name, bool is_chosen) {
        const std::string text = truncate_to_width(
            " " + std::string(is_chosen ? "▸" : " ") + " " + std::string(name), width);
        body.items.push_back(dim_item(text, is_chosen ? palette::kAccent : palette::kText));
    };
    // The default row is added even when no devices are listed. Below it, names are compared raw
    // and sanitized only for display, so cleaning a name cannot break the match with the chosen
    // one.
    row(kDefaultDevice, !chosen);
    for (const auto& device : devices)
        row(sanitized(device, false), chosen && *chosen == device);
}

}  // namespace

std::string members_title(std::string_view room_name) {
    return " members · #" + std::string(room_name) + " ";
}

std::string voice_members_title(std::string_view label) {
    return " voice · " + std::string(label) + " ";
}

std::string volume_text(unsigned percent) {
    return " " + std::to_string(percent) + "% ";
}

// Builds dot and name, and for the owner a fill that pushes the mark to the right edge. At width
// 30 a 5-column name gets a fill of 30 - 5 - 9 = 16, so the mark starts after 3 + 5 + 16 = 24
// columns.
Line member_row(const protocol::RoomMember& member, std::string_view owner, std::size_t width) {
    const bool is_owner = member.user == owner;
    // The name is sanitized before it is cut, so the width is measured on the text that is really
    // drawn.
    const std::string name = truncate_to_width(
        sanitized(member.user, false), sat_sub(width, is_owner ? kOwnerReserve : kMemberReserve));
    Line line(
        {dot(member.online), Span(name, term::fg(member.online ? palette::kText : palette::kDim))});
    if (is_owner) {
        // The lower bound of 1 keeps a space between name and mark even when the width is too
        // small for the subtraction.
        const std::size_t fill = std::max<std::size_t>(sat_sub(width, text_width(name) + 9), 1);
        line.spans.emplace_back(std::string(fill, ' '));
        line.spans.emplace_back(std::string(kOwnerMark), term::fg(palette::kSecondary));
    }
    return line;
}

// Your own row takes its state from the local voice flags and ends in the "you" mark. Another
// person's row uses the participant record and talking_until, and ends in the volume you set for
// them.
Line voice_participant_row(const app::App& app, const protocol::VoiceParticipant& p,
                           std::size_t width) {
    const auto& voice = app.voice;
    bool talking = false;
    std::string_view status;
    std::string right;
    if (app.connection.own_name && *app.connection.own_name == p.user) {
        // Deafened wins over muted, so a user who is both is shown as deafened. The same order
        // holds for other participants below.
        status = voice.deafened ? kDeafened : voice.muted ? kMuted : std::string_view();
        // Transmitting replaces either of those states, and also lights the dot.
        if (voice.transmitting) {
            status = kTalking;
            talking = true;
        }
        right = std::string(kYouMark);
    } else {
        const auto until = voice.talking_until.find(p.user);
        // talking_until holds a time limit, not a flag: the entry may stay in the map, and the
        // person stops counting as talking once app.now reaches it.
        talking = until != voice.talking_until.end() && until->second > app.now;
        status = talking      ? kTalking
                 : p.deafened ? kDeafened
                 : p.muted    ? kMuted
                              : std::string_view();
        const auto volume = voice.user_volumes.find(p.user);
        right =
            volume_text(volume != voice.user_volumes.end() ? volume->second : kDefaultUserVolume);
    }
    const std::size_t right_width = text_width(right);
    // The right part is measured first and is not cut; name and status share what remains. At
    // width 40 with " 100% " on the right, they get 40 - 6 - 3 = 31 columns.
    const std::string left = truncate_to_width(
        sanitized(p.user, false) + "  " + std::string(status), sat_sub(width, right_width + 3));
    // Pads so that the right part ends at the edge. With a 10-column left part and a 6-column
    // right part at width 40, the fill is 21, and 3 + 10 + 21 + 6 = 40.
    const std::size_t fill = sat_sub(width, text_width(left) + right_width + 3);
    return Line({dot(talking), Span(left, term::fg(palette::kText)), Span(std::string(fill, ' ')),
                 Span(right, term::fg(palette::kAccent))});
}

// Sorts a copy by name, which leaves the order in the app state alone. The result is empty both
// for a room without an entry and for an entry without people, so a caller that needs the
// difference must look at the map itself.
std::vector<protocol::VoiceParticipant> sorted_participants(const app::App& app,
                                                            std::uint64_t room) {
    const auto it = app.voice.participants.find(room);
    if (it == app.voice.participants.end()) return {};
    auto out = it->second;
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.user < b.user; });
    return out;
}

// Passes through three states: no room open, members not loaded yet, and the full list. The first
// two return early with one dim line and without an online count.
OverlayBody members_body(const app::App& app, std::size_t width) {
    OverlayBody body;
    body.hint = std::string(kScrollHint);
    // A current conversation that is not a room gives null here and ends in the same message as
    // having no conversation at all.
    const auto* key =
        app.conversations.current
            ? std::get_if<protocol::ConversationKey::Room>(&app.conversations.current->value)
            : nullptr;
    const app::RoomEntry* room = key != nullptr ? app::find_room(app, key->room_id) : nullptr;
    if (room == nullptr) {
        body.title = std::string(kMembersTitle);
        body.items.push_back(dim_item(kNoActiveRoom, palette::kSecondary));
        return body;
    }
    body.title = members_title(sanitized(room->info.name, false));
    if (!room->members_loaded) {
        body.items.push_back(dim_item(kLoadingMembers, palette::kDim));
        return body;
    }
    auto members = room->members;
    // Online members come first, and names are in order within each group: zoe online, adam
    // offline and bob online become bob, zoe, adam. It sorts the copy made above, not the room's
    // own list.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
        if (a.online != b.online) return a.online;
        return a.user < b.user;
    });
    const auto online = static_cast<std::size_t>(
        std::count_if(members.begin(), members.end(), [](const auto& m) { return m.online; }));
    body.title_right = {
        Span(online_count_text(online, members.size()), term::fg(palette::kSecondary))};
    for (const auto& member : members)
        body.items.push_back(one_line(member_row(member, room->info.owner, width)));
    return body;
}

// The first item is a line of button labels, followed by the participants or by one line saying
// why there are none.
OverlayBody voice_members_body(const app::App& app, const app::Overlay::VoiceMembers& voice,
                               std::size_t width) {
    OverlayBody body;
    body.title = voice_members_title(room_label(app, voice.room));
    body.hint = std::string(kEscClose);
    Line buttons;
    for (const auto& button : voice_buttons(app, voice.room)) {
        // The button that opens this very list is left out, as it would lead nowhere new from
        // here.
        if (button.target.is<app::ClickTarget::VoiceMembers>()) continue;
        buttons.spans.emplace_back(std::string(button.label),
                                   term::fg(palette::kAccent).with_bold());
    }
    body.items.push_back(one_line(std::move(buttons)));
    const auto participants = sorted_participants(app, voice.room);
    if (participants.empty()) {
        // An entry in the map means the participant list has arrived and is empty; no entry means
        // it is still awaited.
        const bool listed = app.voice.participants.contains(voice.room);
        body.items.push_back(
            dim_item(listed ? kNobodyInVoice : kLoadingParticipants, palette::kSecondary));
    }
    for (const auto& p : participants)
        body.items.push_back(one_line(voice_participant_row(app, p, width)));
    return body;
}

OverlayBody devices_body(const app::App& app, std::size_t width) {
    OverlayBody body;
    body.title = std::string(kVoiceDevicesTitle);
    body.hint = std::string(kEscClose);
    const auto& voice = app.voice;
    // Until the devices have been listed, the empty vectors would look like a machine without
    // devices, so a loading line stands in their place.
    if (!voice.devices_listed) {
        body.items.push_back(dim_item(kLoadingDevices, palette::kSecondary));
        return body;
    }
    push_device_group(body, kInputGroup, voice.input_devices, voice.input_device, width);
    push_device_group(body, kOutputGroup, voice.output_devices, voice.output_device, width);
    return body;
}

}  // namespace lorvane::ui
