#include "JniValues.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "holders/Holders.h"
#include "holders/JniHolders.h"
#include "jni/JniCache.h"
#include "jni/JniLookup.h"

namespace {

// Without WC_NO_BEST_FIT_CHARS, look-alike characters (a fullwidth solidus, say) become
// "\", "/" or '"' and change what a path or a command line names. Some code pages (and
// Windows 9x) refuse the flag, not always with the same code: a probe conversion of one
// character, with and without it, decides once per process.
constexpr LONG kFlagsUnknown = -1;
constexpr jsize kStackUnits = 512;
volatile LONG g_conversionFlags = kFlagsUnknown;

DWORD conversionFlags()
{
    LONG flags = InterlockedCompareExchange(&g_conversionFlags, kFlagsUnknown, kFlagsUnknown);
    if (flags != kFlagsUnknown) return static_cast<DWORD>(flags);
    DWORD error = GetLastError();   // the probe is no failure of the caller's
    const WCHAR probe[] = L"a";
    char out[8];
    if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, probe, 1, out, sizeof out, nullptr, nullptr) > 0)
        flags = WC_NO_BEST_FIT_CHARS;
    else if (WideCharToMultiByte(CP_ACP, 0, probe, 1, out, sizeof out, nullptr, nullptr) > 0)
        flags = 0;
    else
        flags = kFlagsUnknown;      // the system failed either way: ask again next time
    SetLastError(error);
    if (flags == kFlagsUnknown) return WC_NO_BEST_FIT_CHARS;
    InterlockedExchange(&g_conversionFlags, flags);
    return static_cast<DWORD>(flags);
}

int toAnsi(const jchar* chars, jsize length, char* out, int capacity, DWORD flags)
{
    return WideCharToMultiByte(CP_ACP, flags, reinterpret_cast<const WCHAR*>(chars), length, out,
                               capacity, nullptr, nullptr);
}

bool holdsNul(const jchar* chars, jsize length)
{
    for (jsize i = 0; i < length; ++i)
        if (chars[i] == 0) return true;
    return false;
}

char* toNative(JNIEnv* env, jstring s, TextKind kind, bool* refused)
{
    if (refused) *refused = false;
    if (s == nullptr) return nullptr;
    jsize length = env->GetStringLength(s);
    if (kind == TextKind::Name && length > kMaxNameUnits) {
        if (refused) *refused = true;
        return nullptr;
    }
    if (length <= 0) {
        char* empty = length == 0 ? static_cast<char*>(std::malloc(1)) : nullptr;
        if (empty) empty[0] = '\0';
        return empty;
    }
    // The units copied out, into a buffer on the stack for the usual lengths (paths, names).
    jchar small[kStackUnits];
    hold::Malloc<jchar> large;
    jchar* units = small;
    if (length > kStackUnits) {
        large = hold::Malloc<jchar>::alloc(static_cast<size_t>(length) * sizeof(jchar));
        if (!large) return nullptr;
        units = large.get();
    }
    // The whole of an immutable string: a region that cannot be out of bounds.
    env->GetStringRegion(s, 0, length, units);
    if (kind == TextKind::Name && holdsNul(units, length)) {
        if (refused) *refused = true;
        return nullptr;
    }
    DWORD flags = conversionFlags();
    int needed = toAnsi(units, length, nullptr, 0, flags);
    if (needed < 1) {
        DWORD err = GetLastError();
        std::printf("getNativeString GetLastError: %d\n", static_cast<int>(err));
        return nullptr;
    }
    hold::Malloc<char> text = hold::Malloc<char>::alloc(static_cast<size_t>(needed) + 1);
    if (!text) return nullptr;
    int written = toAnsi(units, length, text.get(), needed + 1, flags);
    if (written < 1 || written > needed) {
        // The system failed the second time (it measured the same text a moment ago).
        DWORD err = GetLastError();
        text.reset();
        std::printf("getNativeString GetLastError: %d\n", static_cast<int>(err));
        return nullptr;
    }
    text[written] = '\0';
    return text.release();
}

} // namespace

char* getNativeString(JNIEnv* env, jstring s) { return toNative(env, s, TextKind::Data, nullptr); }

char* getNativeName(JNIEnv* env, jstring s, bool* refused) { return toNative(env, s, TextKind::Name, refused); }


jstring newJavaString(JNIEnv* env, const char* text)
{
    if (text == nullptr) return nullptr;
    int length = static_cast<int>(std::strlen(text));
    if (length == 0) return env->NewStringUTF("");
    int n = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
    if (n < 1) return nullptr;
    hold::Malloc<WCHAR> wide = hold::Malloc<WCHAR>::alloc((static_cast<size_t>(n) + 1) * sizeof(WCHAR));
    if (!wide) return nullptr;
    int converted = MultiByteToWideChar(CP_ACP, 0, text, length, wide.get(), n + 1);
    if (converted < 1 || converted > n) return nullptr;
    wide[converted] = 0;
    return env->NewString(reinterpret_cast<const jchar*>(wide.get()), converted);
}

const jchar* copyJavaStringToWide(JNIEnv* env, jstring s, jchar* buffer, jsize capacity)
{
    if (s == nullptr || buffer == nullptr) return nullptr;
    jsize length = env->GetStringLength(s);
    const jchar* chars = env->GetStringChars(s, nullptr);
    if (!chars) return nullptr;
    if (length > capacity) {
        env->ReleaseStringChars(s, chars);
        return nullptr;
    }
    for (jsize i = 0; i < length; ++i) buffer[i] = chars[i];
    buffer[length] = 0;
    return chars;
}

int throwIOException(JNIEnv* env, const char* format, ...)
{
    // An error the JVM has pending already (out of memory in a conversion) is what Java sees.
    if (env->ExceptionCheck()) return 0;
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    static jni::NamedClassCache<> ioException("java/io/IOException");
    if (const auto* cls = ioException.get(env)) env->ThrowNew(cls->cls, message);
    return 0;
}

jobjectArray newStringArray(JNIEnv* env, jsize count)
{
    jclass cls = jni::stringClass(env);
    if (!cls) return nullptr;
    return env->NewObjectArray(count, cls, nullptr);
}

bool setStringElement(JNIEnv* env, jobjectArray array, jsize index, const char* text)
{
    hold::LocalRef<jstring> s(env, newJavaString(env, text));
    if (env->ExceptionCheck()) return false;
    env->SetObjectArrayElement(array, index, s.get());
    return !env->ExceptionCheck();
}

WideJavaString::WideJavaString(JNIEnv* env, jstring s, TextKind kind) : env_(env), s_(s)
{
    // After a conversion that ran out of Java memory nothing more is asked of the JVM.
    if (s == nullptr || env->ExceptionCheck()) return;
    jsize length = env->GetStringLength(s);
    if (length < 0) return;
    buffer_ = static_cast<jchar*>(std::malloc(2 * static_cast<size_t>(length) + 2));
    if (!buffer_) return;
    chars_ = copyJavaStringToWide(env, s, buffer_, length);
    if (chars_ && kind == TextKind::Name && holdsNul(buffer_, length)) {
        env->ReleaseStringChars(s, chars_);
        chars_ = nullptr;
    }
    if (!chars_) {
        std::free(buffer_);
        buffer_ = nullptr;
    }
}

WideJavaString::~WideJavaString()
{
    if (chars_) env_->ReleaseStringChars(s_, chars_);
    std::free(buffer_);
}
