// What every part of the bridge shares: the state cached at load, ComException, the string
// helpers and two questions about Java objects.
#pragma once
#include <jni.h>
#include <windows.h>
#include <oleauto.h>

#include <holders/JniHolders.h>

namespace vlt {

constexpr const char* kDispatchSource = "dispatch.cpp";
constexpr const char* kEventsSource = "dispEvents.cpp";

constexpr const char* kJvariantClass = "com/ozmir/veltaro/Jvariant";
constexpr const char* kDispatchClass = "com/ozmir/veltaro/Dispatch";
constexpr const char* kComExceptionClass = "com/ozmir/veltaro/ComException";

// Fixed wide buffers: identifiers (CLSIDs, ProgIDs, IIDs, GUIDs) and member / field names.
constexpr jsize kIdUnits = 40;
constexpr jsize kNameUnits = 256;

// The JavaVM of the process (event threads attach through it).
extern JavaVM* g_javaVM;
// ComException, held from load on: a thread that native code attached (an event's) does not
// find the library's classes by name.
extern jclass g_comExceptionClass;

// The nine field identifiers of Jvariant, resolved once at load; `ready` only when all were.
struct JvariantFields {
    jfieldID vt, shortVal, intVal, floatVal, doubleVal, longVal, booleanVal, byteVal, ObjectVal;
    bool ready;
};
extern JvariantFields g_jvariant;

// Raises ComException on the current thread, in the form that what is given selects: the
// code alone (no message); the code and a message; the code, the source file and a message.
// Nothing is thrown when the class, its constructor or a string cannot be had (the JVM's own
// error stays pending then).
struct ComMessage {
    const char* text;      // modified UTF-8 (ASCII), or
    const OLECHAR* units;  // UTF-16 units, for a server's text, which need not be ASCII
    UINT length;
};
void ThrowComException(JNIEnv* env, HRESULT code, const char* sourceFile, const ComMessage& message);
inline void ThrowComException(JNIEnv* env, HRESULT code)
{
    ThrowComException(env, code, nullptr, ComMessage{nullptr, nullptr, 0});
}
inline void ThrowComException(JNIEnv* env, HRESULT code, const char* message)
{
    ThrowComException(env, code, nullptr, ComMessage{message, nullptr, 0});
}
inline void ThrowComException(JNIEnv* env, HRESULT code, const char* sourceFile, const char* message)
{
    ThrowComException(env, code, sourceFile, ComMessage{message, nullptr, 0});
}
inline void ThrowComException(JNIEnv* env, HRESULT code, const char* sourceFile, const OLECHAR* message, UINT length)
{
    ThrowComException(env, code, sourceFile, ComMessage{nullptr, message, length});
}

// What a Java string is to a call: text that names what the call acts on (a ProgID, CLSID,
// IID, server or member name), or data (a value passed on).
enum class TextKind { Name, Data };

// Copies a Java string into a caller's buffer of `units` UTF-16 units that the caller has
// zero-filled. False, and nothing copied, for a null string, one that would leave no room
// for the terminator, or a name with a U+0000 in it (COM would read only the text before it:
// another name than Java gave).
bool JavaStringToWideBuffer(JNIEnv* env, jstring s, WCHAR* buffer, jsize units, TextKind kind = TextKind::Name);

// A Java string as modified UTF-8 (the form of JNI names) into a caller's buffer, terminated.
// False for a null string or one that does not fit.
bool javaStringToUtf8Buffer(JNIEnv* env, jstring s, char* out, size_t capacity);

// A new BSTR holding exactly the string's units. S_OK; E_OUTOFMEMORY when the allocation
// fails; E_INVALIDARG (and a null BSTR) when the characters cannot be had, or for a name with
// a U+0000 in it.
HRESULT JavaStringToBstr(JNIEnv* env, jstring s, BSTR* out, TextKind kind);

// A class the bridge names (String, the boxes, Date, arrays of them, Dispatch, the class of a
// result array's sub-arrays), found once and kept: at load for those it always needs, else at
// first use. `scratch` holds a class found for this use only. Null, with FindClass's error
// pending, when there is none.
jclass bridgeClass(JNIEnv* env, const char* name, hold::LocalRef<jclass>& scratch);
// At load: the classes and members every call may need (a failure is tried again at first use).
void keepBridgeClasses(JNIEnv* env);

// obj instanceof the named class; false also when the class is missing. Leaves no Java
// exception pending.
bool isInstanceOf(JNIEnv* env, jobject obj, const char* className);
// The int field IDispatch of the object's class (a Dispatch, or any class shaped like one),
// found once per class; null, with the JVM's error pending, when the class has none.
jfieldID dispatchField(JNIEnv* env, jobject obj);

// getClass().getName() into `out` (modified UTF-8, NUL-terminated); false when it cannot be
// had or does not fit. Leaves no Java exception pending.
bool javaClassName(JNIEnv* env, jobject obj, char* out, size_t capacity);

} // namespace vlt
