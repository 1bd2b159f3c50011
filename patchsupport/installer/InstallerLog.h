// The report channel of the shutdown and restart natives: lines handed to the static Java
// method logMessage(String) of the class that the native received.
#pragma once
#include <jni.h>

namespace installer {

// Calls logMessage with `text` (ASCII). A class without the method gets no line (the look-up
// error is cleared). Once a Java exception is pending (logMessage threw, or the JVM ran out of
// memory) no further line is passed on, and the exception stays for Java to see.
void callLogMessage(JNIEnv* env, jclass cls, const char* text);

// `format` is a short fixed text with one %d.
void callLogMessageFormatted(JNIEnv* env, jclass cls, const char* format, int number);

} // namespace installer
