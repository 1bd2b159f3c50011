// Every kind of JNI misuse the test JVM catches: made by a native (the fixture's misuse()) and
// made directly through JNIEnv. Each must record exactly its text and nothing else. (jni.h's C++
// wrappers call the V forms: CallIntMethod(...) is reported as CallIntMethodV.)
#include "testjvm.h"

#include "check.h"

#include <functional>

namespace {

// JNI look-ups and the fixture calls take the slash form of a class name. Messages about an
// object's class use the dotted form instead, so the expected fragments below mix both spellings.
const char* kProbe = "com/corvane/testfixture/JvmProbe";
const char* kThing = "com/corvane/testfixture/Thing";

// The static is built on the first call and reused afterwards, so the cases here share one Library
// object and whatever the fixture keeps between calls.
tjvm::Library& fixture()
{
    static tjvm::Library lib("jvmfixture.dll");
    return lib;
}

// Cases call this again without harm: declaring a class with the same members keeps its identity.
// The members give the tables one mismatch each to work with, such as an int field, a String
// field, a static field, a void method and a static method.
void declareThing()
{
    tjvm::ClassDef(kThing)
        .field("count", "I")
        .field("name", "Ljava/lang/String;")
        .staticField("LIMIT", "I", 3)
        .method("touch", "()V", [](JNIEnv*, jobject, const jvalue*) { return tjvm::V(); })
        .method("apply", "(I)I", [](JNIEnv*, jobject, const jvalue* a) { return tjvm::I(a[0].i + 1); })
        .staticMethod("make", "()I", [](JNIEnv*, jobject, const jvalue*) { return tjvm::I(1); })
        .define();
}

// Each helper takes no argument and returns a jobject, so a table row can hold its address and
// build a fresh object just before the call.
jobject thing() { return tjvm::newObject(kThing, "()V"); }
// The four characters set the sizes the rows expect: 5 bytes from GetStringUTFChars (4 plus the
// terminator) and 8 bytes as UTF-16 units (4 times 2).
jobject text() { return tjvm::str("text"); }
// Three ints of 4 bytes make the 12 bytes named in the overrun messages.
jobject ints() { return tjvm::newIntArray({1, 2, 3}); }
jobject bytes() { return tjvm::newByteArray(std::string("ab")); }
jobject none() { return nullptr; }
jobject probe() { return tjvm::newObject(kProbe, "()V"); }

// Checks that exactly the expected misuse was recorded, then clears it.
void expectOnly(const std::string& fragment)
{
    // The expected record is taken first, so whatever the loop below still finds is an extra one.
    // The loop also empties the list, which keeps one failing row from spoiling the next.
    CHECK(tjvm::takeMisuse(fragment));
    for (auto& m : tjvm::takeMisuses()) tst::fail(__FILE__, __LINE__, "another misuse as well: " + m);
}

// Findings tied to one JNI call begin with that function's name. Those with this prefix name the
// native itself: buffers, frames or monitors it still holds, and reads or writes outside a copy.
const char* kMisuse = "native com/corvane/testfixture/JvmProbe.misuse(ILjava/lang/Object;)I: ";

} // namespace

