// Helpers shared by the file-control sources (agent/files): the platform query and the
// fixed 260-byte text buffers handed to Windows.
#pragma once
#include <jni.h>
#include <windows.h>

namespace files {

// Every fixed text buffer of the file exports: MAX_PATH bytes, terminator included.
constexpr UINT kTextBuffer = MAX_PATH;

// GetVersionExA with the classic 148-byte OSVERSIONINFOA; false when Windows refused.
bool queryVersionInfo(OSVERSIONINFOA& info);

// True when a call into a kTextBuffer-byte buffer that returns a length wrote all of its text
// (0 is failure; kTextBuffer or more is the size it would have needed).
inline bool fitsTextBuffer(UINT reported) { return reported > 0 && reported < kTextBuffer; }

// A Java string of a kTextBuffer-byte buffer that a Windows call filled, or the empty string
// when it did not (`filled` false): never an unfilled or cut buffer.
jstring fixedBufferToJava(JNIEnv* env, char* buffer, bool filled);

} // namespace files
