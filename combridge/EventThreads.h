// The threads that COM events arrive on, as the JVM sees them: attached (as daemons) when
// the first event arrives, and detached again when the thread ends.
#pragma once
#include <jni.h>

namespace vlt {

// The calling thread's environment, the thread attached first where it is not yet; null
// when it cannot be attached.
JNIEnv* eventThreadEnv();

// The DLL entry point's part: at process attach and detach, and as a thread ends (a thread
// this library attached is detached, what an event left pending on it cleared first).
void eventThreadsStart();
void eventThreadEnds();
void eventThreadsStop();

} // namespace vlt
