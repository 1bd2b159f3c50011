// The fault catalogue: every Windows function the three libraries import or look up at run
// time, with what it gives when it fails, or why the sweeps do not fail it. A library that
// imports a function missing here fails the fault sweep, naming it.
#include "Faults.h"

#include <lmerr.h>
#include <msi.h>
#include <msiquery.h>
#include <map>

namespace rel {

namespace {

using K = FaultRule;

// ERROR_NOT_ENOUGH_MEMORY is 8. Where it stands in a row decides how a caller meets it: in the
// fourth column, as for CreateEventW, it is the last error behind a null result; in the third, as
// for SetEntriesInAclA, it is the result itself, because that function returns its error code.
constexpr DWORD kNoMemory = ERROR_NOT_ENOUGH_MEMORY;
// ERROR_ACCESS_DENIED is 5. The registry rows and most installer rows hold it in the third column,
// since those functions return the code and callers do not ask GetLastError for it. Rows of kind
// False hold it in the fourth, next to a result of zero.
constexpr DWORD kDenied = ERROR_ACCESS_DENIED;
// The HRESULT spelled as an unsigned number, so that it fits a DWORD column without a cast; the
// SDK's own E_OUTOFMEMORY is a signed, negative value. The upper half 0x8007 marks a wrapped Win32
// error and the lower half 0x000E is 14, ERROR_OUTOFMEMORY, which is not the 8 of kNoMemory. Use
// this one in Hresult rows and kNoMemory where a Win32 code is expected.
constexpr DWORD kE_OUTOFMEMORY = 0x8007000E;
// The unspecific failure, for the two Hresult rows GetAssemblyMDImport and GetCORSystemDirectory.
// The top bit is set, so the value is negative when read as an HRESULT and FAILED() sees it; a
// positive number here would pass for success.
constexpr DWORD kE_FAIL = 0x80004005;

const char kRelease[] = "a release: failing it would only leak for real what the caller gave back";
// Goes with calls whose callers have no failure to handle, such as GetCurrentProcess,
// GetTickCount, lstrlenA and memcpy. Before giving this reason to a new row, check that the
// function has no documented failure result; if it has one, the row needs a kind other than Never
// and a value to return.
const char kPure[] = "cannot fail (a query of the caller's own state, a pure computation)";
// Besides msvcrt functions such as _initterm and _lock, this covers the kernel32 calls
// GetModuleHandleW and VirtualProtect. The A form, GetModuleHandleA, has a failing row of its own,
// so the two spellings must not be merged.
const char kRuntime[] = "the C runtime's or the compiler runtime's own";
// Covers the critical sections, the semaphore calls and TlsFree, TlsGetValue and TlsSetValue.
// TlsAlloc is not among them: it has a failing row that returns TLS_OUT_OF_INDEXES.
const char kLock[] = "locks and thread storage of the runtime";
// For __mb_cur_max and _iob, which a library imports by name like a function although the import
// leads to a variable. There is no call to make fail, but the names still need rows, because a
// lookup cannot tell them from a function that was forgotten.
const char kData[] = "data, no function";
// For the stdio writers fflush, fputc, fputs, fwrite and vfprintf. _read and _close are not here;
// their rows give kRuntime as the reason.
const char kOutput[] = "standard output: a failed write has no result of the caller's";

// The columns are name, kind, returned value, last error, argument bytes and reason. Never rows
// hold three zeros and a reason; the others hold a null reason. False yields zero, whether that
// means FALSE, a null pointer or a length of 0. Invalid is for CreateFileA and FindFirstFileA,
// which report failure with INVALID_HANDLE_VALUE, so a null would look like a good handle. Value,
// Status and Hresult take their result from the third column. For argument bytes, 0 means "look it
// up", -1 marks the cdecl functions, and a positive number is given by hand, as 12 for "#3".
const FaultRule kCatalogue[] = {
    // ---- kernel32
    {"CloseHandle", K::Never, 0, 0, 0, kRelease},
    {"CreateFileA", K::Invalid, 0, kDenied, 0, nullptr},
    {"CopyFileA", K::False, 0, kDenied, 0, nullptr},
    {"CreateEventW", K::False, 0, kNoMemory, 0, nullptr},
    {"CreateMutexA", K::False, 0, kNoMemory, 0, nullptr},
    {"DeleteFileA", K::Never, 0, 0, 0, "the removal of a file the call made itself and gives up"},
    {"GetCurrentThread", K::Never, 0, 0, 0, kPure},
    {"GetModuleFileNameW", K::False, 0, ERROR_INSUFFICIENT_BUFFER, 0, nullptr},
    {"GlobalAlloc", K::False, 0, kNoMemory, 0, nullptr},
    {"GlobalFree", K::Never, 0, 0, 0, kRelease},
    {"GlobalSize", K::Never, 0, 0, 0, kPure},
    {"OpenMutexA", K::False, 0, kDenied, 0, nullptr},
    {"SetEvent", K::Never, 0, 0, 0, "a signal of the library's own event"},
    {"CreateMutexW", K::False, 0, kNoMemory, 0, nullptr},
    {"CreatePipe", K::False, 0, kNoMemory, 0, nullptr},
    {"CreateProcessA", K::False, 0, ERROR_FILE_NOT_FOUND, 0, nullptr},
    {"CreateSemaphoreW", K::Never, 0, 0, 0, kLock},
    {"DeleteCriticalSection", K::Never, 0, 0, 0, kLock},
    {"DeviceIoControl", K::False, 0, ERROR_NOT_SUPPORTED, 0, nullptr},
    {"DuplicateHandle", K::False, 0, kDenied, 0, nullptr},
    {"EnterCriticalSection", K::Never, 0, 0, 0, kLock},
    {"FileTimeToSystemTime", K::False, 0, ERROR_INVALID_PARAMETER, 0, nullptr},
    {"FindClose", K::Never, 0, 0, 0, kRelease},
    {"FindFirstFileA", K::Invalid, 0, ERROR_FILE_NOT_FOUND, 0, nullptr},
    {"FreeEnvironmentStringsA", K::Never, 0, 0, 0, kRelease},
    {"FreeLibrary", K::Never, 0, 0, 0, kRelease},
    {"GetComputerNameA", K::False, 0, kDenied, 0, nullptr},
    {"GetCurrentProcess", K::Never, 0, 0, 0, kPure},
    {"GetCurrentThreadId", K::Never, 0, 0, 0, kPure},
    {"GetDiskFreeSpaceA", K::False, 0, ERROR_NOT_READY, 0, nullptr},
    {"GetDriveTypeA", K::Value, DRIVE_NO_ROOT_DIR, ERROR_NOT_READY, 0, nullptr},
    {"GetEnvironmentStrings", K::False, 0, kNoMemory, 0, nullptr},
    {"GetEnvironmentVariableA", K::False, 0, ERROR_ENVVAR_NOT_FOUND, 0, nullptr},
    {"GetExitCodeProcess", K::False, 0, ERROR_INVALID_HANDLE, 0, nullptr},
    {"GetFileAttributesA", K::Value, INVALID_FILE_ATTRIBUTES, kDenied, 0, nullptr},
    {"GetFileTime", K::False, 0, kDenied, 0, nullptr},
    {"GetLastError", K::Never, 0, 0, 0, kPure},
    {"GetLogicalDrives", K::False, 0, kDenied, 0, nullptr},
    {"GetModuleHandleA", K::False, 0, ERROR_MOD_NOT_FOUND, 0, nullptr},
    {"GetModuleHandleW", K::Never, 0, 0, 0, kRuntime},
    {"GetPrivateProfileSectionA", K::False, 0, ERROR_FILE_NOT_FOUND, 0, nullptr},
    {"GetProcAddress", K::False, 0, ERROR_PROC_NOT_FOUND, 0, nullptr},
    {"GetProcessHeap", K::Never, 0, 0, 0, kPure},
    {"GetProcessTimes", K::False, 0, kDenied, 0, nullptr},
    {"GetShortPathNameA", K::False, 0, ERROR_FILE_NOT_FOUND, 0, nullptr},
    {"GetSystemDirectoryA", K::False, 0, kNoMemory, 0, nullptr},
    {"GetSystemDirectoryW", K::False, 0, kNoMemory, 0, nullptr},
    {"GetTickCount", K::Never, 0, 0, 0, kPure},
    {"GetTimeZoneInformation", K::Value, TIME_ZONE_ID_INVALID, kDenied, 0, nullptr},
    {"GetUserDefaultLangID", K::Never, 0, 0, 0, kPure},
    {"GetVersion", K::Never, 0, 0, 0, kPure},
    {"GetVersionExA", K::False, 0, ERROR_INVALID_PARAMETER, 0, nullptr},
    {"GetVolumeInformationA", K::False, 0, ERROR_NOT_READY, 0, nullptr},
    {"GetWindowsDirectoryA", K::False, 0, kNoMemory, 0, nullptr},
    {"GlobalMemoryStatus", K::Never, 0, 0, 0, "has no failure result"},
    {"HeapAlloc", K::False, 0, 0, 0, nullptr},
    {"HeapFree", K::Never, 0, 0, 0, kRelease},
    {"InitializeCriticalSection", K::Never, 0, 0, 0, kLock},
    {"IsDBCSLeadByteEx", K::Never, 0, 0, 0, kPure},
    {"LeaveCriticalSection", K::Never, 0, 0, 0, kLock},
    {"LoadLibraryA", K::False, 0, ERROR_MOD_NOT_FOUND, 0, nullptr},
    {"LoadLibraryExA", K::False, 0, ERROR_MOD_NOT_FOUND, 0, nullptr},
    {"LoadLibraryExW", K::False, 0, ERROR_MOD_NOT_FOUND, 0, nullptr},
    {"LoadLibraryW", K::False, 0, ERROR_MOD_NOT_FOUND, 0, nullptr},
    {"LocalAlloc", K::False, 0, kNoMemory, 0, nullptr},
    {"LocalFree", K::Never, 0, 0, 0, kRelease},
    {"MoveFileExA", K::False, 0, kDenied, 0, nullptr},
    {"MultiByteToWideChar", K::False, 0, ERROR_NO_UNICODE_TRANSLATION, 0, nullptr},
    {"OpenProcess", K::False, 0, kDenied, 0, nullptr},
    {"PeekNamedPipe", K::False, 0, kDenied, 0, nullptr},
    {"ReadFile", K::False, 0, kDenied, 0, nullptr},
    {"ReleaseMutex", K::Never, 0, 0, 0, kRelease},
    {"ReleaseSemaphore", K::Never, 0, 0, 0, kLock},
    {"SetEnvironmentVariableA", K::False, 0, kNoMemory, 0, nullptr},
    {"SetFileAttributesA", K::False, 0, kDenied, 0, nullptr},
    {"SetFileTime", K::False, 0, kDenied, 0, nullptr},
    {"SetLastError", K::Never, 0, 0, 0, kPure},
    {"Sleep", K::Never, 0, 0, 0, kPure},
    {"SystemTimeToFileTime", K::False, 0, ERROR_INVALID_PARAMETER, 0, nullptr},
    {"TerminateProcess", K::False, 0, kDenied, 0, nullptr},
    {"TlsAlloc", K::Value, TLS_OUT_OF_INDEXES, kNoMemory, 0, nullptr},
    {"TlsFree", K::Never, 0, 0, 0, kLock},
    {"TlsGetValue", K::Never, 0, 0, 0, kLock},
    {"TlsSetValue", K::Never, 0, 0, 0, kLock},
    {"VirtualProtect", K::Never, 0, 0, 0, kRuntime},
    {"VirtualQuery", K::False, 0, ERROR_INVALID_PARAMETER, 0, nullptr},
    {"WaitForSingleObject", K::Value, WAIT_FAILED, ERROR_INVALID_HANDLE, 0, nullptr},
    {"WideCharToMultiByte", K::False, 0, ERROR_NO_UNICODE_TRANSLATION, 0, nullptr},
    {"WritePrivateProfileSectionA", K::False, 0, kDenied, 0, nullptr},
    {"lstrcatA", K::Never, 0, 0, 0, kPure},
    {"lstrcmpA", K::Never, 0, 0, 0, kPure},
    {"lstrcmpiA", K::Never, 0, 0, 0, kPure},
    {"lstrlenA", K::Never, 0, 0, 0, kPure},
    // looked up at run time
    {"GetSystemWindowsDirectoryA", K::False, 0, kNoMemory, 0, nullptr},
    {"GetDiskFreeSpaceExA", K::False, 0, ERROR_NOT_READY, 0, nullptr},
    {"VerifyVersionInfoA", K::False, 0, ERROR_OLD_WIN_VERSION, 0, nullptr},
    {"GlobalMemoryStatusEx", K::False, 0, ERROR_INVALID_PARAMETER, 0, nullptr},
    {"SetHandleInformation", K::False, 0, kDenied, 0, nullptr},
    {"InitializeProcThreadAttributeList", K::False, 0, kNoMemory, 0, nullptr},
    {"UpdateProcThreadAttribute", K::False, 0, ERROR_INVALID_PARAMETER, 0, nullptr},
    {"DeleteProcThreadAttributeList", K::Never, 0, 0, 0, kRelease},
    {"GetTickCount64", K::Never, 0, 0, 0, kPure},
    {"VerSetConditionMask", K::Never, 0, 0, 0, kPure},

    // ---- advapi32
    {"AdjustTokenPrivileges", K::False, 0, kDenied, 0, nullptr},
    {"CloseServiceHandle", K::Never, 0, 0, 0, kRelease},
    {"ControlService", K::False, 0, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, 0, nullptr},
    {"CreateProcessAsUserA", K::False, 0, kDenied, 0, nullptr},
    {"CreateServiceA", K::False, 0, kDenied, 0, nullptr},
    {"DeleteService", K::False, 0, kDenied, 0, nullptr},
    {"GetUserNameA", K::False, 0, kDenied, 0, nullptr},
    {"ImpersonateLoggedOnUser", K::False, 0, kDenied, 0, nullptr},
    {"InitiateSystemShutdownA", K::False, 0, kDenied, 0, nullptr},
    {"LookupPrivilegeValueA", K::False, 0, ERROR_NO_SUCH_PRIVILEGE, 0, nullptr},
    {"OpenProcessToken", K::False, 0, kDenied, 0, nullptr},
    {"OpenThreadToken", K::False, 0, ERROR_NO_TOKEN, 0, nullptr},
    {"GetTokenInformation", K::False, 0, kDenied, 0, nullptr},
    {"OpenSCManagerA", K::False, 0, kDenied, 0, nullptr},
    {"OpenServiceA", K::False, 0, kDenied, 0, nullptr},
    {"QueryServiceConfigA", K::False, 0, kDenied, 0, nullptr},
    {"QueryServiceStatus", K::False, 0, kDenied, 0, nullptr},
    {"RegCloseKey", K::Never, 0, 0, 0, kRelease},
    {"RegCreateKeyExA", K::Status, kDenied, 0, 0, nullptr},
    {"RegDeleteKeyA", K::Status, kDenied, 0, 0, nullptr},
    {"RegDeleteValueA", K::Status, kDenied, 0, 0, nullptr},
    {"RegEnumKeyExA", K::Status, kDenied, 0, 0, nullptr},
    {"RegEnumValueA", K::Status, kDenied, 0, 0, nullptr},
    {"RegOpenKeyA", K::Status, kDenied, 0, 0, nullptr},
    {"RegOpenKeyExA", K::Status, kDenied, 0, 0, nullptr},
    {"RegQueryInfoKeyA", K::Status, kDenied, 0, 0, nullptr},
    {"RegQueryValueExA", K::Status, kDenied, 0, 0, nullptr},
    {"RegSetValueExA", K::Status, kDenied, 0, 0, nullptr},
    {"RegSetValueExW", K::Status, kDenied, 0, 0, nullptr},
    {"RevertToSelf", K::False, 0, kDenied, 0, nullptr},
    // looked up at run time: the security functions of the permissions
    {"GetNamedSecurityInfoA", K::Status, kDenied, 0, 0, nullptr},
    {"SetNamedSecurityInfoA", K::Status, kDenied, 0, 0, nullptr},
    {"LookupAccountSidA", K::False, 0, ERROR_NONE_MAPPED, 0, nullptr},
    {"LookupAccountNameA", K::False, 0, ERROR_NONE_MAPPED, 0, nullptr},
    {"BuildExplicitAccessWithNameA", K::Never, 0, 0, 0, "fills a record; has no failure result"},
    {"SetEntriesInAclA", K::Status, kNoMemory, 0, 0, nullptr},
    {"GetAce", K::False, 0, ERROR_INVALID_PARAMETER, 0, nullptr},
    {"GetFileSecurityA", K::False, 0, kDenied, 0, nullptr},
    {"GetSecurityDescriptorDacl", K::False, 0, ERROR_INVALID_SECURITY_DESCR, 0, nullptr},
    {"GetSecurityDescriptorOwner", K::False, 0, ERROR_INVALID_SECURITY_DESCR, 0, nullptr},
    {"GetSecurityDescriptorGroup", K::False, 0, ERROR_INVALID_SECURITY_DESCR, 0, nullptr},
    {"IsValidSid", K::False, 0, ERROR_INVALID_SID, 0, nullptr},
    {"GetLengthSid", K::Never, 0, 0, 0, kPure},

    // ---- user32, gdi32
    {"AddFontResourceA", K::False, 0, ERROR_FILE_NOT_FOUND, 0, nullptr},
    {"CloseDesktop", K::Never, 0, 0, 0, kRelease},
    {"CloseWindowStation", K::Never, 0, 0, 0, kRelease},
    {"CreateWindowExA", K::False, 0, kNoMemory, 0, nullptr},
    {"CreateWindowExW", K::False, 0, kNoMemory, 0, nullptr},
    {"CallWindowProcW", K::Never, 0, 0, 0, "a window procedure's call: no failure result"},
    {"DefWindowProcW", K::Never, 0, 0, 0, "the window procedure's default: no failure result"},
    {"GetMessageW", K::Never, 0, 0, 0, "the message loop of a window thread, which ends with its window"},
    {"TranslateMessage", K::Never, 0, 0, 0, "the message loop of a window thread, which ends with its window"},
    {"DispatchMessageW", K::Never, 0, 0, 0, "the message loop of a window thread, which ends with its window"},
    {"GetPropW", K::Never, 0, 0, 0, kPure},
    {"GetWindowLongW", K::Never, 0, 0, 0, kPure},
    {"IsWindow", K::Never, 0, 0, 0, kPure},
    {"RemovePropW", K::Never, 0, 0, 0, kRelease},
    {"SetWindowLongW", K::Never, 0, 0, 0, "subclassing the library's own window, made just before"},
    {"GetWindowRect", K::False, 0, ERROR_INVALID_WINDOW_HANDLE, 0, nullptr},
    {"PostMessageW", K::False, 0, kDenied, 0, nullptr},
    {"SetPropW", K::False, 0, kNoMemory, 0, nullptr},
    {"SetWindowPos", K::False, 0, ERROR_INVALID_WINDOW_HANDLE, 0, nullptr},
    {"DefWindowProcA", K::Never, 0, 0, 0, "the window procedure's default: no failure result"},
    {"DestroyWindow", K::False, 0, kDenied, 0, nullptr},
    {"DispatchMessageA", K::Never, 0, 0, 0, "hands a message to its window procedure: no failure result"},
    {"EnumWindows", K::False, 0, kDenied, 0, nullptr},
    {"ExitWindowsEx", K::False, 0, ERROR_PRIVILEGE_NOT_HELD, 0, nullptr},
    {"GetClassNameA", K::False, 0, ERROR_INVALID_WINDOW_HANDLE, 0, nullptr},
    {"GetDC", K::False, 0, kDenied, 0, nullptr},
    {"GetDeviceCaps", K::Never, 0, 0, 0, "answers for a device context it was given: no failure result"},
    {"GetProcessWindowStation", K::False, 0, kDenied, 0, nullptr},
    {"GetThreadDesktop", K::False, 0, kDenied, 0, nullptr},
    {"GetWindow", K::False, 0, ERROR_INVALID_WINDOW_HANDLE, 0, nullptr},
    {"GetWindowTextA", K::False, 0, ERROR_INVALID_WINDOW_HANDLE, 0, nullptr},
    {"GetWindowThreadProcessId", K::False, 0, ERROR_INVALID_WINDOW_HANDLE, 0, nullptr},
    {"OpenDesktopA", K::False, 0, kDenied, 0, nullptr},
    {"OpenWindowStationA", K::False, 0, kDenied, 0, nullptr},
    {"PeekMessageA", K::Never, 0, 0, 0, "no message is its only other answer"},
    {"PostMessageA", K::False, 0, kDenied, 0, nullptr},
    {"PostQuitMessage", K::Never, 0, 0, 0, "has no failure result"},
    {"RegisterClassExA", K::False, 0, ERROR_CLASS_ALREADY_EXISTS, 0, nullptr},
    {"ReleaseDC", K::Never, 0, 0, 0, kRelease},
    {"SendMessageTimeoutA", K::False, 0, ERROR_TIMEOUT, 0, nullptr},
    {"SetProcessWindowStation", K::False, 0, kDenied, 0, nullptr},
    {"SetThreadDesktop", K::False, 0, kDenied, 0, nullptr},
    {"UnregisterClassA", K::False, 0, ERROR_CLASS_HAS_WINDOWS, 0, nullptr},
    {"GetShellWindow", K::False, 0, 0, 0, nullptr},

    // ---- version, winsock
    {"GetFileVersionInfoA", K::False, 0, ERROR_RESOURCE_TYPE_NOT_FOUND, 0, nullptr},
    {"GetFileVersionInfoSizeA", K::False, 0, ERROR_RESOURCE_TYPE_NOT_FOUND, 0, nullptr},
    {"VerQueryValueA", K::False, 0, ERROR_RESOURCE_TYPE_NOT_FOUND, 0, nullptr},
    {"ntohl", K::Never, 0, 0, 0, kPure},

    // ---- ole32, oleaut32
    {"CLSIDFromString", K::Hresult, 0x800401F3 /* CO_E_CLASSSTRING */, 0, 0, nullptr},
    {"CoCreateInstance", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"CoCreateInstanceEx", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"CoInitialize", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"CoInitializeEx", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"OleInitialize", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"SafeArrayAccessData", K::Hresult, 0x8000FFFF /* E_UNEXPECTED */, 0, 0, nullptr},
    {"SafeArrayUnaccessData", K::Never, 0, 0, 0, kRelease},
    {"OleUninitialize", K::Never, 0, 0, 0, kRelease},
    {"CoMarshalInterThreadInterfaceInStream", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"CoGetInterfaceAndReleaseStream", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"CoUninitialize", K::Never, 0, 0, 0, kRelease},
    {"CreateTypeLib", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"GetActiveObject", K::Hresult, 0x800401E3 /* MK_E_UNAVAILABLE */, 0, 0, nullptr},
    {"GetRecordInfoFromTypeInfo", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"SafeArrayAllocData", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"SafeArrayAllocDescriptor", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"SafeArrayDestroy", K::Never, 0, 0, 0, kRelease},
    {"SafeArrayDestroyDescriptor", K::Never, 0, 0, 0, kRelease},
    {"SafeArrayGetDim", K::Never, 0, 0, 0, "reads the descriptor: no failure result"},
    {"SafeArrayGetElement", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"SafeArrayGetLBound", K::Hresult, 0x8002000B /* DISP_E_BADINDEX */, 0, 0, nullptr},
    {"SafeArrayGetUBound", K::Hresult, 0x8002000B /* DISP_E_BADINDEX */, 0, 0, nullptr},
    {"SafeArrayGetVartype", K::Hresult, 0x80070057 /* E_INVALIDARG */, 0, 0, nullptr},
    {"SafeArrayPutElement", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"SysAllocString", K::False, 0, 0, 0, nullptr},
    {"SysAllocStringLen", K::False, 0, 0, 0, nullptr},
    {"SysFreeString", K::Never, 0, 0, 0, kRelease},
    {"SysStringLen", K::Never, 0, 0, 0, kPure},
    {"SystemTimeToVariantTime", K::False, 0, 0, 0, nullptr},
    {"VarDecFromR8", K::Hresult, 0x8002000A /* DISP_E_OVERFLOW */, 0, 0, nullptr},
    {"VarR8FromDec", K::Hresult, 0x8002000A /* DISP_E_OVERFLOW */, 0, 0, nullptr},
    {"VariantChangeType", K::Hresult, 0x80020005 /* DISP_E_TYPEMISMATCH */, 0, 0, nullptr},
    {"VariantClear", K::Never, 0, 0, 0, kRelease},
    {"VariantCopyInd", K::Hresult, kE_OUTOFMEMORY, 0, 0, nullptr},
    {"VariantInit", K::Never, 0, 0, 0, kPure},
    {"VariantTimeToSystemTime", K::False, 0, 0, 0, nullptr},

    // ---- looked up at run time: userenv, psapi, netapi32, mscoree, fusion, activeds (ordinals)
    {"CreateEnvironmentBlock", K::False, 0, kDenied, 0, nullptr},
    {"DestroyEnvironmentBlock", K::Never, 0, 0, 0, kRelease},
    {"EnumProcesses", K::False, 0, kDenied, 0, nullptr},
    {"EnumProcessModules", K::False, 0, kDenied, 0, nullptr},
    {"GetModuleFileNameExA", K::False, 0, kDenied, 0, nullptr},
    {"NetAlertRaiseEx", K::Status, NERR_NetNotStarted, 0, 0, nullptr},
    {"GetAssemblyMDImport", K::Hresult, kE_FAIL, 0, 12, nullptr},
    {"StrongNameTokenFromPublicKey", K::False, 0, 0, 16, nullptr},
    {"GetCORSystemDirectory", K::Hresult, kE_FAIL, 0, 12, nullptr},
    {"StrongNameFreeBuffer", K::Never, 0, 0, 0, kRelease},
    {"CreateAssemblyCache", K::Hresult, kE_OUTOFMEMORY, 0, 8, nullptr},
    {"CreateAssemblyNameObject", K::Hresult, kE_OUTOFMEMORY, 0, 16, nullptr},
    {"#3", K::Hresult, kE_OUTOFMEMORY, 0, 12, nullptr},   // ADsGetObject
    {"#7", K::Hresult, kE_OUTOFMEMORY, 0, 12, nullptr},   // ADsBuildVarArrayStr
    {"#8", K::Hresult, kE_OUTOFMEMORY, 0, 12, nullptr},   // ADsBuildVarArrayInt

    // ---- looked up at run time: the installer (answers with its error code) and the URL cache
    {"MsiOpenPackageA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiOpenProductA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiOpenDatabaseA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiGetPropertyA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiGetProductPropertyA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiGetProductInfoA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiInstallProductA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiConfigureProductExA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiGetSummaryInformationA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiSummaryInfoGetPropertyA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiApplyPatchA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiSourceListAddSourceA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiSourceListForceResolutionA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiReinstallProductA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiEnumProductsA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiEnumPatchesA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiDatabaseOpenViewA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiViewExecute", K::Value, kDenied, 0, 0, nullptr},
    {"MsiViewFetch", K::Value, kDenied, 0, 0, nullptr},
    {"MsiDatabaseApplyTransformA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiRecordGetStringA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiVerifyPackageA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiRecordSetStringA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiEnableLogA", K::Value, kDenied, 0, 0, nullptr},
    {"MsiCreateRecord", K::False, 0, 0, 0, nullptr},
    {"MsiRecordGetFieldCount", K::Value, static_cast<DWORD>(-1), 0, 0, nullptr},
    {"MsiRecordGetInteger", K::Value, static_cast<DWORD>(MSI_NULL_INTEGER), 0, 0, nullptr},
    {"MsiQueryProductStateA", K::Value, static_cast<DWORD>(INSTALLSTATE_INVALIDARG), 0, 0, nullptr},
    {"MsiRecordIsNull", K::Never, 0, 0, 0, "a query of a record's field: no failure result"},
    {"MsiRecordDataSize", K::Never, 0, 0, 0, "a query of a record's field: no failure result"},
    {"MsiSetInternalUI", K::Never, 0, 0, 0, "answers the previous level: no failure result"},
    {"MsiSetExternalUIA", K::Never, 0, 0, 0, "answers the previous handler: no failure result"},
    {"MsiCloseAllHandles", K::Never, 0, 0, 0, kRelease},
    {"MsiCloseHandle", K::Never, 0, 0, 0, kRelease},
    {"MsiViewClose", K::Never, 0, 0, 0, kRelease},
    {"CreateUrlCacheEntryA", K::False, 0, kDenied, 0, nullptr},
    {"CommitUrlCacheEntryA", K::False, 0, kDenied, 0, nullptr},

    // ---- msvcrt (cdecl)
    {"malloc", K::False, 0, 0, -1, nullptr},
    {"_beginthreadex", K::False, 0, 0, -1, nullptr},
    {"strcpy", K::Never, 0, 0, 0, kPure},
    {"getenv", K::Never, 0, 0, 0, kPure},
    {"isspace", K::Never, 0, 0, 0, kPure},
    {"sprintf", K::Never, 0, 0, 0, kPure},
    {"strstr", K::Never, 0, 0, 0, kPure},
    {"strtoul", K::Never, 0, 0, 0, kPure},
    {"wcscpy", K::Never, 0, 0, 0, kPure},
    {"wcsrchr", K::Never, 0, 0, 0, kPure},
    {"calloc", K::False, 0, 0, -1, nullptr},
    {"realloc", K::False, 0, 0, -1, nullptr},
    {"mktime", K::Value, static_cast<DWORD>(-1), 0, -1, nullptr},
    {"free", K::Never, 0, 0, 0, kRelease},
    {"__mb_cur_max", K::Never, 0, 0, 0, kData},
    {"_iob", K::Never, 0, 0, 0, kData},
    {"_amsg_exit", K::Never, 0, 0, 0, kRuntime},
    {"_assert", K::Never, 0, 0, 0, kRuntime},
    {"_errno", K::Never, 0, 0, 0, kRuntime},
    {"_initterm", K::Never, 0, 0, 0, kRuntime},
    {"_lock", K::Never, 0, 0, 0, kRuntime},
    {"_unlock", K::Never, 0, 0, 0, kRuntime},
    {"abort", K::Never, 0, 0, 0, kRuntime},
    {"localeconv", K::Never, 0, 0, 0, kRuntime},
    {"setlocale", K::Never, 0, 0, 0, kRuntime},
    {"strerror", K::Never, 0, 0, 0, kRuntime},
    {"_read", K::Never, 0, 0, 0, kRuntime},
    {"_close", K::Never, 0, 0, 0, kRuntime},
    {"fflush", K::Never, 0, 0, 0, kOutput},
    {"fputc", K::Never, 0, 0, 0, kOutput},
    {"fputs", K::Never, 0, 0, 0, kOutput},
    {"fwrite", K::Never, 0, 0, 0, kOutput},
    {"vfprintf", K::Never, 0, 0, 0, kOutput},
    {"_stricmp", K::Never, 0, 0, 0, kPure},
    {"atoi", K::Never, 0, 0, 0, kPure},
    {"memchr", K::Never, 0, 0, 0, kPure},
    {"memcmp", K::Never, 0, 0, 0, kPure},
    {"memcpy", K::Never, 0, 0, 0, kPure},
    {"memmove", K::Never, 0, 0, 0, kPure},
    {"memset", K::Never, 0, 0, 0, kPure},
    {"strchr", K::Never, 0, 0, 0, kPure},
    {"strcmp", K::Never, 0, 0, 0, kPure},
    {"strlen", K::Never, 0, 0, 0, kPure},
    {"strncmp", K::Never, 0, 0, 0, kPure},
    {"strpbrk", K::Never, 0, 0, 0, kPure},
    {"strrchr", K::Never, 0, 0, 0, kPure},
    {"wcslen", K::Never, 0, 0, 0, kPure},
};

// The stdcall argument sizes of mingw-w64's import libraries (generated). A plain array: an
// initializer list of thousands of strings costs the compiler gigabytes.
struct StdcallSize {
    // The join key with the catalogue: faultRule looks sizes up by the name in a catalogue row, so
    // an entry counts only if it is spelled the same, with no underscore in front and no @ suffix.
    const char* name;
    // Bytes of arguments on the stack of a 32-bit stdcall function, not the number of parameters.
    // CloseHandle takes one handle, so 4; VerifyVersionInfoA takes a pointer, a DWORD and a 64-bit
    // mask, so 4 + 4 + 8 = 16. Under stdcall the called function removes its arguments, so
    // whatever takes its place must remove exactly as many bytes, or the caller's stack pointer is
    // off after the return.
    int bytes;
};
// The array takes its length from the included rows, so regenerating the list needs no change
// here. Each included row has to be an initializer of a StdcallSize, the name first and the bytes
// second.
const StdcallSize kStdcallSizes[] = {
#include "rel_stdcall_sizes.inc"
};

// Turns the array into a map for lookups by name. Only faultRule uses it, while filling its own
// table, so the cost of building it is paid once. The reference stays valid until the program ends
// its statics.
const std::map<std::string, int>& stdcallSizes()
{
    // Built on the first call and not at program start, so a call from another file's static
    // initializer finds a complete map. The language also makes a second thread wait here while
    // the first one builds it.
    static const std::map<std::string, int> sizes = [] {
        std::map<std::string, int> m;
        // emplace leaves an existing entry alone, so if a name comes twice in the list, the first
        // size counts. The name is copied into a std::string, so lookups compare characters and
        // not pointers.
        for (const StdcallSize& s : kStdcallSizes) m.emplace(s.name, s.bytes);
        return m;
    }();
    return sizes;
}

} // namespace

// Finds the rule for a function by its exact name: case matters, the A and W forms are separate
// entries, and a function looked up by ordinal goes by "#" and its number, as "#7". Null means the
// catalogue has no such name. A function that is not to be failed still gives a rule, of kind
// Never, so a caller must test the pointer first and the kind after it.
const FaultRule* faultRule(const std::string& name)
{
    // The finished table, made on the first call from kCatalogue and the stdcall sizes and
    // constant from then on. The sizes are filled in here and not in the rows, so that a new
    // stdcall row can simply say 0.
    static const std::map<std::string, FaultRule> table = [] {
        std::map<std::string, FaultRule> t;
        // A copy on purpose: kCatalogue is const, and the size found below is written to the copy
        // that goes into the table.
        for (FaultRule s : kCatalogue) {
            // Only a 0 is replaced. The -1 of malloc and the 12 of GetCORSystemDirectory stay as
            // written, which is how functions that are cdecl or have their size given by hand
            // bypass the list. Never rows keep their 0 without a lookup, so a 0 there says nothing
            // about the function's real arguments, and such a function need not be in the list.
            if (s.argBytes == 0 && s.kind != FaultRule::Never) {
                auto it = stdcallSizes().find(s.name);
                // 0 is also a true size: RevertToSelf and GetShellWindow take no arguments, and
                // their rows end with 0 only if the list names them. A name the list lacks must
                // therefore get a different mark, since a 0 left in place would pass for a
                // function without arguments. For -2, add the name to the size list or write the
                // bytes in the row.
                s.argBytes = it == stdcallSizes().end() ? -2 : it->second;   // -2: unknown size
            }
            // The first row of a name wins here too: a second row for the same function further
            // down would be dropped without a message, so change the existing row instead of
            // adding another. The order and the grouping of the rows have no other effect, because
            // the map sorts by name.
            t.emplace(s.name, s);
        }
        return t;
    }();
    // find and not operator[], which would add an empty rule for an unknown name and which a const
    // map does not allow.
    auto it = table.find(name);
    // Points into the static map, whose entries do not move or change after it is built. Callers
    // may keep the pointer and compare rules by address, but must not delete it.
    return it == table.end() ? nullptr : &it->second;
}

} // namespace rel
