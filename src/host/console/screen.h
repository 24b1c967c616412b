// The PC text screen as the program sees it: cells, the current window, the
// cursor and the current colours, with the rules of Turbo C's conio.  It
// draws nothing; terminal.cpp brings a real terminal up to date with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace host::con {

// The terminal's own colour, as found at start, for either plane.
inline constexpr std::uint8_t default_colour = 0xFF;

struct cell {
    char ch = ' ';
    std::uint8_t fg = default_colour;  // PC 0-15
    std::uint8_t bg = default_colour;  // PC 0-7
    bool operator==(const cell&) const = default;
};

// 1-based screen coordinates, edges included.
struct rect {
    int left, top, right, bottom;
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
    bool operator==(const rect&) const = default;
};

// Something done to a whole block at once.  A terminal that can do the same
// (clear the screen, scroll a region) is spared repainting the block.
struct screen_event {
    enum class kind { clear, scroll };
    kind what;
    rect area;
    std::uint8_t fg, bg;  // the colours the new blanks have
    int count;            // rows scrolled; 1 for a clear
    bool operator==(const screen_event&) const = default;
};

class screen {
public:
    static constexpr int max_size = 255;  // text_info holds bytes

    // Sizes outside 1..max_size are clamped.
    screen(int width, int height);

    int width() const { return width_; }
    int height() const { return height_; }
    const rect& window() const { return win_; }
    int cursor_x() const { return cur_x_; }  // screen coordinates
    int cursor_y() const { return cur_y_; }
    std::uint8_t fg() const { return fg_; }
    std::uint8_t bg() const { return bg_; }
    const cell& at(int x, int y) const { return cells_[index(x, y)]; }

    void clear();
    // False (and nothing changed) for a rectangle not within the screen or
    // turned inside out.
    bool set_window(int left, int top, int right, int bottom);
    void set_foreground(int colour) { fg_ = static_cast<std::uint8_t>(colour & 15); }
    void set_background(int colour) { bg_ = static_cast<std::uint8_t>(colour & 7); }
    void write(std::string_view text);
    void put(char c);
    text_info info() const;

    // The block events since the last call, oldest first.
    std::vector<screen_event> take_events();

    // Whether row y may differ from what it held at the last forget_changes.
    // A scroll of a window as wide as the screen carries the rows' marks
    // along with them, so that a row that only moved stays unmarked: whoever
    // keeps a copy of the screen must move its copy the same way, or take
    // the scrolled rows as changed.  A narrower scroll marks its rows.
    bool row_changed(int y) const { return changed_[static_cast<std::size_t>(y - 1)] != 0; }
    void forget_changes();

private:
    std::size_t index(int x, int y) const {
        return static_cast<std::size_t>(y - 1) * width_ + (x - 1);
    }
    void fill(const rect& r);
    void line_feed();
    void scroll_up();
    void note(screen_event e);
    void mark(int y) { changed_[static_cast<std::size_t>(y - 1)] = 1; }

    int width_, height_;
    std::vector<cell> cells_;
    rect win_;
    int cur_x_ = 1, cur_y_ = 1;
    std::uint8_t fg_ = default_colour, bg_ = default_colour;
    std::vector<screen_event> events_;
    std::vector<std::uint8_t> changed_;  // per row, 1 when marked
};

}  // namespace host::con
