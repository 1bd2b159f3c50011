// The test JVM's built-in classes, as a native sees them through JNI.
#include "testjvm.h"

#include "check.h"

#include <cstring>

namespace {

// Fits methods that take no arguments and return a String, since the signature is fixed here. The
// reference in the jvalue's l member is turned into a std::string, so results can be compared by
// content.
std::string callString(jobject o, const char* name)
{
    return tjvm::utf8(tjvm::callJava(o, name, "()Ljava/lang/String;").l);
}

// jvalues compared by the member of type t.
bool same(char t, const jvalue& a, const jvalue& b)
{
    // A jvalue is a union, so only the member named by the type letter may be compared. Reading a
    // wider one would also compare bytes that storing a small value such as a jbyte need not have
    // set.
    switch (t) {
    case 'Z': return a.z == b.z;
    case 'B': return a.b == b.b;
    case 'C': return a.c == b.c;
    case 'S': return a.s == b.s;
    case 'I': return a.i == b.i;
    case 'J': return a.j == b.j;
    case 'F': return a.f == b.f;
    case 'D': return a.d == b.d;
    // References are compared as handles, which is stricter than IsSameObject: two local
    // references to one object can differ here.
    default: return a.l == b.l;
    }
}

} // namespace

TEST(every_slot_of_the_function_tables_is_filled)
{
    JNIEnv* e = tjvm::env();
    // Both JNI tables consist of pointer-sized entries, so each can be walked as an array of void
    // pointers, with the index equal to the slot number in the JNI specification.
    auto* slots = reinterpret_cast<void* const*>(e->functions);
    size_t n = sizeof(JNINativeInterface_) / sizeof(void*);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_INFO("JNIEnv slot " + std::to_string(i));
        // The equality checks both directions at once: slots 0 to 3 are reserved and must be null,
        // and from slot 4 (GetVersion) on a null entry fails. The invocation table below works the
        // same way with three reserved slots.
        CHECK((slots[i] == nullptr) == (i < 4));
    }
    auto* inv = reinterpret_cast<void* const*>(tjvm::vm()->functions);
    for (size_t i = 0; i < sizeof(JNIInvokeInterface_) / sizeof(void*); ++i) {
        SCOPED_INFO("JavaVM slot " + std::to_string(i));
        CHECK((inv[i] == nullptr) == (i < 3));
    }
    CHECK_EQ(e->GetVersion(), static_cast<jint>(JNI_VERSION_1_8));
    JavaVM* vm = nullptr;
    CHECK_EQ(e->GetJavaVM(&vm), static_cast<jint>(JNI_OK));
    CHECK(vm == tjvm::vm());
    JNIEnv* again = nullptr;
    CHECK_EQ(vm->GetEnv(reinterpret_cast<void**>(&again), JNI_VERSION_1_8), static_cast<jint>(JNI_OK));
    CHECK(again == e);
    // The VM reports 1.8 above, so asking for a later version must be refused even though this
    // thread is attached.
    CHECK_EQ(vm->GetEnv(reinterpret_cast<void**>(&again), JNI_VERSION_10), static_cast<jint>(JNI_EVERSION));
}

