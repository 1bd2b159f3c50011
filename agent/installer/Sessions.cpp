// MSIControlWin32: installer handles, properties, summary information, database views and
// records, package verification and the WinINet cache. None of these install anything.
//
// Results for a table that is not live (kBadTable) and a null string argument (kBadArgument):
// the installer's code where the export returns one, null for strings, false for booleans,
// the IOException with that code where the export throws; fetchRecord 0, getRecordFieldCount
// -1 and queryProductState INSTALLSTATE_INVALIDARG, as the installer answers itself for such
// arguments; closeAll 0 (nothing closed).
#include <com_corvane_hvx6283e_win32_MSIControlWin32.h>

#include "installer/MsiFunctionTable.h"
#include "jni/JniHandles.h"
#include "jni/JniValues.h"

#include <wininet.h>   // after windows.h, which it needs

using namespace installer;

namespace {

// MsiViewFetch hands out nonzero handles, so 0 can stand for "no row" in what fetchRecord returns
// to Java.
constexpr jint kNoRecord = 0;
// MsiRecordGetFieldCount answers 0xFFFFFFFF for an invalid handle, which becomes this same -1 when
// cast to jint, so Java sees one value for a bad table and a bad record.
constexpr jint kNoFieldCount = -1;
constexpr jint kNothingClosed = 0;
// The value is 0x80000000, or -2147483648 as an int. The installer reserves it for null, so no
// integer field can hold it as a real number.
constexpr int kNullInteger = static_cast<int>(MSI_NULL_INTEGER);   // also "not an integer"

// MsiOpenDatabaseA's persistence modes are pointer-sized constants.
const LPCSTR kOpenReadOnly = reinterpret_cast<LPCSTR>(0);     // MSIDBOPEN_READONLY
// The patch flag is added to a persistence mode. Read-only is 0, so the sum stays 32 and the patch
// is opened read-only.
const LPCSTR kOpenPatchFile = reinterpret_cast<LPCSTR>(32);   // MSIDBOPEN_PATCHFILE

// The question mark is filled from field 1 of the parameter record given to viewExecute. The order
// of the selected columns fixes kValueField: record fields count from 1, so Property is field 1
// and Value is field 2.
constexpr char kPropertyQuery[] = "SELECT `Property`, `Value` FROM `Property` WHERE `Property` = ?";
constexpr UINT kValueField = 2;

// Java keeps installer handles as jint. This undoes jni::toJint, so a handle has to pass through
// the pair unchanged.
MSIHANDLE toMsiHandle(jint h) { return jni::toHandle<MSIHANDLE>(h); }

// open...: the handle, or the IOException "<what> error: <code>" and 0.
template <class Open>
jint openHandle(JNIEnv* env, jint table, jstring text, const char* what, Open open)
{
    // The table is checked before the text is converted, so a call with both wrong reports
    // kBadTable.
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return throwIOException(env, "%s error: %d", what, static_cast<int>(kBadTable));
    RequiredText converted(env, text);
    if (!converted.ok()) return throwIOException(env, "%s error: %d", what, static_cast<int>(kBadArgument));
    MSIHANDLE h = 0;
    // The lambda may run several times while the installer is busy. The converted text and h live
    // outside it, so they stay valid across the attempts.
    UINT result = withRetry([&] { return open(*t, converted.get(), &h); });
    if (result != ERROR_SUCCESS) return throwIOException(env, "%s error: %d", what, static_cast<int>(result));
    // The raw handle now belongs to Java; nothing here closes it until Java passes it to close or
    // calls closeAll.
    return jni::toJint(h);
}

// A field of a record as text, of any length; null for a null field or a failure.
jstring recordText(JNIEnv* env, const MsiFunctionTable& t, MSIHANDLE record, UINT field)
{
    // MsiRecordGetString gives an empty string and ERROR_SUCCESS for a null field, so without this
    // test Java could not tell null from empty. MsiRecordIsNull is also true for a field the
    // record does not have, so a field number out of range ends here as null.
    if (t.recordIsNull(record, field)) return nullptr;
    return readSizedText(env, [&](char* buffer, DWORD* size) { return t.recordGetString(record, field, buffer, size); });
}

// Gives the failures of commitToInetCache one message form; ERROR_GEN_FAILURE, for example, reads
// "commit to cache error: 31".
void throwCommitError(JNIEnv* env, DWORD error)
{
    throwIOException(env, "commit to cache error: %d", static_cast<int>(error));
}

// Returns the installer's code as a number and throws nothing, so Java has to look at the result:
// 0 is ERROR_SUCCESS.
jint closeWithRetry(jint table, jint handle)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return static_cast<jint>(kBadTable);
    return static_cast<jint>(withRetry([&] { return t->closeHandle(toMsiHandle(handle)); }));
}

} // namespace

