// JNI look-ups made once per library instead of on every call: a class found by name, or one
// that Java hands in (a slot of a class table, an object's own class), kept as a global
// reference together with the members the library uses. Resolved on first use, outside any
// lock, and published under one. A look-up that fails leaves the JVM's error pending, as the
// jni:: look-ups do, keeps nothing, and is tried again at the next use.
//
// Declare caches at namespace scope (they need no construction at run time). However many caches
// a library has, it holds each class through one global reference (keptClasses).
#pragma once
#include <jni.h>
#include <windows.h>

#include <cstring>

#include "holders/JniHolders.h"

namespace jni {

// A lock for namespace-scope caches: zero-initialised, held only to compare and copy.
class SpinLock {
public:
    constexpr SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;
    void lock()
    {
        while (InterlockedCompareExchange(&held_, 1, 0) != 0) Sleep(0);
    }
    void unlock() { InterlockedExchange(&held_, 0); }

private:
    LONG held_ = 0;
};

// The classes a library keeps, each through one global reference however many caches use it,
// for the life of the library (so that the member identifiers resolved on them stay valid).
class KeptClasses {
public:
    constexpr KeptClasses() = default;
    KeptClasses(const KeptClasses&) = delete;
    KeptClasses& operator=(const KeptClasses&) = delete;
    // The library's reference to `cls`, made now if it has none; null when none can be made
    // (no memory, or more classes than it keeps).
    jclass keep(JNIEnv* env, jclass cls)
    {
        lock_.lock();
        jclass found = find(env, cls);
        lock_.unlock();
        if (found) return found;
        jclass made = static_cast<jclass>(env->NewGlobalRef(cls));
        if (!made) return nullptr;
        bool stored = false;
        lock_.lock();
        found = find(env, cls);   // another thread may have kept it meanwhile
        if (!found && count_ < kCapacity) {
            classes_[count_++] = made;
            stored = true;
        }
        lock_.unlock();
        if (stored) return made;
        env->DeleteGlobalRef(made);
        return found;
    }

private:
    static constexpr int kCapacity = 128;
    jclass find(JNIEnv* env, jclass cls)
    {
        for (int i = 0; i < count_; ++i)
            if (env->IsSameObject(classes_[i], cls)) return classes_[i];
        return nullptr;
    }
    SpinLock lock_;
    int count_ = 0;
    jclass classes_[kCapacity] = {};
};

// This library's (each library that includes this header has its own).
inline KeptClasses& keptClasses()
{
    static KeptClasses kept;
    return kept;
}

struct NoMembers {};

template <class Members>
struct Resolved {
    jclass cls;        // a global reference, held for the life of the library
    Members members;
};

// A class found by name (FindClass, so from a Java thread that sees it) and its members.
template <class Members = NoMembers>
class NamedClassCache {
public:
    // Fills the members from the class; false at the first that is missing (its error pending).
    using Resolve = bool (*)(JNIEnv*, jclass, Members&);
    constexpr explicit NamedClassCache(const char* name, Resolve resolve = nullptr) : name_(name), resolve_(resolve) {}
    NamedClassCache(const NamedClassCache&) = delete;
    NamedClassCache& operator=(const NamedClassCache&) = delete;

    // Null, with the JVM's error pending, while the class or a member cannot be had.
    const Resolved<Members>* get(JNIEnv* env)
    {
        if (__atomic_load_n(&ready_, __ATOMIC_ACQUIRE)) return &value_;
        hold::LocalRef<jclass> found(env, env->FindClass(name_));
        if (!found) return nullptr;
        Resolved<Members> made{};
        if (resolve_ && !resolve_(env, found.get(), made.members)) return nullptr;
        made.cls = keptClasses().keep(env, found.get());
        if (!made.cls) return nullptr;
        lock_.lock();
        if (!ready_) {   // else another thread was first, with the same values
            value_ = made;
            __atomic_store_n(&ready_, true, __ATOMIC_RELEASE);
        }
        lock_.unlock();
        return &value_;
    }

private:
    const char* name_;
    Resolve resolve_;
    SpinLock lock_;
    bool ready_ = false;
    Resolved<Members> value_{};
};

// The members of classes that Java hands in: those of the first `Capacity` classes seen are kept
// for the life of the library, the class used last looked at first, each recognised with
// IsSameObject; the members of any other class are looked up at each use. Since a kept class
// is never given back, its member identifiers stay valid and unique while the library is loaded.
template <class Members, int Capacity = 2>
class ClassCache {
public:
    using Resolve = bool (*)(JNIEnv*, jclass, Members&);
    constexpr explicit ClassCache(Resolve resolve) : resolve_(resolve) {}
    ClassCache(const ClassCache&) = delete;
    ClassCache& operator=(const ClassCache&) = delete;

