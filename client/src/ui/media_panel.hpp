// The panel shape shared by the image viewer and the GIF picker.
#pragma once

#include "lorvane/term/geometry.hpp"

namespace lorvane::ui {

// At most 100 columns wide, centred in the area, over all its rows.
term::Rect media_panel(term::Rect area);

}  // namespace lorvane::ui
