// The object model through JNI: declared classes, fields, calls and dispatch, strings (modified
// UTF-8), arrays, references and frames, threads and monitors.
#include "testjvm.h"

#include "check.h"

#include <cstdarg>
#include <cstring>

namespace {

// Names are given in the slash form that FindClass and ClassDef take. Derived is declared with
// Base as its superclass.
const char* kBase = "com/corvane/testjvm/Base";
const char* kDerived = "com/corvane/testjvm/Derived";

// Method bodies return a jvalue, so this wraps a new string in one. It saves the lambdas below
// from setting the member l themselves.
jvalue text(const char* s)
{
    jvalue v{};
    v.l = tjvm::str(s);
    return v;
}

// Base must be declared first because Derived names it as its superclass. Derived overrides
// speak() and inherits x, K and twice(), which gives the look-up and dispatch cases both kinds of
// member.
void declareHierarchy()
{
    tjvm::ClassDef(kBase)
        .field("x", "I")
        .staticField("K", "I", 7)
        .method("speak", "()Ljava/lang/String;", [](JNIEnv*, jobject, const jvalue*) { return text("base"); })
        .staticMethod("twice", "(I)I", [](JNIEnv*, jobject, const jvalue* a) { return tjvm::I(2 * a[0].i); })
        .define();
    tjvm::ClassDef(kDerived, kBase)
        .field("y", "J")
        .method("speak", "()Ljava/lang/String;", [](JNIEnv*, jobject, const jvalue*) { return text("derived"); })
        .define();
}

// Every type: static and instance echo methods, and fields.
void declareAllTypes()
{
    // Kept in a variable because the loop adds members one type at a time; the class comes into
    // being only with define() at the end.
    tjvm::ClassDef def("com/corvane/testjvm/AllTypes");
    for (const char* t : {"Z", "B", "C", "S", "I", "J", "F", "D", "Ljava/lang/String;", "[I"}) {
        // For "I" this gives "(I)I". The echo methods share one name and differ by signature
        // alone, so look-ups must compare both.
        std::string sig = std::string("(") + t + ")" + t;
        // Adding 32 turns an ASCII capital into its small letter, so 'Z' (90) gives "z" (122). The
        // String field becomes "l" and the int array "a". Static fields get an S in front, as in
        // "Sz".
        std::string name = t[0] == 'L' ? "l" : t[0] == '[' ? "a" : std::string(1, static_cast<char>(t[0] + 32));
        def.field(name, t).staticField("S" + name, t);
        // Returns the whole jvalue untouched, so one body serves each type and a wrong value must
        // come from how the VM passed it.
        def.method("echo", sig, [](JNIEnv*, jobject, const jvalue* a) { return a[0]; });
        def.staticMethod("secho", sig, [](JNIEnv*, jobject, const jvalue* a) { return a[0]; });
    }
    def.define();
}

// The V forms take a va_list, which can only be built inside a variadic function. This one
// collects the arguments after m and hands them to the member function given. C++ passes jbyte and
// jshort here as int and jfloat as double, so the V form has to read them back in those widths.
template <class R> R viaV(R (JNIEnv::*fn)(jobject, jmethodID, va_list), JNIEnv* e, jobject o, jmethodID m, ...)
{
    va_list ap;
    va_start(ap, m);
    // The result is stored first because va_end has to run in this function before it returns.
    R r = (e->*fn)(o, m, ap);
    va_end(ap);
    return r;
}

// A separate template is needed because the static V forms take a jclass where the others take a
// jobject.
template <class R> R viaStaticV(R (JNIEnv::*fn)(jclass, jmethodID, va_list), JNIEnv* e, jclass c, jmethodID m, ...)
{
    va_list ap;
    va_start(ap, m);
    R r = (e->*fn)(c, m, ap);
    va_end(ap);
    return r;
}

} // namespace

