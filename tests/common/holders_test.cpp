// The RAII holders: each closes what it holds exactly once, put() releases the old value first,
// and closing keeps the thread's last error, so an error path can release and still report.
#include <windows.h>
#include <unknwn.h>

#include <utility>

#include "check.h"
#include "holders/Holders.h"

namespace {

// A resource kind whose close is counted and, like many real close calls, changes the last error.
int g_closed[8];
struct CountingTraits {
    using type = int;
    static type invalid() { return -1; }
    static void close(type v) { ++g_closed[v]; SetLastError(ERROR_INVALID_HANDLE); }
};
using Counted = hold::Unique<CountingTraits>;

void resetCounts() { for (int& c : g_closed) c = 0; }

// A COM object that counts its references; Release changes the last error.
class CountedObject : public IUnknown {
public:
    LONG refs = 1;
    int releases = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override { *out = nullptr; return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { ++releases; SetLastError(ERROR_BUSY); return static_cast<ULONG>(--refs); }
};

} // namespace

TEST(unique_closes_once_on_every_way_out)
{
    resetCounts();
    {
        Counted a(1);
        Counted b(std::move(a));               // moved: only b closes
        CHECK(!a.valid());
        Counted c(2);
        c = std::move(b);                      // c's own value closes now, 1 later
        CHECK_EQ(g_closed[2], 1);
        Counted d(3);
        CHECK_EQ(d.release(), 3);              // released: never closed
    }
    CHECK_EQ(g_closed[1], 1);
    CHECK_EQ(g_closed[2], 1);
    CHECK_EQ(g_closed[3], 0);
}

TEST(put_releases_the_old_value_first)
{
    resetCounts();
    Counted a(4);
    int* slot = a.put();
    CHECK_EQ(g_closed[4], 1);
    CHECK_EQ(*slot, -1);
    *slot = 5;                                 // as an out-parameter would
    CHECK(a.valid());
    CHECK_EQ(a.get(), 5);
    int* again = &a;                           // the & accessor is put() too
    CHECK_EQ(g_closed[5], 1);
    *again = 6;
    a.reset();
    CHECK_EQ(g_closed[6], 1);
    a.reset();                                 // nothing held: nothing closed
    CHECK_EQ(g_closed[6], 1);
}

TEST(closing_keeps_the_last_error)
{
    resetCounts();
    Counted a(1);
    SetLastError(ERROR_FILE_NOT_FOUND);
    a.reset(2);
    CHECK_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    SetLastError(ERROR_ACCESS_DENIED);
    a.put();
    CHECK_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    {
        Counted b(3);
        SetLastError(ERROR_SHARING_VIOLATION);
    }
    CHECK_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    CHECK_EQ(g_closed[1] + g_closed[2] + g_closed[3], 3);
}

TEST(com_pointer_counts_references)
{
    CountedObject object;
    {
        hold::Com<IUnknown> a(&object);        // adopts the first reference
        {
            hold::Com<IUnknown> copy(a);       // a reference of its own
            CHECK_EQ(object.refs, 2);
            hold::Com<IUnknown> moved(std::move(copy));
            CHECK_EQ(object.refs, 2);
            CHECK(!copy);
        }
        CHECK_EQ(object.refs, 1);
        CHECK_EQ(object.releases, 1);
        hold::Com<IUnknown> assigned;
        assigned = a;
        CHECK_EQ(object.refs, 2);
        SetLastError(ERROR_FILE_NOT_FOUND);
        assigned.reset();
        CHECK_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        CHECK_EQ(object.refs, 1);
        void** out = a.putVoid();              // releases before the out-parameter is written
        CHECK_EQ(object.refs, 0);
        CHECK(*out == nullptr);
    }
    CHECK_EQ(object.releases, 3);
}

TEST(memory_holders_free_and_keep_the_last_error)
{
    hold::Malloc<int> block = hold::Malloc<int>::alloc(4 * sizeof(int));
    REQUIRE(block);
    block[3] = 7;
    CHECK_EQ(block.get()[3], 7);
    hold::Malloc<int> taken(std::move(block));
    CHECK(!block);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    taken.reset();
    CHECK_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));

    hold::Heap<char> heap = hold::Heap<char>::alloc(16, HEAP_ZERO_MEMORY);
    REQUIRE(heap);
    char* p = heap.get();
    CHECK_EQ(p[15], 0);
    CHECK(HeapValidate(GetProcessHeap(), 0, p));
    SetLastError(ERROR_OUTOFMEMORY);
    heap.reset();
    CHECK_EQ(GetLastError(), static_cast<DWORD>(ERROR_OUTOFMEMORY));
}

TEST(kernel_handle_closed_by_its_holder)
{
    HANDLE raw = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    REQUIRE(raw != nullptr);
    {
        hold::Handle event(raw);
        DWORD flags = 0;
        CHECK(GetHandleInformation(raw, &flags));
    }
    DWORD flags = 0;
    CHECK(!GetHandleInformation(raw, &flags));
    CHECK_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    hold::FileHandle none;                     // INVALID_HANDLE_VALUE means none here
    CHECK(!none);
    CHECK(none.get() == INVALID_HANDLE_VALUE);
}

TEST(window_dc_released_once)
{
    hold::WindowDC screen(nullptr);
    REQUIRE(screen);
    CHECK(GetDeviceCaps(screen.get(), HORZRES) > 0);
}
