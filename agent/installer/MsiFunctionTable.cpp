// MSIControlWin32: the installer function table (probes, loadAPIs, unloadAPIs), the list of live
// tables, the busy-installer wait and the argument helpers the installer exports share.
#include <com_corvane_hvx6283e_win32_MSIControlWin32.h>

#include <cstdlib>

#include "installer/MsiFunctionTable.h"
#include "jni/JniHandles.h"
#include "win32/OptionalFunction.h"
#include "win32/SystemLibrary.h"

namespace installer {

namespace {

constexpr char kInstallerDll[] = "msi.dll";
constexpr char kWinInetDll[] = "wininet.dll";
// Held by the Windows Installer service while it runs an installation.
constexpr char kInstallerServiceMutex[] = "_MSIExecute";
constexpr DWORD kIdleSleepMs = 1500;       // no installation running
constexpr DWORD kAfterInstallSleepMs = 500;

// The tables loadAPIs made and unloadAPIs has not yet released: an int from Java is used as a
// table only when it is one of them.
hold::CriticalSection g_tablesLock;
MsiFunctionTable* g_tables = nullptr;

void addTable(MsiFunctionTable* t)
{
    hold::Lock lock(g_tablesLock);
    t->next = g_tables;
    g_tables = t;
}

bool removeTable(MsiFunctionTable* t)
{
    hold::Lock lock(g_tablesLock);
    for (MsiFunctionTable** p = &g_tables; *p; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            return true;
        }
    }
    return false;
}

template <class Fn>
bool bind(HMODULE module, const char* name, Fn& slot)
{
    slot = sys::procAddress<Fn>(module, name);
    return slot != nullptr;
}

// Every installer function, by its exported name; false at the first one missing.
bool bindInstaller(MsiFunctionTable& t)
{
    HMODULE m = t.msi;
    return bind(m, "MsiOpenPackageA", t.openPackage) && bind(m, "MsiOpenProductA", t.openProduct) &&
           bind(m, "MsiOpenDatabaseA", t.openDatabase) && bind(m, "MsiCloseHandle", t.closeHandle) &&
           bind(m, "MsiGetPropertyA", t.getProperty) &&
           bind(m, "MsiGetProductPropertyA", t.getProductProperty) &&
           bind(m, "MsiGetProductInfoA", t.getProductInfo) &&
           bind(m, "MsiQueryProductStateA", t.queryProductState) &&
           bind(m, "MsiSetInternalUI", t.setInternalUI) && bind(m, "MsiSetExternalUIA", t.setExternalUI) &&
           bind(m, "MsiEnableLogA", t.enableLog) && bind(m, "MsiInstallProductA", t.installProduct) &&
           bind(m, "MsiConfigureProductExA", t.configureProductEx) &&
           bind(m, "MsiCloseAllHandles", t.closeAllHandles) &&
           bind(m, "MsiGetSummaryInformationA", t.getSummaryInformation) &&
           bind(m, "MsiSummaryInfoGetPropertyA", t.summaryInfoGetProperty) &&
           bind(m, "MsiApplyPatchA", t.applyPatch) &&
           bind(m, "MsiSourceListAddSourceA", t.sourceListAddSource) &&
           bind(m, "MsiSourceListForceResolutionA", t.sourceListForceResolution) &&
           bind(m, "MsiReinstallProductA", t.reinstallProduct) && bind(m, "MsiEnumProductsA", t.enumProducts) &&
           bind(m, "MsiEnumPatchesA", t.enumPatches) && bind(m, "MsiDatabaseOpenViewA", t.databaseOpenView) &&
           bind(m, "MsiViewExecute", t.viewExecute) && bind(m, "MsiViewFetch", t.viewFetch) &&
           bind(m, "MsiViewClose", t.viewClose) &&
           bind(m, "MsiDatabaseApplyTransformA", t.databaseApplyTransform) &&
           bind(m, "MsiRecordDataSize", t.recordDataSize) &&
           bind(m, "MsiRecordGetFieldCount", t.recordGetFieldCount) &&
           bind(m, "MsiRecordIsNull", t.recordIsNull) && bind(m, "MsiRecordGetStringA", t.recordGetString) &&
           bind(m, "MsiRecordGetInteger", t.recordGetInteger) && bind(m, "MsiVerifyPackageA", t.verifyPackage) &&
           bind(m, "MsiCreateRecord", t.createRecord) && bind(m, "MsiRecordSetStringA", t.recordSetString);
}

bool bindWinInet(MsiFunctionTable& t)
{
    return bind(t.wininet, "CreateUrlCacheEntryA", t.createUrlCacheEntry) &&
           bind(t.wininet, "CommitUrlCacheEntryA", t.commitUrlCacheEntry);
}

jboolean canLoad(const char* dll)
{
    hold::Module module(sys::loadSystemLibrary(dll));
    return module ? JNI_TRUE : JNI_FALSE;
}

} // namespace

