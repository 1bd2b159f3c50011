// What the metabase tests share: MetabaseControlWin32's natives called as Java calls them, the
// fixture admin base (tests/fixtures/mbserver), and a connection held for a scope.
#pragma once
#include <windows.h>

#include <optional>
#include <string>

#include "testjvm.h"
#include "thread.h"
#include "../../fixtures/mbserver/mbserver.h"

namespace mb {

constexpr const char* kClass = "com/corvane/hvx6283e/win32/MetabaseControlWin32";
constexpr DWORD OFFERED = 131072;
constexpr HRESULT CHANGED_MODE = RPC_E_CHANGED_MODE;

// Declares the contract classes, loads hvx6283e.dll (the test JVM's copy) and registers the
// fixture (first use).
tjvm::Library& library();

// --- The natives (null text: a null Java string). Text is UTF-8.
bool init();
bool release();
std::optional<std::string> getKey(const char* path, int index);
bool keyExists(const char* path);
bool createKey(const char* path);
bool deleteKey(const char* path);
bool valueExists(const char* path, int identifier);
bool deleteValue(const char* path, int identifier);
jobjectArray getValue(const char* path, int index);
jobjectArray getExactValue(const char* path, int identifier);
bool setValue(const char* path, int identifier, int userType, int attributes, int dataType, jobject value);

// --- The fixture
struct Fixture {
    MbResetFn reset;
    MbPlantKeyFn plantKey;
    MbPlantRecordFn plantRecord;
    MbHasKeyFn hasKey;
    MbStoredRecordFn storedRecord;
    MbFailCallFn failCall;
    MbJournalFn journalFn;
    MbLastSetDataFn lastSetData;
    MbLastReadBufferFn lastReadBuffer;
    MbLiveObjectsFn liveObjects;
    std::string journal() const;
    // The last SetData's record and data; length -1 when there was none.
    struct Written { METADATA_RECORD header; LONG length; std::string bytes; };
    Written lastWritten() const;
};
const Fixture& fixture();
// The same with its state emptied (the journal too): how each case starts.
const Fixture& freshFixture();

std::wstring wide(const char* utf8);

// A record's data from UTF-16 text: its units, no terminator added.
std::string units(const std::u16string& text);
void plant(const char* path, DWORD identifier, DWORD dataType, const std::string& bytes, DWORD attributes = 0,
           DWORD userType = 1);

// The connection of this thread for a scope (released at its end if still open).
class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool opened() const { return opened_; }
private:
    bool opened_;
};

} // namespace mb
