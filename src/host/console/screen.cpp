/*
 * Text goes through put, which stores a cell at the cursor, marks its row and steps on; line_feed
 * and scroll_up take over at the window's edges. Clearing and scrolling change the cells and also
 * queue an event through note, and both blank through fill, which marks the rows. A reader takes
 * the events, then looks at the marked rows, then calls forget_changes. The cursor is kept in
 * screen coordinates and stays inside the window, which put's unchecked indexing relies on.
 */
#include "host/console/screen.h"

#include <algorithm>
#include <utility>

namespace host::con {

namespace {

int clamp_size(int n) { return std::clamp(n, 1, screen::max_size); }

// The PC attribute byte for a pair of colours; the terminal's own colours
// count as light grey on black, the PC's normal attribute.
unsigned char attribute_of(std::uint8_t fg, std::uint8_t bg) {
    int f = fg == default_colour ? 7 : fg;
    int b = bg == default_colour ? 0 : bg;
    // Foreground in the low four bits, background above it: 14 on 1 gives 0x1E, and two default
    // colours give 0x07.
    return static_cast<unsigned char>(f | b << 4);
}

constexpr unsigned char c80_mode = 3;  // Turbo C's C80

}  // namespace

screen::screen(int width, int height)
    : width_(clamp_size(width)),
      height_(clamp_size(height)),
      cells_(static_cast<std::size_t>(width_) * height_),
      win_{1, 1, width_, height_},
      changed_(static_cast<std::size_t>(height_), 0) {}

void screen::clear() {
    fill(win_);
    note({screen_event::kind::clear, win_, fg_, bg_, 1});
    cur_x_ = win_.left;
    cur_y_ = win_.top;
}

bool screen::set_window(int left, int top, int right, int bottom) {
    if (left < 1 || top < 1 || right > width_ || bottom > height_ || right < left || bottom < top)
        return false;
    win_ = {left, top, right, bottom};
    // The old position may lie outside the new window, so the cursor moves to its top left cell.
    cur_x_ = left;
    cur_y_ = top;
    return true;
}

void screen::write(std::string_view text) {
    for (char c : text) put(c);
}

void screen::put(char c) {
    switch (c) {
    case '\r': cur_x_ = win_.left; return;
    // A line feed keeps the column; only '\r' returns to the left edge.
    case '\n': line_feed(); return;
    case '\a': return;
    case '\b':
        if (cur_x_ > win_.left) --cur_x_;
        return;
    default: break;
    }
    cells_[index(cur_x_, cur_y_)] = {c, fg_, bg_};
    mark(cur_y_);
    if (cur_x_ < win_.right) {
        ++cur_x_;
        return;
    }
    // Writing the right-most column wraps at once, as conio does.
    cur_x_ = win_.left;
    // In the window's bottom row this scrolls at once, so filling the last cell moves the text up.
    line_feed();
}

text_info screen::info() const {
    text_info ti{};
    ti.winleft = static_cast<unsigned char>(win_.left);
    ti.wintop = static_cast<unsigned char>(win_.top);
    ti.winright = static_cast<unsigned char>(win_.right);
    ti.winbottom = static_cast<unsigned char>(win_.bottom);
    ti.attribute = attribute_of(fg_, bg_);
    ti.normattr = attribute_of(default_colour, default_colour);
    ti.currmode = c80_mode;
    ti.screenheight = static_cast<unsigned char>(height_);
    ti.screenwidth = static_cast<unsigned char>(width_);
    // Relative to the window: with its left edge at 10, screen column 12 is reported as 3.
    ti.curx = static_cast<unsigned char>(cur_x_ - win_.left + 1);
    ti.cury = static_cast<unsigned char>(cur_y_ - win_.top + 1);
    return ti;
}

std::vector<screen_event> screen::take_events() { return std::exchange(events_, {}); }

void screen::forget_changes() { std::fill(changed_.begin(), changed_.end(), 0); }

void screen::fill(const rect& r) {
    const cell blank{' ', fg_, bg_};
    for (int y = r.top; y <= r.bottom; ++y) {
        std::fill_n(cells_.begin() + static_cast<std::ptrdiff_t>(index(r.left, y)), r.width(),
                    blank);
        mark(y);
    }
}

void screen::line_feed() {
    if (cur_y_ < win_.bottom)
        ++cur_y_;
    else
        scroll_up();
}

void screen::scroll_up() {
    // Top down, so that each row is read before it is overwritten; a window of one row is only
    // blanked.
    for (int y = win_.top; y < win_.bottom; ++y)
        std::copy_n(cells_.begin() + static_cast<std::ptrdiff_t>(index(win_.left, y + 1)),
                    win_.width(),
                    cells_.begin() + static_cast<std::ptrdiff_t>(index(win_.left, y)));
    // Row y's mark is at y - 1: for rows 1 to 25, the marks of 2 to 25 move to 1 to 24.
    if (win_.width() == width_)
        std::copy(changed_.begin() + win_.top, changed_.begin() + win_.bottom,
                  changed_.begin() + (win_.top - 1));
    else  // the rows' cells outside the window stay where they are
        for (int y = win_.top; y < win_.bottom; ++y) mark(y);
    // Comes after the marks have moved, or the bottom row's new mark would be carried up with
    // them.
    fill({win_.left, win_.bottom, win_.right, win_.bottom});
    note({screen_event::kind::scroll, win_, fg_, bg_, 1});
}

// Runs of scrolls of one block in one colour are kept as one event, so that
// a long text costs one entry.
void screen::note(screen_event e) {
    // Only the newest event can absorb a scroll, which keeps the order of scrolls and clears.
    if (!events_.empty()) {
        screen_event& last = events_.back();
        if (e.what == screen_event::kind::scroll && last.what == e.what && last.area == e.area &&
            last.fg == e.fg && last.bg == e.bg) {
            ++last.count;
            return;
        }
    }
    events_.push_back(e);
}

}  // namespace host::con
