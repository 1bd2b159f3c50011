// MSIControlWin32: products' source lists (machine-wide or the calling user's), and the product
// and patch queries. These run beside installs, through the busy-installer retry.
#include <com_corvane_hvx6283e_win32_MSIControlWin32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "installer/MsiFunctionTable.h"
#include "jni/JniValues.h"

using namespace installer;

namespace {

constexpr DWORD kProductCodeChars = 39;   // a 38-character code and its terminator
// Room for the first attempt in enumPatches; a longer list is read again into a heap buffer.
constexpr DWORD kTransformsChars = 256;
constexpr DWORD kWin9xUserNameChars = 64;

using Text = hold::Malloc<char>;

// "<domain>\<account>" of the calling thread's token (or the process token without one) into
// *name (GlobalAlloc'ed, the caller frees it). ERROR_SUCCESS, or the error of the step that
// failed, after its line where it has one.
DWORD getTokenUserName(hold::Global& name)
{
    hold::Handle token;
    // A thread that impersonates a user has its own token, and that user is the one wanted. The
    // process token is tried when the thread's cannot be opened.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD error = GetLastError();
        std::printf("OpenThreadToken Error %u\n", static_cast<unsigned>(error));
        return error;
    }
    DWORD size = 0;
    // The call with no buffer is meant to fail with ERROR_INSUFFICIENT_BUFFER and report the size.
    // Any other outcome, even success, leaves nothing to allocate for.
    DWORD error = GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size) ? ERROR_SUCCESS : GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) {
        std::printf("GetTokenInformation Error %u\n", static_cast<unsigned>(error));
        return error != ERROR_SUCCESS ? error : ERROR_INVALID_DATA;   // no size: no user to name
    }
    hold::Global info(GlobalAlloc(GPTR, size));
    if (!info) return ERROR_NOT_ENOUGH_MEMORY;
    if (!GetTokenInformation(token.get(), TokenUser, info.get(), size, &size)) {
        error = GetLastError();
        std::printf("GetTokenInformation Error %u\n", static_cast<unsigned>(error));
        return error;
    }
    // The SID lies inside the info block, so info has to stay allocated until the last
    // LookupAccountSidA call.
    PSID sid = static_cast<TOKEN_USER*>(info.get())->User.Sid;
    if (!sid) return ERROR_INVALID_SID;
    DWORD accountChars = 0, domainChars = 0;
    SID_NAME_USE use;
    // Another sizing call: it sets both character counts, terminators included, for the two
    // buffers below.
    error = LookupAccountSidA(nullptr, sid, nullptr, &accountChars, nullptr, &domainChars, &use) ? ERROR_SUCCESS
                                                                                                 : GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) {
        std::printf("LookupAccountSid Error %u\n", static_cast<unsigned>(error));
        return error != ERROR_SUCCESS ? error : ERROR_NONE_MAPPED;
    }
    hold::Global account(GlobalAlloc(GPTR, accountChars));
    hold::Global domain(GlobalAlloc(GPTR, domainChars));
    if (!account || !domain) return ERROR_NOT_ENOUGH_MEMORY;
    if (!LookupAccountSidA(nullptr, sid, static_cast<char*>(account.get()), &accountChars,
                           static_cast<char*>(domain.get()), &domainChars, &use)) {
        error = GetLastError();
        std::printf("LookupAccountSid Error %u\n", static_cast<unsigned>(error));
        return error;
    }
    // The lengths the lookup reported, never more than it had room for.
    size_t accountLength = strnlen(static_cast<char*>(account.get()), GlobalSize(account.get()));
    size_t domainLength = strnlen(static_cast<char*>(domain.get()), GlobalSize(domain.get()));
    // The 2 extra bytes are for the backslash and the terminator. "DOMAIN" and "user" need 6 + 4 +
    // 2 = 12: the backslash goes to index 6, the account to 7 through 10, and index 11 keeps the
    // zero that GPTR put there.
    hold::Global joined(GlobalAlloc(GPTR, domainLength + accountLength + 2));
    if (!joined) return ERROR_NOT_ENOUGH_MEMORY;
    char* out = static_cast<char*>(joined.get());
    std::memcpy(out, domain.get(), domainLength);
    out[domainLength] = '\\';
    std::memcpy(out + domainLength + 1, account.get(), accountLength);
    // Set at the very end, so after a failure the caller's holder is as it was.
    name = std::move(joined);
    return ERROR_SUCCESS;
}

// The user whose source list the call is for: none (the machine-wide list) unless Java asked
// for the current user's. A per-user call without a user name fails with the step's error,
// never falling back to the machine-wide list.
struct SourceListUser {
    hold::Global tokenName;
    char win9xName[kWin9xUserNameChars] = "";
    // Points into tokenName or win9xName, so it is valid no longer than this object. Null means
    // the machine-wide list, which is why callers must check the returned error before using it.
    const char* name = nullptr;

    // Gives the name as domain and account. On failure name stays null and the error is returned
    // for the caller to stop on.
    DWORD fromToken(bool printName)
    {
        DWORD error = getTokenUserName(tokenName);
        name = static_cast<const char*>(tokenName.get());
        if (printName) std::printf("native user: %s\n", name ? name : "(null)");
        return error;
    }
    DWORD fromUserName()
    {
        // On input the size counts the terminator, so 63 characters fit; a longer name makes
        // GetUserNameA fail and its error is returned. The result is the bare account, without a
        // domain.
        DWORD size = kWin9xUserNameChars;
        if (!GetUserNameA(win9xName, &size)) return GetLastError();
        name = win9xName;
        return ERROR_SUCCESS;
    }
};

