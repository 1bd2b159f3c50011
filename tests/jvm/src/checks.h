// The checks every JNI function makes on entry and on its arguments.
#pragma once
#include "internal.h"

namespace tjvm {
namespace impl {

enum : unsigned {
    kExceptionOk = 1,   // may be called with an exception pending
    kCriticalOk = 2,    // may be called inside a critical region
    kClearsCheck = 4,   // counts as checking for an exception (ExceptionCheck, ...)
};

// One JNI function call: takes the VM lock, checks the environment and the thread state, and
// checks arguments. After a failed check `ok` is false and the function returns 0/null.
struct Ctx {
    Lock lock;
    ThreadState* ts = nullptr;
    const char* fn;
    bool ok = true;

    Ctx(JNIEnv* env, const char* fn, unsigned flags);
    ~Ctx();
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;

    bool bad(const std::string& what);                 // records the misuse; returns false
    Object* obj(jobject h, const char* what);          // a usable, non-null reference
    Object* objOrNull(jobject h, const char* what);    // null allowed
    Class* cls(jclass h, const char* what = "class");
    Object* string(jstring h);
    // An array; elem: 0 any, 'P' any primitive, 'L' any object array, else that element type.
    Object* array(jobject h, char elem);
    Field* field(jfieldID id, bool isStatic, char accessor);   // accessor 'L' for Object
    Method* method(jmethodID id);
    jobject local(Object* o) { return newLocal(ts, o); }
    const char* savedFn = nullptr;
    bool owned = false;
};

// An allocating JNI call of a native: counted, and true when it is the one planned to fail
// (tjvm::failAllocation). With `raises`, an OutOfMemoryError is then pending, as HotSpot
// leaves one when the heap is exhausted.
bool outOfMemory(Ctx& c, bool raises = true);

// Release*: checks the pointer against what was pinned, the guard bands and the mode.
void unpin(Ctx& c, PinKind kind, Object* target, const void* ptr, jint mode);
std::string typeName(char t);   // 'I' -> "int", 'L' -> "Object"

} // namespace impl
} // namespace tjvm
