// Conversions between Java and native values that every export of the agent library uses.
#pragma once
#include <jni.h>
#include <windows.h>

// Java string -> malloc'ed NUL-terminated ANSI text in the system code page (caller frees).
// "" gives a one-byte buffer; a failed conversion prints "getNativeString GetLastError: %d\n"
// and gives null. A null Java string or a failed allocation gives null. Characters that the
// code page lacks become its default character, and so do look-alikes: no best-fit mapping
// turns a fullwidth solidus or a yen sign into "/" or "\".
char* getNativeString(JNIEnv* env, jstring s);

// What a Java string is to a call: text that names what the call acts on (a name, path,
// command line, ProgID or member name), or data (a value written, a text shown).
enum class TextKind { Name, Data };

// The most UTF-16 units a name handed to an ANSI Windows call may have: the call copies it into
// a counted string of at most 65535 bytes, terminator included. A longer name is cut there by
// some Windows versions (to another name) and makes others fail their copy and free what it
// never allocated (GetEnvironmentVariableA of a 32767-character name crashes on Wine).
constexpr jsize kMaxNameUnits = 32766;

// getNativeString of a name: null, with nothing printed, also for a string that cannot name
// anything for Windows: one with a U+0000 in it (Windows would read only the text before it,
// another name than Java gave) or longer than kMaxNameUnits (it would be cut to another name).
// *refused (when given) tells such a string from one that could not be had or converted.
char* getNativeName(JNIEnv* env, jstring s, bool* refused = nullptr);

// ANSI text in the system code page -> new local Java string; "" gives the empty string.
// Null when the text cannot be converted (or text is null).
jstring newJavaString(JNIEnv* env, const char* text);

// Copies the UTF-16 units of `s` and a NUL into `buffer` (capacity + 1 units). Returns the
// JVM's characters, which the caller hands back with ReleaseStringChars, or null (nothing
// held) when the string is longer than `capacity` or cannot be read.
const jchar* copyJavaStringToWide(JNIEnv* env, jstring s, jchar* buffer, jsize capacity);

// Raises java.io.IOException with a printf-formatted message (nothing while the JVM has an error
// pending: that one stands). Returns 0 for the export to return.
int throwIOException(JNIEnv* env, const char* format, ...) __attribute__((format(printf, 2, 3)));

// new String[count] (elements null), or null with the JVM's error pending.
jobjectArray newStringArray(JNIEnv* env, jsize count);

// Stores newJavaString(text) at `index` and drops the local reference (for loops).
// False when the JVM raised an error.
bool setStringElement(JNIEnv* env, jobjectArray array, jsize index, const char* text);

// A Java string as NUL-terminated UTF-16 for a wide Windows call: a buffer of 2 x length + 2
// bytes filled by copyJavaStringToWide. The characters stay held while it lives; it hands them
// back and frees the buffer when it goes. Empty (get() null) for a null string, a failed
// allocation, a string the JVM cannot give, or a name with a U+0000 in it.
class WideJavaString {
public:
    // A name (the default) with a U+0000 in it gives an empty holder too.
    WideJavaString(JNIEnv* env, jstring s, TextKind kind = TextKind::Name);
    ~WideJavaString();
    WideJavaString(const WideJavaString&) = delete;
    WideJavaString& operator=(const WideJavaString&) = delete;
    const WCHAR* get() const { return chars_ ? reinterpret_cast<const WCHAR*>(buffer_) : nullptr; }
    explicit operator bool() const { return chars_ != nullptr; }

private:
    JNIEnv* env_;
    jstring s_;
    jchar* buffer_ = nullptr;
    const jchar* chars_ = nullptr;
};
