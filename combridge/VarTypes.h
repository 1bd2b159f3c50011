// The bridge's one table of VARTYPEs: a row per type it converts, saying what its values are
// in Java, how a value converts to Java and from Java, how it travels by reference, how a
// by-reference value is written back and how what it holds is released. Call arguments and
// results, SAFEARRAY elements, record fields and event arguments convert by these rows: an
// event's value goes to Java (plain or in a one-element array) and comes back by fromJava.
//
// A row's functions work on a value's storage: where a VARIANT keeps a value of the type
// (valueOf), a by-reference holder, a SAFEARRAY element. Storage that a conversion from Java
// filled holds its own copy of the value (a new BSTR, a heap VARIANT, a record), except for
// interface pointers: those are Java's, lent, and `own` takes a reference where the storage
// must keep one. Values converted to Java become Java's own (a new String, an interface
// pointer with a reference of its own, recorded in the conversion's Handoff).
#pragma once
#include <jni.h>
#include <windows.h>
#include <oleauto.h>

#include "OwnedList.h"

namespace vlt {

void freeHeapVariant(VARIANT* v);
void releaseInterface(IUnknown* p);

// The heap VARIANTs (16 bytes each, from calloc) that a call's VT_VARIANT | VT_BYREF values
// point at: the VT_VARIANT arguments and every element of an array of VARIANTs. They are
// cleared and freed whatever the server did with the values that referred to them, and
// before the arrays whose elements point at them are destroyed. A VARIANT can hold (in an
// array) only VARIANTs made after it, so they go latest first: the elements of a nested array
// before the VARIANT that holds the array.
using HeapVariants = OwnedList<VARIANT*, freeHeapVariant>;
// A zeroed VARIANT of the call, or null when out of memory.
VARIANT* makeHeapVariant(HeapVariants& heap);

// Interface pointers put into new Java objects (an Integer, an int[] element): each carries
// one reference for Java, given back unless the objects reach Java (then forget()).
using Handoff = OwnedList<IUnknown*, releaseInterface>;

// What a conversion works with.
struct Conversion {
    JNIEnv* env;
    HeapVariants* heap;   // from Java: where VT_VARIANT values get their VARIANTs
    Handoff* handoff;     // to Java: the references that Java objects get
    int depth;            // object arrays inside object arrays (a Java array may hold itself)
};

// How a by-reference argument holds its value.
enum class ByRef : unsigned char {
    Plain,     // it goes as the plain value: VT_EMPTY and VT_NULL have nothing to point at
    Pinned,    // the VARIANT points into the pinned Java array, whose elements have the layout
    Holder,    // the VARIANT points at a holder of `size` bytes, allocated for the call
    InPlace,   // the value goes by reference itself (a heap VARIANT, a record)
};

// What a type is used for.
enum Use : unsigned {
    kArgument = 0x01,        // the type of a Jvariant argument, by value and by reference
    kOmitted = 0x02,         // by value, such an argument stands for an omitted one
    kResult = 0x04,          // the type of a call's result
    kObjectElement = 0x08,   // an element of a SAFEARRAY of VARIANTs, as an object of an Object[]
    kRawInObjects = 0x10,    // ...as a Double holding the stored number itself
    kRecordField = 0x20,     // the type of a record field
    kNatural = 0x40,         // Java values of its Java type (and their boxes) become this type
    kProxyForNull = 0x80,    // by reference, a null element 0 gets a new Java proxy object first
    kEventArgument = 0x100,  // an event argument, plain, by reference or inside a by-reference VARIANT
    kRawInVariantRef = 0x200,   // ...inside a by-reference VARIANT, in a primitive array, not written back
    kJavaLayout = 0x400,     // a stored value is the bits of its Java value (arrays copy them as they are)
};

struct VarType {
    VARTYPE vt = VT_EMPTY;
    VARTYPE jvariantVt = 0;            // its name in a Jvariant where that differs (0: vt)
    char javaType = 0;                 // JNI letter of the value Java receives (S I F D J Z B, L: an object; 0: none)
    char fromType = 0;                 // JNI letter of the Java value it is made from (0: none)
    const char* javaClass = nullptr;   // the class of an object value (L)
    const char* arrayClass = nullptr;  // the Java array a Jvariant array of it is made from (null: no such arrays)
    VARTYPE arrayVt = 0;               // the element type that such a SAFEARRAY records (0: vt)
    ULONG size = 0;                    // bytes of one value: a SAFEARRAY element, a by-reference holder
    USHORT features = 0;               // the FADF_ flag of SAFEARRAYs of it
    ByRef byRef = ByRef::Plain;
    unsigned uses = 0;
    // Storage -> a Java value of javaType (L: a new local reference).
    HRESULT (*toJava)(Conversion& cx, const void* value, jvalue* out) = nullptr;
    // A Java value of fromType (L: may be null) -> storage.
    HRESULT (*fromJava)(Conversion& cx, const jvalue& in, void* value) = nullptr;
    // Takes a reference of the storage's own on a lent value (null: values are copies).
    void (*own)(void* value) = nullptr;
    // Gives back what the storage holds (null: nothing to give back).
    void (*release)(void* value) = nullptr;
    // The value into element 0 of the Java array that carried it by reference (null: not
    // written back).
    HRESULT (*writeBack)(Conversion& cx, jobject carrier, const void* value) = nullptr;
};

// The row of a VARIANT's type; null for a type the bridge does not convert (arrays included:
// they go by their element type's row).
const VarType* variantType(VARTYPE vt);
// The row of a Jvariant argument's type (without VT_BYREF); null when it is none.
const VarType* jvariantType(VARTYPE vt);
// The rows marked kNatural, in table order; null after the last.
const VarType* naturalType(size_t index);

// Where a VARIANT keeps a value of the type: the union, or the whole VARIANT for DECIMAL
// (which fills it) and VARIANT (a VT_VARIANT | VT_BYREF value pointing at the VARIANT).
void* valueOf(const VarType& type, VARIANT* v);
// The JNI signature of a value Java receives ("S", "Ljava/util/Date;") into `out`.
bool javaSignature(const VarType& type, char* out, size_t capacity);
// What SafeArrayPutElement takes for a stored value: the pointer a BSTR or interface
// element holds, the storage for any other.
void* elementArgument(const VarType& type, void* value);

// The value as a Java object: toJava, boxed when the value is primitive.
HRESULT toJavaObject(Conversion& cx, const VarType& type, const void* value, jobject* out);
// A Java object (the value's box when it is primitive) into storage: fromJava after unboxing.
HRESULT fromJavaObject(Conversion& cx, const VarType& type, jobject obj, void* value);
// new <box of letter>(value).
HRESULT newBoxed(JNIEnv* env, char letter, const jvalue& value, jobject* out);
// Element 0 of a Java object array := value.
HRESULT storeFirst(JNIEnv* env, jobject array, jobject value);

} // namespace vlt