TEST(class_names_as_java_reports_them)
{
    // jni is the form FindClass takes, name is what getName returns and text what toString
    // returns. A null component marks a class that is not an array. For "[[Ljava/lang/String;" the
    // component drops just one dimension, giving "[Ljava.lang.String;", while the simple name
    // keeps both pairs of brackets.
    struct Row { const char* jni; const char* name; const char* text; bool array; const char* component; const char* simple; };
    static const Row rows[] = {
        {"java/lang/String", "java.lang.String", "class java.lang.String", false, nullptr, "String"},
        {"java/lang/Runnable", "java.lang.Runnable", "interface java.lang.Runnable", false, nullptr, "Runnable"},
        {"[I", "[I", "class [I", true, "int", "int[]"},
        {"[Z", "[Z", "class [Z", true, "boolean", "boolean[]"},
        {"[[Ljava/lang/String;", "[[Ljava.lang.String;", "class [[Ljava.lang.String;", true, "[Ljava.lang.String;", "String[][]"},
        {"java/util/Date", "java.util.Date", "class java.util.Date", false, nullptr, "Date"},
        {"java/lang/reflect/Constructor", "java.lang.reflect.Constructor", "class java.lang.reflect.Constructor", false, nullptr, "Constructor"},
    };
    JNIEnv* e = tjvm::env();
    jclass classClass = e->FindClass("java/lang/Class");
    jmethodID getName = e->GetMethodID(classClass, "getName", "()Ljava/lang/String;");
    jmethodID toString = e->GetMethodID(classClass, "toString", "()Ljava/lang/String;");
    jmethodID isArray = e->GetMethodID(classClass, "isArray", "()Z");
    // The three IDs come from java.lang.Class and are used on every row, because each class found
    // below is itself an instance of Class.
    REQUIRE(getName && toString && isArray);
    for (auto& r : rows) {
        SCOPED_INFO(r.jni);
        jclass c = e->FindClass(r.jni);
        REQUIRE(c != nullptr);
        CHECK_EQ(tjvm::utf8(e->CallObjectMethod(c, getName)), std::string(r.name));
        CHECK_EQ(tjvm::utf8(e->CallObjectMethod(c, toString)), std::string(r.text));
        CHECK_EQ(e->CallBooleanMethod(c, isArray) != 0, r.array);
        CHECK_EQ(callString(c, "getSimpleName"), std::string(r.simple));
        jobject comp = tjvm::callJava(c, "getComponentType", "()Ljava/lang/Class;").l;
        // A null component becomes "-" on both sides, so a missing or an unexpected component
        // shows up as a plain string mismatch and callString is not handed a null object.
        CHECK_EQ(comp ? callString(comp, "getName") : std::string("-"), std::string(r.component ? r.component : "-"));
        // A second look-up must give the same Class object. Handles may differ between look-ups,
        // so identity is asked of the JVM.
        CHECK(e->IsSameObject(e->FindClass(r.jni), c));
    }
    // The class of a class, of an array, and of a string.
    CHECK_EQ(tjvm::className(e->FindClass("[I")), std::string("java/lang/Class"));
    // className gives the slashed JNI form, unlike getName with its dots. For an array of a
    // primitive type the two are the same.
    CHECK_EQ(tjvm::className(e->NewIntArray(2)), std::string("[I"));
    CHECK(e->IsSameObject(e->GetObjectClass(e->NewStringUTF("x")), e->FindClass("java/lang/String")));
}

TEST(find_class_of_an_unknown_name_raises_NoClassDefFoundError)
{
    JNIEnv* e = tjvm::env();
    // Each name is wrong in its own way: an absent class, dots for slashes, a primitive's
    // descriptor, a primitive's keyword, an array of an absent class, and an object descriptor
    // without an array bracket.
    for (const char* n : {"com/corvane/Nope", "java.lang.String", "I", "int", "[Lcom/corvane/Nope;", "Ljava/lang/String;"}) {
        SCOPED_INFO(n);
        CHECK(e->FindClass(n) == nullptr);
        tjvm::Thrown t = tjvm::takeException();
        CHECK(t.is("java/lang/NoClassDefFoundError"));
        // The message repeats the argument unchanged, so for the array it is the whole
        // "[Lcom/corvane/Nope;" and not just the element's name.
        CHECK_EQ(t.message, std::string(n));
    }
    // A descriptor where a name belongs is what -Xcheck:jni warns about.
    CHECK(tjvm::takeMisuse("FindClass: class descriptor \"Ljava/lang/String;\" given where a class name is needed"));
}

TEST(object_methods)
{
    JNIEnv* e = tjvm::env();
    jclass objectClass = e->FindClass("java/lang/Object");
    // One object is made through raw JNI calls and the other through the helper, so both ways of
    // construction are covered.
    jobject a = e->NewObject(objectClass, e->GetMethodID(objectClass, "<init>", "()V"));
    jobject b = tjvm::newObject("java/lang/Object", "()V");
    REQUIRE(a && b);
    jmethodID hashCode = e->GetMethodID(objectClass, "hashCode", "()I");
    jmethodID equals = e->GetMethodID(objectClass, "equals", "(Ljava/lang/Object;)Z");
    // The hash value itself is not fixed by Java, so the test only asks that it stays the same
    // between calls and then reuses it for the expected toString text.
    jint h = e->CallIntMethod(a, hashCode);
    CHECK_EQ(e->CallIntMethod(a, hashCode), h);
    CHECK(e->CallBooleanMethod(a, equals, a));
    CHECK(!e->CallBooleanMethod(a, equals, b));
    char hexHash[16];
    // Java prints the hash as unsigned hex without padding. The cast keeps a negative hash at
    // eight digits, because long has 32 bits on Windows, so 16 bytes are ample for the digits and
    // the terminator.
    std::snprintf(hexHash, sizeof hexHash, "%lx", static_cast<unsigned long>(h));
    CHECK_EQ(tjvm::toString(a), "java.lang.Object@" + std::string(hexHash));
    CHECK(e->IsSameObject(tjvm::callJava(a, "getClass", "()Ljava/lang/Class;").l, objectClass));
}

