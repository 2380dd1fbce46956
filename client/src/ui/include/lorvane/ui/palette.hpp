// The interface's fixed colours. Every pane draws with these and no others.
#pragma once

#include <array>

#include "lorvane/term/style.hpp"

namespace lorvane::ui::palette {

inline constexpr term::Rgb kBackground = term::rgb(0x1e1e2e);  // screen, text on badges
inline constexpr term::Rgb kText = term::rgb(0xcdd6f4);
inline constexpr term::Rgb kHighlight = term::rgb(0x313244);  // highlighted rows, strips
inline constexpr term::Rgb kMentionBody = term::rgb(0x2a2b3d);
inline constexpr term::Rgb kBorder = term::rgb(0x45475a);  // borders and rules
inline constexpr term::Rgb kDim = term::rgb(0x585b70);     // dim marks, pending steps
inline constexpr term::Rgb kSecondary = term::rgb(0x6c7086);
inline constexpr term::Rgb kAccent = term::rgb(0x89b4fa);
inline constexpr term::Rgb kGreen = term::rgb(0xa6e3a1);   // online, done
inline constexpr term::Rgb kYellow = term::rgb(0xf9e2af);  // in progress, attention
inline constexpr term::Rgb kRed = term::rgb(0xf38ba8);     // errors, mention badge
inline constexpr term::Rgb kMauve = term::rgb(0xcba6f7);
inline constexpr term::Rgb kPeach = term::rgb(0xfab387);
inline constexpr term::Rgb kSky = term::rgb(0x89dceb);
inline constexpr term::Rgb kTeal = term::rgb(0x94e2d5);

// Author colours, in the order authors are given them.
inline constexpr std::array<term::Rgb, 7> kAuthorColours = {kRed,   kGreen, kYellow, kMauve,
                                                            kPeach, kSky,   kTeal};

// Normal text on the screen background.
inline constexpr term::Style kBase = term::fg_bg(kText, kBackground);

}  // namespace lorvane::ui::palette
