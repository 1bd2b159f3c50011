// Bytes shown as lowercase hex pairs, each followed by a space ("A\xff" -> "41 ff "), so that
// a failed comparison of byte strings shows where they part.
#pragma once
#include <string>

namespace tst {

inline std::string hex(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) { out += digits[c >> 4]; out += digits[c & 15]; out += ' '; }
    return out;
}

} // namespace tst
