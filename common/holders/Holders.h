// Small RAII holders, one per kind of resource, all built on one template, so that every
// path out of an export releases what it took. Closing keeps the thread's last-error code,
// so an error path may release things and still report the code of the call that failed.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace hold {

// Traits: `type`, `invalid()`, `close(type)`.
template <class Traits>
class Unique {
public:
    using type = typename Traits::type;
    Unique() noexcept : v_(Traits::invalid()) {}
    explicit Unique(type v) noexcept : v_(v) {}
    ~Unique() { reset(); }
    Unique(Unique&& o) noexcept : v_(o.release()) {}
    // std::addressof: operator& below is the out-parameter accessor.
    Unique& operator=(Unique&& o) noexcept { if (this != std::addressof(o)) reset(o.release()); return *this; }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;

    type get() const noexcept { return v_; }
    explicit operator bool() const noexcept { return v_ != Traits::invalid(); }
    bool valid() const noexcept { return v_ != Traits::invalid(); }

    // Gives up ownership.
    type release() noexcept { type v = v_; v_ = Traits::invalid(); return v; }
    // Closes what is held (keeping GetLastError) and takes `v`.
    void reset(type v = Traits::invalid()) noexcept
    {
        if (v_ != Traits::invalid()) {
            DWORD err = GetLastError();
            Traits::close(v_);
            SetLastError(err);
        }
        v_ = v;
    }
    // Out-parameter access: releases what was held first.
    type* put() noexcept { reset(); return &v_; }
    type* operator&() noexcept { return put(); }

private:
    type v_;
};

struct HandleTraits {           // most kernel handles: NULL means none
    using type = HANDLE;
    static type invalid() { return nullptr; }
    static void close(type h) { CloseHandle(h); }
};
struct FileHandleTraits {       // CreateFile, FindFirstFile-like: INVALID_HANDLE_VALUE means none
    using type = HANDLE;
    static type invalid() { return INVALID_HANDLE_VALUE; }
    static void close(type h) { CloseHandle(h); }
};
struct FindHandleTraits {
    using type = HANDLE;
    static type invalid() { return INVALID_HANDLE_VALUE; }
    static void close(type h) { FindClose(h); }
};
struct KeyTraits {
    using type = HKEY;
    static type invalid() { return nullptr; }
    static void close(type h) { RegCloseKey(h); }
};
struct ServiceTraits {
    using type = SC_HANDLE;
    static type invalid() { return nullptr; }
    static void close(type h) { CloseServiceHandle(h); }
};
struct ModuleTraits {
    using type = HMODULE;
    static type invalid() { return nullptr; }
    static void close(type h) { FreeLibrary(h); }
};
struct LocalTraits {
    using type = HLOCAL;
    static type invalid() { return nullptr; }
    static void close(type p) { LocalFree(p); }
};
struct GlobalTraits {
    using type = HGLOBAL;
    static type invalid() { return nullptr; }
    static void close(type p) { GlobalFree(p); }
};
struct BstrTraits {
    using type = BSTR;
    static type invalid() { return nullptr; }
    static void close(type b) { SysFreeString(b); }
};
struct WindowStationTraits {
    using type = HWINSTA;
    static type invalid() { return nullptr; }
    static void close(type h) { CloseWindowStation(h); }
};
struct DesktopTraits {
    using type = HDESK;
    static type invalid() { return nullptr; }
    static void close(type h) { CloseDesktop(h); }
};
struct SafeArrayTraits {
    using type = SAFEARRAY*;
    static type invalid() { return nullptr; }
    static void close(type a) { SafeArrayDestroy(a); }
};

struct SecretTextTraits {      // a malloc'ed password: wiped before the heap gets it back
    using type = char*;
    static type invalid() { return nullptr; }
    static void close(type p) { SecureZeroMemory(p, std::strlen(p)); std::free(p); }
};

using Handle = Unique<HandleTraits>;
using FileHandle = Unique<FileHandleTraits>;
using FindHandle = Unique<FindHandleTraits>;
using Key = Unique<KeyTraits>;
using Service = Unique<ServiceTraits>;
using Module = Unique<ModuleTraits>;
using Local = Unique<LocalTraits>;
using Global = Unique<GlobalTraits>;
using Bstr = Unique<BstrTraits>;
using SafeArray = Unique<SafeArrayTraits>;
using SecretText = Unique<SecretTextTraits>;
using WindowStation = Unique<WindowStationTraits>;
using Desktop = Unique<DesktopTraits>;

