// The benchmarks' in-process automation server: what the benchmarks need to know of it.
//
// Classes (registered by DllRegisterServer):
//   CorvaneBench.Object           ThreadingModel Both: called directly from the caller's apartment
//   CorvaneBench.ApartmentObject  ThreadingModel Apartment: made from a multithreaded apartment,
//                                 it lives in a host apartment of its own and is called through
//                                 a proxy
// Members (names case-insensitive; any invocation flags):
//   Item(s)      the length of the string s (VT_I4); a one-argument property get
//   Doubles      a new VT_ARRAY | VT_R8 of `rows` elements, element i = i + 0.25
//   Matrix       a new two-dimensional VT_ARRAY | VT_R8, rows x cols, element (r, c) = 1000 r + c
//   Bools        a new VT_ARRAY | VT_BOOL of `rows` elements, element i true when i % 3 == 0
//   Ints         a new VT_ARRAY | VT_I4 of `rows` elements, element i = 7 i
//   Strings      a new VT_ARRAY | VT_BSTR of `rows` elements, element i = "s<i>"
//   Sum(a)       the sum of the elements of an array a (VT_R8, VT_R4, VT_I4, VT_I2, VT_UI1, VT_BOOL;
//                any number of dimensions), as VT_R8
#pragma once
#include <windows.h>

// {7B2E4D10-3C5A-4F1B-8E2D-6A9C0B1D2E01} ...
#define BENCH_GUID(last) {0x7B2E4D10, 0x3C5A, 0x4F1B, {0x8E, 0x2D, 0x6A, 0x9C, 0x0B, 0x1D, 0x2E, last}}
static const CLSID CLSID_BenchObject = BENCH_GUID(0x01);
static const CLSID CLSID_BenchApartmentObject = BENCH_GUID(0x02);
#define BENCH_OBJECT_PROGID "CorvaneBench.Object"
#define BENCH_APARTMENT_PROGID "CorvaneBench.ApartmentObject"

enum BenchMember : DISPID {
    kBenchItem = 1, kBenchDoubles, kBenchMatrix, kBenchBools, kBenchInts, kBenchStrings, kBenchSum
};

extern "C" {
// The shape of the arrays the members make (cols only for Matrix).
typedef void (WINAPI* BenchSetShapeFn)(LONG rows, LONG cols);
// The time-stamp counter ticks spent inside Invoke, all threads, since the server loaded.
typedef unsigned long long (WINAPI* BenchServerTicksFn)();
}
