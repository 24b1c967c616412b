// Drawing the screen model on a real terminal through terminfo.  The
// terminal keeps a copy of what it has drawn and sends only the difference;
// it never switches to the alternate screen, so the picture stays after the
// program ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/console/screen.h"

struct term;  // ncurses' TERMINAL

namespace host::con {

// The size of the terminal on fd, when the descriptor tells it.
bool window_size(int fd, int& width, int& height);

class terminal {
public:
    // The terminal named by term_name on descriptor fd: nullptr when
    // terminfo has no entry for it or it cannot address the cursor.  Its
    // size comes from the descriptor, else terminfo, else 80x25.
    static std::unique_ptr<terminal> open(const char* term_name, int fd);
    ~terminal();
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    int width() const { return cols_; }
    int height() const { return rows_; }

    // Appends to out what brings the terminal in line with s, and consumes
    // s's events.  Appends nothing when nothing visible changed.
    void update(screen& s, std::string& out);
    // Appends what hands the terminal back to the shell: the whole screen as
    // scroll region, the cursor at s's cursor, the default colours.
    void finish(const screen& s, std::string& out);

    // The scroll region is left set between updates.  This hands the
    // terminal back from any state, for a signal handler to write as it is:
    // the whole screen as scroll region, the cursor where it stands (or on
    // the bottom row where the terminal cannot save it), default colours.
    std::string reset_sequence();
    // The reset sequence has been written, and what the terminal shows is
    // no longer known (the program was stopped and the shell wrote on it):
    // the next update draws the whole screen.
    void after_reset();

private:
    // Terminal colour numbers, or one of these.
    static constexpr int own_colour = -1;  // the terminal's default
    static constexpr int unknown = -2;
    struct pen {
        int fg = own_colour, bg = own_colour;
        bool bold = false;
        bool operator==(const pen&) const = default;
    };
    // One cell as the terminal shows it.
    struct look {
        char ch = ' ';
        pen p;
    };
    struct caps;

    terminal(::term* t, std::unique_ptr<caps> c, int cols, int rows);

    void emit(const std::string& cap);
    void emit_raw(const char* s);
    std::string param(const std::string& cap, int a) const;
    std::string param(const std::string& cap, int a, int b) const;

    look look_of(const cell& c) const;
    static bool looks_same(const look& a, const look& b);
    bool pen_draws(const look& l) const;
    void set_pen(pen want, bool fg_matters);
    void reset_pen();
    pen fill_pen(std::uint8_t bg) const;

    void replay(const screen_event& e);
    void replay_clear(const screen_event& e);
    void replay_scroll(const screen_event& e);
    void set_region(int top, int bottom);
    void restore_region();

    std::string move_string(int x, int y) const;
    void move_to(int x, int y);
    void go_to(const screen& s, int x, int y);
    void paint(const screen& s, int x, int y);
    void put_glyph(char ch, int x, int y);
    void draw_row(const screen& s, int y);
    void sync_size(const screen& s);
    void blank_rows(int top, int bottom, const screen_event& e);
    void force_rows(int top, int bottom);

    std::size_t at(int x, int y) const {
        return static_cast<std::size_t>(y - 1) * shadow_w_ + (x - 1);
    }
    look& shadow(int x, int y) { return shadow_[at(x, y)]; }

    ::term* term_;
    std::unique_ptr<caps> caps_;
    int cols_, rows_;
    std::vector<look> shadow_;  // what the terminal shows, as far as we drew it
    // For each shadow cell, the screen cell it was last found to look like,
    // so that an unchanged cell costs a compare; or a cell no screen holds.
    std::vector<cell> drawn_;
    std::vector<std::uint8_t> forced_;  // rows to compare though the screen left them
    int shadow_w_ = 0, shadow_h_ = 0;
    int cur_x_ = 0, cur_y_ = 0;  // the terminal's cursor; 0 when not known
    struct row_span {
        int top = 0, bottom = 0;  // 0: the whole screen
    };
    row_span region_;  // the terminal's scroll region
    pen pen_{unknown, unknown, false};
    bool pen_known_ = false;
    std::string* out_ = nullptr;  // the output of the call in progress
};

}  // namespace host::con
