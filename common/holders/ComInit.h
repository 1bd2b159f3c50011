// CoInitialize for a scope. CoUninitialize balances it only when it succeeded (S_OK, or S_FALSE
// on a thread already in a single-threaded apartment): a thread that a caller put into the
// multithreaded apartment (RPC_E_CHANGED_MODE) keeps it.
// Declare it before the COM pointers of the scope, so that they are released first.
#pragma once
#include <windows.h>
#include <objbase.h>

namespace hold {

class ComInit {
public:
    ComInit() : result_(CoInitialize(nullptr)) {}
    ~ComInit()
    {
        if (SUCCEEDED(result_)) {
            DWORD err = GetLastError();
            CoUninitialize();
            SetLastError(err);
        }
    }
    ComInit(const ComInit&) = delete;
    ComInit& operator=(const ComInit&) = delete;
    HRESULT result() const { return result_; }
    bool initialised() const { return SUCCEEDED(result_); }

private:
    HRESULT result_;
};

} // namespace hold