TEST(string_methods)
{
    JNIEnv* e = tjvm::env();
    jstring s = tjvm::str("hello");
    CHECK_EQ(tjvm::callJava(s, "length", "()I").i, 5);
    // Java computes this as h = 31 * h + c over the characters: 104*31^4 + 101*31^3 + 108*31^2 +
    // 108*31 + 111 = 99162322.
    CHECK_EQ(tjvm::callJava(s, "hashCode", "()I").i, 99162322);   // "hello".hashCode() in Java
    CHECK_EQ(tjvm::callJava(s, "charAt", "(I)C", 1).c, static_cast<jchar>('e'));
    CHECK(tjvm::callJava(s, "equals", "(Ljava/lang/Object;)Z", tjvm::str("hello")).z);
    // An argument of another class must give false, not an exception or a comparison of unrelated
    // data.
    CHECK(!tjvm::callJava(s, "equals", "(Ljava/lang/Object;)Z", tjvm::box(tjvm::I(5))).z);
    CHECK_EQ(tjvm::utf8(tjvm::callJava(s, "concat", "(Ljava/lang/String;)Ljava/lang/String;", " world").l), std::string("hello world"));
    CHECK(tjvm::callJava(tjvm::str(""), "isEmpty", "()Z").z);
    // The length is 5, so the last valid index is 4 and this is the first one past the end. The
    // call leaves the exception pending, and it has to be taken before more JNI calls are made.
    tjvm::callJava(s, "charAt", "(I)C", 5);
    CHECK(tjvm::takeException().is("java/lang/StringIndexOutOfBoundsException"));
    jclass sc = e->FindClass("java/lang/String");
    jstring copy = static_cast<jstring>(e->NewObject(sc, e->GetMethodID(sc, "<init>", "(Ljava/lang/String;)V"), s));
    // The copy constructor must create a new object: equal in content, yet not identical to its
    // source.
    CHECK(!e->IsSameObject(copy, s));
    CHECK_EQ(tjvm::utf8(copy), std::string("hello"));
    jstring fromChars = static_cast<jstring>(tjvm::newObject("java/lang/String", "([C)V", tjvm::L(tjvm::newCharArray({'o', 'k'}))));
    CHECK_EQ(tjvm::utf8(fromChars), std::string("ok"));
    CHECK(e->IsInstanceOf(s, e->FindClass("java/lang/CharSequence")));
}

TEST(exception_classes_and_their_superclasses)
{
    // Each row pairs a class with its direct superclass. A more distant ancestor would not do,
    // since GetSuperclass is compared for identity below.
    static const char* const rows[][2] = {
        {"java/lang/Exception", "java/lang/Throwable"},
        {"java/lang/RuntimeException", "java/lang/Exception"},
        {"java/lang/Error", "java/lang/Throwable"},
        {"java/io/IOException", "java/lang/Exception"},
        {"java/lang/NoSuchFieldError", "java/lang/IncompatibleClassChangeError"},
        {"java/lang/NoSuchMethodError", "java/lang/IncompatibleClassChangeError"},
        {"java/lang/IncompatibleClassChangeError", "java/lang/LinkageError"},
        {"java/lang/NoClassDefFoundError", "java/lang/LinkageError"},
        {"java/lang/LinkageError", "java/lang/Error"},
        {"java/lang/OutOfMemoryError", "java/lang/VirtualMachineError"},
        {"java/lang/IllegalArgumentException", "java/lang/RuntimeException"},
        {"java/lang/ArrayIndexOutOfBoundsException", "java/lang/IndexOutOfBoundsException"},
        {"java/lang/StringIndexOutOfBoundsException", "java/lang/IndexOutOfBoundsException"},
        {"java/lang/ArrayStoreException", "java/lang/RuntimeException"},
        {"java/lang/NullPointerException", "java/lang/RuntimeException"},
        {"java/lang/ClassCastException", "java/lang/RuntimeException"},
        {"java/lang/reflect/InvocationTargetException", "java/lang/ReflectiveOperationException"},
    };
    JNIEnv* e = tjvm::env();
    jclass throwable = e->FindClass("java/lang/Throwable");
    for (auto& r : rows) {
        SCOPED_INFO(r[0]);
        jclass c = e->FindClass(r[0]);
        REQUIRE(c != nullptr);
        CHECK(e->IsSameObject(e->GetSuperclass(c), e->FindClass(r[1])));
        CHECK(e->IsAssignableFrom(c, throwable));
        // The reverse direction must fail, which catches an IsAssignableFrom that mixes up its two
        // arguments. Throwable itself can't be a row here, because it is assignable to itself.
        CHECK(!e->IsAssignableFrom(throwable, c));
        // ThrowNew needs a constructor that takes just a String, and InvocationTargetException has
        // none in Java. Its place in the hierarchy is still checked above.
        if (std::strcmp(r[0], "java/lang/reflect/InvocationTargetException") == 0) continue;
        // The two bytes C3 A9 are the UTF-8 form of one accented letter, so the message also shows
        // that text beyond ASCII survives the way into a Java string and back.
        CHECK_EQ(e->ThrowNew(c, "m\xC3\xA9ssage"), static_cast<jint>(JNI_OK));
        CHECK(e->ExceptionCheck());
        tjvm::Thrown t = tjvm::takeException();
        CHECK_EQ(t.className, std::string(r[0]));
        CHECK_EQ(t.message, std::string("m\xC3\xA9ssage"));
        // Taking the exception must also clear it, because the next row starts with FindClass,
        // which may not be called while one is pending.
        CHECK(!e->ExceptionCheck());
    }
}

