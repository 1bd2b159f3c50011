// The value helpers that every agent-library export uses, called on the test JVM's environment.
// The program runs twice: in code page 1252 and, under LANG=ja_JP.UTF-8, in the double-byte
// code page 932 (TEST_ACP names the code page the run must have).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "JniValues.h"
#include "capture.h"
#include "check.h"
#include "codepage.h"
#include "hex.h"
#include "intercept.h"
#include "testjvm.h"

namespace {

// A null result becomes visible text, because constructing a std::string from a null pointer is
// undefined.
std::string bytes(const char* s) { return s ? std::string(s) : std::string("(null)"); }

using tst::hex;

// getNativeString's result as bytes; frees it.
std::string native(const std::u16string& text)
{
    char* s = getNativeString(tjvm::env(), tjvm::str(text));
    std::string out = bytes(s);
    std::free(s);
    return out;
}

// WideCharToMultiByte as the helpers in this program call it, with faults to order.
struct WideToMultiFault {
    // FailSecond goes by the output pointer, not by the call count: a measuring call (null out)
    // passes through and a call that has a buffer fails.
    enum Mode { Record, FailAll, FailSecond } mode;
    std::vector<DWORD> flagsSeen;
    int calls = 0;
};
// The replaced API has no parameter for context, so the fake finds its orders here. It points into
// the live FaultScope and is null outside one.
WideToMultiFault* g_fault = nullptr;
using WideToMultiFn = int(WINAPI*)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL);
WideToMultiFn g_realWideToMulti = nullptr;

// Notes the flags and counts the call before choosing an outcome, so failed calls are recorded
// too. It dereferences g_fault unchecked and must not run without a live FaultScope.
int WINAPI fakeWideToMulti(UINT cp, DWORD flags, LPCWCH w, int wn, LPSTR out, int outn, LPCCH def, LPBOOL used)
{
    g_fault->flagsSeen.push_back(flags);
    ++g_fault->calls;
    switch (g_fault->mode) {
    case WideToMultiFault::Record:
        break;
    case WideToMultiFault::FailAll:
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    case WideToMultiFault::FailSecond:
        if (out) { SetLastError(ERROR_INSUFFICIENT_BUFFER); return 0; }
        break;
    }
    return g_realWideToMulti(cp, flags, w, wn, out, outn, def, used);
}

// Redirects this program's WideCharToMultiByte import to the fake while it lives. Scopes must not
// nest: the inner destructor would set g_fault to null while the outer hook still needs it.
struct FaultScope {
    WideToMultiFault fault;
    tst::ImportHook hook;
    explicit FaultScope(WideToMultiFault::Mode mode)
        : fault{mode, {}, 0},
          hook(GetModuleHandleA(nullptr), "kernel32.dll", "WideCharToMultiByte", reinterpret_cast<void*>(fakeWideToMulti))
    {
        // Both globals must be set before the first conversion, since the hook is already in place
        // when this body runs.
        g_fault = &fault;
        g_realWideToMulti = hook.original<WideToMultiFn>();
    }
    ~FaultScope() { g_fault = nullptr; }
};

// Returning 0 is how MultiByteToWideChar reports failure, whether it was asked to measure or to
// convert.
int WINAPI failingMultiToWide(UINT, DWORD, LPCCH, int, LPWSTR, int)
{
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
}

} // namespace

TEST(code_page_of_this_run)
{
    CHECK_EQ(GetACP(), tst::expectedCodePage());
}

TEST(native_string_of_empty_is_one_nul_byte)
{
    char* s = getNativeString(tjvm::env(), tjvm::str(""));
    REQUIRE(s != nullptr);
    CHECK_EQ(s[0], '\0');
    std::free(s);
    // The count returns to zero when the helper has released the string's characters, so this
    // catches a leak on the path for empty text.
    CHECK_EQ(tjvm::pinCount(), 0);
}

TEST(native_string_of_null_is_null_without_a_line)
{
    // Starts as a non-null dummy so that the null check below proves the call assigned its result.
    // The dummy is never dereferenced.
    char* s = reinterpret_cast<char*>(1);
    std::string out = tst::captureStdout([&] { s = getNativeString(tjvm::env(), nullptr); });
    CHECK(s == nullptr);
    CHECK_EQ(out, std::string());
}

// Text that the run's code page represents, with its bytes there, both ways.
TEST(round_trip_in_the_code_page)
{
    // Guards the table itself: under 932 at least one row must need more bytes than UTF-16 units,
    // as U+65E5 does (one unit, two bytes). Under 1252 a character takes one byte, so no row may
    // be longer.
    bool longerInBytes = false;
    for (const auto& row : tst::representableTexts()) {
        SCOPED_INFO(hex(row.bytes));
        std::string n = native(row.text);
        CHECK_EQ(hex(n), hex(row.bytes));
        CHECK(tjvm::utf16(newJavaString(tjvm::env(), n.c_str())) == row.text);
        longerInBytes |= n.size() > row.text.size();
    }
    CHECK_EQ(longerInBytes, GetACP() == 932);
    CHECK_EQ(tjvm::pinCount(), 0);
}

