// FontFileObject.addFontNative: makes the fonts of a file available to the running system and
// tells the top-level windows that the font table changed.
#include <com_corvane_hvx6283e_win32_FontFileObject.h>

#include <windows.h>

#include "holders/Holders.h"
#include "jni/JniValues.h"

namespace {

// The longest a window that stopped handling messages holds the broadcast up.
constexpr UINT kBroadcastTimeoutMs = 5000;

} // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_FontFileObject_addFontNative(JNIEnv* env, jobject,
                                                                                       jstring fontFile)
{
    if (!fontFile) return JNI_FALSE;
    hold::Malloc<char> name(getNativeName(env, fontFile));
    if (!name) return JNI_FALSE;
    int added = AddFontResourceA(name.get());
    if (added == 0) return JNI_FALSE;
    // A plain SendMessageA would wait for ever behind one hung window.
    DWORD_PTR answer = 0;
    SendMessageTimeoutA(HWND_BROADCAST, WM_FONTCHANGE, 0, 0, SMTO_ABORTIFHUNG, kBroadcastTimeoutMs, &answer);
    return JNI_TRUE;
}

} // extern "C"