extern "C" {

// ---- Handles

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_openPackage(
    JNIEnv* env, jobject, jint table, jstring path)
{
    // Windows Installer lets a process have one package open at a time, so Java must close this
    // handle before it opens the next package. A failure reads, for example, "MsiOpenPackage
    // error: 1619" when the package file cannot be opened.
    return openHandle(env, table, path, "MsiOpenPackage", [](const MsiFunctionTable& t, const char* p, MSIHANDLE* h) {
        return t.openPackage(p, h);
    });
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_openProduct(
    JNIEnv* env, jobject, jint table, jstring code)
{
    // Takes a product code, not a path. The resulting handle is the one getProductProperty
    // expects.
    return openHandle(env, table, code, "MsiOpenProduct", [](const MsiFunctionTable& t, const char* c, MSIHANDLE* h) {
        return t.openProduct(c, h);
    });
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_openPatch(
    JNIEnv* env, jobject, jint table, jstring path)
{
    // A patch file is refused as an ordinary database, so it needs its own mode. The message names
    // MsiOpenDatabase just as openDatabase's does, so the text alone does not tell which export
    // failed.
    return openHandle(env, table, path, "MsiOpenDatabase", [](const MsiFunctionTable& t, const char* p, MSIHANDLE* h) {
        return t.openDatabase(p, kOpenPatchFile, h);
    });
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_openDatabase(
    JNIEnv* env, jobject, jint table, jstring path)
{
    // Read-only mode means that changes made through the handle, such as those of
    // databaseApplyTransform, are never written back to the file.
    return openHandle(env, table, path, "MsiOpenDatabase", [](const MsiFunctionTable& t, const char* p, MSIHANDLE* h) {
        return t.openDatabase(p, kOpenReadOnly, h);
    });
}

// Serves every kind of handle these exports give Java: packages, products, databases, views and
// records. MsiCloseHandle has to be called on the thread that created the handle.
JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_close(JNIEnv*, jobject, jint table, jint handle)
{
    return closeWithRetry(table, handle);
}

// MsiCloseAllHandles closes what the calling thread has open, including handles whose numbers Java
// still holds. Those numbers must not be used afterwards.
JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_closeAll(JNIEnv*, jobject, jint table)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return kNothingClosed;
    return static_cast<jint>(withRetry([&] { return t->closeAllHandles(); }));
}

// ---- Properties

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_getProperty(
    JNIEnv* env, jobject, jint table, jint database, jstring name)
{
    // Reads the Property table directly, since a bare database handle has no install session to
    // ask. Each failure on the way gives null, the same answer as a missing property.
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return nullptr;
    RequiredText property(env, name);
    if (!property.ok()) return nullptr;
    // The name goes in as the query's parameter, never into its text.
    MsiHandle parameters(t, t->createRecord(1));
    // createRecord(1) makes room for the query's single question mark, and field 1 is what that
    // mark reads. A record handle of 0 means that creation failed.
    if (!parameters || t->recordSetString(parameters.get(), 1, property.get()) != ERROR_SUCCESS) return nullptr;
    MsiHandle view(t);
    if (t->databaseOpenView(toMsiHandle(database), kPropertyQuery, view.put()) != ERROR_SUCCESS) return nullptr;
    jstring value = nullptr;
    // The view has to be executed before a row can be fetched. The parameter record must stay open
    // until then, because it supplies the property name.
    if (t->viewExecute(view.get(), parameters.get()) == ERROR_SUCCESS) {
        MsiHandle record(t);
        // Property is the table's key, so one fetch is enough. For "ProductVersion" the row has
        // that name in field 1 and the version in field 2; without such a row the fetch fails and
        // value stays null.
        if (t->viewFetch(view.get(), record.put()) == ERROR_SUCCESS)
            value = recordText(env, *t, record.get(), kValueField);
    }
    // Reached after a failed execute or an empty result too. The value is already a Java string,
    // so closing the view cannot disturb it.
    t->viewClose(view.get());
    return value;
}

// Asks a session, as opened by openPackage, for the current value, which may differ from the one
// in the Property table. MsiGetProperty treats an undefined property as empty with ERROR_SUCCESS,
// so a missing name is no error here.
JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_getPackageProperty(
    JNIEnv* env, jobject, jint table, jint install, jstring name)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return nullptr;
    RequiredText property(env, name);
    if (!property.ok()) return nullptr;
    return readSizedText(env, [&](char* buffer, DWORD* size) {
        return t->getProperty(toMsiHandle(install), property.get(), buffer, size);
    });
}

// Needs the handle from openProduct; the value comes from that product's database, not from a
// running session.
JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_getProductProperty(
    JNIEnv* env, jobject, jint table, jint product, jstring name)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return nullptr;
    RequiredText property(env, name);
    if (!property.ok()) return nullptr;
    return readSizedText(env, [&](char* buffer, DWORD* size) {
        return t->getProductProperty(toMsiHandle(product), property.get(), buffer, size);
    });
}

// Works from the product code alone, so Java needs no open handle. Both converted strings outlive
// readSizedText, which may call the lambda more than once.
JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_getProductInfo(
    JNIEnv* env, jobject, jint table, jstring code, jstring name)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return nullptr;
    RequiredText product(env, code);
    if (!product.ok()) return nullptr;
    RequiredText property(env, name);
    if (!property.ok()) return nullptr;
    return readSizedText(env, [&](char* buffer, DWORD* size) {
        return t->getProductInfo(product.get(), property.get(), buffer, size);
    });
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_queryProductState(
    JNIEnv* env, jobject, jint table, jstring code)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return INSTALLSTATE_INVALIDARG;
    RequiredText product(env, code);
    if (!product.ok()) return INSTALLSTATE_INVALIDARG;
    // The result is a state, not an error code, and may be negative: INSTALLSTATE_UNKNOWN is -1
    // and INSTALLSTATE_INVALIDARG is -2, while an installed product gives INSTALLSTATE_DEFAULT, 5.
    return t->queryProductState(product.get());
}

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_getSummaryInfoProperty(
    JNIEnv* env, jobject, jint table, jint database, jint property)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return nullptr;
    MsiHandle summary(t);
    // The path is null because the open database names the source. An update count of 0 asks for
    // read access, so no property can be changed through this handle.
    if (t->getSummaryInformation(toMsiHandle(database), nullptr, 0, summary.put()) != ERROR_SUCCESS) return nullptr;
    // Numbers and dates answer at once with ERROR_SUCCESS: only text asks for room.
    return readSizedText(env, [&](char* buffer, DWORD* size) {
        // The installer wants places for the type, the number and the date whatever the property
        // is. They are set afresh in every call and dropped afterwards; just the text buffer
        // reaches Java.
        UINT type = VT_LPSTR;
        INT number = 0;
        FILETIME time = {};
        return t->summaryInfoGetProperty(summary.get(), static_cast<UINT>(property), &type, &number, &time, buffer, size);
    });
}

