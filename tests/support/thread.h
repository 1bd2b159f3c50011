// A thread of the test running a function, joined (waited for) when the object goes, a
// manual-reset event to order threads, and what COM initialisation a thread holds.
// A REQUIRE failing on the thread ends only the thread.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <functional>
#include <string>
#include <utility>

#include "check.h"

namespace tst {

class Thread {
public:
    explicit Thread(std::function<void()> fn) : fn_(std::move(fn)), thread_(CreateThread(nullptr, 0, run, this, 0, &id_)) {}
    ~Thread()
    {
        if (thread_) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    bool join(DWORD ms = INFINITE) { return thread_ && WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0; }
    bool running() const { return thread_ && WaitForSingleObject(thread_, 0) == WAIT_TIMEOUT; }
    DWORD id() const { return id_; }

private:
    static DWORD WINAPI run(void* self)
    {
        try {
            static_cast<Thread*>(self)->fn_();
        } catch (const Abort&) {
        }
        return 0;
    }
    std::function<void()> fn_;
    DWORD id_ = 0;
    HANDLE thread_;
};

// Named (a name unique to the process and case), so that a child program can open it too.
class Event {
public:
    Event()
    {
        static LONG counter = 0;
        name_ = uniqueName("tstevent") + "_" + std::to_string(InterlockedIncrement(&counter));
        h_ = CreateEventA(nullptr, TRUE, FALSE, name_.c_str());
    }
    ~Event() { CloseHandle(h_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    const std::string& name() const { return name_; }
    HANDLE get() const { return h_; }
    void set() { SetEvent(h_); }
    bool wait(DWORD ms) { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }

private:
    std::string name_;
    HANDLE h_;
};

// CoInitializeEx(COINIT_APARTMENTTHREADED) on this thread now, undone again: S_OK when the
// thread holds no initialisation, S_FALSE when it holds one, RPC_E_CHANGED_MODE in the MTA.
inline HRESULT apartmentProbe()
{
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (SUCCEEDED(hr)) CoUninitialize();
    return hr;
}

} // namespace tst