TEST(throwable_constructors_messages_and_describe)
{
    JNIEnv* e = tjvm::env();
    jobject boom = tjvm::newObject("java/lang/Exception", "(Ljava/lang/String;)V", "boom");
    CHECK_EQ(callString(boom, "getMessage"), std::string("boom"));
    CHECK_EQ(tjvm::toString(boom), std::string("java.lang.Exception: boom"));
    // Without a message getMessage returns null, and toString is the bare class name with no colon
    // after it.
    jobject bare = tjvm::newObject("java/lang/RuntimeException", "()V");
    CHECK(tjvm::callJava(bare, "getMessage", "()Ljava/lang/String;").l == nullptr);
    CHECK_EQ(tjvm::toString(bare), std::string("java.lang.RuntimeException"));
    // With only a cause given, Java takes the cause's toString() as the message, which is why the
    // class name appears inside it.
    jobject wrapped = tjvm::newObject("java/io/IOException", "(Ljava/lang/Throwable;)V", tjvm::L(boom));
    CHECK_EQ(callString(wrapped, "getMessage"), std::string("java.lang.Exception: boom"));
    CHECK(e->IsSameObject(tjvm::callJava(wrapped, "getCause", "()Ljava/lang/Throwable;").l, boom));
    // An explicit message wins over the cause's text, so the result ends in "x" and does not
    // mention the RuntimeException.
    jobject both = tjvm::newObject("java/lang/Error", "(Ljava/lang/String;Ljava/lang/Throwable;)V", "x", tjvm::L(bare));
    CHECK_EQ(tjvm::toString(both), std::string("java.lang.Error: x"));

    // Throw hands the very object over; ExceptionDescribe prints it and clears it.
    CHECK_EQ(e->Throw(static_cast<jthrowable>(boom)), static_cast<jint>(JNI_OK));
    // The reference must be fetched before ExceptionDescribe, which clears the pending exception
    // and leaves nothing to compare with boom afterwards.
    jthrowable pending = e->ExceptionOccurred();
    e->ExceptionDescribe();
    CHECK(!e->ExceptionCheck());
    CHECK(e->IsSameObject(pending, boom));
    CHECK(tjvm::takeDescribed() == std::vector<std::string>{"java.lang.Exception: boom"});
    // ThrowNew(null message) runs the ()V constructor.
    e->ThrowNew(e->FindClass("java/lang/IllegalStateException"), nullptr);
    // The thrown class is IllegalStateException, so the check against RuntimeException passes only
    // if is() accepts superclasses too. hasMessage tells a null message from an empty one.
    tjvm::Thrown t = tjvm::takeException();
    CHECK(t.is("java/lang/RuntimeException"));
    CHECK(!t.hasMessage);
}