// ---- Views and records

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_openDatabaseView(
    JNIEnv* env, jobject, jint table, jint database, jstring query)
{
    // The order for Java is openDatabaseView, executeView, fetchRecord until it gives 0,
    // closeView, then close for the view handle. Errors have openHandle's form, for example
    // "MsiDatabaseOpenView error: 1615" for bad query syntax, but the call is made once, without
    // withRetry.
    const char* what = "MsiDatabaseOpenView";
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return throwIOException(env, "%s error: %d", what, static_cast<int>(kBadTable));
    // Java's query runs as Java wrote it: running it is this export's job.
    RequiredText sql(env, query);
    if (!sql.ok()) return throwIOException(env, "%s error: %d", what, static_cast<int>(kBadArgument));
    MSIHANDLE view = 0;
    UINT result = t->databaseOpenView(toMsiHandle(database), sql.get(), &view);
    if (result != ERROR_SUCCESS) return throwIOException(env, "%s error: %d", what, static_cast<int>(result));
    return jni::toJint(view);
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_executeView(
    JNIEnv*, jobject, jint table, jint view)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return JNI_FALSE;
    // The 0 stands for no parameter record, so a query with question marks gets no values through
    // this export.
    return t->viewExecute(toMsiHandle(view), 0) == ERROR_SUCCESS ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_fetchRecord(
    JNIEnv*, jobject, jint table, jint view)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return kNoRecord;
    MSIHANDLE record = 0;
    // The end of the rows and a real error both give 0, so Java cannot tell them apart. Every
    // record fetched is a new handle that Java must close.
    if (t->viewFetch(toMsiHandle(view), &record) != ERROR_SUCCESS) return kNoRecord;
    return jni::toJint(record);
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_closeView(
    JNIEnv*, jobject, jint table, jint view)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return static_cast<jint>(kBadTable);
    // Ends the view's execution so that it can be executed again. It does not release the view
    // handle, which still needs close.
    return static_cast<jint>(t->viewClose(toMsiHandle(view)));
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_databaseApplyTransform(
    JNIEnv* env, jobject, jint table, jint database, jstring path, jint errorConditions)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return static_cast<jint>(kBadTable);
    RequiredText transform(env, path);
    if (!transform.ok()) return static_cast<jint>(kBadArgument);
    // errorConditions is a set of MSITRANSFORM_ERROR bits naming the mismatches the installer
    // should ignore, such as adding a row that already exists. With 0 none is ignored.
    return static_cast<jint>(t->databaseApplyTransform(toMsiHandle(database), transform.get(), errorConditions));
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_getRecordFieldCount(
    JNIEnv*, jobject, jint table, jint record)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return kNoFieldCount;
    return static_cast<jint>(t->recordGetFieldCount(toMsiHandle(record)));
}

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_getRecordString(
    JNIEnv* env, jobject, jint table, jint record, jint field)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return nullptr;
    // Data fields count from 1; field 0 is the record's format string.
    return recordText(env, *t, toMsiHandle(record), static_cast<UINT>(field));
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_getRecordInteger(
    JNIEnv* env, jobject, jint table, jint record, jint field)
{
    MsiFunctionTable* t = tableFrom(table);
    // A dead table is folded into the null-integer value, so the single test below covers it, a
    // null field and text that is not a number.
    int value = t ? t->recordGetInteger(toMsiHandle(record), static_cast<UINT>(field)) : kNullInteger;
    if (value == kNullInteger) return throwIOException(env, "MsiRecordGetInteger failed, field=%d", static_cast<int>(field));
    return value;
}