// Characters the code page lacks become its default character; look-alikes are not folded
// into "\", "/" or '"' (they would change what a path or command line names).
TEST(unrepresentable_and_look_alike_characters_become_the_default_character)
{
    for (const auto& row : tst::unrepresentableTexts()) {
        SCOPED_INFO(hex(row.bytes));
        CHECK_EQ(hex(native(row.text)), hex(row.bytes));
    }
}

// Where the system accepts the flag (decided once, by the first conversion of the process:
// see best_fit_probe_test.cpp for systems that refuse it), every conversion asks for it, and
// nothing is probed again.
TEST(no_best_fit_flag_is_asked_for_where_the_system_takes_it)
{
    jstring text = tjvm::str(u"abc\u00e9");
    std::free(getNativeString(tjvm::env(), text));   // the process's decision is made by now
    std::vector<DWORD> flags;
    {
        FaultScope scope(WideToMultiFault::Record);
        REQUIRE(scope.hook.active());
        for (int i = 0; i < 3; ++i) std::free(getNativeString(tjvm::env(), text));
        // Copied out because the recorded flags are destroyed with the scope.
        flags = scope.fault.flagsSeen;
    }
    REQUIRE_EQ(flags.size(), 6u);   // measure and convert, each time
    for (DWORD f : flags) CHECK_EQ(f, static_cast<DWORD>(WC_NO_BEST_FIT_CHARS));
}

TEST(failed_conversion_gives_null_and_the_line)
{
    // The numbers are the codes the fake sets: 1113 is ERROR_NO_UNICODE_TRANSLATION and 122 is
    // ERROR_INSUFFICIENT_BUFFER. The second row shows that a failure after a successful
    // measurement is also reported, with its own code.
    const struct { WideToMultiFault::Mode mode; const char* line; } rows[] = {
        {WideToMultiFault::FailAll, "getNativeString GetLastError: 1113\n"},
        {WideToMultiFault::FailSecond, "getNativeString GetLastError: 122\n"},
    };
    for (const auto& row : rows) {
        SCOPED_INFO(row.line);
        char* s = reinterpret_cast<char*>(1);
        std::string out;
        // Made before the fault is armed, so that creating the test string cannot meet it.
        jstring text = tjvm::str("abc");
        {
            FaultScope scope(row.mode);
            REQUIRE(scope.hook.active());
            out = tst::captureStdout([&] { s = getNativeString(tjvm::env(), text); });
        }
        CHECK(s == nullptr);
        CHECK_EQ(out, std::string(row.line));
        // A failed conversion must still release the characters it obtained from the string.
        CHECK_EQ(tjvm::pinCount(), 0);
    }
}

TEST(java_string_of_empty_and_null)
{
    // Empty and null input stay distinct: "" gives a real String of length zero, null gives a null
    // reference.
    jstring empty = newJavaString(tjvm::env(), "");
    REQUIRE(empty != nullptr);
    CHECK_EQ(tjvm::utf8(empty), std::string());
    CHECK_EQ(tjvm::className(empty), std::string("java/lang/String"));
    CHECK(newJavaString(tjvm::env(), nullptr) == nullptr);
}

TEST(java_string_that_cannot_be_converted_is_null_without_a_line)
{
    tst::ImportHook hook(GetModuleHandleA(nullptr), "kernel32.dll", "MultiByteToWideChar",
                         reinterpret_cast<void*>(failingMultiToWide));
    REQUIRE(hook.active());
    jstring s = reinterpret_cast<jstring>(1);
    std::string out = tst::captureStdout([&] { s = newJavaString(tjvm::env(), "abc"); });
    CHECK(s == nullptr);
    CHECK_EQ(out, std::string());
    // The caller learns of the failure from the null alone; no Java exception may be left pending.
    CHECK(!tjvm::exceptionPending());
}

