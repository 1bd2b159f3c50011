// Value conversions between Java and OLE: call arguments (Jvariant -> VARIANT) and what they
// took, results and by-reference write-back (VARIANT -> Java), Java arrays and SAFEARRAYs
// both ways, records. Each value converts by its type's row (VarTypes.h).
#pragma once
#include <jni.h>
#include <windows.h>
#include <oleauto.h>

#include "OwnedList.h"
#include "VarTypes.h"

namespace vlt {

// --- What a call's arguments took

// One converted argument, recorded when it was converted, in native memory: after the call
// it is written back and released from here only, never from what the Java objects or the
// argument block hold by then (Java code on another thread may change the Jvariants, their
// arrays and the argument array while the server runs).
struct Taken {
    const VarType* type;   // the value's type; an array's element type
    bool array;            // a SAFEARRAY of `type` elements
    bool byRef;
    jobject carrier;       // global reference to the Java array a by-reference value came in
    VARIANT sent;          // the argument as it was sent: the value, or the pointer to its
                           // pinned elements, holder or heap VARIANT
    SAFEARRAY* later;      // an array destroyed after the call's heap VARIANTs
};

// Everything the conversion of one call's arguments took: the arguments' pins, holders,
// values and Java arrays, and the call's heap VARIANTs.
class CallRecord {
public:
    explicit CallRecord(JNIEnv* env) : env_(env) {}
    // What is still recorded goes back unchanged (nothing written back).
    ~CallRecord() { settle(false); }
    CallRecord(const CallRecord&) = delete;
    CallRecord& operator=(const CallRecord&) = delete;

    HeapVariants& heap() { return heap_; }
    // Room for what `arguments` arguments take, so that recording them cannot fail.
    bool reserve(size_t arguments) { return taken_.reserve(arguments); }
    // Takes over what one argument took (within the room reserved).
    void add(const Taken& t);
    // Writes by-reference values back into their Java arrays (while `writeBack` and no
    // write-back failed) and releases everything, the heap VARIANTs before the arrays whose
    // elements point at them. Returns the first failure.
    HRESULT settle(bool writeBack);

    // Arguments a call records without allocating (the argument block is as large).
    static constexpr size_t kInline = 8;

private:
    JNIEnv* env_;
    OwnedList<Taken, keepItem<Taken>, kInline> taken_;
    HeapVariants heap_;
};

// --- Java to VARIANT

// Converts the call's Jvariant arguments into the zero-filled block of n VARIANTs (Java
// argument i into block element n - 1 - i), recording what they take. On failure nothing
// stays converted: the arguments done so far are given back again (pins unchanged).
HRESULT JVariant2OleVariant(jobjectArray args, VARIANT* block, int n, JNIEnv* env, jobject self, CallRecord& record);

// The object conversion: a new heap VARIANT holding the Java object's value by its class
// (String, the boxed types, Date, arrays, objects with an int field IDispatch); target becomes
// VT_VARIANT | VT_BYREF pointing at it. On failure nothing it made stays in the heap. Without
// a heap (cx.heap null) the target holds the value itself, and so do the arrays of VARIANTs
// made for it: values that outlive the conversion (written back to an event's source).
HRESULT objectToVariantRef(Conversion& cx, jobject obj, VARIANT* target);

// A Java array (any number of dimensions) into a new SAFEARRAY of elementVt elements, each
// converted by that type's row: the Java array must be of that type's Java form ("[[I" for
// VT_I4, Date[] for VT_DATE; any object array for VT_VARIANT), else DISP_E_TYPEMISMATCH.
HRESULT javaArrayToSafeArray(Conversion& cx, jobject array, VARTYPE elementVt, SAFEARRAY** out);

// A java.util.Date (its getTime()) as a DATE: E_FAIL without getTime, E_INVALIDARG out of range.
HRESULT javaDateToDate(JNIEnv* env, jobject date, DATE* out);

// --- VARIANT to Java

// Stores a call's result into the result Jvariant. The VARIANT is cleared on every path.
HRESULT ConvertOleReturnValue(VARIANT* result, jobject jvResult, JNIEnv* env);

// After the call: writes the by-reference values back into the Java arrays that carried them
// and releases everything JVariant2OleVariant took, from the call's record. Every argument is
// released even after a failure; the first failure is returned.
HRESULT Java2OleCleanup(CallRecord& record);

// The whole SAFEARRAY into a new Java array (signature from its element type and dimensions).
// An array that records no element type is taken as fallbackVt, or fails when that is
// VT_EMPTY. Interface pointers that go into the array are recorded in cx.handoff.
HRESULT safeArrayToJavaArray(Conversion& cx, SAFEARRAY* psa, VARTYPE fallbackVt, jobject* out);

// The Java class signature of what safeArrayToJavaArray makes of the array ("[[I"); for a null
// array, a one-dimensional one of fallbackVt. E_UNEXPECTED for an element type without one.
HRESULT safeArraySignature(SAFEARRAY* psa, VARTYPE fallbackVt, char* out, size_t capacity);

// One element of a SAFEARRAY of VARIANTs as a Java object (null for empty and null values).
HRESULT variantElementToObject(Conversion& cx, const VARIANT* element, jobject* out);

// The value of a by-reference VARIANT into element 0 of the caller's Object[] (an object
// array's elements from index 0); a type without a Java form writes nothing.
HRESULT writeBackVariant(Conversion& cx, jobject carrier, const VARIANT* v);

// --- Records

// Builds a record from a Java record object (its VLT_ fields describe the type) through a
// transient type library. On success *record and *info (one reference) belong to the caller.
HRESULT buildRecord(JNIEnv* env, jobject recordObject, void** record, IRecordInfo** info);

} // namespace vlt
