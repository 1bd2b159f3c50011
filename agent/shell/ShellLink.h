// What the two shortcut classes share: the link file name as IPersistFile takes it, the shell's
// link object, and text properties between Java fields and the link's fixed buffers.
#pragma once
#include <jni.h>
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "holders/Holders.h"
#include "holders/JniHolders.h"
#include "jni/JniValues.h"

namespace shell {

using Text = hold::Malloc<char>;

// The link file name in UTF-16 units, terminator included.
constexpr int kLinkNameUnits = MAX_PATH;   // 260
// Every text read from a link lands in a buffer of this many bytes, terminator included.
constexpr int kPropertyBuffer = 1024;

// The Java string as ANSI text, then in UTF-16 into `wide`. S_OK; E_INVALIDARG for null;
// E_OUTOFMEMORY when it cannot be converted or names no file (getNativeName refuses it);
// 0x800700CE (ERROR_FILENAME_EXCED_RANGE) for a name that does not fit: never cut, since a cut
// name is another file.
HRESULT linkFileName(JNIEnv* env, jstring name, WCHAR (&wide)[kLinkNameUnits]);

// A String field as native text: E_INVALIDARG for null, E_OUTOFMEMORY when it cannot be
// converted (or the JVM raised an error).
HRESULT stringField(JNIEnv* env, jobject self, jfieldID field, Text& out);

// The shell's link object (in-process, ANSI interface).
HRESULT createShellLink(hold::Com<IShellLinkA>& link);

// The link object with `file` loaded through its IPersistFile, read only.
HRESULT loadShellLink(const WCHAR* file, hold::Com<IShellLinkA>& link, hold::Com<IPersistFile>& persist);

// Stores a text that a Get call left in `buffer` (kPropertyBuffer bytes) as a new Java string.
// False when the JVM raised an error.
bool storeText(JNIEnv* env, jobject self, jfieldID field, char (&buffer)[kPropertyBuffer]);

// One text property: `get(buffer, capacity)` fills the buffer, which is then terminated at its
// last byte (the shell fills it whole, unterminated, with a longer text), and the text goes to
// the field. The call's HRESULT; E_OUTOFMEMORY, with the JVM's error pending, when storing failed.
template <class Get>
HRESULT readText(JNIEnv* env, jobject self, jfieldID field, Get get)
{
    char buffer[kPropertyBuffer];
    buffer[0] = '\0';
    HRESULT hr = get(buffer, kPropertyBuffer);
    if (FAILED(hr)) return hr;
    return storeText(env, self, field, buffer) ? hr : E_OUTOFMEMORY;
}

// The target path (no path flags; the find data is not used).
HRESULT readPath(JNIEnv* env, jobject self, jfieldID field, IShellLinkA* link);

// Icon file into `pathField`, index into `indexField`.
HRESULT readIcon(JNIEnv* env, jobject self, jfieldID pathField, jfieldID indexField, IShellLinkA* link);

} // namespace shell