TEST(boxes_and_number)
{
    // The type letter carried by value drives the rest of the row: it picks the jvalue member to
    // compare and goes into the valueOf signature.
    struct Row { const char* cls; const char* ctor; tjvm::Arg value; const char* getter; const char* getterSig; const char* text; };
    const Row rows[] = {
        {"java/lang/Boolean", "(Z)V", tjvm::Z(true), "booleanValue", "()Z", "true"},
        {"java/lang/Byte", "(B)V", tjvm::B(-5), "byteValue", "()B", "-5"},
        {"java/lang/Character", "(C)V", tjvm::C('x'), "charValue", "()C", "x"},
        {"java/lang/Short", "(S)V", tjvm::S(-300), "shortValue", "()S", "-300"},
        {"java/lang/Integer", "(I)V", tjvm::I(123456), "intValue", "()I", "123456"},
        {"java/lang/Long", "(J)V", tjvm::J(1LL << 40), "longValue", "()J", "1099511627776"},
        {"java/lang/Float", "(F)V", tjvm::F(1.5f), "floatValue", "()F", "1.5"},
        {"java/lang/Double", "(D)V", tjvm::D(0.1), "doubleValue", "()D", "0.1"},
    };
    JNIEnv* e = tjvm::env();
    jclass number = e->FindClass("java/lang/Number");
    for (auto& r : rows) {
        SCOPED_INFO(r.cls);
        char t = r.value.type;
        jclass c = e->FindClass(r.cls);
        REQUIRE(c != nullptr);
        // NewObjectA expects an array of jvalues. With a one-argument constructor the address of a
        // single jvalue serves as that array.
        jvalue arg = r.value;
        jobject o = e->NewObjectA(c, e->GetMethodID(c, "<init>", r.ctor), &arg);
        REQUIRE(o != nullptr);
        // The value is read back by three routes, the field, the getter and unbox, and each must
        // return exactly what went in. Exact comparison suits 1.5f and 0.1 because they are stored
        // and not computed with.
        CHECK(same(t, tjvm::get(o, "value"), r.value));
        CHECK(same(t, tjvm::callJava(o, r.getter, r.getterSig), r.value));
        CHECK(same(t, tjvm::unbox(o), r.value));
        CHECK_EQ(tjvm::toString(o), std::string(r.text));
        // For the Integer row this builds "(I)Ljava/lang/Integer;".
        std::string valueOf = std::string("(") + t + ")L" + r.cls + ";";
        jobject v = tjvm::callJavaStatic(r.cls, "valueOf", valueOf.c_str(), r.value).l;
        // valueOf may return another object than the constructor did, so the two are compared by
        // equals, and equal objects must also have equal hash codes.
        CHECK(tjvm::callJava(o, "equals", "(Ljava/lang/Object;)Z", tjvm::L(v)).z);
        CHECK_EQ(tjvm::callJava(o, "hashCode", "()I").i, tjvm::callJava(v, "hashCode", "()I").i);
        // Boolean and Character do not extend Number in Java; the other six boxes do.
        CHECK_EQ(e->IsInstanceOf(o, number) != 0, t != 'Z' && t != 'C');
        CHECK(tjvm::isInstance(tjvm::box(r.value), r.cls));
        jobject type = e->GetStaticObjectField(c, e->GetStaticFieldID(c, "TYPE", "Ljava/lang/Class;"));
        // The first character is the type letter and the rest the Java name, so p + 1 skips the
        // letter. A table is needed because Z and J do not start their type's name.
        static const char* const primitive[] = {"Zboolean", "Bbyte", "Cchar", "Sshort", "Iint", "Jlong", "Ffloat", "Ddouble"};
        for (const char* p : primitive)
            if (p[0] == t) CHECK_EQ(callString(type, "getName"), std::string(p + 1));
        CHECK(tjvm::callJava(type, "isPrimitive", "()Z").z);
    }
    // Number's methods dispatch to each box, with Java's conversions.
    jmethodID intValue = e->GetMethodID(number, "intValue", "()I");
    jmethodID doubleValue = e->GetMethodID(number, "doubleValue", "()D");
    jmethodID byteValue = e->GetMethodID(number, "byteValue", "()B");
    // Double to int truncates toward zero, so 2.9 gives 2, and a value out of range such as 1e20
    // is clamped to the largest int. Long to int keeps the low 32 bits instead, so 2^40 + 3 gives
    // 3.
    CHECK_EQ(e->CallIntMethod(tjvm::box(tjvm::D(2.9)), intValue), 2);
    CHECK_EQ(e->CallIntMethod(tjvm::box(tjvm::D(1e20)), intValue), 2147483647);
    CHECK_EQ(e->CallIntMethod(tjvm::box(tjvm::J((1LL << 40) + 3)), intValue), 3);
    CHECK_EQ(e->CallDoubleMethod(tjvm::box(tjvm::I(7)), doubleValue), 7.0);
    // Double to byte goes through int: 300.7 becomes 300, and its low eight bits are 300 - 256 =
    // 44.
    CHECK_EQ(e->CallByteMethod(tjvm::box(tjvm::D(300.7)), byteValue), static_cast<jbyte>(44));
    // Java switches to exponent form from 10^7 upward and below 10^-3, so 1e10 gets an exponent
    // while 100 and 0.001 stay in plain decimals.
    CHECK_EQ(tjvm::toString(tjvm::box(tjvm::D(1e10))), std::string("1.0E10"));
    CHECK_EQ(tjvm::toString(tjvm::box(tjvm::D(100))), std::string("100.0"));
    CHECK_EQ(tjvm::toString(tjvm::box(tjvm::F(0.001f))), std::string("0.001"));
    jclass booleanClass = e->FindClass("java/lang/Boolean");
    jobject yes = e->GetStaticObjectField(booleanClass, e->GetStaticFieldID(booleanClass, "TRUE", "Ljava/lang/Boolean;"));
    CHECK(tjvm::callJava(yes, "booleanValue", "()Z").z);
}

