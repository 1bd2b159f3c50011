// The process's one metabase connection: the admin base object, its root key opened for
// reading and writing, and the mutex that the thread holding the connection owns. The buffers
// are shared by every call of the connection, so a result is valid until the next call.
#pragma once
#include <windows.h>
#include <iadmw.h>

namespace metabase {

// Bytes of value data offered to the metabase. The data buffer has two zero units more, which
// the metabase never sees, so text that fills the offered bytes still ends inside the buffer.
constexpr DWORD DATA_OFFERED = 131072;

extern WCHAR nameBuffer[METADATA_MAX_NAME_LEN];   // key names from EnumKeys
extern BYTE dataBuffer[DATA_OFFERED + 4];         // value data, both ways

// The connection of the calling thread: null when no connection is open or another thread
// holds it.
IMSAdminBaseW* adminOfThisThread();
METADATA_HANDLE rootHandle();

// Waits for the connection mutex and opens the connection for the calling thread (again: true
// at once). False, with nothing held, when it cannot be opened.
bool openConnection();
// Closes the calling thread's connection and frees the mutex; false when it holds none.
bool closeConnection();

// DLL attach and detach. On a detach by FreeLibrary the admin object of an open connection is
// released; at process exit nothing is touched (COM and the object's server may be gone).
void libraryLoaded();
void libraryUnloading(bool processExit);

} // namespace metabase
