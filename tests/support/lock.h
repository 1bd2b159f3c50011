// A lock of a file's own state, for tests and their interceptions: constant-initialised, so it
// serves static initialisers and threads that outlive main alike; its critical section is made on
// first use and never deleted.
#pragma once
#include <windows.h>

namespace tst {

class Lock {
public:
    constexpr Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    CRITICAL_SECTION* get()
    {
        InitOnceExecuteOnce(&once_, init, &cs_, nullptr);
        return &cs_;
    }

private:
    static BOOL CALLBACK init(PINIT_ONCE, PVOID cs, PVOID*)
    {
        InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(cs));
        return TRUE;
    }
    INIT_ONCE once_ = INIT_ONCE_STATIC_INIT;
    CRITICAL_SECTION cs_ = {};
};

// Holds a Lock for its scope.
class Locked {
public:
    explicit Locked(Lock& lock) : cs_(lock.get()) { EnterCriticalSection(cs_); }
    ~Locked() { LeaveCriticalSection(cs_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    CRITICAL_SECTION* cs_;
};

} // namespace tst