TEST(date)
{
    JNIEnv* e = tjvm::env();
    jclass date = e->FindClass("java/util/Date");
    jobject d = e->NewObject(date, e->GetMethodID(date, "<init>", "(J)V"), static_cast<jlong>(1234567890123LL));
    REQUIRE(d != nullptr);
    jmethodID getTime = e->GetMethodID(date, "getTime", "()J");
    CHECK_EQ(e->CallLongMethod(d, getTime), 1234567890123LL);
    // The cast matters because the arguments are variadic: a plain int would be passed with fewer
    // bytes than the jlong the method reads. The negative value stands for a time before 1970,
    // which Date accepts.
    e->CallVoidMethod(d, e->GetMethodID(date, "setTime", "(J)V"), static_cast<jlong>(-5));
    CHECK_EQ(e->GetLongField(d, e->GetFieldID(date, "fastTime", "J")), -5LL);
    CHECK_EQ(callString(tjvm::callJava(d, "getClass", "()Ljava/lang/Class;").l, "getName"), std::string("java.util.Date"));

    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // A FILETIME counts 100-nanosecond steps since 1601, so dividing by 10000 gives milliseconds.
    // The subtraction then moves the origin to 1970, where Java's time starts.
    long long now = static_cast<long long>((((unsigned long long)ft.dwHighDateTime << 32) | ft.dwLowDateTime) / 10000) - 11644473600000LL;
    jlong made = e->CallLongMethod(tjvm::newObject("java/util/Date", "()V"), getTime);
    // The clock is read before the Date is made, so the two are not equal. Ten seconds either way
    // allow for a slow run and still catch a wrong unit or origin.
    CHECK(made > now - 10000 && made < now + 10000);
    CHECK(tjvm::callJava(tjvm::newObject("java/util/Date", "(J)V", 9), "equals", "(Ljava/lang/Object;)Z",
                         tjvm::newObject("java/util/Date", "(J)V", 9)).z);
}

