// Value conversions between Java and OLE: call arguments (Jvariant -> VARIANT), results and
// by-reference write-back (VARIANT -> Java), Java arrays and SAFEARRAYs both ways.
#pragma once
#include <jni.h>
#include <windows.h>
#include <oleauto.h>

namespace vlt {

// The heap VARIANTs (16 bytes each, from calloc) that a call's VT_VARIANT | VT_BYREF values
// point at: the VT_VARIANT arguments and every element of an array of VARIANTs. They are
// freed, contents cleared, whatever the server did with the values that referred to them,
// and always before the arrays whose elements point at them are destroyed. A VARIANT can
// hold (in an array) only VARIANTs made after it, so they are freed latest first: the
// elements of a nested array go before the VARIANT that holds the array.
class HeapVariants {
public:
    using Mark = size_t;
    HeapVariants() = default;
    ~HeapVariants() { freeAll(); }
    HeapVariants(const HeapVariants&) = delete;
    HeapVariants& operator=(const HeapVariants&) = delete;
    VARIANT* make();                       // a zeroed VARIANT, or null when out of memory
    Mark mark() const { return count_; }   // what is made from now on can be freed alone
    void freeSince(Mark mark);             // those made after the mark, latest first
    void freeAll();
private:
    VARIANT** items_ = nullptr;
    size_t count_ = 0, capacity_ = 0;
};

// Interface pointers put into new Java objects (an Integer, an int[] element). Each carries
// one reference for Java; if the objects never reach Java, the references are given back.
class Handoff {
public:
    Handoff() = default;
    ~Handoff() { rollBack(); }
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;
    // Takes over one reference on p (null is ignored); false (p released) when out of memory.
    bool add(IUnknown* p);
    void commit() { count_ = 0; }   // the objects reached Java
    void rollBack();
private:
    IUnknown** items_ = nullptr;
    size_t count_ = 0, capacity_ = 0;
};

// --- Java to VARIANT

// Converts the call's Jvariant arguments into the zero-filled block of n VARIANTs (Java
// argument i into block element n - 1 - i). On failure nothing stays converted: the
// arguments done so far are released again (pins given back unchanged).
HRESULT JVariant2OleVariant(jobjectArray args, VARIANT* block, int n, JNIEnv* env, jobject self,
                            HeapVariants& heap);

// Releases the first `count` elements of a converted block again, writing nothing back
// (pinned arrays are given back unchanged), and the call's heap VARIANTs with them.
void discardArguments(jobjectArray args, VARIANT* block, int n, int count, JNIEnv* env, HeapVariants& heap);

// A Java object's value by its class (String, the boxed types, Date, arrays, objects with an
// int field IDispatch) into `out`, which owns what it holds. The elements of object arrays
// inside are VT_VARIANT | VT_BYREF values pointing at VARIANTs made in `heap`: free those
// (heap) before clearing `out`. On failure nothing made for the value is left in `heap`.
HRESULT JavaObjectToValue(JNIEnv* env, jobject obj, VARIANT* out, HeapVariants& heap);

// Any Java array (of any number of dimensions) into a new SAFEARRAY; *vt gets the VARIANT
// type (VT_ARRAY | element type). Object elements as for JavaObjectToValue.
HRESULT JavaArrayToSafeArray(JNIEnv* env, jobject array, SAFEARRAY** out, VARTYPE* vt, HeapVariants& heap);

// A java.util.Date (its getTime()) as a DATE: E_FAIL without getTime, E_INVALIDARG out of range.
HRESULT JavaDateToDate(JNIEnv* env, jobject date, DATE* out);

// A new SAFEARRAY with data: `dims` dimensions, counts[0] the left-most, lower bounds 0, the
// element type recorded in the descriptor.
HRESULT createSafeArray(VARTYPE elementVt, UINT dims, const LONG* counts, SAFEARRAY** out);

// --- VARIANT to Java

// Stores a call's result into the result Jvariant. The VARIANT is cleared on every path.
HRESULT ConvertOleReturnValue(VARIANT* result, jobject jvResult, JNIEnv* env);

// After the call: writes by-reference values back into the Java arrays that carried them and
// releases everything JVariant2OleVariant made (the heap VARIANTs before the arrays whose
// elements point at them). Every argument is released even after a failure; the first
// failure is returned.
HRESULT Java2OleCleanup(jobjectArray args, VARIANT* block, int n, JNIEnv* env, HeapVariants& heap);

// The Java class signature of a SAFEARRAY's Java form ("[[I", "[Ljava/lang/String;") into
// `out`; false for an element type without one.
bool arraySignature(VARTYPE elementVt, UINT dims, char* out, size_t capacity);

// A SAFEARRAY (from dimension `level`, 0 the left-most, with `indices` holding the outer
// levels' positions) into a new Java array of class `signature`. Interface pointers that go
// into the array get one reference each, recorded in `handoff`.
HRESULT SafeArrayToJava(JNIEnv* env, SAFEARRAY* psa, LONG* indices, const char* signature, UINT dims,
                        UINT level, VARTYPE fallbackVt, jobject* out, Handoff& handoff);

// The whole SAFEARRAY into a new Java array (signature from its element type and dimensions).
// An array that records no element type is taken as fallbackVt, or fails when that is
// VT_EMPTY.
HRESULT SafeArrayToJavaArray(JNIEnv* env, SAFEARRAY* psa, VARTYPE fallbackVt, jobject* out, Handoff& handoff);

// --- Records

// Builds a record from a Java record object (its VLT_ fields describe the type) through a
// transient type library. On success *record and *info (one reference) belong to the caller.
HRESULT buildRecord(JNIEnv* env, jobject recordObject, void** record, IRecordInfo** info);

} // namespace vlt
