#pragma once
// Removal of terminal escape sequences from message text (tool output in the
// logs often carries colours and cursor movement).
//
// The rule, over UTF-8 text (C1 controls appear as their two-byte UTF-8 forms
// U+0080..U+009F):
//   - CSI: ESC "[", then parameter bytes 0x30-0x3F, intermediate bytes
//     0x20-0x2F, and one final byte 0x40-0x7E. The whole sequence goes.
//     U+009B opens a CSI only when a parameter byte follows it directly:
//     in logs that code point is far more often a Windows-1252 "›" read as
//     Latin-1 ("›And") than a terminal control, and a letter after it is text.
//   - OSC: ESC "]" or U+009D, up to and including BEL or ST.
//   - DCS, SOS, PM, APC: ESC "P", "X", "^", "_" (or U+0090, U+0098, U+009E,
//     U+009F), up to and including ST.
//     ST is ESC "\" or U+009C. A string also ends at CAN or SUB (removed with
//     it), at an ESC that does not begin ST (that ESC starts the next
//     sequence), and at the end of its line: a line feed or carriage return
//     ends it and is kept, so a string cut short (a tool result truncated in
//     the middle of a link) never swallows the lines after it.
//   - Other ESC sequences: ESC, any intermediate bytes 0x20-0x2F, then one
//     final byte 0x30-0x7E, all removed (charset selection, keypad modes...).
//   - A sequence broken by an unexpected byte ends before that byte, which is
//     then read as ordinary text; a lone ESC is removed.
//   - Everything else is kept unchanged, control characters included (CR,
//     VT, NUL, NEL...): they separate words, and making text safe for a
//     terminal is the display layer's work, not the index's.

#include <string>
#include <string_view>

namespace threadseek {

std::string strip_terminal_escapes(std::string_view text);

// Same, in place; returns false (and leaves `text` alone) when there was
// nothing to remove, which is the common case and costs one fast scan.
bool strip_terminal_escapes_in_place(std::string& text);

}  // namespace threadseek
