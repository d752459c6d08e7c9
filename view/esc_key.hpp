// SPDX-License-Identifier: MIT
#pragma once

// Whether a key code from the key wait (cv::waitKeyEx) is Esc: 27 in its low
// 16 bits, with nothing in its top byte. Bits 16 to 23 may carry the keyboard's
// modifiers, as window systems other than Qt give them (GTK puts its modifier
// state from bit 16 up: Shift, Caps Lock, Ctrl, Alt, Num Lock and the other
// modifier keys). Qt gives a key outside Latin-1 as its X keysym, which for a
// character is 0x01000000 plus its code point (Cyrillic El, U+041B, is
// 0x0100041B): bit 24 is always set there, so that no character whose code
// ends in 0x1B (or, above U+FFFF, in 0x001B) counts as Esc. No key at all
// is -1.
constexpr bool is_esc(int key)
{
    constexpr int esc = 27;
    return key >= 0 && (key & 0xffff) == esc && (key >> 24) == 0;
}