MsiFunctionTable* tableFrom(jint address)
{
    auto* wanted = jni::toHandle<MsiFunctionTable*>(address);
    if (!wanted) return nullptr;
    hold::Lock lock(g_tablesLock);
    for (MsiFunctionTable* t = g_tables; t; t = t->next)
        if (t == wanted) return t;
    return nullptr;
}

bool waitForInstallerIdle()
{
    hold::Handle mutex(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, kInstallerServiceMutex));
    if (!mutex) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
        Sleep(kIdleSleepMs);
        return true;
    }
    // Acquired and given back at once: only to learn that the installation has ended.
    DWORD waited = WaitForSingleObject(mutex.get(), INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return false;
    if (!ReleaseMutex(mutex.get())) return false;
    mutex.reset();
    Sleep(kAfterInstallSleepMs);
    return true;
}

// Every text these exports take names something (a package, product, property, query, URL, log
// file or command line): one with a U+0000 in it would reach the installer cut short, as
// another name than Java gave, and is refused.
RequiredText::RequiredText(JNIEnv* env, jstring s) : text_(s ? getNativeName(env, s) : nullptr) {}

OptionalText::OptionalText(JNIEnv* env, jstring s) : text_(s ? getNativeName(env, s) : nullptr), ok_(!s || text_) {}

bool allocTextBuffer(DWORD size, hold::Malloc<char>& buffer, DWORD* capacity)
{
    if (size > (MAXDWORD - 2) / 2) return false;
    *capacity = 2 * size + 2;
    buffer = hold::Malloc<char>(static_cast<char*>(std::calloc(*capacity, 1)));
    return buffer.valid();
}

} // namespace installer

using namespace installer;

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_hasWindowsInstaller(JNIEnv*, jclass)
{
    return canLoad(kInstallerDll);
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_hasWinInet(JNIEnv*, jclass)
{
    return canLoad(kWinInetDll);
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_loadAPIs(JNIEnv*, jclass)
{
    hold::Module msi(sys::loadSystemLibrary(kInstallerDll));
    if (!msi) return 0;
    hold::Module wininet(sys::loadSystemLibrary(kWinInetDll));   // may be absent
    hold::Malloc<MsiFunctionTable> t(static_cast<MsiFunctionTable*>(std::calloc(1, sizeof(MsiFunctionTable))));
    if (!t) return 0;
    t->msi = msi.get();
    t->wininet = wininet.get();
    if (!bindInstaller(*t.get())) return 0;
    if (t->wininet && !bindWinInet(*t.get())) return 0;
    msi.release();
    wininet.release();
    addTable(t.get());
    return jni::toJint(t.release());
}

JNIEXPORT void JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_unloadAPIs(JNIEnv* env, jclass, jint table)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t || !removeTable(t)) return;
    if (t->callbackClass) env->DeleteGlobalRef(t->callbackClass);
    FreeLibrary(t->msi);
    if (t->wininet) FreeLibrary(t->wininet);
    std::free(t);
}

} // extern "C"
