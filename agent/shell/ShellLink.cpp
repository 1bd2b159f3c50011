/*
 * Moves text between Java strings and a shell link's COM interfaces, reporting through HRESULTs.
 * Names and fields go through native ANSI text on the way in; on the way out, readPath and
 * readIcon pass a getter to readText, which ends in storeText. COM must already be initialised on
 * the calling thread before a link is created or loaded.
 */
#include "shell/ShellLink.h"

namespace shell {

HRESULT linkFileName(JNIEnv* env, jstring name, WCHAR (&wide)[kLinkNameUnits])
{
    if (!name) return E_INVALIDARG;
    Text text(getNativeName(env, name));
    if (!text) return E_OUTOFMEMORY;
    // Length -1 converts the terminator too, so 259 units of name fit in the 260 and one more
    // fails.
    if (MultiByteToWideChar(CP_ACP, 0, text.get(), -1, wide, kLinkNameUnits) == 0) {
        DWORD error = GetLastError();
        return HRESULT_FROM_WIN32(error == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE : error);
    }
    return S_OK;
}

HRESULT stringField(JNIEnv* env, jobject self, jfieldID field, Text& out)
{
    hold::LocalRef<jstring> value(env, static_cast<jstring>(env->GetObjectField(self, field)));
    if (!value) return E_INVALIDARG;
    out.reset(getNativeString(env, value.get()));
    return out ? S_OK : E_OUTOFMEMORY;
}

HRESULT createShellLink(hold::Com<IShellLinkA>& link)
{
    return CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA, link.putVoid());
}

HRESULT loadShellLink(const WCHAR* file, hold::Com<IShellLinkA>& link, hold::Com<IPersistFile>& persist)
{
    HRESULT hr = createShellLink(link);
    if (SUCCEEDED(hr)) hr = link->QueryInterface(IID_IPersistFile, persist.putVoid());
    if (SUCCEEDED(hr)) hr = persist->Load(file, STGM_READ);
    return hr;
}

bool storeText(JNIEnv* env, jobject self, jfieldID field, char (&buffer)[kPropertyBuffer])
{
    buffer[kPropertyBuffer - 1] = '\0';
    hold::LocalRef<jstring> value(env, newJavaString(env, buffer));
    // A pending Java exception forbids the SetObjectField call below.
    if (env->ExceptionCheck()) return false;
    env->SetObjectField(self, field, value.get());
    return true;
}

HRESULT readPath(JNIEnv* env, jobject self, jfieldID field, IShellLinkA* link)
{
    return readText(env, self, field, [link](char* buffer, int capacity) {
        WIN32_FIND_DATAA found;
        return link->GetPath(buffer, capacity, &found, 0);
    });
}

HRESULT readIcon(JNIEnv* env, jobject self, jfieldID pathField, jfieldID indexField, IShellLinkA* link)
{
    int index = 0;
    HRESULT hr = readText(env, self, pathField, [link, &index](char* buffer, int capacity) {
        return link->GetIconLocation(buffer, capacity, &index);
    });
    // The getter has filled index by now. It is stored only after the path was, so a failure
    // leaves the index field untouched and makes no JNI call with an exception pending.
    if (SUCCEEDED(hr)) env->SetIntField(self, indexField, index);
    return hr;
}

} // namespace shell
