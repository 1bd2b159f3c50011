// SharedFileWin32.installShared: shared files need no native installation step on Windows.
#include <com_corvane_hvx6283e_win32_SharedFileWin32.h>

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_SharedFileWin32_installShared(JNIEnv*, jobject, jint)
{
    return JNI_TRUE;
}

} // extern "C"