TEST(wide_copy_fits_exactly_or_holds_nothing)
{
    // Five units in all: A, U+00E9, U+65E5 and the two halves of the pair. So n is 5 and the
    // buffer has 7 cells: 0 to 4 for text, 5 for the terminator, 6 as a guard that must keep
    // 0xAAAA.
    const std::u16string text = u"A\u00e9\u65e5\U0001F600";   // a surrogate pair stays two units
    jstring s = tjvm::str(text);
    const jsize n = static_cast<jsize>(text.size());
    std::vector<jchar> buffer(n + 2, 0xAAAA);

    // The capacity argument excludes the terminator, so the buffer needs one cell more than it
    // says. The returned pointer is the string's pinned characters, which the caller must hand
    // back with ReleaseStringChars.
    const jchar* held = copyJavaStringToWide(tjvm::env(), s, buffer.data(), n);
    REQUIRE(held != nullptr);
    CHECK_EQ(tjvm::pinCount(), 1);
    for (jsize i = 0; i < n; ++i) CHECK_EQ(buffer[i], static_cast<jchar>(text[i]));
    CHECK_EQ(buffer[n], 0);
    CHECK_EQ(buffer[n + 1], 0xAAAA);   // capacity + 1 units written, no more
    tjvm::env()->ReleaseStringChars(s, held);
    CHECK_EQ(tjvm::pinCount(), 0);

    // Capacity 4 for 5 units: the copy is refused as a whole, with no partial text, no terminator
    // and nothing left pinned to release.
    std::vector<jchar> small(n + 1, 0xAAAA);
    CHECK(copyJavaStringToWide(tjvm::env(), s, small.data(), n - 1) == nullptr);
    CHECK_EQ(tjvm::pinCount(), 0);
    for (jchar c : small) CHECK_EQ(c, 0xAAAA);

    // Capacity 0 is valid for empty text: the single cell takes the terminator, and the non-null
    // result tells this apart from a refusal.
    jchar one = 0xAAAA;
    jstring empty = tjvm::str("");
    held = copyJavaStringToWide(tjvm::env(), empty, &one, 0);
    REQUIRE(held != nullptr);
    CHECK_EQ(one, 0);
    tjvm::env()->ReleaseStringChars(empty, held);
    CHECK(copyJavaStringToWide(tjvm::env(), nullptr, &one, 0) == nullptr);
}

TEST(wide_java_string_holds_the_units_while_it_lives)
{
    const std::u16string text = u"Wert \u00fc\u8868\U0001F600";
    {
        WideJavaString w(tjvm::env(), tjvm::str(text));
        REQUIRE(static_cast<bool>(w));
        CHECK_EQ(tjvm::pinCount(), 1);
        // Building the u16string from a bare pointer reads up to the first zero unit, so this also
        // checks that get() is terminated.
        CHECK(std::u16string(reinterpret_cast<const char16_t*>(w.get())) == text);
    }
    CHECK_EQ(tjvm::pinCount(), 0);
    // A null string gives an object that tests false; callers must check it before using get().
    WideJavaString none(tjvm::env(), nullptr);
    CHECK(!none);
    CHECK(none.get() == nullptr);
}

TEST(io_exception_with_formatted_message)
{
    // The return value is 0 although the exception is now pending; the caller finds the outcome in
    // the JVM, not in the result.
    int r = throwIOException(tjvm::env(), "MsiOpenPackage error: %d", 1619);
    CHECK_EQ(r, 0);
    tjvm::Thrown t = tjvm::takeException();
    REQUIRE(static_cast<bool>(t));
    CHECK_EQ(t.className, std::string("java/io/IOException"));
    CHECK_EQ(t.message, std::string("MsiOpenPackage error: 1619"));
}

TEST(string_array_elements_set_one_by_one)
{
    JNIEnv* env = tjvm::env();
    jobjectArray a = newStringArray(env, 3);
    REQUIRE(a != nullptr);
    CHECK_EQ(tjvm::className(a), std::string("[Ljava/lang/String;"));
    // Taken after the array exists, so that the array's own reference is part of the baseline.
    int refs = tjvm::localRefCount();
    CHECK(setStringElement(env, a, 0, "eins"));
    CHECK(setStringElement(env, a, 2, ""));
    CHECK_EQ(tjvm::localRefCount(), refs);   // each element's reference is dropped
    // Index 1 was skipped above and must still be null, unlike index 2, which was set to an empty
    // string.
    jobject e1 = env->GetObjectArrayElement(a, 1);
    CHECK(e1 == nullptr);
    std::vector<std::string> s = tjvm::strings(a);
    REQUIRE_EQ(s.size(), 3u);
    CHECK_EQ(s[0], std::string("eins"));
    CHECK_EQ(s[2], std::string(""));

    // Index 3 is one past the end of a 3-element array. The false result comes with a pending
    // exception, which must be taken before the next JNI call that creates an object.
    CHECK(!setStringElement(env, a, 3, "out of range"));
    tjvm::Thrown t = tjvm::takeException();
    CHECK(t.is("java/lang/ArrayIndexOutOfBoundsException"));

    CHECK(newStringArray(env, -1) == nullptr);
    CHECK(tjvm::takeException().is("java/lang/NegativeArraySizeException"));
}