    // The members of `cls` into `out`; false, with the JVM's error pending, when a look-up failed.
    // `isKept` (optional) tells whether the class is one of those kept.
    bool get(JNIEnv* env, jclass cls, Members& out, bool* isKept = nullptr)
    {
        if (isKept) *isKept = false;
        if (!cls) return false;
        lock_.lock();
        bool found = take(env, cls, out);
        bool full = count_ == Capacity;
        lock_.unlock();
        if (found) {
            if (isKept) *isKept = true;
            return true;
        }

        Members made{};
        if (!resolve_(env, cls, made)) return false;
        out = made;
        if (full) return true;
        jclass kept = keptClasses().keep(env, cls);
        if (!kept) return !env->ExceptionCheck();   // used this once, not kept
        Members already;
        lock_.lock();
        bool before = take(env, cls, already);   // another thread kept it meanwhile
        bool stored = !before && count_ < Capacity;
        if (stored) {
            entries_[count_] = Resolved<Members>{kept, made};
            toFront(count_++);
        }
        lock_.unlock();
        if (isKept) *isKept = stored || before;
        return true;
    }

    // The members of the object's own class (GetObjectClass, then get); false for null.
    bool getFor(JNIEnv* env, jobject obj, Members& out)
    {
        if (!obj) return false;
        hold::LocalRef<jclass> cls(env, env->GetObjectClass(obj));
        return cls && get(env, cls.get(), out);
    }

private:
    bool take(JNIEnv* env, jclass cls, Members& out)
    {
        for (int i = 0; i < count_; ++i)
            if (env->IsSameObject(entries_[i].cls, cls)) {
                out = entries_[i].members;
                toFront(i);
                return true;
            }
        return false;
    }
    void toFront(int at)
    {
        Resolved<Members> e = entries_[at];
        for (int i = at; i > 0; --i) entries_[i] = entries_[i - 1];
        entries_[0] = e;
    }
    Resolve resolve_;
    SpinLock lock_;
    int count_ = 0;
    Resolved<Members> entries_[Capacity] = {};
};

// Classes found by their name, also names made at run time (the array class of a signature):
// each name is looked up once and its class kept; a name longer than kLongest, or one beyond
// the capacity, is looked up at each use into `scratch`, which holds that reference. Null,
// with FindClass's error pending, when there is no such class.
template <int Capacity>
class ClassesByName {
public:
    static constexpr size_t kLongest = 63;
    constexpr ClassesByName() = default;
    ClassesByName(const ClassesByName&) = delete;
    ClassesByName& operator=(const ClassesByName&) = delete;

    jclass get(JNIEnv* env, const char* name, hold::LocalRef<jclass>& scratch)
    {
        size_t length = 0;
        unsigned hash = hashOf(name, &length);
        // Entries are only ever appended: those below the published count stay as they are.
        int published = __atomic_load_n(&count_, __ATOMIC_ACQUIRE);
        for (int i = 0; i < published; ++i)
            if (entries_[i].hash == hash && std::strcmp(entries_[i].name, name) == 0) return entries_[i].cls;
        scratch.reset(env->FindClass(name));
        if (!scratch || length > kLongest) return scratch.get();
        jclass kept = keptClasses().keep(env, scratch.get());
        if (!kept) return scratch.get();
        lock_.lock();
        bool known = false;
        for (int i = 0; i < count_ && !known; ++i) known = entries_[i].cls == kept;
        if (!known && count_ < Capacity) {
            Entry& e = entries_[count_];
            e.hash = hash;
            std::memcpy(e.name, name, length + 1);
            e.cls = kept;
            __atomic_store_n(&count_, count_ + 1, __ATOMIC_RELEASE);
        }
        lock_.unlock();
        scratch.reset();
        return kept;
    }

private:
    static unsigned hashOf(const char* name, size_t* length)
    {
        unsigned h = 2166136261u;   // FNV-1a
        const char* p = name;
        for (; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
        *length = static_cast<size_t>(p - name);
        return h;
    }
    struct Entry {
        unsigned hash;
        char name[kLongest + 1];
        jclass cls;
    };
    SpinLock lock_;
    int count_ = 0;
    Entry entries_[Capacity] = {};
};

// java/lang/String, held once per library.
inline jclass stringClass(JNIEnv* env)
{
    static NamedClassCache<> cache("java/lang/String");
    const Resolved<NoMembers>* c = cache.get(env);
    return c ? c->cls : nullptr;
}

} // namespace jni
