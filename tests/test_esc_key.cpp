// SPDX-License-Identifier: MIT
#include "esc_key.hpp"

#include <gtest/gtest.h>

// Runs is_esc over a table of key codes: 27 must fill the low sixteen bits, modifier bits from 16
// up are allowed, and a set top byte rules Esc out.
TEST(EscKey, IsTwentySevenWithModifiersButNoCharacter)
{
    // 0x0101001b differs from Esc with Shift, 0x0001001b, in bit 24 alone, so masking to sixteen
    // bits would wrongly accept it.
    struct Row {
        const char* what;
        int key;
        bool esc;
    } rows[] = {
        {"Esc", 27, true},
        {"Esc with Shift, as GTK gives it", 27 | 1 << 16, true},
        {"Esc with Ctrl, Alt and Num Lock, as GTK gives it", 27 | (4 | 8 | 16) << 16, true},
        {"no key", -1, false},
        {"Latin-1 escape in another byte", 27 << 8, false},
        {"Cyrillic El, Qt's keysym 0x0100041B", 0x0100041b, false},
        {"Devanagari Chha, 0x0100091B", 0x0100091b, false},
        {"a code point above U+FFFF ending in 001B", 0x0101001b, false},
        {"27 in the low byte of a 16-bit code, 0x011B", 0x011b, false},
        {"0xFF1B, X's own Escape keysym with 0xFF above", 0xff1b, false},
        {"a negative code with 27 at the bottom", static_cast<int>(0xff00001bu), false},
    };
    // EXPECT_EQ carries on after a mismatch, so one run names every failing row.
    for (const Row& row : rows)
        EXPECT_EQ(is_esc(row.key), row.esc) << row.what;
}
