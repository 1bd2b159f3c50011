// One event to its Java listener: the listener's id_<dispid> field names the event class and
// the listener method, the class's one constructor takes the event's arguments, the method
// gets the event object, and by-reference arguments are written back.
#include "Events.h"

#include "BridgeCommon.h"
#include "JavaKinds.h"

#include <holders/Holders.h>
#include <holders/JniHolders.h>
#include <jni/JniLookup.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vlt {

namespace {

constexpr const char* kErrorInInvoke = "Error in Invoke.";
constexpr const char* kStringSig = "Ljava/lang/String;";
constexpr const char* kObjectPiece = "Ljava/lang/Object;";

// What failed: the code the source gets and the message of the ComException.
struct Outcome {
    HRESULT hr;
    const char* message;
};
constexpr Outcome kDelivered = {S_OK, nullptr};
constexpr Outcome kInvokeFailed = {E_FAIL, kErrorInInvoke};

// The String field of the listener: its class's static field of that name, else its own
// instance field; null without either (or when it holds null).
jstring listenerText(JNIEnv* env, jclass cls, jobject listener, const char* name)
{
    if (jfieldID f = jni::staticFieldID(env, cls, name, kStringSig))
        return static_cast<jstring>(env->GetStaticObjectField(cls, f));
    jni::clearPending(env);
    if (jfieldID f = jni::fieldID(env, cls, name, kStringSig))
        return static_cast<jstring>(env->GetObjectField(listener, f));
    jni::clearPending(env);
    return nullptr;
}

// The names the event descriptor "Prefix.methodName.rest" gives with the package P:
// the class P/Prefix_methodNameEvent, the method methodName, its descriptor
// "(LP/Prefix_methodNameEvent;)rest". False for a descriptor without two dots or names too long.
struct EventNames {
    FixedText<kPackageBytes> cls;
    Signature method;
    Signature methodSig;
};

bool deriveNames(const char* package, const char* descriptor, EventNames& names)
{
    const char* first = std::strchr(descriptor, '.');
    const char* second = first ? std::strchr(first + 1, '.') : nullptr;
    if (!second)
        return false;
    // A class in the default package has no package prefix.
    for (const char* c = package; *c; ++c)
        names.cls.append(*c == '.' ? "/" : c, 1);
    if (*package)
        names.cls.append("/");
    names.cls.append(descriptor, static_cast<size_t>(first - descriptor));
    names.cls.append("_");
    names.cls.append(first + 1, static_cast<size_t>(second - first - 1));
    names.cls.append("Event");
    names.method.append(first + 1, static_cast<size_t>(second - first - 1));
    names.methodSig.append("(L");
    names.methodSig.append(names.cls.text);
    names.methodSig.append(";)");
    names.methodSig.append(second + 1);
    return !names.cls.overflowed && !names.method.overflowed && !names.methodSig.overflowed;
}

// The event class: FindClass, else through the listener's own class loader (a thread that
// native code attached finds only the system loader's classes). Null when neither finds it.
jclass eventClass(JNIEnv* env, jclass listenerClass, const char* name)
{
    if (jclass c = jni::findClass(env, name))
        return c;
    jni::clearPending(env);
    hold::LocalRef<jclass> classClass(env, jni::findClass(env, "java/lang/Class"));
    jmethodID getLoader = jni::methodID(env, classClass, "getClassLoader", "()Ljava/lang/ClassLoader;");
    jmethodID forName = jni::staticMethodID(env, classClass, "forName",
                                            "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;");
    if (!getLoader || !forName) {
        jni::clearPending(env);
        return nullptr;
    }
    hold::LocalRef<jobject> loader(env, env->CallObjectMethod(listenerClass, getLoader));
    if (jni::clearPending(env))
        return nullptr;
    char binary[kPackageBytes];
    size_t i = 0;
    for (; name[i]; ++i)
        binary[i] = name[i] == '/' ? '.' : name[i];
    binary[i] = '\0';
    hold::LocalRef<jstring> text(env, env->NewStringUTF(binary));
    if (!text) {
        jni::clearPending(env);
        return nullptr;
    }
    jclass c = static_cast<jclass>(env->CallStaticObjectMethod(classClass, forName, text.get(), JNI_FALSE, loader.get()));
    if (jni::clearPending(env))
        return nullptr;
    return c;
}

// The parameter types of the class's one public constructor.
Outcome constructorTypes(JNIEnv* env, jclass cls, hold::LocalRef<jobjectArray>& types)
{
    jmethodID getConstructors = jni::objectMethodID(env, cls, "getConstructors", "()[Ljava/lang/reflect/Constructor;");
    hold::LocalRef<jobjectArray> ctors(env, getConstructors ? static_cast<jobjectArray>(env->CallObjectMethod(cls, getConstructors))
                                                            : nullptr);
    if (jni::clearPending(env) || !ctors)
        return {E_FAIL, "Error in getClassConstructors."};
    if (env->GetArrayLength(ctors) != 1)
        return {E_NOTIMPL, "More than one prototype constructor."};
    hold::LocalRef<jobject> ctor(env, env->GetObjectArrayElement(ctors, 0));
    if (jni::clearPending(env))
        return kInvokeFailed;
    if (!ctor)
        return {E_FAIL, "Error extracting constructor object."};
    jmethodID getTypes = jni::objectMethodID(env, ctor, "getParameterTypes", "()[Ljava/lang/Class;");
    types.reset(getTypes ? static_cast<jobjectArray>(env->CallObjectMethod(ctor, getTypes)) : nullptr);
    if (jni::clearPending(env) || !types)
        return {E_FAIL, "Error in getConstructorParameterTypes."};
    return kDelivered;
}

// The event source value every event object gets first: a new empty String (null if none
// can be made).
jobject eventSourceValue(JNIEnv* env)
{
    hold::LocalRef<jclass> cls(env, jni::findClass(env, "java/lang/String"));
    jmethodID ctor = jni::methodID(env, cls, "<init>", "()V");
    jobject value = ctor ? env->NewObject(cls, ctor) : nullptr;
    if (jni::clearPending(env)) {
        if (value)
            env->DeleteLocalRef(value);
        return nullptr;
    }
    return value;
}

// The VARIANT of the constructor's argument i (from 1): the named argument's, where the
// source named one that exists, else the positional one (rgvarg holds them last first).
VARIANT* argumentAt(const DISPPARAMS& params, UINT i)
{
    if (i - 1 < params.cNamedArgs) {
        DISPID named = params.rgdispidNamedArgs[i - 1];
        if (named >= 0 && static_cast<UINT>(named) < params.cArgs)
            return &params.rgvarg[named];
    }
    return &params.rgvarg[params.cArgs - i];
}

// Calls the listener method with the event object, by the method's return type.
void callListener(JNIEnv* env, jobject listener, jmethodID method, char returns, jobject event)
{
    jvalue arg;
    arg.l = event;
    switch (returns) {
    case 'V': env->CallVoidMethodA(listener, method, &arg); break;
    case 'Z': env->CallBooleanMethodA(listener, method, &arg); break;
    case 'B': env->CallByteMethodA(listener, method, &arg); break;
    case 'C': env->CallCharMethodA(listener, method, &arg); break;
    case 'S': env->CallShortMethodA(listener, method, &arg); break;
    case 'I': env->CallIntMethodA(listener, method, &arg); break;
    case 'J': env->CallLongMethodA(listener, method, &arg); break;
    case 'F': env->CallFloatMethodA(listener, method, &arg); break;
    case 'D': env->CallDoubleMethodA(listener, method, &arg); break;
    default: {
        hold::LocalRef<jobject> result(env, env->CallObjectMethodA(listener, method, &arg));
        break;
    }
    }
}

// The event's values: what the arguments became, the arrays the two constructors get.
struct EventValues {
    hold::Malloc<EventArgument> arguments;
    hold::Malloc<jvalue> typed;     // the event source value, then the values with a letter
    hold::Malloc<jvalue> objects;   // the event source value, then every argument as an object
    jsize typedCount = 1;
};

Outcome deliver(JNIEnv* env, Conversion& cx, const EventConnection& connection, jobject listener, DISPID dispid,
                const DISPPARAMS& params)
{
    hold::LocalRef<jclass> listenerClass(env, env->GetObjectClass(listener));
    if (!listenerClass) {
        jni::clearPending(env);
        return kInvokeFailed;
    }
    // The listener's fields name the event: id_<dispid in hex> and event_package.
    char key[16];
    std::snprintf(key, sizeof key, "id_%lx", static_cast<unsigned long>(static_cast<ULONG>(dispid)));
    hold::LocalRef<jstring> descriptorText(env, listenerText(env, listenerClass, listener, key));
    char descriptor[kSignatureBytes];
    if (!descriptorText || !javaStringToUtf8Buffer(env, descriptorText, descriptor, sizeof descriptor))
        return kInvokeFailed;
    hold::LocalRef<jstring> packageText(env, listenerText(env, listenerClass, listener, "event_package"));
    char package[kPackageBytes];
    if (!packageText)
        std::strcpy(package, connection.defaultPackage());
    else if (!javaStringToUtf8Buffer(env, packageText, package, sizeof package))
        return kInvokeFailed;
    EventNames names;
    if (!deriveNames(package, descriptor, names))
        return kInvokeFailed;
    hold::LocalRef<jclass> cls(env, eventClass(env, listenerClass, names.cls.text));
    if (!cls)
        return kInvokeFailed;
    hold::LocalRef<jobjectArray> types(env);
    Outcome found = constructorTypes(env, cls, types);
    if (FAILED(found.hr))
        return found;

    UINT n = params.cArgs;
    EventValues values;
    values.arguments.reset(static_cast<EventArgument*>(std::calloc(n + 1, sizeof(EventArgument))));
    values.typed.reset(static_cast<jvalue*>(std::calloc(n + 1, sizeof(jvalue))));
    values.objects.reset(static_cast<jvalue*>(std::calloc(n + 1, sizeof(jvalue))));
    if (!values.arguments || !values.typed || !values.objects)
        return {E_OUTOFMEMORY, "Unable to allocate storage."};
    values.typed[0].l = values.objects[0].l = eventSourceValue(env);

    Signature signature;
    signature.append("(");
    signature.append(kObjectPiece);
    jsize declaredCount = env->GetArrayLength(types);
    for (UINT i = 1; i <= n; ++i) {
        // The declared class of this parameter; past the constructor's parameters, Object.
        hold::LocalRef<jclass> declared(env);
        if (static_cast<jsize>(i) < declaredCount) {
            declared.reset(static_cast<jclass>(env->GetObjectArrayElement(types, static_cast<jsize>(i))));
            if (jni::clearPending(env))
                declared.reset();
        }
        EventArgument& a = values.arguments[i - 1];
        HRESULT hr = OleVariant2JValue(cx, argumentAt(params, i), declared, &a, signature);
        if (FAILED(hr)) {
            jni::clearPending(env);
            return {hr, "Error in OleVariant2JValue."};
        }
        // Empty and null values are left out of the first try, and are null in the second.
        if (a.letter)
            values.typed[values.typedCount++] = a.value;
        values.objects[i].l = a.object;
    }
    signature.append(")V");
    if (signature.overflowed)
        return kInvokeFailed;

    jmethodID ctor = jni::methodID(env, cls, "<init>", signature.text);
    const jvalue* ctorValues = values.typed.get();
    if (!ctor) {
        jni::clearPending(env);
        Signature objects;
        objects.append("(");
        for (UINT i = 0; i <= n; ++i)
            objects.append(kObjectPiece);
        objects.append(")V");
        ctor = objects.overflowed ? nullptr : jni::methodID(env, cls, "<init>", objects.text);
        ctorValues = values.objects.get();
    }
    if (!ctor) {
        jni::clearPending(env);
        return kInvokeFailed;
    }
    hold::LocalRef<jobject> event(env, env->NewObjectA(cls, ctor, ctorValues));
    if (jni::clearPending(env) || !event)
        return kInvokeFailed;

    jmethodID method = jni::methodID(env, listenerClass, names.method.text, names.methodSig.text);
    if (!method) {
        jni::clearPending(env);
        return kInvokeFailed;
    }
    // The return part follows "(L" + class + ";)".
    callListener(env, listener, method, names.methodSig.text[names.cls.length + 4], event);
    // The listener has seen the values: the references they carry are Java's now.
    cx.handoff->forget();
    if (jni::clearPending(env))
        return kInvokeFailed;
    event.reset();
    for (UINT i = 1; i <= n; ++i) {
        HRESULT hr = Ole2JavaCleanup(cx, argumentAt(params, i), values.arguments[i - 1]);
        if (FAILED(hr)) {
            jni::clearPending(env);
            return {hr, "Error in Ole2JavaCleanup."};
        }
    }
    return kDelivered;
}

} // namespace

HRESULT deliverEvent(JNIEnv* env, const EventConnection& connection, jobject listener, DISPID dispid,
                     const DISPPARAMS& params)
{
    Handoff handoff;
    Conversion cx = {env, nullptr, &handoff, 0};
    Outcome outcome = deliver(env, cx, connection, listener, dispid, params);
    if (FAILED(outcome.hr)) {
        jni::clearPending(env);
        ThrowComException(env, outcome.hr, kEventsSource, outcome.message);
    }
    return outcome.hr;
}

} // namespace vlt
