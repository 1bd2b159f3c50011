// NTServiceObject: creates, deletes and queries Windows services through the local service
// control manager, and prints a trace of what it does.
#include <com_corvane_hvx6283e_win32_NTServiceObject.h>

#include <cstdio>
#include <cstring>

#include "holders/Holders.h"
#include "holders/JniHolders.h"
#include "jni/JniCache.h"
#include "jni/JniLookup.h"
#include "jni/JniValues.h"
#include "service/ServiceKey.h"
#include "service/Trace.h"

namespace {

// Results of serviceExists: 0 only when the service manager says there is no such service.
constexpr jint kServiceAbsent = 0;
constexpr jint kServicePresent = 1;
constexpr jint kServiceUnreadable = 2;   // cannot tell, or its configuration cannot be read

constexpr DWORD kProcessTypes = SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS;   // 0x30
constexpr DWORD kDriverTypes = SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER | SERVICE_RECOGNIZER_DRIVER;   // 0x0B
constexpr DWORD kReplaceAccess = DELETE | SERVICE_QUERY_STATUS;                    // 0x10004
constexpr DWORD kRemoveAccess = DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS;      // 0x10024
constexpr int kStopWaitTries = 10;
constexpr DWORD kStopWaitMs = 1000;
constexpr char kNtPrefix[] = "\\??\\";

using Text = hold::Malloc<char>;

const char* shown(const char* text) { return text ? text : "(null)"; }

hold::Service openManager(DWORD access)
{
    return hold::Service(OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, access));
}

// The fields of NTServiceObject that the natives use.
struct Fields {
    jfieldID dispName, type, desktop, start, errorControl, path, group, account, passwd,
             dependencies, returnCode;
};

bool resolveFields(JNIEnv* env, jclass cls, Fields& f)
{
    const char* const kString = "Ljava/lang/String;";
    return jni::fieldIDs(env, cls, {
        {&f.dispName, "dispName", kString}, {&f.type, "type", "I"}, {&f.desktop, "desktop", "Z"},
        {&f.start, "start", "I"}, {&f.errorControl, "errorControl", "I"}, {&f.path, "path", kString},
        {&f.group, "group", kString}, {&f.account, "account", kString}, {&f.passwd, "passwd", kString},
        {&f.dependencies, "dependencies", "[B"}, {&f.returnCode, "returnCode", "I"},
    });
}

// Looked up once per class of the objects Java hands in.
jni::ClassCache<Fields> g_fields(resolveFields);

bool lookUpFields(JNIEnv* env, jclass cls, Fields& f) { return g_fields.get(env, cls, f); }
bool lookUpFields(JNIEnv* env, jobject obj, Fields& f) { return g_fields.getFor(env, obj, f); }

// A String field as native text in *out; a null field gives null. False when a non-null
// string cannot be converted, is a name that cannot name anything (or the JVM raised an error).
bool readStringField(JNIEnv* env, jobject obj, jfieldID field, char** out, TextKind kind)
{
    *out = nullptr;
    hold::LocalRef<jstring> value(env, static_cast<jstring>(env->GetObjectField(obj, field)));
    if (env->ExceptionCheck()) return false;
    if (!value) return true;
    *out = kind == TextKind::Name ? getNativeName(env, value.get()) : getNativeString(env, value.get());
    return *out != nullptr;
}

// The dependency list from Java, copied with two NULs appended: the Java bytes need not end
// in the list's double NUL, yet they are printed as text and handed to the service manager.
// Null for a null array (no dependencies). False when the JVM raised an error.
bool copyDependencies(JNIEnv* env, jbyteArray array, Text& out)
{
    if (!array) return true;
    jsize length = env->GetArrayLength(array);
    out = Text::alloc(static_cast<size_t>(length) + 2);
    if (!out) return false;
    env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(out.get()));
    if (env->ExceptionCheck()) return false;
    out[length] = '\0';
    out[length + 1] = '\0';
    return true;
}

// Everything CreateServiceA gets, for the first attempt and the replacement.
struct CreateArgs {
    const char* name;
    const char* dispName;
    DWORD type, start, errorControl;
    const char* path;
    const char* group;
    const char* dependencies;
    const char* account;
    const char* password;
};