// Decides just how the user name is obtained; it has no effect unless forCurrentUser is set.
enum class Route { NT, Win9x };

jint addSource(JNIEnv* env, jint table, jstring code, jstring source, jboolean forCurrentUser, Route route)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return static_cast<jint>(kBadTable);
    RequiredText product(env, code);
    RequiredText where(env, source);
    if (!product.ok() || !where.ok()) return static_cast<jint>(kBadArgument);
    // Declared outside the if because the retried call below still reads user.name from it.
    SourceListUser user;
    if (forCurrentUser) {
        DWORD error = route == Route::NT ? user.fromToken(true) : user.fromUserName();
        if (error != ERROR_SUCCESS) return static_cast<jint>(error);
    }
    // The user name is settled once, before the retries, so every attempt addresses the same list.
    // The 0 is a reserved argument.
    return static_cast<jint>(withRetry([&] { return t->sourceListAddSource(product.get(), user.name, 0, where.get()); }));
}

// Makes the installer search the product's source list the next time it needs a source, instead of
// going first to the last one used. The user is chosen as in addSource, but the name is not
// printed.
jint forceResolution(JNIEnv* env, jint table, jstring code, jboolean forCurrentUser, Route route)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return static_cast<jint>(kBadTable);
    RequiredText product(env, code);
    if (!product.ok()) return static_cast<jint>(kBadArgument);
    SourceListUser user;
    if (forCurrentUser) {
        DWORD error = route == Route::NT ? user.fromToken(false) : user.fromUserName();
        if (error != ERROR_SUCCESS) return static_cast<jint>(error);
    }
    return static_cast<jint>(withRetry([&] { return t->sourceListForceResolution(product.get(), user.name, 0); }));
}

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_addSource(
    JNIEnv* env, jobject, jint table, jstring code, jstring source, jboolean forCurrentUser)
{
    return addSource(env, table, code, source, forCurrentUser, Route::NT);
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_addSourceWin9x(
    JNIEnv* env, jobject, jint table, jstring code, jstring source, jboolean forCurrentUser)
{
    // Shares addSource with the NT export; for the current user the name comes from GetUserNameA
    // and carries no domain.
    return addSource(env, table, code, source, forCurrentUser, Route::Win9x);
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_sourceListForceResolution(
    JNIEnv* env, jobject, jint table, jstring code, jboolean forCurrentUser)
{
    return forceResolution(env, table, code, forCurrentUser, Route::NT);
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_sourceListForceResolutionWin9x(
    JNIEnv* env, jobject, jint table, jstring code, jboolean forCurrentUser)
{
    return forceResolution(env, table, code, forCurrentUser, Route::Win9x);
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_isProductInstalled(
    JNIEnv* env, jobject, jint table, jstring code)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return JNI_FALSE;
    RequiredText product(env, code);
    if (!product.ok()) return JNI_FALSE;
    // MsiEnumProducts expects indexes from 0 in steps of 1. The loop ends at a match or at the
    // first code other than success, normally ERROR_NO_MORE_ITEMS, so an enumeration error also
    // reads as not installed.
    for (DWORD index = 0;; ++index) {
        char listed[kProductCodeChars] = "";
        // The same index again while the installer is busy.
        if (withRetry([&] { return t->enumProducts(index, listed); }) != ERROR_SUCCESS) return JNI_FALSE;
        listed[kProductCodeChars - 1] = '\0';
        // Product codes are hexadecimal, so the same code may be written in upper or lower case.
        if (_stricmp(listed, product.get()) == 0) return JNI_TRUE;
    }
}

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_enumPatches(
    JNIEnv* env, jobject, jint table, jstring code, jint index)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return nullptr;
    RequiredText product(env, code);
    if (!product.ok()) return nullptr;
    char patch[kProductCodeChars] = "";
    char transforms[kTransformsChars] = "";
    DWORD size = kTransformsChars;
    UINT result = withRetry([&] {
        // The installer overwrites size with what it needs or wrote, so each attempt has to start
        // from the real capacity again.
        size = kTransformsChars;
        return t->enumPatches(product.get(), static_cast<DWORD>(index), patch, transforms, &size);
    });
    if (result == ERROR_MORE_DATA) {
        // A longer transform list: again with the room the installer asked for.
        if (size >= MAXDWORD) return nullptr;
        // The reported length leaves out the terminator: 300 characters need 301 bytes. The check
        // above keeps the addition from wrapping to 0.
        const DWORD needed = size + 1;
        Text longer(static_cast<char*>(std::calloc(needed, 1)));
        if (!longer) return nullptr;
        // The transforms are not given to Java, but the installer needs room for them before it
        // reports success.
        result = withRetry([&] {
            size = needed;
            return t->enumPatches(product.get(), static_cast<DWORD>(index), patch, longer.get(), &size);
        });
    }
    // The end of the list and an error both give null, so Java can count index up from 0 until
    // null comes back.
    if (result != ERROR_SUCCESS) return nullptr;
    patch[kProductCodeChars - 1] = '\0';
    return newJavaString(env, patch);
}

} // extern "C"