TEST(constructors_and_methods_by_reflection)
{
    tjvm::ClassDef("com/corvane/testjvm/Event")
        .field("n", "I")
        .field("s", "Ljava/lang/String;")
        .constructor("(ILjava/lang/String;)V", [](JNIEnv* env, jobject self, const jvalue* a) {
            // ThrowNew only marks the exception as pending and the C++ code runs on, so the body
            // must return at once. The fields are then left unset. This path gives the reflection
            // test below a constructor that throws.
            if (a[0].i < 0) {
                env->ThrowNew(env->FindClass("java/lang/IllegalArgumentException"), "negative");
                return tjvm::V();
            }
            tjvm::set(self, "n", tjvm::I(a[0].i));
            tjvm::set(self, "s", tjvm::L(a[1].l));
            return tjvm::V();
        })
        .method("twice", "(I)I", [](JNIEnv*, jobject self, const jvalue* a) { return tjvm::I(2 * a[0].i + tjvm::get(self, "n").i); })
        .define();
    JNIEnv* e = tjvm::env();
    jclass cls = e->FindClass("com/corvane/testjvm/Event");
    jobject ctors = tjvm::callJava(cls, "getConstructors", "()[Ljava/lang/reflect/Constructor;").l;
    CHECK_EQ(tjvm::className(ctors), std::string("[Ljava/lang/reflect/Constructor;"));
    REQUIRE_EQ(tjvm::arrayLength(ctors), 1);
    jobject ctor = tjvm::elements<jobject>(ctors)[0];
    // Parameter types come back as Class objects, with the primitive int represented by its own
    // class named "int".
    std::vector<jobject> types = tjvm::elements<jobject>(tjvm::callJava(ctor, "getParameterTypes", "()[Ljava/lang/Class;").l);
    REQUIRE_EQ(types.size(), 2u);
    CHECK_EQ(callString(types[0], "getName"), std::string("int"));
    CHECK_EQ(callString(types[1], "toString"), std::string("class java.lang.String"));
    CHECK_EQ(tjvm::toString(ctor), std::string("public com.corvane.testjvm.Event(int,java.lang.String)"));
    // Reflection and GetMethodID must lead to the same method ID, so that a native can use either
    // one for its calls.
    CHECK(e->FromReflectedMethod(ctor) == e->GetMethodID(cls, "<init>", "(ILjava/lang/String;)V"));

    const char* newInstance = "([Ljava/lang/Object;)Ljava/lang/Object;";
    // The first argument is a boxed short although the constructor declares an int. Reflection
    // unboxes it and widens it, so n becomes 7.
    jobject made = tjvm::callJava(ctor, "newInstance", newInstance,
                                  tjvm::L(tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::S(7)), tjvm::str("seven")}))).l;
    REQUIRE(made != nullptr);
    CHECK_EQ(tjvm::get(made, "n").i, 7);
    CHECK_EQ(tjvm::getString(made, "s"), std::string("seven"));

    struct Bad { std::vector<jobject> args; const char* exception; };
    // The first three rows are refused before the constructor runs: too few arguments, a String
    // for an int, and a long for an int. The last row passes those checks, and its exception comes
    // from the constructor's own body.
    const Bad bad[] = {
        {{tjvm::box(tjvm::I(1))}, "java/lang/IllegalArgumentException"},
        {{tjvm::str("1"), tjvm::str("x")}, "java/lang/IllegalArgumentException"},
        {{tjvm::box(tjvm::J(1)), tjvm::str("x")}, "java/lang/IllegalArgumentException"},   // long does not narrow to int
        {{tjvm::box(tjvm::I(-1)), tjvm::str("x")}, "java/lang/reflect/InvocationTargetException"},
    };
    for (auto& b : bad) {
        SCOPED_INFO(b.exception);
        CHECK(tjvm::callJava(ctor, "newInstance", newInstance, tjvm::L(tjvm::newObjectArray("java/lang/Object", b.args))).l == nullptr);
        tjvm::Thrown t = tjvm::takeException();
        CHECK_EQ(t.className, std::string(b.exception));
        // An exception thrown inside the constructor arrives wrapped, and the original one is its
        // cause. Refused arguments raise IllegalArgumentException directly, without a wrapper.
        if (t.is("java/lang/reflect/InvocationTargetException")) {
            jobject cause = tjvm::callJava(t.object, "getCause", "()Ljava/lang/Throwable;").l;
            CHECK_EQ(tjvm::className(cause), std::string("java/lang/IllegalArgumentException"));
        }
    }

    // Methods: found among getMethods(), invoked, mapped to and from method IDs.
    jobject twice = nullptr;
    // The method is picked by name, so neither the order of the array nor other entries in it
    // matter.
    for (jobject m : tjvm::elements<jobject>(tjvm::callJava(cls, "getMethods", "()[Ljava/lang/reflect/Method;").l))
        if (callString(m, "getName") == "twice") twice = m;
    REQUIRE(twice != nullptr);
    CHECK_EQ(tjvm::toString(twice), std::string("public int com.corvane.testjvm.Event.twice(int)"));
    jobject r = tjvm::callJava(twice, "invoke", "(Ljava/lang/Object;[Ljava/lang/Object;)Ljava/lang/Object;", tjvm::L(made),
                               tjvm::L(tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(4))}))).l;
    // The body computes 2 * 4 + 7 = 15. The 7 is the n that the reflective constructor stored, so
    // this also shows that invoke passes the right receiver.
    CHECK_EQ(tjvm::unbox(r).i, 15);
    jmethodID mid = e->GetMethodID(cls, "twice", "(I)I");
    CHECK(e->FromReflectedMethod(twice) == mid);
    CHECK(e->FromReflectedMethod(e->ToReflectedMethod(cls, mid, JNI_FALSE)) == mid);
    jfieldID fid = e->GetFieldID(cls, "n", "I");
    jobject field = e->ToReflectedField(cls, fid, JNI_FALSE);
    CHECK_EQ(callString(field, "getName"), std::string("n"));
    CHECK(e->FromReflectedField(field) == fid);
}

namespace {

constexpr const char* kForName = "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;";

jobject loaderOf(jobject cls) { return tjvm::callJava(cls, "getClassLoader", "()Ljava/lang/ClassLoader;").l; }

// Class.forName(name, false, loader): the class's name, or the exception's class and message.
std::string forName(const char* name, jobject loader)
{
    // The exception is taken before c is looked at, since getName may not be called with one
    // pending. A failure reads like "java/lang/ClassNotFoundException: no.Such", with slashes in
    // the class and the message as thrown.
    jobject c = tjvm::callJavaStatic("java/lang/Class", "forName", kForName, name, false, tjvm::L(loader)).l;
    tjvm::Thrown t = tjvm::takeException();
    if (t) return t.className + ": " + t.message;
    return c ? tjvm::utf8(tjvm::callJava(c, "getName", "()Ljava/lang/String;").l) : "null";
}

struct Attached {
    jobject appLoader;   // a global reference
    // Each default is the opposite of what the test expects, so a thread that fails to attach and
    // returns early makes the checks fail.
    bool findClass = true, forName = false, boot = false;
};

// A thread as native code attaches it: FindClass sees boot classes only, forName through a
// loader that the thread was given sees that loader's classes.
DWORD WINAPI onAttachedThread(void* p)
{
    auto* a = static_cast<Attached*>(p);
    JNIEnv* e = nullptr;
    if (tjvm::vm()->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&e), nullptr) != JNI_OK) return 1;
    a->findClass = e->FindClass("com/corvane/testfixture/Shapes") != nullptr;
    // The failed look-up leaves NoClassDefFoundError pending, and it must be cleared before the
    // next FindClass.
    e->ExceptionClear();
    jclass classClass = e->FindClass("java/lang/Class");
    jmethodID forNameId = e->GetStaticMethodID(classClass, "forName", kForName);
    a->forName = e->CallStaticObjectMethod(classClass, forNameId, e->NewStringUTF("com.corvane.testfixture.Shapes"),
                                           JNI_FALSE, a->appLoader) != nullptr;
    e->ExceptionClear();
    // A null loader stands for the boot loader, which suffices for java.lang.String.
    a->boot = e->CallStaticObjectMethod(classClass, forNameId, e->NewStringUTF("java.lang.String"), JNI_FALSE,
                                        static_cast<jobject>(nullptr)) != nullptr;
    e->ExceptionClear();
    // The thread must detach before it ends, and e and the local references made here are invalid
    // from then on.
    tjvm::vm()->DetachCurrentThread();
    return 0;
}

} // namespace