TEST(fields_of_every_type)
{
    declareAllTypes();
    JNIEnv* e = tjvm::env();
    jclass cls = e->FindClass("com/corvane/testjvm/AllTypes");
    // AllocObject makes the object without running a constructor, so the zero that each field is
    // first checked for is the VM's default.
    jobject obj = e->AllocObject(cls);
    REQUIRE(obj != nullptr);
#define ROUND_TRIP(Type, name, sig, val, member)                                                   \
    do {                                                                                          \
        SCOPED_INFO(name);                                                                        \
        jfieldID f = e->GetFieldID(cls, name, sig);                                               \
        jfieldID sf = e->GetStaticFieldID(cls, "S" name, sig);                                    \
        REQUIRE(f && sf);                                                                         \
        CHECK(e->Get##Type##Field(obj, f) == 0);                                                  \
        e->Set##Type##Field(obj, f, val);                                                         \
        CHECK(e->Get##Type##Field(obj, f) == (val));                                              \
        CHECK(tjvm::get(obj, name).member == (val));                                              \
        e->SetStatic##Type##Field(cls, sf, val);                                                  \
        CHECK(e->GetStatic##Type##Field(cls, sf) == (val));                                       \
        CHECK(tjvm::getStatic("com/corvane/testjvm/AllTypes", "S" name).member == (val));         \
    } while (0)
    // The macro writes each field through JNI and reads it back twice, through JNI and through the
    // tjvm helper, so both views must agree. The static field's name comes from joining literals:
    // "S" "z" is "Sz".
    ROUND_TRIP(Boolean, "z", "Z", JNI_TRUE, z);
    // The lowest jbyte shows whether the sign survives being stored and widened.
    ROUND_TRIP(Byte, "b", "B", static_cast<jbyte>(-128), b);
    // jchar is unsigned, so 0xFFFF must come back as 65535 and not as -1.
    ROUND_TRIP(Char, "c", "C", static_cast<jchar>(0xFFFF), c);
    ROUND_TRIP(Short, "s", "S", static_cast<jshort>(-32768), s);
    // Written as a subtraction because 2147483648 does not fit an int, so the lowest value cannot
    // be written as one negated int literal.
    ROUND_TRIP(Int, "i", "I", static_cast<jint>(-2147483647 - 1), i);
    // The highest and the lowest bit are set, so losing either 32-bit half changes the value.
    ROUND_TRIP(Long, "j", "J", static_cast<jlong>(0x8000000000000001LL), j);
    ROUND_TRIP(Float, "f", "F", 1.25f, f);
    // Far outside the range of float, so passing it through a float anywhere would give an
    // infinity.
    ROUND_TRIP(Double, "d", "D", -2.5e300, d);
#undef ROUND_TRIP
    jfieldID lf = e->GetFieldID(cls, "l", "Ljava/lang/String;");
    jstring s = e->NewStringUTF("kept");
    e->SetObjectField(obj, lf, s);
    // Reading an object field makes a new local reference, so the objects are compared with
    // IsSameObject and not the handles with ==.
    CHECK(e->IsSameObject(e->GetObjectField(obj, lf), s));
    // Goes the other way from the lines above: the helper writes and JNI reads.
    tjvm::set(obj, "a", tjvm::L(tjvm::newIntArray({1, 2})));
    CHECK(tjvm::elements<jint>(e->GetObjectField(obj, e->GetFieldID(cls, "a", "[I"))) == std::vector<jint>({1, 2}));
    tjvm::set(obj, "l", "via the helper");
    CHECK_EQ(tjvm::getString(obj, "l"), std::string("via the helper"));
}

// Sends a value of each type through the variadic, va_list and array forms of instance, nonvirtual
// and static calls, and expects it back unchanged. The echo bodies do nothing to it, so this tests
// argument and result passing alone.
TEST(calls_of_every_form_pass_arguments_and_results_of_every_type)
{
    declareAllTypes();
    JNIEnv* e = tjvm::env();
    jclass cls = e->FindClass("com/corvane/testjvm/AllTypes");
    jobject obj = tjvm::newObject("com/corvane/testjvm/AllTypes", "()V");
    REQUIRE(obj != nullptr);
#define ECHO(Type, sig, val, T)                                                                      \
    do {                                                                                           \
        SCOPED_INFO(sig);                                                                          \
        jmethodID im = e->GetMethodID(cls, "echo", "(" sig ")" sig);                               \
        jmethodID sm = e->GetStaticMethodID(cls, "secho", "(" sig ")" sig);                        \
        REQUIRE(im && sm);                                                                         \
        jvalue a[1];                                                                               \
        a[0] = tjvm::T(val);                                                                       \
        CHECK(e->Call##Type##Method(obj, im, val) == (val));                                       \
        CHECK(viaV(&JNIEnv::Call##Type##MethodV, e, obj, im, val) == (val));                       \
        CHECK(e->Call##Type##MethodA(obj, im, a) == (val));                                        \
        CHECK(e->CallNonvirtual##Type##Method(obj, cls, im, val) == (val));                        \
        CHECK(e->CallNonvirtual##Type##MethodA(obj, cls, im, a) == (val));                         \
        CHECK(e->CallStatic##Type##Method(cls, sm, val) == (val));                                 \
        CHECK(viaStaticV(&JNIEnv::CallStatic##Type##MethodV, e, cls, sm, val) == (val));           \
        CHECK(e->CallStatic##Type##MethodA(cls, sm, a) == (val));                                  \
    } while (0)
    // The macro calls the nonvirtual V form only indirectly: the variadic wrapper in jni.h goes
    // through it. The literals join to a signature, so "Z" gives "(Z)Z".
    ECHO(Boolean, "Z", static_cast<jboolean>(JNI_TRUE), Z);
    ECHO(Byte, "B", static_cast<jbyte>(-7), B);
    // 0xE9 is 233, which would turn negative if it were ever handled as a signed byte.
    ECHO(Char, "C", static_cast<jchar>(0xE9), C);
    ECHO(Short, "S", static_cast<jshort>(-1234), S);
    ECHO(Int, "I", static_cast<jint>(0x12345678), I);
    // The two 32-bit halves differ, so a swapped, lost or misplaced half shows up in the result.
    ECHO(Long, "J", static_cast<jlong>(0x123456789ABCDEF0LL), J);
    // 3.5 is exact in float and in double, so it survives the widening that variadic arguments go
    // through and can be compared with ==.
    ECHO(Float, "F", 3.5f, F);
    // Too small for a float, which would turn it into 0.
    ECHO(Double, "D", 1e-300, D);
#undef ECHO
    jstring s = e->NewStringUTF("echo");
    jmethodID im = e->GetMethodID(cls, "echo", "(Ljava/lang/String;)Ljava/lang/String;");
    jobject back = e->CallObjectMethod(obj, im, s);
    CHECK(e->IsSameObject(back, s));
    CHECK(!e->IsSameObject(back, nullptr));
    // A null object argument must reach the body as null and come back as null, with no reference
    // made for it.
    CHECK(e->CallObjectMethod(obj, im, nullptr) == nullptr);
}

// First looks up inherited members through Derived, then goes through look-ups that must fail,
// each with its own error class.
TEST(lookups_walk_superclasses_and_misses_raise_errors)
{
    declareHierarchy();
    JNIEnv* e = tjvm::env();
    jclass base = e->FindClass(kBase), derived = e->FindClass(kDerived);
    // An inherited field has one ID, whichever class of the hierarchy it is asked through.
    CHECK(e->GetFieldID(derived, "x", "I") == e->GetFieldID(base, "x", "I"));
    jfieldID k = e->GetStaticFieldID(derived, "K", "I");
    REQUIRE(k != nullptr);
    CHECK_EQ(e->GetStaticIntField(derived, k), 7);
    CHECK_EQ(e->CallStaticIntMethod(derived, e->GetStaticMethodID(derived, "twice", "(I)I"), 21), 42);

    // what chooses the JNI look-up to call, and error is the exception class expected from it.
    struct Miss { const char* what; const char* name; const char* sig; const char* error; };
    // The rows differ from a real member in one respect: the type (x is an int, not a long), the
    // name, or static against instance. The constructor row fails because only "()V" exists.
    const Miss misses[] = {
        {"field", "x", "J", "java/lang/NoSuchFieldError"},
        {"field", "nope", "I", "java/lang/NoSuchFieldError"},
        {"field", "K", "I", "java/lang/NoSuchFieldError"},          // static, asked as instance
        {"static field", "x", "I", "java/lang/NoSuchFieldError"},   // instance, asked as static
        {"method", "nope", "()V", "java/lang/NoSuchMethodError"},
        {"method", "twice", "(I)I", "java/lang/NoSuchMethodError"},
        {"static method", "speak", "()Ljava/lang/String;", "java/lang/NoSuchMethodError"},
        {"method", "<init>", "(I)V", "java/lang/NoSuchMethodError"},
    };
    for (auto& m : misses) {
        SCOPED_INFO(std::string(m.what) + " " + m.name + " " + m.sig);
        // The last branch takes whatever is not one of the three names tested, so a misspelt kind
        // would silently become a static method look-up.
        bool found = std::strcmp(m.what, "field") == 0 ? e->GetFieldID(derived, m.name, m.sig) != nullptr
                   : std::strcmp(m.what, "static field") == 0 ? e->GetStaticFieldID(derived, m.name, m.sig) != nullptr
                   : std::strcmp(m.what, "method") == 0 ? e->GetMethodID(derived, m.name, m.sig) != nullptr
                   : e->GetStaticMethodID(derived, m.name, m.sig) != nullptr;
        CHECK(!found);
        // Taking the exception also clears it, so the next look-up does not start with one
        // pending.
        tjvm::Thrown t = tjvm::takeException();
        CHECK_EQ(t.className, std::string(m.error));
        // The message of the error is the bare member name, without class or signature.
        CHECK_EQ(t.message, std::string(m.name));
    }
    // Constructors are not inherited.
    CHECK(e->GetMethodID(derived, "<init>", "()V") != e->GetMethodID(base, "<init>", "()V"));
}

// Covers overriding, interface methods with and without a body, and the type questions JNI can
// answer about classes, interfaces and arrays.
TEST(calls_dispatch_virtually_and_nonvirtual_calls_do_not)
{
    declareHierarchy();
    tjvm::ClassDef("com/corvane/testjvm/Greeter")
        .asInterface()
        .method("greet", "()Ljava/lang/String;", nullptr)
        .method("hello", "()Ljava/lang/String;", [](JNIEnv* env, jobject self, const jvalue*) {
            // Looks greet up on the object's own class and calls it virtually, so an interface
            // method with a body reaches the implementation: for Impl the result is "hello impl".
            jmethodID greet = env->GetMethodID(env->GetObjectClass(self), "greet", "()Ljava/lang/String;");
            jvalue v{};
            v.l = tjvm::str("hello " + tjvm::utf8(env->CallObjectMethod(self, greet)));
            return v;
        })
        .define();
    // Declares a body for greet alone; hello is found through the interface.
    tjvm::ClassDef("com/corvane/testjvm/Impl")
        .implements("com/corvane/testjvm/Greeter")
        .method("greet", "()Ljava/lang/String;", [](JNIEnv*, jobject, const jvalue*) { return text("impl"); })
        .define();
    JNIEnv* e = tjvm::env();
    jclass base = e->FindClass(kBase), derived = e->FindClass(kDerived), object = e->FindClass("java/lang/Object");
    jobject b = tjvm::newObject(kBase, "()V");
    jobject d = tjvm::newObject(kDerived, "()V");
    // One ID from Base serves both objects below. The object's class, not the ID, decides which
    // body runs.
    jmethodID speak = e->GetMethodID(base, "speak", "()Ljava/lang/String;");
    CHECK_EQ(tjvm::utf8(e->CallObjectMethod(b, speak)), std::string("base"));
    CHECK_EQ(tjvm::utf8(e->CallObjectMethod(d, speak)), std::string("derived"));
    // The object is a Derived, but a nonvirtual call runs the body of the class the ID came from.
    CHECK_EQ(tjvm::utf8(e->CallNonvirtualObjectMethod(d, base, speak)), std::string("base"));
    CHECK_EQ(tjvm::utf8(e->CallNonvirtualObjectMethod(d, derived, e->GetMethodID(derived, "speak", "()Ljava/lang/String;"))),
             std::string("derived"));

    CHECK(e->IsSameObject(e->GetSuperclass(derived), base));
    CHECK(e->IsSameObject(e->GetSuperclass(base), object));
    // JNI gives null as the superclass of Object and of an interface, while an array class has
    // Object.
    CHECK(e->GetSuperclass(object) == nullptr);
    CHECK(e->GetSuperclass(e->FindClass("com/corvane/testjvm/Greeter")) == nullptr);
    CHECK(e->IsSameObject(e->GetSuperclass(e->FindClass("[I")), object));
    CHECK(e->IsInstanceOf(d, base));
    CHECK(!e->IsInstanceOf(b, derived));
    // Unlike Java's instanceof, the JNI call answers true for null, since null can be cast to any
    // class.
    CHECK(e->IsInstanceOf(nullptr, derived));
    // The first argument is the class to convert from, the second the one to convert to.
    CHECK(e->IsAssignableFrom(derived, base));
    CHECK(!e->IsAssignableFrom(base, derived));

    jclass greeter = e->FindClass("com/corvane/testjvm/Greeter");
    jobject impl = tjvm::newObject("com/corvane/testjvm/Impl", "()V");
    CHECK(e->IsInstanceOf(impl, greeter));
    // The ID belongs to the interface, yet it must lead to the body declared in Impl.
    CHECK_EQ(tjvm::utf8(e->CallObjectMethod(impl, e->GetMethodID(greeter, "greet", "()Ljava/lang/String;"))), std::string("impl"));
    CHECK_EQ(tjvm::utf8(e->CallObjectMethod(impl, e->GetMethodID(greeter, "hello", "()Ljava/lang/String;"))), std::string("hello impl"));
    // An abstract method without an implementation.
    e->AllocObject(greeter);
    // An interface cannot be instantiated, so the AllocObject call above raises this and makes no
    // object.
    CHECK(tjvm::takeException().is("java/lang/InstantiationException"));
}

TEST(callbacks_raise_exceptions_and_constructors_chain)
{
    tjvm::ClassDef("com/corvane/testjvm/Thrower")
        .staticMethod("boom", "(Ljava/lang/String;)I", [](JNIEnv* env, jobject, const jvalue* a) {
            // The characters serve as the message, so they can be released only after ThrowNew.
            // ReleaseStringUTFChars is among the few functions JNI allows while an exception is
            // pending.
            const char* m = env->GetStringUTFChars(static_cast<jstring>(a[0].l), nullptr);
            env->ThrowNew(env->FindClass("java/io/IOException"), m);
            env->ReleaseStringUTFChars(static_cast<jstring>(a[0].l), m);
            // This value is dropped because the body threw; the caller below must see 0 instead of
            // 99.
            return tjvm::I(99);
        })
        .define();
    // The (String) constructor has no body here and still stores the message, as the ThrowNew
    // below shows. The second one has to set up the superclass part itself.
    tjvm::ClassDef("com/corvane/testjvm/MyError", "java/lang/RuntimeException")
        .field("code", "I")
        .constructor("(Ljava/lang/String;)V")
        .constructor("(ILjava/lang/String;)V", [](JNIEnv* env, jobject self, const jvalue* a) {
            jclass rt = env->FindClass("java/lang/RuntimeException");
            // Calls the superclass constructor on the object being built. a + 1 skips the int, so
            // that the String becomes that constructor's first argument. A nonvirtual call is
            // needed because it must run RuntimeException's code on a MyError.
            env->CallNonvirtualVoidMethodA(self, rt, env->GetMethodID(rt, "<init>", "(Ljava/lang/String;)V"), a + 1);
            tjvm::set(self, "code", tjvm::I(a[0].i));
            return tjvm::V();
        })
        .define();
    JNIEnv* e = tjvm::env();
    jclass thrower = e->FindClass("com/corvane/testjvm/Thrower");
    jint r = e->CallStaticIntMethod(thrower, e->GetStaticMethodID(thrower, "boom", "(Ljava/lang/String;)I"), e->NewStringUTF("bad"));
    CHECK_EQ(r, 0);   // the result of a call that threw is of no meaning; the VM gives 0
    tjvm::Thrown t = tjvm::takeException();
    CHECK_EQ(t.className, std::string("java/io/IOException"));
    CHECK_EQ(t.message, std::string("bad"));

    jclass my = e->FindClass("com/corvane/testjvm/MyError");
    // ThrowNew builds the exception through the class's (String) constructor, which MyError
    // therefore has to declare.
    CHECK_EQ(e->ThrowNew(my, "by ThrowNew"), static_cast<jint>(JNI_OK));
    t = tjvm::takeException();
    // is() accepts a superclass too: the exception taken here is a MyError.
    CHECK(t.is("java/lang/RuntimeException"));
    CHECK_EQ(t.message, std::string("by ThrowNew"));
    jobject err = tjvm::newObject("com/corvane/testjvm/MyError", "(ILjava/lang/String;)V", 42, "coded");
    CHECK_EQ(tjvm::get(err, "code").i, 42);
    // The message "coded" went in through the chained superclass constructor, so seeing it here
    // proves that the chaining worked.
    CHECK_EQ(tjvm::toString(err), std::string("com.corvane.testjvm.MyError: coded"));
    // A Throwable without a (String) constructor cannot be raised by ThrowNew.
    tjvm::ClassDef("com/corvane/testjvm/Picky", "java/lang/Exception").constructor("(I)V").define();
    e->ThrowNew(e->FindClass("com/corvane/testjvm/Picky"), "x");
    // The missing constructor is itself raised as an error, in place of the Picky that was asked
    // for.
    CHECK(tjvm::takeException().is("java/lang/NoSuchMethodError"));
}

// Takes each string from UTF-16 to modified UTF-8 and back, and compares lengths, bytes and units
// on the way.
TEST(modified_utf8_round_trips)
{
    struct Row { const char* what; std::u16string utf16; std::string bytes; };
    // U+1F600 is stored as the units D83D and DE00. Each is encoded on its own as three bytes,
    // giving six where standard UTF-8 has four. The string with a NUL is given its length 3, since
    // it would otherwise end at the NUL. "\x80" "b" is split because b would be read as a further
    // hex digit.
    const Row rows[] = {
        {"empty", u"", ""},
        {"ASCII", u"Az09", "Az09"},
        {"NUL is C0 80", std::u16string(u"a\0b", 3), "a\xC0\x80" "b"},
        {"two bytes", u"\u00E9\u07FF", "\xC3\xA9\xDF\xBF"},
        {"three bytes", u"\u0800\u20AC\uFFFF", "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
        {"supplementary as two surrogates", u"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80"},
        {"unpaired surrogate", std::u16string(1, static_cast<char16_t>(0xD800)), "\xED\xA0\x80"},
    };
    JNIEnv* e = tjvm::env();
    for (auto& r : rows) {
        SCOPED_INFO(r.what);
        jstring s = tjvm::str(r.utf16);
        CHECK_EQ(e->GetStringLength(s), static_cast<jsize>(r.utf16.size()));
        // Counts encoded bytes without a terminator, where GetStringLength counts UTF-16 units: 6
        // against 2 for the supplementary character.
        CHECK_EQ(e->GetStringUTFLength(s), static_cast<jsize>(r.bytes.size()));
        // Starts as false, so the check below proves that the VM set it.
        jboolean copy = JNI_FALSE;
        const char* p = e->GetStringUTFChars(s, &copy);
        REQUIRE(p != nullptr);
        CHECK(copy);
        // Reading up to the first zero byte is enough even for the string with a NUL, because that
        // is encoded as C0 80.
        CHECK_EQ(std::string(p), r.bytes);
        e->ReleaseStringUTFChars(s, p);
        // The filler and the 8 spare bytes show whether the region call ends its output with a
        // zero; without one, the text read below would run on into '#'.
        std::vector<char> buf(r.bytes.size() + 8, '#');
        // Start and length count UTF-16 units, while the buffer must have room for the encoded
        // bytes.
        e->GetStringUTFRegion(s, 0, static_cast<jsize>(r.utf16.size()), buf.data());
        CHECK_EQ(std::string(buf.data()), r.bytes);
        jstring back = e->NewStringUTF(r.bytes.c_str());
        CHECK(tjvm::utf16(back) == r.utf16);
        const jchar* u = e->GetStringChars(back, nullptr);
        CHECK(std::memcmp(u, r.utf16.data(), r.utf16.size() * 2) == 0);   // no terminator after them
        e->ReleaseStringChars(back, u);
    }
    // Part of a string: units [1, 3) of "\u00E9a\U0001F600" are 'a' and the high surrogate.
    jstring s = tjvm::str(u"\u00E9a\U0001F600");
    char part[16];
    e->GetStringUTFRegion(s, 1, 2, part);
    CHECK_EQ(std::string(part), std::string("a\xED\xA0\xBD"));
    jchar units[2] = {0, 0};
    // Units 2 and 3 of the four are the two surrogates. GetStringRegion copies them as they are.
    e->GetStringRegion(s, 2, 2, units);
    CHECK(units[0] == 0xD83D && units[1] == 0xDE00);
    // Start 3 and length 2 would end at 5, beyond the four units.
    e->GetStringRegion(s, 3, 2, units);
    CHECK(tjvm::takeException().is("java/lang/StringIndexOutOfBoundsException"));
    e->GetStringUTFRegion(s, -1, 1, part);
    CHECK(tjvm::takeException().is("java/lang/StringIndexOutOfBoundsException"));
    CHECK(e->NewStringUTF(nullptr) == nullptr);   // as HotSpot: no string, nothing thrown
    CHECK(!e->ExceptionCheck());
    // tjvm::str and tjvm::utf8 work with standard UTF-8: the four-byte character accepted here is
    // refused by NewStringUTF in the next case.
    CHECK_EQ(tjvm::utf8(tjvm::str("W\xC3\xB6rld \xF0\x9F\x98\x80")), std::string("W\xC3\xB6rld \xF0\x9F\x98\x80"));
}

// Malformed bytes must give a null string and one recorded misuse each.
TEST(invalid_modified_utf8_is_misuse)
{
    struct Row { const char* bytes; const char* why; };
    // The overlong rows use more bytes than the value needs: C1 81 decodes to 0x41, which fits in
    // one byte. The truncated ones end before the continuation bytes that the lead byte promises;
    // E9 opens a three-byte sequence.
    const Row rows[] = {
        {"\xF0\x9F\x98\x80", "4-byte sequence"},
        {"a\x80", "continuation byte without a lead byte"},
        {"\xC3", "truncated 2-byte sequence"},
        {"\xE2\x82", "truncated 3-byte sequence"},
        {"\xC1\x81", "overlong 2-byte sequence"},
        {"\xE0\x80\x80", "overlong 3-byte sequence"},
        {"caf\xE9", "truncated 3-byte sequence"},   // Latin-1 text is not modified UTF-8
    };
    JNIEnv* e = tjvm::env();
    for (auto& r : rows) {
        SCOPED_INFO(r.why);
        CHECK(e->NewStringUTF(r.bytes) == nullptr);
        // Matches just the start of the message, so why labels the row but is not compared with
        // the reason the VM gives.
        CHECK(tjvm::takeMisuse(std::string("NewStringUTF: invalid modified UTF-8 at byte")));
    }
    CHECK(tjvm::misuses().empty());
}

// Checks region copies, the three release modes and the range errors for each primitive type, then
// sizes at both extremes.
TEST(primitive_arrays)
{
    JNIEnv* e = tjvm::env();
#define PRIMITIVE_ARRAY(Type, CType, v0, v1)                                                         \
    do {                                                                                            \
        SCOPED_INFO(#Type);                                                                         \
        CType##Array a = e->New##Type##Array(3);                                                    \
        REQUIRE(a != nullptr);                                                                      \
        CHECK_EQ(e->GetArrayLength(a), 3);                                                          \
        CType in[2] = {v0, v1};                                                                     \
        e->Set##Type##ArrayRegion(a, 1, 2, in);                                                     \
        CType out[3];                                                                               \
        e->Get##Type##ArrayRegion(a, 0, 3, out);                                                    \
        CHECK(out[0] == 0 && out[1] == (v0) && out[2] == (v1));                                     \
        CHECK(tjvm::elements<CType>(a) == std::vector<CType>({0, v0, v1}));                         \
        jboolean copy = JNI_FALSE;                                                                  \
        CType* p = e->Get##Type##ArrayElements(a, &copy);                                           \
        CHECK(copy);                                                                                \
        p[0] = v1;                                                                                  \
        e->Release##Type##ArrayElements(a, p, JNI_COMMIT); /* copied back, still pinned */           \
        CHECK(tjvm::elements<CType>(a)[0] == (v1));                                                 \
        p[0] = v0;                                                                                  \
        e->Release##Type##ArrayElements(a, p, JNI_ABORT);  /* released, not copied back */          \
        CHECK(tjvm::elements<CType>(a)[0] == (v1));                                                 \
        p = e->Get##Type##ArrayElements(a, nullptr);                                                \
        p[2] = v0;                                                                                  \
        e->Release##Type##ArrayElements(a, p, 0);                                                   \
        CHECK(tjvm::elements<CType>(a)[2] == (v0));                                                 \
        e->Get##Type##ArrayRegion(a, 2, 2, out);                                                    \
        tjvm::Thrown t = tjvm::takeException();                                                     \
        CHECK(t.is("java/lang/ArrayIndexOutOfBoundsException"));                                    \
        CHECK_EQ(t.message, std::string("Array region 2..4 out of bounds for length 3"));           \
        e->Set##Type##ArrayRegion(a, 0, -1, in);                                                    \
        CHECK_EQ(tjvm::takeException().message, std::string("Length -1 is negative"));              \
        CHECK_EQ(tjvm::pinCount(), 0);                                                              \
    } while (0)
    // The macro starts from {0, v0, v1}. JNI_COMMIT copies v1 into element 0 and keeps the buffer,
    // so a second release is needed; JNI_ABORT then drops the v0 written there, and element 0
    // stays v1. A release with mode 0 copies back and frees. The value 2 for a jboolean must be
    // kept and not turned into 1.
    PRIMITIVE_ARRAY(Boolean, jboolean, JNI_TRUE, 2);
    PRIMITIVE_ARRAY(Byte, jbyte, -1, 127);
    PRIMITIVE_ARRAY(Char, jchar, 0xFFFF, 'x');
    PRIMITIVE_ARRAY(Short, jshort, -2, 3);
    PRIMITIVE_ARRAY(Int, jint, -5, 0x7FFFFFFF);
    // 1LL << 50 has its one set bit in the upper 32-bit half, so copying only the lower half would
    // give 0.
    PRIMITIVE_ARRAY(Long, jlong, -1LL, 1LL << 50);
    PRIMITIVE_ARRAY(Float, jfloat, 0.5f, -1.0f);
    PRIMITIVE_ARRAY(Double, jdouble, 1e100, -0.25);
#undef PRIMITIVE_ARRAY
    e->NewIntArray(-1);
    CHECK(tjvm::takeException().is("java/lang/NegativeArraySizeException"));
    // Past the heap: an OutOfMemoryError, as a JVM raises it, and no misuse.
    CHECK(e->NewIntArray(0x7FFFFFFF) == nullptr);
    // 0x7FFFFFFF ints of 4 bytes would need about 8.6 billion bytes.
    CHECK(tjvm::takeException().is("java/lang/OutOfMemoryError"));
    CHECK(e->NewObjectArray(0x40000000, tjvm::findClass("java/lang/String"), nullptr) == nullptr);
    CHECK(tjvm::takeException().is("java/lang/OutOfMemoryError"));
    CHECK(tjvm::misuses().empty());
    jintArray empty = e->NewIntArray(0);
    // Even an empty array must give a non-null pointer, since null from these functions means
    // failure. The pointer still has to be released.
    jint* p = e->GetIntArrayElements(empty, nullptr);
    CHECK(p != nullptr);
    e->ReleaseIntArrayElements(empty, p, 0);
    void* c = e->GetPrimitiveArrayCritical(empty, nullptr);
    CHECK(c != nullptr);
    e->ReleasePrimitiveArrayCritical(empty, c, 0);
}

// Covers filling, storing and reading elements, the exceptions of bad indexes and types, and which
// array classes count as instances of which.
TEST(object_arrays_of_any_dimension)
{
    JNIEnv* e = tjvm::env();
    jclass string = e->FindClass("java/lang/String");
    jstring fill = e->NewStringUTF("fill");
    // The third argument goes into each of the three elements.
    jobjectArray a = e->NewObjectArray(3, string, fill);
    REQUIRE(a != nullptr);
    CHECK_EQ(tjvm::className(a), std::string("[Ljava/lang/String;"));
    CHECK(tjvm::strings(a) == std::vector<std::string>({"fill", "fill", "fill"}));
    e->SetObjectArrayElement(a, 1, e->NewStringUTF("one"));
    e->SetObjectArrayElement(a, 2, nullptr);
    CHECK_EQ(tjvm::utf8(e->GetObjectArrayElement(a, 1)), std::string("one"));
    CHECK(e->GetObjectArrayElement(a, 2) == nullptr);

    // The last valid index is 2, so 3 is the first one out of range.
    e->GetObjectArrayElement(a, 3);
    tjvm::Thrown t = tjvm::takeException();
    CHECK(t.is("java/lang/ArrayIndexOutOfBoundsException"));
    CHECK_EQ(t.message, std::string("Index 3 out of bounds for length 3"));
    e->SetObjectArrayElement(a, -1, nullptr);
    CHECK(tjvm::takeException().is("java/lang/ArrayIndexOutOfBoundsException"));
    // Storing an element of the wrong type is an ordinary Java exception, unlike a wrong initial
    // element for NewObjectArray, which is recorded as misuse.
    e->SetObjectArrayElement(a, 0, tjvm::box(tjvm::I(1)));
    t = tjvm::takeException();
    CHECK(t.is("java/lang/ArrayStoreException"));
    CHECK_EQ(t.message, std::string("type mismatch: can not store java.lang.Integer to java.lang.String[0]"));

    // int[][] from FindClass("[I"); arrays are Objects, Cloneable and Serializable, covariantly.
    jclass ints = e->FindClass("[I");
    // NewObjectArray takes the class of the elements, so "[I" gives an array of class "[[I", whose
    // rows are null at first.
    jobjectArray grid = e->NewObjectArray(2, ints, nullptr);
    CHECK_EQ(tjvm::className(grid), std::string("[[I"));
    e->SetObjectArrayElement(grid, 0, tjvm::newIntArray({1, 2, 3}));
    CHECK(tjvm::elements<jint>(e->GetObjectArrayElement(grid, 0)) == std::vector<jint>({1, 2, 3}));
    CHECK(e->IsSameObject(e->GetObjectClass(grid), e->FindClass("[[I")));
    struct Is { jobject obj; const char* cls; bool yes; };
    // int[] is an Object, so int[][] is an Object[]. It is no Object[][], because an int[] is not
    // itself an Object[]. For the same reason a plain int[] fails as Object[]. A String[] is also
    // an array of CharSequence, an interface String implements.
    const Is checks[] = {
        {grid, "[Ljava/lang/Object;", true},  {grid, "java/lang/Cloneable", true}, {grid, "java/io/Serializable", true},
        {a, "[Ljava/lang/Object;", true},     {a, "[Ljava/lang/CharSequence;", true},
        {ints ? tjvm::newIntArray({}) : nullptr, "[Ljava/lang/Object;", false},
        {grid, "[[Ljava/lang/Object;", false}, {a, "[Ljava/lang/Integer;", false},
    };
    for (auto& c : checks) {
        SCOPED_INFO(tjvm::className(c.obj) + " instanceof " + c.cls);
        // Comparing with 0 turns the jboolean into a bool, so both sides have one type.
        CHECK_EQ(e->IsInstanceOf(c.obj, e->FindClass(c.cls)) != 0, c.yes);
    }
    // The name given is that of the elements, so two int[][] slots make an int[][][].
    jobjectArray cube = tjvm::newObjectArray("[[I", {grid, nullptr});
    CHECK_EQ(tjvm::className(cube), std::string("[[[I"));
    CHECK_EQ(tjvm::callJava(e->GetObjectClass(cube), "getName", "()Ljava/lang/String;").l ? 1 : 0, 1);
}

// Follows counts and kinds of local, global and weak references while frames open and close and
// references are deleted.
TEST(references_and_local_frames)
{
    JNIEnv* e = tjvm::env();
    // Other references may exist already, such as those a library keeps, so the later checks
    // compare with these starting counts.
    int locals = tjvm::localRefCount(), globals = tjvm::globalRefCount();
    jstring outer = e->NewStringUTF("outer");
    CHECK_EQ(tjvm::localRefCount(), locals + 1);
    CHECK_EQ(e->GetObjectRefType(outer), JNILocalRefType);

    REQUIRE_EQ(e->PushLocalFrame(4), static_cast<jint>(JNI_OK));
    jstring inner = e->NewStringUTF("inner");
    jstring other = e->NewStringUTF("other");
    // Popping the frame ends both references made in it. The object behind inner comes back
    // through a new reference in the outer frame, which is why kept differs from inner.
    jobject kept = e->PopLocalFrame(inner);
    CHECK(kept != inner);
    CHECK_EQ(tjvm::utf8(kept), std::string("inner"));
    CHECK_EQ(e->GetObjectRefType(other), JNIInvalidRefType);   // its frame is gone: a misuse
    CHECK(tjvm::takeMisuse("GetObjectRefType: object: stale local reference: the frame it was made in has ended"));
    CHECK_EQ(e->GetObjectRefType(outer), JNILocalRefType);
    CHECK_EQ(e->GetObjectRefType(nullptr), JNIInvalidRefType);
    // The two are outer and kept; inner and other went with their frame.
    CHECK_EQ(tjvm::localRefCount(), locals + 2);

    jobject g = e->NewGlobalRef(outer);
    // A weak reference names the object without keeping it alive, and it is counted apart from the
    // global ones.
    jweak w = e->NewWeakGlobalRef(outer);
    CHECK_EQ(e->GetObjectRefType(g), JNIGlobalRefType);
    CHECK_EQ(e->GetObjectRefType(w), JNIWeakGlobalRefType);
    CHECK_EQ(tjvm::globalRefCount(), globals + 1);
    CHECK_EQ(tjvm::weakRefCount(), 1);
    CHECK(e->IsSameObject(g, outer) && e->IsSameObject(w, outer) && !e->IsSameObject(w, nullptr));
    jobject again = e->NewLocalRef(g);
    CHECK(e->IsSameObject(again, outer));
    e->DeleteLocalRef(again);
    // The object stays alive through g, though outer can no longer be used.
    e->DeleteLocalRef(outer);
    CHECK_EQ(e->GetObjectRefType(outer), JNIInvalidRefType);
    CHECK(tjvm::takeMisuse("GetObjectRefType: object: deleted local reference"));
    CHECK_EQ(tjvm::utf8(g), std::string("outer"));   // the object lives while any reference does
    e->DeleteGlobalRef(g);
    e->DeleteWeakGlobalRef(w);
    CHECK_EQ(tjvm::globalRefCount(), globals);
    CHECK_EQ(tjvm::weakRefCount(), 0);
    CHECK_EQ(e->EnsureLocalCapacity(100), static_cast<jint>(JNI_OK));
    e->DeleteLocalRef(nullptr);
    e->DeleteGlobalRef(nullptr);
}

namespace {
// Filled in by the thread and read by the test after waiting for it, so no lock is needed. The -1
// values cannot come from a real count or length, so a step that never ran shows up.
struct ThreadProbe {
    JNIEnv* env = nullptr;
    jobject mainLocal = nullptr;
    jint length = -1;
    int localsBefore = -1, localsAfter = -1;
};

DWORD WINAPI javaThreadMain(void* p)
{
    auto* t = static_cast<ThreadProbe*>(p);
    t->env = tjvm::env();   // a test thread becomes a Java thread
    // Taken after env(), so that anything attaching the thread may add is part of the starting
    // count.
    t->localsBefore = tjvm::localRefCount();
    jstring s = t->env->NewStringUTF("mine");
    t->localsAfter = tjvm::localRefCount();
    t->length = t->env->GetStringLength(s);
    // The planted misuse: a local reference belongs to the thread it was made on. The result is
    // ignored, and the test takes the record from its own thread afterwards.
    t->env->GetStringLength(static_cast<jstring>(t->mainLocal));
    return 0;
}
// env starts as a non-null value, so finding null later proves that GetEnv wrote to it.
struct GetEnvProbe {
    jint rc = 0;
    void* env = reinterpret_cast<void*>(1);
};

// Must not call tjvm::env(), which would make this a Java thread and spoil the test.
DWORD WINAPI getEnvMain(void* p)
{
    auto* a = static_cast<GetEnvProbe*>(p);
    a->rc = tjvm::vm()->GetEnv(&a->env, JNI_VERSION_1_6);
    return 0;
}
} // namespace

TEST(each_thread_has_its_own_environment_and_locals)
{
    JNIEnv* e = tjvm::env();
    ThreadProbe probe;
    probe.mainLocal = e->NewStringUTF("main");
    HANDLE h = CreateThread(nullptr, 0, javaThreadMain, &probe, 0, nullptr);
    REQUIRE(h != nullptr);
    // The probe lives on this function's stack, so the thread must be finished before the test
    // goes on.
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    CHECK(probe.env != nullptr && probe.env != e);
    CHECK_EQ(probe.length, 4);
    CHECK_EQ(probe.localsAfter, probe.localsBefore + 1);
    CHECK(tjvm::takeMisuse("GetStringLength: string: local reference of another thread"));
    // A thread that was never attached has no environment.
    GetEnvProbe args;
    h = CreateThread(nullptr, 0, getEnvMain, &args, 0, nullptr);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    CHECK_EQ(args.rc, static_cast<jint>(JNI_EDETACHED));
    CHECK(args.env == nullptr);
}

namespace {
// lock must be a global reference because the second thread uses it. entered is written with
// InterlockedExchange and polled by the test while that thread may still be running.
struct MonitorProbe {
    jobject lock;
    volatile LONG entered = 0;
};

DWORD WINAPI enterMonitor(void* p)
{
    auto* m = static_cast<MonitorProbe*>(p);
    JNIEnv* e = tjvm::env();
    // Blocks here until the test thread has given up the monitor completely; only then is entered
    // set.
    e->MonitorEnter(m->lock);
    InterlockedExchange(&m->entered, 1);
    e->MonitorExit(m->lock);
    return 0;
}
} // namespace

TEST(monitors_are_recursive_locks_per_object)
{
    JNIEnv* e = tjvm::env();
    MonitorProbe m;
    jobject local = tjvm::newObject("java/lang/Object", "()V");
    // A local reference would be misuse on the other thread, so the object is handed over through
    // a global one.
    m.lock = e->NewGlobalRef(local);
    CHECK_EQ(e->MonitorEnter(local), static_cast<jint>(JNI_OK));
    // Enters the same monitor through another reference: it belongs to the object, so the hold
    // count is now 2.
    CHECK_EQ(e->MonitorEnter(m.lock), static_cast<jint>(JNI_OK));
    HANDLE h = CreateThread(nullptr, 0, enterMonitor, &m, 0, nullptr);
    // Gives the other thread time to start and reach MonitorEnter.
    Sleep(100);
    CHECK_EQ(m.entered, 0L);   // blocked while this thread holds it
    CHECK_EQ(e->MonitorExit(local), static_cast<jint>(JNI_OK));
    Sleep(50);
    CHECK_EQ(m.entered, 0L);   // held once more
    // The second exit also goes through local, although that entry was made with the global
    // reference. Only now is the count 0 and the other thread let in.
    CHECK_EQ(e->MonitorExit(local), static_cast<jint>(JNI_OK));
    // A bounded wait: if the monitor were never freed, the check below would fail after five
    // seconds instead of the test hanging.
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
    CHECK_EQ(m.entered, 1L);
    // A third exit has no entry to match, since this thread no longer owns the monitor.
    CHECK_EQ(e->MonitorExit(local), static_cast<jint>(JNI_ERR));
    CHECK(tjvm::takeException().is("java/lang/IllegalMonitorStateException"));
    e->DeleteGlobalRef(m.lock);
}

TEST(classes_defined_again_keep_their_identity)
{
    // Declares the class with the same members each time and only another method body. bonus is
    // captured by value, because the body runs after define() has returned.
    auto define = [](int bonus) {
        return tjvm::ClassDef("com/corvane/testjvm/Again")
            .field("v", "I")
            .method("get", "()I", [bonus](JNIEnv*, jobject self, const jvalue*) { return tjvm::I(tjvm::get(self, "v").i + bonus); })
            .define();
    };
    JNIEnv* e = tjvm::env();
    jclass first = define(1);
    jmethodID get = e->GetMethodID(first, "get", "()I");
    jobject o = e->AllocObject(first);
    // v is 0 in an object that AllocObject made, so the result is the bonus alone.
    CHECK_EQ(e->CallIntMethod(o, get), 1);
    jclass second = define(2);   // same members: the same class, the new body
    CHECK(e->IsSameObject(first, second));
    // The object and the method ID both date from before the second definition, yet the call runs
    // the new body: 0 + 2.
    CHECK_EQ(e->CallIntMethod(o, get), 2);
    // This definition has other members (w, and neither v nor get), so it is refused with a null
    // class and recorded as misuse.
    CHECK(tjvm::ClassDef("com/corvane/testjvm/Again").field("w", "I").define() == nullptr);
    CHECK(tjvm::takeMisuse("tjvm::ClassDef::define: com/corvane/testjvm/Again is already defined with other members"));
    // Built-in classes take new methods through extend().
    tjvm::ClassDef("java/lang/String")
        .method("shout", "()Ljava/lang/String;", [](JNIEnv*, jobject self, const jvalue*) {
            jvalue v{};
            v.l = tjvm::str(tjvm::utf8(self) + "!");
            return v;
        })
        .extend();
    // shout is added to the existing String class, so any string can be its receiver, including
    // one made by tjvm::str.
    CHECK_EQ(tjvm::utf8(tjvm::callJava(tjvm::str("hey"), "shout", "()Ljava/lang/String;").l), std::string("hey!"));
}