// Runs the fixture's misuse() once per row, with the row's number choosing what the native does.
// The cases share state inside the fixture, so the order of the rows matters.
TEST(misuse_made_by_a_native)
{
    declareThing();
    // An empty fragment means that the row must record nothing. arg is a function and not an
    // object, so that each object is made right before its own call.
    struct Row { int which; jobject (*arg)(); std::string fragment; };
    // Row 8 has to stay just before row 9, which uses the local reference that 8 kept. Number 22
    // is not in the table because it leaves an exception pending, which the check after each row
    // would refuse; end_of_case_checks uses it. Fragments such as the one of row 10 stop before
    // the thread number, which differs from run to run.
    const Row rows[] = {
        {0, thing, "GetIntField: field ID of class com/corvane/testfixture/Thing used on an object of class java/lang/String"},
        {1, none, "FindClass: called with an exception pending (java.io.IOException: boom)"},
        {2, text, std::string(kMisuse) + "GetStringUTFChars of a java.lang.String still held (missing ReleaseStringUTFChars)"},
        {3, ints, std::string(kMisuse) + "wrote byte +0 past the end of the 12 bytes from GetIntArrayElements of a [I (buffer overrun)"},
        {4, text, "was not handed out by GetStringUTFChars"},
        {5, ints, "GetArrayLength: called inside a critical region"},
        {6, thing, "GetSuperclass: class: deleted local reference"},
        {7, none, "NewStringUTF: 17 local references live in the frame of native com/corvane/testfixture/JvmProbe.misuse"
                  "(ILjava/lang/Object;)I, more than the 16 reserved"},
        {8, thing, ""},   // keeps a local reference for the next case
        {9, none, "GetSuperclass: class: stale local reference: the frame it was made in has ended"},
        {10, none, "GetVersion: called on thread "},
        {11, none, "NewStringUTF: invalid modified UTF-8 at byte 0"},
        {12, thing, "CallIntMethodV: method com/corvane/testfixture/Thing.touch()V returns void, not int"},
        {13, thing, "GetStaticIntField: instance field ID (com/corvane/testfixture/Thing.count) used with a static accessor"},
        {14, none, "GetObjectClass: null object"},
        {15, thing, "GetStringUTFLength: not a java.lang.String but a com.corvane.testfixture.Thing"},
        {16, bytes, "GetIntArrayElements: an array of int is needed, not a [B"},
        {17, none, "DetachCurrentThread: the thread is a Java thread"},
        {18, none, "PopLocalFrame: no PushLocalFrame frame to pop"},
        {19, thing, "GetObjectClass: JNI call made without checking exceptions when required to, after CallIntMethod"},
        {20, none, std::string(kMisuse) + "returned with a PushLocalFrame frame still pushed"},
        {21, thing, "CallVoidMethodV: invalid method ID 0x00001234"},
        {23, thing, "GetLongField: field com/corvane/testfixture/Thing.count has type I, not long"},
        {24, thing, std::string(kMisuse) + "returned holding a monitor of a com.corvane.testfixture.Thing entered with MonitorEnter"},
        {25, text, "ReleaseStringChars: pointer"},
        {26, ints, "ReleaseIntArrayElements: invalid mode 7 (0, JNI_COMMIT or JNI_ABORT)"},
        {27, thing, "DeleteGlobalRef: deleted global reference (deleted twice?)"},
        {28, none, "GetStringLength: string: local reference of another thread"},
        {29, thing, "GetObjectClass: JNI call made without checking exceptions when required to, after CallIntMethod"},
        {30, none, "FindClass: class name is not valid modified UTF-8: byte 15 (e9): truncated 3-byte sequence"},
    };
    tjvm::Library& lib = fixture();
    for (auto& r : rows) {
        SCOPED_INFO("misuse(" + std::to_string(r.which) + ")");
        // Kept in a variable because row 24 needs the same object again after the call.
        jobject arg = r.arg();
        lib.callStatic(kProbe, "misuse", "(ILjava/lang/Object;)I", r.which, tjvm::L(arg));
        // expectOnly demands a matching record, so a row that expects none needs this separate
        // check.
        if (r.fragment.empty()) CHECK(tjvm::misuses().empty());
        else expectOnly(r.fragment);
        // Without this exit the test thread would go on owning the monitor, and the end-of-case
        // check would report it.
        if (r.which == 24) tjvm::env()->MonitorExit(arg);   // the native left it entered
        // Rows such as 1 have an exception pending on the way. It must be gone on return, or the
        // next row would start with it.
        CHECK(!tjvm::exceptionPending());
        // Holds even for row 2, whose native never releases its characters: once the VM has
        // reported a buffer as still held, it no longer counts it as pinned.
        CHECK_EQ(tjvm::pinCount(), 0);
    }
    // The same unchecked call passes when the check is relaxed for the case.
    tjvm::options().uncheckedExceptionCheck = false;
    // The table's row 19 recorded a misuse for this very call, so an empty list shows that the
    // option alone makes the difference.
    lib.callStatic(kProbe, "misuse", "(ILjava/lang/Object;)I", 19, thing());
    CHECK(tjvm::misuses().empty());
}