// One creation attempt; *err is 0 on success, else the error of this very call.
hold::Service createOnce(SC_HANDLE manager, const CreateArgs& a, DWORD* err)
{
    SetLastError(ERROR_SUCCESS);
    hold::Service service(CreateServiceA(manager, a.name, a.dispName, GENERIC_WRITE, a.type,
                                         a.start, a.errorControl, a.path, a.group, nullptr,
                                         a.dependencies, a.account, a.password));
    *err = service ? ERROR_SUCCESS : GetLastError();
    return service;
}

// Length of the dependency list at `list` up to and including its double NUL, never past
// `end` (the end of what the service manager returned).
size_t dependencyListLength(const char* list, const char* end)
{
    for (const char* p = list + 1; p < end; ++p)
        if (p[0] == '\0' && p[-1] == '\0') return static_cast<size_t>(p - list) + 1;
    return static_cast<size_t>(end - list);
}

// The dependency list at `list` as a new byte[] ending in a double NUL; byte[1] {0} when
// there is none. `begin`..`end` is what the service manager returned: nothing outside it
// is read.
jbyteArray newDependencyArray(JNIEnv* env, const char* list, const char* begin, const char* end)
{
    static const jbyte NULS[2] = {0, 0};
    const jbyte* bytes = NULS;
    size_t length = 1, padding = 0;
    if (list && list >= begin && list < end && list[0] != '\0') {
        bytes = reinterpret_cast<const jbyte*>(list);
        length = dependencyListLength(list, end);
        // A list cut off by the end of the buffer still gets its double NUL.
        if (length < 2 || list[length - 2] != '\0') padding = list[length - 1] == '\0' ? 1 : 2;
    }
    hold::LocalRef<jbyteArray> array(env, env->NewByteArray(static_cast<jsize>(length + padding)));
    if (!array) return nullptr;
    env->SetByteArrayRegion(array.get(), 0, static_cast<jsize>(length), bytes);
    if (padding && !env->ExceptionCheck())
        env->SetByteArrayRegion(array.get(), static_cast<jsize>(length), static_cast<jsize>(padding), NULS);
    return env->ExceptionCheck() ? nullptr : array.release();
}

} // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_NTServiceObject_createService(
    JNIEnv* env, jobject self, jstring jname)
{
    std::printf("CreateService\n");
    hold::Service manager = openManager(SC_MANAGER_CREATE_SERVICE);
    if (!manager || !jname) return JNI_FALSE;

    Fields f;
    if (!lookUpFields(env, self, f)) return JNI_FALSE;
    Text name(getNativeName(env, jname));
    if (!name) return JNI_FALSE;
    Text dispName, path, group, account;
    hold::SecretText password;
    if (!readStringField(env, self, f.dispName, dispName.put(), TextKind::Data)) return JNI_FALSE;
    DWORD type = static_cast<DWORD>(env->GetIntField(self, f.type));
    DWORD start = static_cast<DWORD>(env->GetIntField(self, f.start));
    DWORD errorControl = static_cast<DWORD>(env->GetIntField(self, f.errorControl));
    if (!readStringField(env, self, f.path, path.put(), TextKind::Name)) return JNI_FALSE;
    if (!readStringField(env, self, f.group, group.put(), TextKind::Name)) return JNI_FALSE;
    if (type & kProcessTypes) {
        if (env->GetBooleanField(self, f.desktop)) type |= SERVICE_INTERACTIVE_PROCESS;
        if (!readStringField(env, self, f.passwd, password.put(), TextKind::Data)) return JNI_FALSE;
        // Share-process services run as LocalSystem: only an own process takes an account.
        if ((type & SERVICE_WIN32_OWN_PROCESS) && !readStringField(env, self, f.account, account.put(), TextKind::Name))
            return JNI_FALSE;
    }
    Text dependencies;
    {
        hold::LocalRef<jbyteArray> array(env, static_cast<jbyteArray>(env->GetObjectField(self, f.dependencies)));
        if (env->ExceptionCheck() || !copyDependencies(env, array.get(), dependencies)) return JNI_FALSE;
    }

    trace("CreateService name    =%s\n", name.get());
    trace("CreateService dispName=%s\n", shown(dispName.get()));
    trace("CreateService path    =%s\n", shown(path.get()));
    trace("CreateService type    =0x%x\n", static_cast<unsigned>(type));
    trace("CreateService start   =0x%x\n", static_cast<unsigned>(start));
    trace("CreateService error   =0x%x\n", static_cast<unsigned>(errorControl));
    trace("CreateService group   =%s\n", shown(group.get()));
    trace("CreateService account =%s\n", shown(account.get()));
    trace("CreateService deps    =%s\n", shown(dependencies.get()));

    const CreateArgs args = {name.get(), dispName.get(), type, start, errorControl, path.get(),
                             group.get(), dependencies.get(), account.get(), password.get()};
    DWORD err;
    hold::Service service = createOnce(manager.get(), args, &err);
    env->SetIntField(self, f.returnCode, static_cast<jint>(err));
    if (service) {
        trace("CreateService OK!!\n");
        return JNI_TRUE;
    }
    trace("CreateService %s failed: %d\n", name.get(), static_cast<int>(err));
    if (err != ERROR_SERVICE_EXISTS) return JNI_FALSE;

    // The entry is taken as broken: delete it and create the service again.
    {
        hold::Service old(OpenServiceA(manager.get(), name.get(), kReplaceAccess));
        if (!old || !DeleteService(old.get())) return JNI_FALSE;
    }
    trace("CreateService existing broken service deleted\n");
    service = createOnce(manager.get(), args, &err);
    if (service) return JNI_TRUE;   // returnCode keeps 1073 from the first attempt
    trace("CreateService %s failed: %d\n", name.get(), static_cast<int>(err));
    if (err == ERROR_SERVICE_MARKED_FOR_DELETE)
        env->SetIntField(self, f.returnCode, static_cast<jint>(err));
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_NTServiceObject_deleteService(
    JNIEnv* env, jobject, jstring jname)
{
    trace("deleteService\n");
    hold::Service manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager || !jname) return JNI_FALSE;
    Text name(getNativeName(env, jname));
    if (!name) return JNI_FALSE;
    hold::Service service(OpenServiceA(manager.get(), name.get(), kRemoveAccess));
    if (!service) return JNI_FALSE;
    SERVICE_STATUS status;
    if (!QueryServiceStatus(service.get(), &status)) return JNI_FALSE;

    if (status.dwCurrentState != SERVICE_STOPPED) {
        trace("deleteService: trying to stop service\n");
        // A service that does not accept stop is left in place.
        if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) return JNI_FALSE;
        if (status.dwCurrentState == SERVICE_STOP_PENDING) {
            for (int i = 0; i < kStopWaitTries; ++i) {
                Sleep(kStopWaitMs);
                if (!QueryServiceStatus(service.get(), &status)) return JNI_FALSE;
                if (status.dwCurrentState == SERVICE_STOPPED) {
                    trace("deleteService: was able to stop service\n");
                    break;
                }
            }
            trace("deleteService: wait loop over\n");
        }
    }

    trace("deleteService: deleting...\n");
    if (DeleteService(service.get())) return JNI_TRUE;
    trace("deleteService: failed %d\n", static_cast<int>(GetLastError()));
    // The service manager refused: its entry goes anyway, by removing the service's key.
    deleteServiceKey(name.get());
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_NTServiceObject_queryService(
    JNIEnv* env, jobject self, jstring jname)
{
    hold::LocalRef<jclass> cls(env, env->GetObjectClass(self));
    trace("queryService\n");
    if (!cls) return JNI_FALSE;
    hold::Service manager = openManager(SC_MANAGER_CONNECT);
    if (!manager || !jname) return JNI_FALSE;
    Text name(getNativeName(env, jname));
    if (!name) return JNI_FALSE;
    hold::Service service(OpenServiceA(manager.get(), name.get(), SERVICE_QUERY_CONFIG));
    if (!service) return JNI_FALSE;

    DWORD needed = 0;
    DWORD err = QueryServiceConfigA(service.get(), nullptr, 0, &needed) ? ERROR_SUCCESS : GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER) {
        trace("queryServiceConfig error=%d\n", static_cast<int>(err));
        return JNI_FALSE;
    }
    DWORD size = needed > sizeof(QUERY_SERVICE_CONFIGA) ? needed : sizeof(QUERY_SERVICE_CONFIGA);
    hold::Malloc<QUERY_SERVICE_CONFIGA> config = hold::Malloc<QUERY_SERVICE_CONFIGA>::alloc(size);
    if (!config || !QueryServiceConfigA(service.get(), config.get(), size, &needed)) return JNI_FALSE;

    Fields f;
    if (!lookUpFields(env, cls.get(), f)) return JNI_FALSE;
    const QUERY_SERVICE_CONFIGA& c = *config.get();
    const char* path = c.lpBinaryPathName;
    if ((c.dwServiceType & kDriverTypes) && path &&
        std::strncmp(path, kNtPrefix, sizeof kNtPrefix - 1) == 0)
        path += sizeof kNtPrefix - 1;
    const char* account = (c.dwServiceType & kProcessTypes) ? c.lpServiceStartName : "";
    const char* begin = reinterpret_cast<const char*>(config.get());

    // Every value first, then the fields: a failure leaves the object as it was.
    hold::LocalRef<jstring> jdispName(env, newJavaString(env, c.lpDisplayName));
    if (env->ExceptionCheck()) return JNI_FALSE;
    hold::LocalRef<jstring> jpath(env, newJavaString(env, path));
    if (env->ExceptionCheck()) return JNI_FALSE;
    hold::LocalRef<jstring> jgroup(env, newJavaString(env, c.lpLoadOrderGroup));
    if (env->ExceptionCheck()) return JNI_FALSE;
    hold::LocalRef<jstring> jaccount(env, newJavaString(env, account));
    if (env->ExceptionCheck()) return JNI_FALSE;
    hold::LocalRef<jbyteArray> jdependencies(env, newDependencyArray(env, c.lpDependencies, begin, begin + size));
    if (!jdependencies) return JNI_FALSE;

    env->SetObjectField(self, f.dispName, jdispName.get());
    env->SetIntField(self, f.type, static_cast<jint>(c.dwServiceType & ~SERVICE_INTERACTIVE_PROCESS));
    env->SetBooleanField(self, f.desktop, (c.dwServiceType & SERVICE_INTERACTIVE_PROCESS) ? JNI_TRUE : JNI_FALSE);
    env->SetIntField(self, f.start, static_cast<jint>(c.dwStartType));
    env->SetIntField(self, f.errorControl, static_cast<jint>(c.dwErrorControl));
    env->SetObjectField(self, f.path, jpath.get());
    env->SetObjectField(self, f.group, jgroup.get());
    env->SetObjectField(self, f.account, jaccount.get());
    env->SetObjectField(self, f.dependencies, jdependencies.get());
    return JNI_TRUE;
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_NTServiceObject_serviceExists(
    JNIEnv* env, jobject, jstring jname)
{
    trace("serviceExists\n");
    if (!jname) return kServiceAbsent;   // no name names no service
    // Without the manager or the name nothing can be told: "absent" would have the agent
    // create the service again over one that works.
    hold::Service manager = openManager(SC_MANAGER_CONNECT);
    if (!manager) return kServiceUnreadable;
    bool refused = false;
    Text name(getNativeName(env, jname, &refused));
    if (!name) return refused ? kServiceAbsent : kServiceUnreadable;   // no service has such a name
    hold::Service service(OpenServiceA(manager.get(), name.get(), SERVICE_QUERY_CONFIG));
    if (!service) {
        // Only the service manager's "no such service" means absent: reading any other
        // refusal as absent would make the agent create the service again over the old one.
        DWORD err = GetLastError();
        return (err == ERROR_SERVICE_DOES_NOT_EXIST || err == ERROR_INVALID_NAME)
            ? kServiceAbsent : kServiceUnreadable;
    }
    DWORD needed = 0;
    if (!QueryServiceConfigA(service.get(), nullptr, 0, &needed)) {
        DWORD err = GetLastError();
        if (err != ERROR_INSUFFICIENT_BUFFER) {
            trace("serviceExists: failed to query service, err=%d\n", static_cast<int>(err));
            return kServiceUnreadable;
        }
    }
    return kServicePresent;
}

} // extern "C"
