#include "host/console/terminal.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <utility>

// Last: term.h defines a macro for every capability name.
#include <term.h>

namespace host::con {

namespace {

// tputs hands out bytes one at a time with no context of its own.
std::string* sink = nullptr;
int put_byte(int c) {
    sink->push_back(static_cast<char>(c));
    return c;
}

std::string cap_string(const char* name) {
    const char* s = tigetstr(name);
    if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return {};
    return s;
}

bool cap_flag(const char* name) { return tigetflag(name) > 0; }

// PC colour order is blue-green-red; terminfo's is red-green-blue.
constexpr int ansi_of_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// What a byte shows as.  Other bytes would move the terminal's cursor or
// start a sequence, and the terminal's character set is not the PC's.
char glyph_of(char c) { return c >= 0x20 && c < 0x7f ? c : '?'; }

// Stands in the terminal's copy for a cell whose look is not known: no
// screen cell has these colours.
constexpr cell unknown_cell{'\0', 0xFE, 0xFE};

bool has_padding(const std::string& cap) { return cap.find("$<") != std::string::npos; }

}  // namespace

bool window_size(int fd, int& width, int& height) {
    winsize ws{};
    if (fd < 0 || ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
    width = ws.ws_col;
    height = ws.ws_row;
    return true;
}

struct terminal::caps {
    std::string cup, hpa, cr, cuf, cuf1, cub1, csr, ind, clear, sc, rc;
    std::string sgr0, op, bold, setaf, setab, smam, rmam;
    int colours = 0;
    bool bce = false, am = false, xenl = false;
    // setaf and setab for the colours the PC's can become, made once.
    std::string fg_of[16], bg_of[8];

    void load() {
        cup = cap_string("cup");
        hpa = cap_string("hpa");
        cr = cap_string("cr");
        cuf = cap_string("cuf");
        cuf1 = cap_string("cuf1");
        cub1 = cap_string("cub1");
        csr = cap_string("csr");
        ind = cap_string("ind");
        clear = cap_string("clear");
        sc = cap_string("sc");
        rc = cap_string("rc");
        sgr0 = cap_string("sgr0");
        op = cap_string("op");
        bold = cap_string("bold");
        setaf = cap_string("setaf");
        setab = cap_string("setab");
        smam = cap_string("smam");
        rmam = cap_string("rmam");
        colours = std::max(tigetnum("colors"), 0);
        if (setaf.empty() || setab.empty()) colours = 0;
        bce = cap_flag("bce");
        am = cap_flag("am");
        xenl = cap_flag("xenl");
        for (int i = 0; i < 16 && i < colours; ++i) {
            if (const char* f = tiparm(setaf.c_str(), i)) fg_of[i] = f;
            if (const char* b = i < 8 ? tiparm(setab.c_str(), i) : nullptr) bg_of[i] = b;
        }
    }
};

std::unique_ptr<terminal> terminal::open(const char* term_name, int fd) {
    TERMINAL* previous = cur_term;
    int err = 0;
    if (setupterm(term_name, fd, &err) != 0) {
        set_curterm(previous);
        return nullptr;
    }
    TERMINAL* t = cur_term;
    auto c = std::make_unique<caps>();
    c->load();
    if (c->cup.empty() || cap_flag("hc") || cap_flag("gn")) {
        del_curterm(t);
        set_curterm(previous);
        return nullptr;
    }
    int cols = 0, rows = 0;
    if (!window_size(fd, cols, rows)) {
        cols = tigetnum("cols");
        rows = tigetnum("lines");
        if (cols <= 0 || rows <= 0) {
            cols = 80;
            rows = 25;
        }
    }
    return std::unique_ptr<terminal>(new terminal(t, std::move(c), cols, rows));
}

terminal::terminal(::term* t, std::unique_ptr<caps> c, int cols, int rows)
    : term_(t), caps_(std::move(c)), cols_(cols), rows_(rows) {}

terminal::~terminal() {
    if (cur_term == term_) set_curterm(nullptr);
    del_curterm(term_);
}

// ------------------------------------------------------------------ output

void terminal::emit(const std::string& cap) {
    if (cap.empty()) return;
    if (has_padding(cap))
        emit_raw(cap.c_str());
    else
        out_->append(cap);
}

// Through tputs, which adds whatever padding the entry asks for.
void terminal::emit_raw(const char* s) {
    if (s == nullptr) return;
    sink = out_;
    tputs(s, 1, put_byte);
}

std::string terminal::param(const std::string& cap, int a) const {
    const char* s = cap.empty() ? nullptr : tiparm(cap.c_str(), a);
    return s ? s : "";
}

std::string terminal::param(const std::string& cap, int a, int b) const {
    const char* s = cap.empty() ? nullptr : tiparm(cap.c_str(), a, b);
    return s ? s : "";
}

// ----------------------------------------------------------------- colours

terminal::look terminal::look_of(const cell& c) const {
    look l;
    l.ch = glyph_of(c.ch);
    const bool bright = c.fg != default_colour && c.fg >= 8;
    if (caps_->colours >= 8) {
        if (c.fg != default_colour)
            l.p.fg = ansi_of_pc[c.fg & 7] + (bright && caps_->colours >= 16 ? 8 : 0);
        if (c.bg != default_colour) l.p.bg = ansi_of_pc[c.bg & 7];
        l.p.bold = bright && caps_->colours < 16 && !caps_->bold.empty();
    } else {
        l.p.bold = bright && !caps_->bold.empty();
    }
    return l;
}

// A blank shows only its background.
bool terminal::looks_same(const look& a, const look& b) {
    if (a.ch != b.ch || a.p.bg != b.p.bg) return false;
    return a.ch == ' ' || (a.p.fg == b.p.fg && a.p.bold == b.p.bold);
}

bool terminal::pen_draws(const look& l) const {
    if (!pen_known_ || pen_.bg != l.p.bg) return false;
    return l.ch == ' ' || (pen_.fg == l.p.fg && pen_.bold == l.p.bold);
}

// Sends only the changes.  Bold can only be turned off by sgr0, which may
// take the colours with it.  A blank's foreground does not show, so it is
// left as it is.
void terminal::set_pen(pen want, bool fg_matters) {
    const caps& c = *caps_;
    if (!pen_known_ || (fg_matters && pen_.bold && !want.bold)) {
        emit(c.sgr0);
        const int after = c.op.empty() ? own_colour : unknown;
        pen_ = {after, after, false};
        pen_known_ = true;
    }
    if ((fg_matters && want.fg == own_colour && pen_.fg != own_colour) ||
        (want.bg == own_colour && pen_.bg != own_colour)) {
        emit(c.op.empty() ? c.sgr0 : c.op);
        if (c.op.empty()) pen_.bold = false;
        pen_.fg = pen_.bg = own_colour;
    }
    if (!fg_matters) {
        want.fg = pen_.fg;
        want.bold = pen_.bold;
    }
    if (want.bold && !pen_.bold) emit(c.bold);
    if (want.fg >= 0 && pen_.fg != want.fg)
        emit(want.fg < 16 && !c.fg_of[want.fg].empty() ? c.fg_of[want.fg]
                                                       : param(c.setaf, want.fg));
    if (want.bg >= 0 && pen_.bg != want.bg)
        emit(want.bg < 8 && !c.bg_of[want.bg].empty() ? c.bg_of[want.bg] : param(c.setab, want.bg));
    pen_ = want;
}

void terminal::reset_pen() {
    emit(caps_->sgr0);
    emit(caps_->op);
    pen_ = {};
    pen_known_ = true;
}

// The pen in which a terminal blanks new rows: the current background where
// it has back-colour erase, else its own.
terminal::pen terminal::fill_pen(std::uint8_t bg) const {
    pen p;
    if (caps_->bce) p.bg = look_of({' ', default_colour, bg}).p.bg;
    return p;
}

// ---------------------------------------------------------- block events

void terminal::replay(const screen_event& e) {
    if (e.what == screen_event::kind::clear)
        replay_clear(e);
    else
        replay_scroll(e);
}

void terminal::replay_clear(const screen_event& e) {
    if (caps_->clear.empty() || !(e.area == rect{1, 1, cols_, rows_})) {
        force_rows(e.area.top, e.area.bottom);
        return;
    }
    set_pen(fill_pen(e.bg), false);
    emit(caps_->clear);
    blank_rows(1, shadow_h_, e);
    cur_x_ = cur_y_ = 1;
}

// A window as wide as the terminal scrolls in a scroll region, which stays
// set for the next line; narrower ones are left to the repaint.
void terminal::replay_scroll(const screen_event& e) {
    const rect& r = e.area;
    const bool whole = r.top == 1 && r.bottom == rows_;
    if (r.left != 1 || r.right != cols_ || caps_->ind.empty() || (!whole && caps_->csr.empty()) ||
        r.bottom > shadow_h_) {
        force_rows(r.top, r.bottom);
        return;
    }
    // Without back-colour erase the new rows should come out in the
    // terminal's own colours, but some such terminals use the pen's: the pen
    // is made to agree only when the new rows want the terminal's colours;
    // others are taken as unknown and painted.
    if (caps_->bce || look_of({' ', default_colour, e.bg}).p.bg == own_colour)
        set_pen(fill_pen(e.bg), false);
    set_region(r.top, r.bottom);
    if (cur_y_ != r.bottom) move_to(1, r.bottom);
    const int n = std::min(e.count, r.height());
    for (int i = 0; i < n; ++i) emit(caps_->ind);
    // ind may be a line feed the tty turns into CR LF: the column is not
    // known, the row is.
    cur_x_ = 0;
    cur_y_ = r.bottom;

    for (int y = r.top; y <= r.bottom - n; ++y) {
        std::copy_n(&shadow(1, y + n), shadow_w_, &shadow(1, y));
        std::copy_n(&drawn_[at(1, y + n)], shadow_w_, &drawn_[at(1, y)]);
    }
    blank_rows(r.bottom - n + 1, r.bottom, e);
}

// Rows the terminal has just blanked in the fill pen.
void terminal::blank_rows(int top, int bottom, const screen_event& e) {
    look l{' ', pen_};
    cell c = unknown_cell;
    if (caps_->bce)
        c = {' ', e.fg, e.bg};
    else if (pen_known_ && pen_.bg == own_colour)
        c = {};
    else
        l.p = {unknown, unknown, false};
    for (int y = top; y <= bottom; ++y) {
        std::fill_n(&shadow(1, y), shadow_w_, l);
        std::fill_n(&drawn_[at(1, y)], shadow_w_, c);
    }
}

void terminal::force_rows(int top, int bottom) {
    for (int y = std::max(top, 1); y <= std::min(bottom, shadow_h_); ++y)
        forced_[static_cast<std::size_t>(y - 1)] = 1;
}

void terminal::set_region(int top, int bottom) {
    const bool whole = top == 1 && bottom == rows_;
    if (whole ? region_.top == 0 : region_.top == top && region_.bottom == bottom) return;
    emit(param(caps_->csr, top - 1, bottom - 1));
    region_ = whole ? row_span{} : row_span{top, bottom};
    cur_x_ = cur_y_ = 0;  // csr leaves the cursor anywhere
}

void terminal::restore_region() { set_region(1, rows_); }

// ------------------------------------------------------------------ cursor

// The shortest way there from where the cursor is.
std::string terminal::move_string(int x, int y) const {
    const caps& c = *caps_;
    std::string best = param(c.cup, y - 1, x - 1);
    auto consider = [&best](std::string s) {
        if (!s.empty() && s.size() < best.size()) best = std::move(s);
    };
    if (cur_y_ == y) {  // the column may not be known
        if (x == 1) consider(c.cr);
        if (best.size() > 1) consider(param(c.hpa, x - 1));
    }
    if (cur_y_ == y && cur_x_ > 0) {
        if (x == cur_x_ + 1) consider(c.cuf1);
        if (x > cur_x_ && best.size() > 1) consider(param(c.cuf, x - cur_x_));
        if (x == cur_x_ - 1) consider(c.cub1);
    }
    return best;
}

void terminal::move_to(int x, int y) {
    if (cur_x_ == x && cur_y_ == y) return;
    emit(move_string(x, y));
    cur_x_ = x;
    cur_y_ = y;
}

// Like move_to, but a short stretch of cells the terminal already shows is
// written again when that is cheaper than a cursor movement.
void terminal::go_to(const screen& s, int x, int y) {
    if (cur_x_ == x && cur_y_ == y) return;
    if (cur_y_ == y && cur_x_ > 0 && cur_x_ < x) {
        const std::size_t gap = static_cast<std::size_t>(x - cur_x_);
        bool cheaper = gap <= move_string(x, y).size();
        for (int g = cur_x_; cheaper && g < x; ++g) cheaper = pen_draws(shadow(g, y));
        if (cheaper) {
            for (int g = cur_x_; g < x; ++g) paint(s, g, y);
            return;
        }
    }
    move_to(x, y);
}

// ----------------------------------------------------------------- drawing

void terminal::paint(const screen& s, int x, int y) {
    const look want = look_of(s.at(x, y));
    set_pen(want.p, want.ch != ' ');
    put_glyph(want.ch, x, y);
    shadow(x, y) = {want.ch, pen_};
    drawn_[at(x, y)] = s.at(x, y);
}

// A terminal that wraps at once, without the xenl delay, would scroll the
// whole screen on its bottom-right cell unless auto-margins go off.
void terminal::put_glyph(char ch, int x, int y) {
    const caps& c = *caps_;
    const bool corner = x == cols_ && y == rows_ && c.am && !c.xenl;
    if (corner && (c.rmam.empty() || c.smam.empty())) return;
    if (corner) emit(c.rmam);
    out_->push_back(ch);
    if (corner) emit(c.smam);
    if (x < cols_) {
        cur_x_ = x + 1;
    } else {
        // At the margin: wrapped, or waiting to.  A terminal that waits (xenl)
        // keeps the row, where a column movement ends the wait.
        cur_x_ = 0;
        cur_y_ = c.xenl && c.am ? y : 0;
    }
}

void terminal::draw_row(const screen& s, int y) {
    const cell* want = &s.at(1, y);
    cell* had = &drawn_[at(1, y)];
    for (int x = 1; x <= shadow_w_; ++x) {
        const cell& c = want[x - 1];
        if (c == had[x - 1]) continue;
        if (looks_same(look_of(c), shadow(x, y))) {
            had[x - 1] = c;
            continue;
        }
        // Writing the last column of the scroll region's bottom row would
        // scroll the region on a terminal that wraps at once.
        if (x == cols_ && caps_->am && !caps_->xenl && region_.top != 0 && y == region_.bottom)
            restore_region();
        go_to(s, x, y);
        paint(s, x, y);
    }
}

// What the terminal showed before the first update is not known; it is taken
// to be what the screen starts with, so that only what the program draws is
// drawn.
void terminal::sync_size(const screen& s) {
    if (!shadow_.empty()) return;
    shadow_w_ = std::min(s.width(), cols_);
    shadow_h_ = std::min(s.height(), rows_);
    shadow_.assign(static_cast<std::size_t>(shadow_w_) * shadow_h_, look{});
    drawn_.assign(shadow_.size(), cell{});
    forced_.assign(static_cast<std::size_t>(shadow_h_), 0);
}

void terminal::update(screen& s, std::string& out) {
    out_ = &out;
    set_curterm(term_);
    sync_size(s);
    for (const screen_event& e : s.take_events()) replay(e);
    for (int y = 1; y <= shadow_h_; ++y)
        if (s.row_changed(y) || forced_[static_cast<std::size_t>(y - 1)]) draw_row(s, y);
    s.forget_changes();
    std::fill(forced_.begin(), forced_.end(), 0);
    if (s.cursor_x() <= shadow_w_ && s.cursor_y() <= shadow_h_)
        go_to(s, s.cursor_x(), s.cursor_y());
    out_ = nullptr;
}

void terminal::finish(const screen& s, std::string& out) {
    out_ = &out;
    set_curterm(term_);
    emit(param(caps_->csr, 0, rows_ - 1));
    region_ = {};
    cur_x_ = cur_y_ = 0;
    reset_pen();
    move_to(std::min(s.cursor_x(), cols_), std::min(s.cursor_y(), rows_));
    out_ = nullptr;
}

std::string terminal::reset_sequence() {
    std::string out;
    out_ = &out;
    set_curterm(term_);
    const caps& c = *caps_;
    const bool keep_cursor = !c.sc.empty() && !c.rc.empty();
    if (keep_cursor) emit(c.sc);  // csr sends the cursor home
    emit(param(c.csr, 0, rows_ - 1));
    if (keep_cursor)
        emit(c.rc);
    else
        emit(param(c.cup, rows_ - 1, 0));
    emit(c.sgr0);  // after rc, which may bring back the saved colours
    emit(c.op);
    out_ = nullptr;
    return out;
}

void terminal::after_reset() {
    region_ = {};
    cur_x_ = cur_y_ = 0;
    pen_known_ = false;
    std::fill(shadow_.begin(), shadow_.end(), look{'\0', {unknown, unknown, false}});
    std::fill(drawn_.begin(), drawn_.end(), unknown_cell);
    std::fill(forced_.begin(), forced_.end(), 1);
}

}  // namespace host::con