// Makes the calls from the test thread through JNIEnv. No native is running, so no fragment here
// carries the kMisuse prefix.
TEST(misuse_made_directly)
{
    declareThing();
    JNIEnv* e = tjvm::env();
    jclass thingClass = e->FindClass(kThing);
    jclass stringClass = e->FindClass("java/lang/String");
    // The IDs are looked up once and are valid, so what is wrong in a row is how its ID is used
    // and not the ID itself.
    jmethodID apply = e->GetMethodID(thingClass, "apply", "(I)I");
    jmethodID make = e->GetStaticMethodID(thingClass, "make", "()I");
    jfieldID name = e->GetFieldID(thingClass, "name", "Ljava/lang/String;");
    jfieldID limit = e->GetStaticFieldID(thingClass, "LIMIT", "I");
    // A null ID would make the rows record some other misuse than the one they name.
    REQUIRE(apply && make && name && limit);
    // std::function is needed because the lambdas capture the environment, classes and IDs, which
    // a plain function pointer cannot hold.
    struct Row { const char* fragment; std::function<void()> misuse; };
    // Several rows clean up after the planted call. Deleting a reference with the wrong function
    // is refused and leaves it alive, so g and w are then deleted with the right one; otherwise
    // they would count as leaks at the end of the case. A call through the array form keeps its
    // own name in the message (CallIntMethodA).
    const Row rows[] = {
        {"SetObjectField: a java.lang.Integer stored into field com/corvane/testfixture/Thing.name of type Ljava/lang/String;",
         [&] { e->SetObjectField(thing(), name, tjvm::box(tjvm::I(1))); }},
        {"CallStaticIntMethodV: instance method ID (com/corvane/testfixture/Thing.apply(I)I) used for a static call",
         [&] { e->CallStaticIntMethod(thingClass, apply, 1); }},
        {"CallIntMethodV: static method ID (com/corvane/testfixture/Thing.make()I) used for an instance call",
         [&] { e->CallIntMethod(thing(), make); }},
        {"CallIntMethodV: method ID of class com/corvane/testfixture/Thing used on an object of class java/lang/String",
         [&] { e->CallIntMethod(text(), apply, 1); }},
        {"CallNonvirtualIntMethodV: method ID of class com/corvane/testfixture/Thing used with class java/lang/String",
         [&] { e->CallNonvirtualIntMethod(thing(), stringClass, apply, 1); }},
        {"CallIntMethodA: null jvalue array for the arguments of com/corvane/testfixture/Thing.apply(I)I",
         [&] { e->CallIntMethodA(thing(), apply, nullptr); }},
        {"CallVoidMethodV: argument 1 of java/lang/String.<init>(Ljava/lang/String;)V is a java.lang.Integer, not a Ljava/lang/String;",
         [&] { e->CallVoidMethod(text(), e->GetMethodID(stringClass, "<init>", "(Ljava/lang/String;)V"), tjvm::box(tjvm::I(1))); }},
        {"NewObjectV: method ID com/corvane/testfixture/Thing.apply(I)I is not a constructor",
         [&] { e->NewObject(thingClass, apply, 1); }},
        {"GetStaticIntField: static field ID of class com/corvane/testfixture/Thing used with class java/lang/String",
         [&] { e->GetStaticIntField(stringClass, limit); }},
        {"GetIntField: static field ID (com/corvane/testfixture/Thing.LIMIT) used with an instance accessor",
         [&] { e->GetIntField(thing(), limit); }},
        {"GetObjectField: invalid field ID", [&] { e->GetObjectField(thing(), reinterpret_cast<jfieldID>(apply)); }},
        {"DeleteLocalRef: a global reference given (use DeleteGlobalRef)",
         [&] { jobject g = e->NewGlobalRef(text()); e->DeleteLocalRef(g); e->DeleteGlobalRef(g); }},
        {"DeleteGlobalRef: a local reference given (use DeleteLocalRef)", [&] { e->DeleteGlobalRef(text()); }},
        {"DeleteGlobalRef: a weak global reference given (use DeleteWeakGlobalRef)",
         [&] { jweak w = e->NewWeakGlobalRef(text()); e->DeleteGlobalRef(w); e->DeleteWeakGlobalRef(w); }},
        {"DeleteLocalRef: deleted local reference", [&] { jobject t = text(); e->DeleteLocalRef(t); e->DeleteLocalRef(t); }},
        {"GetObjectClass: object: not a JNI reference (0x00001000)", [&] { e->GetObjectClass(reinterpret_cast<jobject>(0x1000)); }},
        {"GetSuperclass: class is not a java.lang.Class but a java.lang.String",
         [&] { e->GetSuperclass(static_cast<jclass>(text())); }},
        {"ReleaseByteArrayElements: pointer was handed out by GetIntArrayElements, release it with ReleaseIntArrayElements",
         [&] { jobject a = ints(); e->ReleaseByteArrayElements(static_cast<jbyteArray>(bytes()),
                   reinterpret_cast<jbyte*>(e->GetIntArrayElements(static_cast<jintArray>(a), nullptr)), 0); }},
        {"ReleasePrimitiveArrayCritical: pointer was handed out by GetIntArrayElements",
         [&] { jobject a = ints(); e->ReleasePrimitiveArrayCritical(static_cast<jarray>(a),
                   e->GetIntArrayElements(static_cast<jintArray>(a), nullptr), 0); }},
        {"ReleaseStringChars: pointer from GetStringChars released with another string",
         [&] { jstring s = tjvm::str("one"); e->ReleaseStringChars(tjvm::str("two"), e->GetStringChars(s, nullptr)); }},
        {"ReleaseStringChars: the characters from GetStringChars were modified (they are read-only)",
         [&] { jstring s = tjvm::str("one"); auto* p = const_cast<jchar*>(e->GetStringChars(s, nullptr)); p[0] = 'X';
               // The change to the characters is found here, when they are handed back, and not at
               // the moment of writing.
               e->ReleaseStringChars(s, p); }},
        {"ReleaseIntArrayElements: the guard bytes before the buffer from GetIntArrayElements were overwritten (buffer underrun)",
         [&] { auto a = static_cast<jintArray>(ints()); jint* p = e->GetIntArrayElements(a, nullptr); p[-1] = 0;
               // p[-1] lies in the guard bytes in front of the copy. JNI_ABORT drops the buffer
               // without copying it back, and the guard is checked all the same.
               e->ReleaseIntArrayElements(a, p, JNI_ABORT); }},
        {"ReleaseStringUTFChars: pointer 0x00000000 was not handed out by GetStringUTFChars",
         [&] { e->ReleaseStringUTFChars(tjvm::str("x"), nullptr); }},
        {"GetStringLength: called inside a critical region",
         [&] { jobject a = ints(); void* p = e->GetPrimitiveArrayCritical(static_cast<jarray>(a), nullptr);
               // GetStringLength is the planted call. The release must follow it, since an open
               // critical region would get the calls of later rows flagged as well. Making the
               // string with tjvm::str inside the region is not recorded.
               e->GetStringLength(tjvm::str("x")); e->ReleasePrimitiveArrayCritical(static_cast<jarray>(a), p, 0); }},
        {"Throw: not a java.lang.Throwable but a java.lang.String", [&] { e->Throw(static_cast<jthrowable>(text())); }},
        {"ThrowNew: java.lang.String is not a subclass of java.lang.Throwable", [&] { e->ThrowNew(stringClass, "x"); }},
        {"NewObjectArray: initial element is a java.lang.Integer, not a java.lang.String",
         [&] { e->NewObjectArray(2, stringClass, tjvm::box(tjvm::I(1))); }},
        {"GetIntArrayRegion: null buffer", [&] { e->GetIntArrayRegion(static_cast<jintArray>(ints()), 0, 2, nullptr); }},
        {"GetArrayLength: not an array but a java.lang.String", [&] { e->GetArrayLength(static_cast<jarray>(text())); }},
        {"GetObjectArrayElement: an object array is needed, not a [I",
         [&] { e->GetObjectArrayElement(static_cast<jobjectArray>(ints()), 0); }},
        {"EnsureLocalCapacity: negative capacity -1", [&] { e->EnsureLocalCapacity(-1); }},
        {"GetFieldID: null field name", [&] { e->GetFieldID(thingClass, nullptr, "I"); }},
        {"DefineClass: not supported by the test JVM", [&] { e->DefineClass("x/Y", nullptr, nullptr, 0); }},
        {"NewDirectByteBuffer: not supported by the test JVM", [&] { e->NewDirectByteBuffer(nullptr, 0); }},
        {"FatalError: called: \"gave up\"", [&] { e->FatalError("gave up"); }},
        {"GetEnv: null JNIEnv** argument", [&] { tjvm::vm()->GetEnv(nullptr, JNI_VERSION_1_2); }},
        {"DestroyJavaVM: not supported", [&] { tjvm::vm()->DestroyJavaVM(); }},
    };
    for (auto& r : rows) {
        SCOPED_INFO(r.fragment);
        r.misuse();
        expectOnly(r.fragment);
        // A rejected call raises no Java exception either, not even in the Throw and ThrowNew
        // rows.
        CHECK(!tjvm::exceptionPending());
        // Some rows hand a buffer only to the wrong release function. That must still leave
        // nothing pinned for the next row.
        CHECK_EQ(tjvm::pinCount(), 0);
    }
}

