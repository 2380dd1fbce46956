#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "lorvane/app/conversation.hpp"

namespace lorvane::app {
namespace {

using Items = std::vector<std::pair<std::size_t, ConversationLine>>;

// `segment` holds the lines from index `base` on; each item goes before the segment line of
// its index.
std::vector<ConversationLine> merged(std::vector<ConversationLine> segment, std::size_t base,
                                     Items& items) {
    std::vector<ConversationLine> out;
    out.reserve(segment.size() + items.size());
    std::size_t next = 0;
    for (auto& [index, line] : items) {
        for (; next < segment.size() && base + next < index; ++next)
            out.push_back(std::move(segment[next]));
        out.push_back(std::move(line));
    }
    for (; next < segment.size(); ++next)
        out.push_back(std::move(segment[next]));
    return out;
}

}  // namespace

const ConversationLine& ConversationLines::at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("ConversationLines::at");
    return (*this)[i];
}

void ConversationLines::insert(std::size_t index, ConversationLine line) {
    const std::size_t split = front_.size();
    index = std::min(index, size());
    // At the split either vector takes the line; the one with fewer lines to shift does.
    if (index < split || (index == split && split < back_.size())) {
        front_.insert(front_.begin() + static_cast<std::ptrdiff_t>(split - index), std::move(line));
    } else {
        back_.insert(back_.begin() + static_cast<std::ptrdiff_t>(index - split), std::move(line));
    }
}

void ConversationLines::insert_at(Items items) {
    if (items.empty()) return;
    const std::size_t first = std::min(items.front().first, size());
    const std::size_t last = std::min(items.back().first, size());
    if (first == last && (first == 0 || first == size())) {
        // A run at one end: an older page at the front, newer lines at the back.
        if (first == 0) {
            for (auto it = items.rbegin(); it != items.rend(); ++it)
                front_.push_back(std::move(it->second));
        } else {
            for (auto& item : items)
                back_.push_back(std::move(item.second));
        }
        return;
    }
    std::size_t split = front_.size();
    if (last > split && first < split) {
        // The lines to merge lie on both sides of the split; a rare case, so the whole store
        // is laid out in order once.
        normalise();
        split = 0;
    }
    if (last <= split) {
        // The first `last` lines, kept reversed at the end of front_.
        std::vector<ConversationLine> segment;
        segment.reserve(last);
        for (std::size_t i = 0; i < last; ++i) {
            segment.push_back(std::move(front_.back()));
            front_.pop_back();
        }
        std::vector<ConversationLine> out = merged(std::move(segment), 0, items);
        for (auto it = out.rbegin(); it != out.rend(); ++it)
            front_.push_back(std::move(*it));
    } else {
        // The lines from `first` on, at the end of back_.
        const auto from = back_.begin() + static_cast<std::ptrdiff_t>(first - split);
        std::vector<ConversationLine> segment(std::make_move_iterator(from),
                                              std::make_move_iterator(back_.end()));
        back_.erase(from, back_.end());
        for (ConversationLine& line : merged(std::move(segment), first, items))
            back_.push_back(std::move(line));
    }
}

void ConversationLines::erase(iterator first, iterator last) {
    if (first.index() == 0 && last.index() <= front_.size()) {
        // The first lines: the end of front_.
        front_.erase(front_.end() - static_cast<std::ptrdiff_t>(last.index()), front_.end());
        return;
    }
    normalise();
    back_.erase(back_.begin() + static_cast<std::ptrdiff_t>(first.index()),
                back_.begin() + static_cast<std::ptrdiff_t>(last.index()));
}

void ConversationLines::normalise() {
    if (front_.empty()) return;
    std::vector<ConversationLine> all;
    all.reserve(size());
    for (auto it = front_.rbegin(); it != front_.rend(); ++it)
        all.push_back(std::move(*it));
    for (ConversationLine& line : back_)
        all.push_back(std::move(line));
    front_.clear();
    front_.shrink_to_fit();
    back_ = std::move(all);
}

bool ConversationLines::operator==(const ConversationLines& other) const {
    return size() == other.size() && std::equal(begin(), end(), other.begin());
}

}  // namespace lorvane::app
