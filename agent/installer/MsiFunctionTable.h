// The installer function table: msi.dll and wininet.dll bound at run time, the installer
// functions the agent uses, and the context of the installing operation in progress. Java keeps
// the table's address as an int and passes it first to nearly every export of MSIControlWin32.
#pragma once
#include <jni.h>
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <cstddef>

#include "holders/Holders.h"
#include "jni/JniValues.h"

namespace installer {

using OpenPackageFn = decltype(&MsiOpenPackageA);
using OpenProductFn = decltype(&MsiOpenProductA);
using OpenDatabaseFn = decltype(&MsiOpenDatabaseA);
using CloseHandleFn = decltype(&MsiCloseHandle);
using GetPropertyFn = decltype(&MsiGetPropertyA);
using GetProductPropertyFn = decltype(&MsiGetProductPropertyA);
using GetProductInfoFn = decltype(&MsiGetProductInfoA);
using QueryProductStateFn = decltype(&MsiQueryProductStateA);
using SetInternalUIFn = decltype(&MsiSetInternalUI);
using SetExternalUIFn = decltype(&MsiSetExternalUIA);
using EnableLogFn = decltype(&MsiEnableLogA);
using InstallProductFn = decltype(&MsiInstallProductA);
using ConfigureProductExFn = decltype(&MsiConfigureProductExA);
using CloseAllHandlesFn = decltype(&MsiCloseAllHandles);
using GetSummaryInformationFn = decltype(&MsiGetSummaryInformationA);
using SummaryInfoGetPropertyFn = decltype(&MsiSummaryInfoGetPropertyA);
using ApplyPatchFn = decltype(&MsiApplyPatchA);
using SourceListAddSourceFn = decltype(&MsiSourceListAddSourceA);
using SourceListForceResolutionFn = decltype(&MsiSourceListForceResolutionA);
using ReinstallProductFn = decltype(&MsiReinstallProductA);
using EnumProductsFn = decltype(&MsiEnumProductsA);
using EnumPatchesFn = decltype(&MsiEnumPatchesA);
using DatabaseOpenViewFn = decltype(&MsiDatabaseOpenViewA);
using ViewExecuteFn = decltype(&MsiViewExecute);
using ViewFetchFn = decltype(&MsiViewFetch);
using ViewCloseFn = decltype(&MsiViewClose);
using DatabaseApplyTransformFn = decltype(&MsiDatabaseApplyTransformA);
using RecordDataSizeFn = decltype(&MsiRecordDataSize);
using RecordGetFieldCountFn = decltype(&MsiRecordGetFieldCount);
using RecordIsNullFn = decltype(&MsiRecordIsNull);
using RecordGetStringFn = decltype(&MsiRecordGetStringA);
using RecordGetIntegerFn = decltype(&MsiRecordGetInteger);
using VerifyPackageFn = decltype(&MsiVerifyPackageA);
using CreateRecordFn = decltype(&MsiCreateRecord);
using RecordSetStringFn = decltype(&MsiRecordSetStringA);
// WinINet's, written out: wininet.h declares CommitUrlCacheEntryA twice for C++.
using CreateUrlCacheEntryFn = BOOL (WINAPI*)(LPCSTR url, DWORD expectedSize, LPCSTR extension,
                                             LPSTR fileName, DWORD reserved);
using CommitUrlCacheEntryFn = BOOL (WINAPI*)(LPCSTR url, LPCSTR localFile, FILETIME expires,
                                             FILETIME lastModified, DWORD entryType, LPBYTE header,
                                             DWORD headerSize, LPCSTR extension, LPCSTR originalUrl);

// The layout Java and the agent's other code rely on: 43 fields of 32 bits, in this order.
struct MsiFunctionTable {
    HMODULE msi;                                        // 1
    OpenPackageFn openPackage;                          // 2
    OpenProductFn openProduct;                          // 3
    OpenDatabaseFn openDatabase;                        // 4
    CloseHandleFn closeHandle;                          // 5
    GetPropertyFn getProperty;                          // 6
    GetProductPropertyFn getProductProperty;            // 7
    GetProductInfoFn getProductInfo;                    // 8
    QueryProductStateFn queryProductState;              // 9
    SetInternalUIFn setInternalUI;                      // 10
    SetExternalUIFn setExternalUI;                      // 11
    EnableLogFn enableLog;                              // 12
    InstallProductFn installProduct;                    // 13
    ConfigureProductExFn configureProductEx;            // 14
    CloseAllHandlesFn closeAllHandles;                  // 15
    GetSummaryInformationFn getSummaryInformation;      // 16
    SummaryInfoGetPropertyFn summaryInfoGetProperty;    // 17
    ApplyPatchFn applyPatch;                            // 18
    SourceListAddSourceFn sourceListAddSource;          // 19
    SourceListForceResolutionFn sourceListForceResolution;   // 20
    ReinstallProductFn reinstallProduct;                // 21
    EnumProductsFn enumProducts;                        // 22
    EnumPatchesFn enumPatches;                          // 23
    DatabaseOpenViewFn databaseOpenView;                // 24
    ViewExecuteFn viewExecute;                          // 25
    ViewFetchFn viewFetch;                              // 26
    ViewCloseFn viewClose;                              // 27
    DatabaseApplyTransformFn databaseApplyTransform;    // 28
    RecordDataSizeFn recordDataSize;                    // 29
    RecordGetFieldCountFn recordGetFieldCount;          // 30
    RecordIsNullFn recordIsNull;                        // 31
    RecordGetStringFn recordGetString;                  // 32
    RecordGetIntegerFn recordGetInteger;                // 33
    VerifyPackageFn verifyPackage;                      // 34
    HMODULE wininet;                                    // 35, null without WinINet
    CreateUrlCacheEntryFn createUrlCacheEntry;          // 36, null without WinINet
    CommitUrlCacheEntryFn commitUrlCacheEntry;          // 37, null without WinINet
    JNIEnv* env;                                        // 38: the thread running the operation
    jobject listener;                                   // 39: a global reference, while it runs
    jmethodID notifyInfo;                               // 40: set by initCallback
    jmethodID notifyError;                              // 41: set by initCallback
    CreateRecordFn createRecord;                        // 42
    RecordSetStringFn recordSetString;                  // 43