// The gaps -Xcheck:jni leaves that the test JVM closes: each planted misuse is caught, and its
// legal twin (JvmProbe.legal, the same job done right) is not flagged. Rows marked atEnd are
// found by the end-of-case check.
TEST(gaps_caught_and_their_legal_twins_pass)
{
    // atEnd marks leaks: no single call is wrong, so they show up in the end-of-case report and
    // not in the list of misuses.
    struct Row { int which; jobject (*arg)(); std::string fragment; bool atEnd; };
    // Offsets count from the end of the copy: +40 after 12 bytes is byte 52 from its start, and +0
    // is the first byte beyond it. The 8 bytes of rows 34 and 35 are four UTF-16 units, so a
    // search for a terminator reads on at +0. Fragments that begin with "): ended" leave out the
    // thread named before them.
    const Row rows[] = {
        {31, ints, std::string(kMisuse) + "wrote byte +40 past the end of the 12 bytes from GetIntArrayElements of a [I (buffer overrun)", false},
        {32, text, std::string(kMisuse) + "read byte +0 past the end of the 5 bytes from GetStringUTFChars of a java.lang.String", false},
        {33, bytes, "ReleaseByteArrayElements: the guard bytes before the buffer from GetByteArrayElements were overwritten (buffer underrun)", false},
        {34, text, std::string(kMisuse) + "read byte +0 past the end of the 8 bytes from GetStringChars of a java.lang.String "
                   "(the characters have no terminator: take the length from GetStringLength)", false},
        {35, text, std::string(kMisuse) + "read byte +0 past the end of the 8 bytes from GetStringCritical of a java.lang.String", false},
        {36, text, "end of case: 1 global reference(s) more than at its start (a java.lang.String): a leak", true},
        {37, thing, "end of case: 1 weak global reference(s) more than at its start (a com.corvane.testfixture.Thing): a leak", true},
        {38, text, "DeleteGlobalRef: a local reference given (use DeleteLocalRef)", false},
        {39, text, "GetObjectRefType: object: deleted local reference", false},
        {40, text, "NewLocalRef: reference: deleted weak global reference", false},
        {41, none, "): ended while still attached (AttachCurrentThread without DetachCurrentThread)", false},
        {42, none, "DetachCurrentThread: thread ", false},
        {43, none, "DetachCurrentThread: the thread has detached already", false},
        {44, none, "GetVersion: JNIEnv of thread ", false},
        {45, none, "GetVersion: JNIEnv of a thread that has detached (DetachCurrentThread)", false},
        {46, probe, "GetFieldID: the Java class com.corvane.testfixture.JvmProbe declares no field basis I", false},
        {47, none, "): ended while still attached (AttachCurrentThreadAsDaemon without DetachCurrentThread)", false},
    };
    declareThing();
    tjvm::Library& lib = fixture();
    for (auto& r : rows) {
        SCOPED_INFO("misuse(" + std::to_string(r.which) + ")");
        // arg() is called again for the legal twin below. The end-of-case report makes earlier
        // local references stale, so the first object could not be passed twice.
        lib.callStatic(kProbe, "misuse", "(ILjava/lang/Object;)I", r.which, tjvm::L(r.arg()));
        if (r.atEnd) {
            // The report also makes the present count of references the new starting point. The
            // leak just planted is therefore not reported a second time when the twin is checked.
            std::string report = tjvm::endOfCaseReport();
            if (report.find(r.fragment) == std::string::npos) tst::fail(__FILE__, __LINE__, "not in the report: " + report);
        } else {
            expectOnly(r.fragment);
        }
        CHECK_EQ(tjvm::pinCount(), 0);
        SCOPED_INFO("legal(" + std::to_string(r.which) + ")");
        lib.callStatic(kProbe, "legal", "(ILjava/lang/Object;)I", r.which, tjvm::L(r.arg()));
        // A correct native must record nothing at all, so each leftover is a failure of its own.
        for (auto& m : tjvm::takeMisuses()) tst::fail(__FILE__, __LINE__, "the legal twin was flagged: " + m);
        // The twin does the same job with a global or weak reference, and must not leave one more
        // behind than it found.
        if (r.atEnd) CHECK_EQ(tjvm::endOfCaseReport(), std::string());
        CHECK(!tjvm::exceptionPending());
    }
    // What the planted ones read or wrote outside the copies went nowhere.
    jintArray a = tjvm::newIntArray({1, 2, 3});
    // The write lands 52 bytes from the start of the native's copy, while the Java array holds
    // just 12 bytes. The elements are compared afterwards to show that none of it was copied back.
    lib.callStatic(kProbe, "misuse", "(ILjava/lang/Object;)I", 31, tjvm::L(a));
    tjvm::clearMisuses();
    CHECK(tjvm::elements<jint>(a) == std::vector<jint>({1, 2, 3}));
    // The native still returns 4 for the four characters of "abcd", although it read beyond their
    // 8 bytes.
    CHECK_EQ(lib.callStatic(kProbe, "misuse", "(ILjava/lang/Object;)I", 34, tjvm::L(tjvm::str("abcd"))).i, 4);
    tjvm::clearMisuses();
}