// ---- Packages and the URL cache

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_isValidPackage(
    JNIEnv* env, jobject, jint table, jstring path)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return JNI_FALSE;
    RequiredText package(env, path);
    if (!package.ok()) return JNI_FALSE;
    // Any code but ERROR_SUCCESS counts as not valid, including a busy answer that outlasts the
    // retries.
    return withRetry([&] { return t->verifyPackage(package.get()); }) == ERROR_SUCCESS ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_commitToInetCache(
    JNIEnv* env, jobject, jint table, jstring url, jstring localFile)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) {
        throwCommitError(env, kBadTable);
        return;
    }
    // Without WinINet there is no cache to fill: the call does nothing and throws nothing, so Java
    // sees the same as after a commit.
    if (!t->wininet) return;
    RequiredText name(env, url);
    RequiredText local(env, localFile);
    if (!name.ok() || !local.ok()) {
        throwCommitError(env, kBadArgument);
        return;
    }
    char cacheFile[MAX_PATH] = "";
    DWORD error = ERROR_SUCCESS;
    // Kept apart from error because GetLastError can be 0 after a failed step. In that case
    // ERROR_GEN_FAILURE, 31, is thrown.
    bool failed = true;
    // The entry is built in three steps: reserve a file name in the cache, copy the package there,
    // then commit the file under the URL. The expected size of 0 means unknown.
    if (!t->createUrlCacheEntry(name.get(), 0, "MSI", cacheFile, 0)) {
        error = GetLastError();
    } else if (!CopyFileA(local.get(), cacheFile, FALSE)) {
        // The error is read before DeleteFileA, which could overwrite it. FALSE lets CopyFileA
        // replace the file already reserved under that name.
        error = GetLastError();
        DeleteFileA(cacheFile);   // what CreateUrlCacheEntryA reserved, or a partial copy
    } else if (!t->commitUrlCacheEntry(name.get(), cacheFile, FILETIME{}, FILETIME{}, NORMAL_CACHE_ENTRY,
                                       nullptr, 0, "MSI", nullptr)) {
        error = GetLastError();
        // Without a committed entry the cache does not know the copy, so it would stay on disk
        // unowned.
        DeleteFileA(cacheFile);
    } else {
        // From here the file belongs to the cache and must not be deleted.
        failed = false;
    }
    // A step that failed without saying why is still a failure.
    if (failed) throwCommitError(env, error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
}

} // extern "C"
