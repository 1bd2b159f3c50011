// Native handles and pointers travel through Java as an int holding their 32 bits unchanged;
// 0 is none. The one pair of casts for that, both ways.
#pragma once
#include <jni.h>

#include <cstdint>
#include <type_traits>

namespace jni {

template <class H>
jint toJint(H handle)
{
    static_assert(sizeof(H) <= sizeof(jint), "a handle that does not fit a Java int");
    if constexpr (std::is_pointer_v<H>)
        return static_cast<jint>(reinterpret_cast<std::uintptr_t>(handle));
    else
        return static_cast<jint>(handle);
}

template <class H>
H toHandle(jint value)
{
    static_assert(sizeof(H) <= sizeof(jint), "a handle that does not fit a Java int");
    if constexpr (std::is_pointer_v<H>)
        return reinterpret_cast<H>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(value)));
    else
        return static_cast<H>(static_cast<std::uint32_t>(value));
}

} // namespace jni
