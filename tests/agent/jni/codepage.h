// The code page of a test run and texts chosen for it. A test program that runs in several
// code pages gets TEST_ACP (the code page the run must have) from its ctest entry; the texts
// below are the code page's own facts (its bytes for each text).
#pragma once
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tst {

inline UINT expectedCodePage()
{
    const char* v = std::getenv("TEST_ACP");
    return v ? static_cast<UINT>(std::atoi(v)) : 1252;
}

struct CodePageText {
    std::u16string text;
    std::string bytes;   // the text in the run's code page
};

// Texts the run's code page represents. In 932 most take more bytes than characters, and
// 0x5C ("\") occurs as a trail byte.
inline std::vector<CodePageText> representableTexts()
{
    std::vector<CodePageText> rows = {{u"plain C:\\dir/x \"y\"", "plain C:\\dir/x \"y\""}};
    if (GetACP() == 932) {
        rows.push_back({u"\u65e5\u672c\u8a9e", "\x93\xfa\x96\x7b\x8c\xea"});             // 日本語
        rows.push_back({u"\u8868\u793a", "\x95\x5c\x8e\xa6"});                             // 表示
        rows.push_back({u"\uff76\uff80\uff76\uff85", "\xb6\xc0\xb6\xc5"});                 // ｶﾀｶﾅ, one byte each
        rows.push_back({u"a\u30ad\u30fcb", "a\x83\x4c\x81\x5b" "b"});                      // aキーb
    } else {
        rows.push_back({u"Gr\u00f6\u00dfe caf\u00e9 \u20ac", "Gr\xf6\xdf" "e caf\xe9 \x80"});
    }
    return rows;
}

// Texts with characters the code page lacks or has only look-alikes for: each becomes "?".
inline std::vector<CodePageText> unrepresentableTexts()
{
    if (GetACP() == 932)
        return {
            {u"\u00e9", "?"},                              // no best fit to "e"
            {u"\u00a5", "?"},                              // yen sign: no best fit to "\"
            {u"\u20ac", "?"},
            {u"C:\\dir\u00a5..\u00a5x", "C:\\dir?..?x"},
        };
    return {
        {u"\u3042", "?"},
        {u"\uff0f", "?"},                                  // fullwidth solidus: not "/"
        {u"\uff3c", "?"},                                  // fullwidth reverse solidus: not "\"
        {u"\uff02", "?"},                                  // fullwidth quotation mark: not '"'
        {u"\u2215", "?"},                                  // division slash: not "/"
        {u"C:\\dir\uff0f..\uff0fx", "C:\\dir?..?x"},
    };
}

// Key and value names the run's code page represents; in 932 longer in bytes than in
// characters (one has the trail byte 0x5C).
inline std::vector<std::u16string> localNames()
{
    if (GetACP() == 932)
        return {u"\u65e5\u672c\u8a9e", u"\u8868\u793a\u540d", u"\u30ad\u30fc"};   // 日本語 表示名 キー
    return {u"Gr\u00f6\u00dfe", u"caf\u00e9", u"Zo\u00eb"};
}

} // namespace tst