TEST(references_a_case_keeps_on_purpose)
{
    tjvm::Library& lib = fixture();
    // The fixture's JNI_OnLoad keeps a global reference to JvmProbe: the library's, no leak.
    CHECK_EQ(tjvm::globalRefsTo(tjvm::findClass(kProbe)), 1);
    jobject s = tjvm::str("kept");
    // This native makes a global reference to its argument and keeps it after returning.
    lib.callStatic(kProbe, "misuse", "(ILjava/lang/Object;)I", 36, tjvm::L(s));
    CHECK_EQ(tjvm::globalRefsTo(s), 1);
    // Announces one extra reference for this case, so the same growth that row 36 reports as a
    // leak gives an empty report here.
    tjvm::keepRefs(1);
    CHECK_EQ(tjvm::endOfCaseReport(), std::string());
    // A new string is passed because the report above made s stale.
    lib.callStatic(kProbe, "legal", "(ILjava/lang/Object;)I", 36, tjvm::L(tjvm::str("x")));   // deletes it
    CHECK_EQ(tjvm::endOfCaseReport(), std::string());   // fewer than at the start is no leak
}

// The fixture's natives start threads and return their thread IDs. attachInfo() still answers for
// such an ID after the thread has ended, which lets the test look at how each one attached and
// left.
TEST(how_threads_attach)
{
    tjvm::Library& lib = fixture();
    CHECK(tjvm::attachInfo().how == tjvm::Attach::JavaThread);
    // The ID comes back as a jint; the cast restores the unsigned value without changing its bits.
    DWORD legal = static_cast<DWORD>(lib.callStatic(kProbe, "legal", "(ILjava/lang/Object;)I", 41, nullptr).i);
    tjvm::AttachInfo a = tjvm::attachInfo(legal);
    CHECK(a.how == tjvm::Attach::AttachCurrentThreadAsDaemon);
    CHECK_EQ(a.name, std::string("legal-thread"));
    CHECK_EQ(a.version, static_cast<jint>(JNI_VERSION_1_6));
    CHECK(a.detached);
    CHECK(a.ended);
    DWORD leaving = static_cast<DWORD>(lib.callStatic(kProbe, "misuse", "(ILjava/lang/Object;)I", 41, nullptr).i);
    CHECK(tjvm::takeMisuse("ended while still attached"));
    tjvm::AttachInfo b = tjvm::attachInfo(leaving);
    CHECK(b.how == tjvm::Attach::AttachCurrentThread);
    // Not detached but ended is exactly the state that the misuse taken above describes.
    CHECK(!b.detached);
    CHECK(b.ended);
    // Detached by its library's DllMain as it ends (DLL_THREAD_DETACH): still in time.
    DWORD atEnd = static_cast<DWORD>(lib.callStatic(kProbe, "legal", "(ILjava/lang/Object;)I", 47, nullptr).i);
    // misuse(47) attaches the same way but never detaches, and is recorded for it. Here the detach
    // during the thread's exit must count before the VM judges the thread.
    CHECK_EQ(tjvm::endOfCaseReport(), std::string());
    tjvm::AttachInfo c = tjvm::attachInfo(atEnd);
    CHECK(c.how == tjvm::Attach::AttachCurrentThreadAsDaemon);
    CHECK(c.detached);
    CHECK(c.ended);
    DWORD never = static_cast<DWORD>(lib.callStatic(kProbe, "misuse", "(ILjava/lang/Object;)I", 42, nullptr).i);
    // The thread ID is known only after the call, so the full message is built here. The table row
    // for 42 stops just before it.
    CHECK(tjvm::takeMisuse("DetachCurrentThread: thread " + std::to_string(never) + " was never attached"));
}

