/*
 * Fills the Windows version record and turns fixed text buffers into Java strings, forcing a
 * terminator before conversion.
 */
#include "files/FileCommon.h"

#include "jni/JniValues.h"

namespace files {

bool queryVersionInfo(OSVERSIONINFOA& info)
{
    ZeroMemory(&info, sizeof info);
    // GetVersionExA requires the size to be set before the call.
    info.dwOSVersionInfoSize = sizeof info;
    return GetVersionExA(&info) != FALSE;
}

jstring fixedBufferToJava(JNIEnv* env, char* buffer, bool filled)
{
    if (!filled) buffer[0] = '\0';
    buffer[kTextBuffer - 1] = '\0';
    return newJavaString(env, buffer);
}

} // namespace files