TEST(class_loaders_and_forName)
{
    jclass plugged = tjvm::ClassDef("com/corvane/test/Plugged").loader("plugin").define();
    REQUIRE(plugged != nullptr);
    jobject app = tjvm::callJavaStatic("java/lang/ClassLoader", "getSystemClassLoader", "()Ljava/lang/ClassLoader;").l;
    jobject plugin = loaderOf(plugged);
    REQUIRE(app != nullptr);
    REQUIRE(plugin != nullptr);
    JNIEnv* e = tjvm::env();
    // Boot classes have no loader; the class path's and the test's own classes the agent's.
    CHECK(loaderOf(tjvm::findClass("java/lang/String")) == nullptr);
    CHECK(e->IsSameObject(loaderOf(tjvm::findClass("com/corvane/testfixture/Shapes")), app));
    CHECK(e->IsSameObject(loaderOf(tjvm::ClassDef("com/corvane/test/Unplugged").define()), app));
    // An array class has the loader of its element class, so it belongs to the plugin too.
    CHECK(e->IsSameObject(loaderOf(tjvm::findClass("[Lcom/corvane/test/Plugged;")), plugin));
    CHECK(!e->IsSameObject(plugin, app));
    // The parent link is what lets the plugin loader find Shapes and String in the rows below,
    // while app can't see the plugin's classes.
    CHECK(e->IsSameObject(tjvm::callJava(plugin, "getParent", "()Ljava/lang/ClassLoader;").l, app));
    CHECK(tjvm::isInstance(plugin, "java/lang/ClassLoader"));

    struct Row { const char* name; jobject loader; std::string found; };
    // forName takes dotted names and array descriptors, so the slashed name and the primitive
    // "int" fail even with a loader that works for other rows.
    const Row rows[] = {
        {"java.lang.String", nullptr, "java.lang.String"},
        {"java.lang.String", plugin, "java.lang.String"},
        {"[I", nullptr, "[I"},
        {"com.corvane.testfixture.Shapes", nullptr, "java/lang/ClassNotFoundException: com.corvane.testfixture.Shapes"},
        {"com.corvane.testfixture.Shapes", app, "com.corvane.testfixture.Shapes"},
        {"com.corvane.testfixture.Shapes", plugin, "com.corvane.testfixture.Shapes"},
        {"com.corvane.test.Plugged", app, "java/lang/ClassNotFoundException: com.corvane.test.Plugged"},
        {"com.corvane.test.Plugged", plugin, "com.corvane.test.Plugged"},
        {"com/corvane/test/Plugged", plugin, "java/lang/ClassNotFoundException: com/corvane/test/Plugged"},
        {"int", app, "java/lang/ClassNotFoundException: int"},
        {"no.Such", plugin, "java/lang/ClassNotFoundException: no.Such"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        CHECK_EQ(forName(r.name, r.loader), r.found);
    }
    jobject viaLoader = tjvm::callJava(plugin, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;", "com.corvane.test.Plugged").l;
    CHECK(e->IsSameObject(viaLoader, plugged));
    // FindClass never finds a class of the test's loaders, not even in the test's code.
    CHECK(e->FindClass("com/corvane/test/Plugged") == nullptr);
    CHECK(tjvm::takeException().is("java/lang/NoClassDefFoundError"));

    Attached a;
    // Local references are valid only in the thread that created them, so the loader is handed
    // over as a global one.
    a.appLoader = e->NewGlobalRef(app);
    HANDLE t = CreateThread(nullptr, 0, onAttachedThread, &a, 0, nullptr);
    REQUIRE(t != nullptr);
    // The thread writes into a, which lives on this stack, and uses the global reference. Reading
    // the results and deleting the reference must therefore wait until it has ended.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    e->DeleteGlobalRef(a.appLoader);
    CHECK(!a.findClass);
    CHECK(a.forName);
    CHECK(a.boot);
}