// A thread that native code attached has no Java caller: FindClass asks the system class
// loader, which does not see the agent's classes. A class kept as a global reference works.
TEST(find_class_on_a_thread_native_code_attached_sees_boot_classes_only)
{
    CHECK_EQ(fixture().callStatic(kProbe, "classesOnThread", "()I").i, 15);
}

namespace {
// Holds a raw local reference beyond the case that made it, so it has to live outside both of the
// cases that follow.
jobject g_fromEarlierCase = nullptr;
}

// Checks nothing itself. It has to run before the next case, and its own end is what turns the
// reference stale.
TEST(stale_reference_kept_by_a_case)
{
    g_fromEarlierCase = tjvm::str("kept");
}

TEST(stale_reference_used_by_the_next_case)
{
    if (!g_fromEarlierCase) return;   // run alone
    // Passes the old reference as it is. The message must tell a reference from an earlier case
    // apart from one whose frame ended within the same case.
    tjvm::env()->GetStringLength(static_cast<jstring>(g_fromEarlierCase));
    expectOnly("GetStringLength: string: stale local reference from an earlier test case");
}

// Leaves a buffer, a monitor, a frame and an exception open, then asks for the report itself so
// that it can read the text. The same call must also put all four right.
TEST(end_of_case_checks)
{
    JNIEnv* e = tjvm::env();
    jstring s = tjvm::str("held");
    // The returned pointer is dropped, so nothing can release these characters later.
    e->GetStringUTFChars(s, nullptr);
    jobject lock = tjvm::newObject("java/lang/Object", "()V");
    e->MonitorEnter(lock);
    e->PushLocalFrame(2);
    // Comes last because most JNI calls are not allowed with an exception pending. FindClass runs
    // first, as an argument, before the throw.
    e->ThrowNew(e->FindClass("java/io/IOException"), "left");
    std::string report = tjvm::endOfCaseReport();
    // Each fragment is searched for on its own, so their order in the report does not matter.
    for (const char* fragment : {"exception left pending: java.io.IOException: left",
                                 "end of case: a PushLocalFrame frame is still pushed",
                                 "end of case: GetStringUTFChars of a java.lang.String still held (missing ReleaseStringUTFChars)",
                                 "end of case: still holding a monitor of a java.lang.Object entered with MonitorEnter"}) {
        SCOPED_INFO(fragment);
        CHECK(report.find(fragment) != std::string::npos);
    }
    CHECK_EQ(tjvm::pinCount(), 0);
    CHECK(!tjvm::exceptionPending());
    // These findings go into the report text and not into the list of misuses.
    CHECK(tjvm::misuses().empty());
    // The case's locals are stale now.
    CHECK_EQ(e->GetObjectRefType(lock), JNIInvalidRefType);
    // Asking for the type of a stale reference is recorded as a misuse too, and is taken here so
    // that it does not remain.
    CHECK(tjvm::takeMisuse("GetObjectRefType: object: stale local reference from an earlier test case"));
    // A native that leaves an exception the test does not take is reported the same way.
    fixture().callStatic(kProbe, "misuse", "(ILjava/lang/Object;)I", 22, nullptr);
    CHECK(tjvm::endOfCaseReport().find("exception left pending: java.io.IOException: left") != std::string::npos);
}