// A process-wide critical section for a global or static object: initialised when the
// module's statics are constructed (under the loader lock, before any export can run).
class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&cs_); }
    ~CriticalSection() { DeleteCriticalSection(&cs_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void enter() { EnterCriticalSection(&cs_); }
    void leave() { LeaveCriticalSection(&cs_); }
private:
    CRITICAL_SECTION cs_;
};

// Holds a critical section for a scope.
class Lock {
public:
    explicit Lock(CriticalSection& cs) : cs_(cs) { cs_.enter(); }
    ~Lock() { cs_.leave(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
private:
    CriticalSection& cs_;
};

// A malloc'ed block, typed.
template <class T>
struct TypedMallocTraits {
    using type = T*;
    static type invalid() { return nullptr; }
    static void close(type p) { std::free(p); }
};
template <class T>
class Malloc : public Unique<TypedMallocTraits<T>> {
public:
    using Unique<TypedMallocTraits<T>>::Unique;
    static Malloc alloc(size_t bytes) { return Malloc(static_cast<T*>(std::malloc(bytes))); }
    T& operator[](size_t i) const { return this->get()[i]; }
    T* operator->() const { return this->get(); }
};

// A heap block from HeapAlloc(GetProcessHeap()).
template <class T>
struct ProcessHeapTraits {
    using type = T*;
    static type invalid() { return nullptr; }
    static void close(type p) { HeapFree(GetProcessHeap(), 0, p); }
};
template <class T>
class Heap : public Unique<ProcessHeapTraits<T>> {
public:
    using Unique<ProcessHeapTraits<T>>::Unique;
    static Heap alloc(size_t bytes, DWORD flags = 0)
    {
        return Heap(static_cast<T*>(HeapAlloc(GetProcessHeap(), flags, bytes)));
    }
};

// A COM interface pointer that holds one reference; a copy takes a reference of its own.
template <class T>
struct ComTraits {
    using type = T*;
    static type invalid() { return nullptr; }
    static void close(type p) { p->Release(); }
};
template <class T>
class Com : public Unique<ComTraits<T>> {
    using Base = Unique<ComTraits<T>>;
public:
    Com() = default;
    explicit Com(T* p) : Base(p) {}            // adopts a reference
    Com(const Com& o) : Base(addRef(o.get())) {}
    Com& operator=(const Com& o) { this->reset(addRef(o.get())); return *this; }
    Com(Com&&) noexcept = default;
    Com& operator=(Com&&) noexcept = default;
    T* operator->() const { return this->get(); }
    void** putVoid() { return reinterpret_cast<void**>(this->put()); }
private:
    static T* addRef(T* p) { if (p) p->AddRef(); return p; }
};

// GetDC / ReleaseDC of one window (null: the screen).
struct WindowDCTraits {
    struct type {
        HWND window;
        HDC dc;
        bool operator!=(const type& o) const { return dc != o.dc; }
    };
    static type invalid() { return {nullptr, nullptr}; }
    static void close(type h) { ReleaseDC(h.window, h.dc); }
};
class WindowDC {
public:
    explicit WindowDC(HWND window) : dc_({window, GetDC(window)}) {}
    HDC get() const { return dc_.get().dc; }
    explicit operator bool() const { return dc_.valid(); }
private:
    Unique<WindowDCTraits> dc_;
};

// A VARIANT that is cleared when it goes.
class Variant {
public:
    Variant() { VariantInit(&v_); }
    ~Variant() { VariantClear(&v_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT* get() { return &v_; }
    VARIANT* operator->() { return &v_; }
    VARIANT* put() { VariantClear(&v_); return &v_; }
    // Hands the contents over and leaves VT_EMPTY.
    VARIANT detach() { VARIANT out = v_; VariantInit(&v_); return out; }
private:
    VARIANT v_;
};

// A scope-bound callable (for the rare clean-up that has no holder of its own).
template <class F>
class Finally {
public:
    explicit Finally(F f) : f_(std::move(f)) {}
    ~Finally() { if (armed_) f_(); }
    void dismiss() { armed_ = false; }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;
private:
    F f_;
    bool armed_ = true;
};
template <class F> Finally<F> finally(F f) { return Finally<F>(std::move(f)); }

} // namespace hold
