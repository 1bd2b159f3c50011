/*
 * Lets tests call an agent library's static native methods as plain C++ functions, and inspect the
 * fixture server behind them. Calls go through callNative, which runs them on the library that
 * library() loads once, after registering the server. fixture() binds the server's own exports,
 * used to plant records, order failures and read back what was written. Both are set up on first
 * use and shared by the whole process, so a test that needs a clean state starts with
 * freshFixture(). Connection pairs init() with release().
 */
#include "Metabase.h"

#include "check.h"
#include "programs.h"

namespace mb {

namespace {

// The contract class comes from its class file (constants included): nothing to declare.
void declareClasses() {}

// Loaded once and never freed, so function pointers taken from it stay valid until the process
// ends.
HMODULE fixtureModule()
{
    static HMODULE m = LoadLibraryW(tst::binPath(L"mbserver.dll").c_str());
    return m;
}

// A missing export stops here, at the lookup, instead of at a later call through a null pointer.
template <class F>
F fixtureFn(const char* name)
{
    F f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(fixtureModule(), name)));
    REQUIRE(f != nullptr);
    return f;
}

tjvm::Arg text(const char* s) { return s ? tjvm::Arg(std::string(s)) : tjvm::Arg(nullptr); }

// The caller must read the jvalue member that matches the return type in sig: z for Z, l for an
// object or array.
jvalue callNative(const char* name, const char* sig, const std::vector<tjvm::Arg>& args)
{
    return library().callStaticArgs(kClass, name, sig, args);
}

} // namespace

tjvm::Library& library()
{
    // Registration has to succeed before the library is loaded. The object is deliberately held by
    // pointer and not deleted, so no static destructor tears it down at exit.
    static tjvm::Library* lib = [] {
        declareClasses();
        auto reg = fixtureFn<HRESULT(WINAPI*)()>("DllRegisterServer");
        REQUIRE_EQ(reg(), S_OK);
        return new tjvm::Library("hvx6283e.dll");
    }();
    return *lib;
}

bool init() { return callNative("initMetabaseNative", "()Z", {}).z; }
bool release() { return callNative("releaseMetabaseNative", "()Z", {}).z; }

std::optional<std::string> getKey(const char* path, int index)
{
    jobject s = callNative("getKeyNative", "(Ljava/lang/String;I)Ljava/lang/String;", {text(path), tjvm::I(index)}).l;
    // A null reference becomes nullopt, which keeps "no key" apart from a key with an empty name.
    if (!s) return std::nullopt;
    return tjvm::utf8(s);
}

bool keyExists(const char* path) { return callNative("keyExistsNative", "(Ljava/lang/String;)Z", {text(path)}).z; }
bool createKey(const char* path) { return callNative("createKeyNative", "(Ljava/lang/String;)Z", {text(path)}).z; }
bool deleteKey(const char* path) { return callNative("deleteKeyNative", "(Ljava/lang/String;)Z", {text(path)}).z; }

bool valueExists(const char* path, int identifier)
{
    return callNative("valueExistsNative", "(Ljava/lang/String;I)Z", {text(path), tjvm::I(identifier)}).z;
}

bool deleteValue(const char* path, int identifier)
{
    return callNative("deleteValueNative", "(Ljava/lang/String;I)Z", {text(path), tjvm::I(identifier)}).z;
}

jobjectArray getValue(const char* path, int index)
{
    return static_cast<jobjectArray>(
        callNative("getValueNative", "(Ljava/lang/String;I)[Ljava/lang/Object;", {text(path), tjvm::I(index)}).l);
}

jobjectArray getExactValue(const char* path, int identifier)
{
    return static_cast<jobjectArray>(
        callNative("getExactValueNative", "(Ljava/lang/String;I)[Ljava/lang/Object;", {text(path), tjvm::I(identifier)}).l);
}

// The four ints follow the Java signature: identifier, user type, attributes, data type. plant()
// takes them in another order, and the compiler cannot notice a swap.
bool setValue(const char* path, int identifier, int userType, int attributes, int dataType, jobject value)
{
    return callNative("setValueNative", "(Ljava/lang/String;IIIILjava/lang/Object;)Z",
                      {text(path), tjvm::I(identifier), tjvm::I(userType), tjvm::I(attributes), tjvm::I(dataType),
                       tjvm::L(value)}).z;
}

std::string Fixture::journal() const
{
    // The first call measures without the terminator. For 5 characters n is 5, the buffer gets 6
    // bytes, and the resize drops the terminator again.
    DWORD n = journalFn(nullptr, 0);
    std::string out(n + 1, '\0');
    journalFn(&out[0], n + 1);
    out.resize(n);
    return out;
}

Fixture::Written Fixture::lastWritten() const
{
    Written w{};
    // The measuring call already fills the header. With a length of zero or less, bytes stays
    // empty and the length is returned as it came.
    w.length = lastSetData(&w.header, nullptr, 0);
    if (w.length > 0) {
        w.bytes.assign(static_cast<size_t>(w.length), '\0');
        lastSetData(&w.header, reinterpret_cast<BYTE*>(&w.bytes[0]), static_cast<DWORD>(w.length));
    }
    return w;
}

const Fixture& fixture()
{
    static Fixture f = [] {
        // Ensures the server is registered and the agent library loaded before a test uses the
        // fixture.
        library();
        Fixture x{};
        x.reset = fixtureFn<MbResetFn>("MbReset");
        x.plantKey = fixtureFn<MbPlantKeyFn>("MbPlantKey");
        x.plantRecord = fixtureFn<MbPlantRecordFn>("MbPlantRecord");
        x.hasKey = fixtureFn<MbHasKeyFn>("MbHasKey");
        x.storedRecord = fixtureFn<MbStoredRecordFn>("MbStoredRecord");
        x.failCall = fixtureFn<MbFailCallFn>("MbFailCall");
        x.journalFn = fixtureFn<MbJournalFn>("MbJournal");
        x.lastSetData = fixtureFn<MbLastSetDataFn>("MbLastSetData");
        x.lastReadBuffer = fixtureFn<MbLastReadBufferFn>("MbLastReadBuffer");
        x.liveObjects = fixtureFn<MbLiveObjectsFn>("MbLiveObjects");
        return x;
    }();
    return f;
}

const Fixture& freshFixture()
{
    const Fixture& f = fixture();
    f.reset();
    return f;
}

// The raw memory of the UTF-16 units, without a terminator: u"A" gives the bytes 41 00.
std::string units(const std::u16string& text)
{
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
}

std::wstring wide(const char* utf8)
{
    // With -1 the count includes the terminator: "abc" gives n = 4 and a string of 3, whose own
    // terminator slot takes the fourth unit. Empty text (1) and failure (0) both give an empty
    // string.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring out(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &out[0], n);
    return out;
}

void plant(const char* path, DWORD identifier, DWORD dataType, const std::string& bytes, DWORD attributes, DWORD userType)
{
    // The size is that of bytes alone; a record that needs a terminating zero must carry it in
    // bytes.
    REQUIRE(fixture().plantRecord(wide(path).c_str(), identifier, attributes, userType, dataType,
                                  reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())));
}

Connection::Connection() : opened_(init()) {}
Connection::~Connection()
{
    // Releases only what this object's own init() opened; after a failed init there is nothing to
    // undo.
    if (opened_) release();
}

} // namespace mb