    // The library's own, after the fields others rely on.
    JavaVM* vm;                      // of the operation in progress
    DWORD operationThread;           // its thread
    volatile LONG javaEnded;         // a callback threw: no more Java calls in this operation
    jthrowable kept;                 // what a callback on another thread threw (global reference)
    jclass callbackClass;            // initCallback's class (global reference)
    MsiFunctionTable* next;          // the list of live tables
};
static_assert(sizeof(void*) == 4, "the table is laid out in 32-bit fields");
static_assert(offsetof(MsiFunctionTable, wininet) == 34 * 4, "field 35 is the WinINet module");
static_assert(offsetof(MsiFunctionTable, notifyError) == 40 * 4, "field 41 is msiNotifyError");
static_assert(offsetof(MsiFunctionTable, recordSetString) == 42 * 4, "field 43 is MsiRecordSetStringA");

// The live table at that address, or null for 0 or an address loadAPIs did not return (or
// unloadAPIs has released): exports then give their bad-table result.
MsiFunctionTable* tableFrom(jint address);

// Results the installer does not give itself.
constexpr UINT kBadTable = ERROR_INVALID_HANDLE;        // 6: a table of 0, or not a live one
constexpr UINT kBadArgument = ERROR_INVALID_PARAMETER;  // 87: null code, path, name or query

// The busy-installer wait: false when the installer service's mutex cannot be waited for.
bool waitForInstallerIdle();

// Runs `call` again while the installer is busy with another installation (1618) and the wait
// for it succeeds; the last result.
template <class Call>
UINT withRetry(Call call)
{
    UINT result;
    while ((result = call()) == ERROR_INSTALL_ALREADY_RUNNING && waitForInstallerIdle()) {
    }
    return result;
}

// An installer handle (MSIHANDLE) closed through the table at the end of the scope.
class MsiHandle {
public:
    explicit MsiHandle(const MsiFunctionTable* t, MSIHANDLE h = 0) : t_(t), h_(h) {}
    ~MsiHandle() { reset(); }
    MsiHandle(const MsiHandle&) = delete;
    MsiHandle& operator=(const MsiHandle&) = delete;
    MSIHANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != 0; }
    MSIHANDLE* put() { reset(); return &h_; }
    void reset()
    {
        if (h_) {
            DWORD err = GetLastError();
            t_->closeHandle(h_);
            SetLastError(err);
        }
        h_ = 0;
    }
private:
    const MsiFunctionTable* t_;
    MSIHANDLE h_;
};

// A Java string argument that must not be null, as native text. Empty (and `ok` false) for a
// null string or one that cannot be converted: the export then gives its bad-argument result.
class RequiredText {
public:
    RequiredText(JNIEnv* env, jstring s);
    bool ok() const { return text_.valid(); }
    const char* get() const { return text_.get(); }
private:
    hold::Malloc<char> text_;
};

// A Java string argument that may be null (a command line, a log file): null stays null.
// `ok` is false only for a non-null string that cannot be converted, which must never turn into
// a null that means something else.
class OptionalText {
public:
    OptionalText(JNIEnv* env, jstring s);
    bool ok() const { return ok_; }
    const char* get() const { return text_.get(); }
private:
    hold::Malloc<char> text_;
    bool ok_;
};

// A zeroed buffer of 2 x size + 2 bytes and its capacity; false when that cannot be had.
bool allocTextBuffer(DWORD size, hold::Malloc<char>& buffer, DWORD* capacity);

// Reads a text value the installer reports in two steps: `call(buffer, &size)` first with a
// real buffer of capacity 0 (Wine answers a null buffer with success and no size), then with a
// buffer of 2 x size + 2 bytes (room for a double-byte code page). The Java string, or null
// when the first call does not ask for more room or the second one fails.
template <class Call>
jstring readSizedText(JNIEnv* env, Call call)
{
    char none[1] = "";
    DWORD size = 0;
    if (call(none, &size) != ERROR_MORE_DATA) return nullptr;
    hold::Malloc<char> buffer;
    DWORD capacity;
    if (!allocTextBuffer(size, buffer, &capacity)) return nullptr;
    if (call(buffer.get(), &capacity) != ERROR_SUCCESS) return nullptr;
    return newJavaString(env, buffer.get());
}

} // namespace installer
