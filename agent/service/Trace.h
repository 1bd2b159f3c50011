// The service natives' trace on standard output: each line flushed at once, since the Java
// process reads it while the (possibly long) call still runs.
#pragma once
#include <cstdarg>
#include <cstdio>

__attribute__((format(printf, 1, 2))) inline void trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}
