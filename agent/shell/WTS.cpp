// WTS.hasTerminalServicesNative: the agent library's terminal-services probe, for Java.
#include <com_corvane_hvx6283e_win32_WTS.h>

#include "files/TerminalServices.h"

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_WTS_hasTerminalServicesNative(JNIEnv*, jclass)
{
    return detectTerminalServices() == 1 ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"
