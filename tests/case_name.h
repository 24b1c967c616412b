// Test names made from a table case's own text ("b0*.*" -> b0_star_dot_star),
// so that a test's line names its case.  GoogleTest takes only letters,
// digits and '_' in a name: every other character is spelled as a word.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kvtest {

inline const char* char_word(char c) {
    switch (c) {
    case '*': return "star";
    case '?': return "q";
    case '.': return "dot";
    case ' ': return "blank";
    case '\t': return "tab";
    case '"': return "quote";
    case '\'': return "apostrophe";
    case '`': return "backquote";
    case '+': return "plus";
    case ',': return "comma";
    case '/': return "slash";
    case '\\': return "backslash";
    case ':': return "colon";
    case ';': return "semicolon";
    case '<': return "lt";
    case '=': return "eq";
    case '>': return "gt";
    case '[': return "lbracket";
    case ']': return "rbracket";
    case '(': return "lparen";
    case ')': return "rparen";
    case '{': return "lbrace";
    case '}': return "rbrace";
    case '|': return "bar";
    case '-': return "dash";
    case '$': return "dollar";
    case '!': return "bang";
    case '#': return "hash";
    case '%': return "percent";
    case '&': return "amp";
    case '@': return "at";
    case '^': return "caret";
    case '~': return "tilde";
    default: return nullptr;
    }
}

inline std::string case_name(std::string_view text) {
    if (text.empty()) return "empty";
    std::string out;
    bool after_word = false;  // a word is set off from what follows by '_'
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (plain) {
            if (after_word) out += '_';
            out += c;
            after_word = false;
            continue;
        }
        char hex[4];
        const char* word = char_word(c);
        if (!word) {
            std::snprintf(hex, sizeof hex, "x%02X", u);
            word = hex;
        }
        if (!out.empty() && out.back() != '_') out += '_';
        out += word;
        after_word = true;
    }
    return out;
}

}  // namespace kvtest
