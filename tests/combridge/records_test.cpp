// Records built from Java objects. Wine's CreateTypeLib is a stub and its record layout is
// empty, so the builder's calls are checked against stand-in type-library and record
// objects returned by intercepted CreateTypeLib and GetRecordInfoFromTypeInfo; Wine's real
// failure path is checked as it is.
#include "bridge.h"

#include "berlin.h"
#include "check.h"
#include "intercept.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace bt;

namespace {

std::vector<std::string> g_log;
int g_alive = 0;   // stand-in objects not yet released to 0

// Wide text as UTF-8 for the log. A null pointer becomes "(null)" and so stays distinct from an
// empty string. The converted text and its terminator have to fit the 600 bytes.
std::string text(const OLECHAR* s)
{
    if (!s)
        return "(null)";
    char out[600];
    WideCharToMultiByte(CP_UTF8, 0, s, -1, out, sizeof out, nullptr, nullptr);
    return out;
}

// StringFromGUID2 writes braces and upper-case digits, 38 characters and a terminator. Expected
// log lines have to use the same spelling, as they are compared as text.
std::string guid(REFGUID g)
{
    wchar_t w[40];
    StringFromGUID2(g, w, 40);
    return text(w);
}

void log(const std::string& line) { g_log.push_back(line); }

// Writes the type in front of the value, so a right number in a wrong VARIANT type still fails the
// comparison. A type without a case shows only its number.
std::string describeValue(const VARIANT* v)
{
    char out[300];
    switch (V_VT(v)) {
    case VT_I2: std::snprintf(out, sizeof out, "I2 %d", V_I2(v)); break;
    case VT_I4: std::snprintf(out, sizeof out, "I4 %ld", V_I4(v)); break;
    case VT_INT: std::snprintf(out, sizeof out, "INT %d", V_INT(v)); break;
    case VT_R8: std::snprintf(out, sizeof out, "R8 %g", V_R8(v)); break;
    // The raw scaled integer, so a Java long of 5 must show as 5 and not as 0.0005.
    case VT_CY: std::snprintf(out, sizeof out, "CY %lld", V_CY(v).int64); break;
    case VT_DATE: std::snprintf(out, sizeof out, "DATE %.10g", V_DATE(v)); break;
    case VT_BSTR: std::snprintf(out, sizeof out, "BSTR %s", text(V_BSTR(v)).c_str()); break;
    // VARIANT_TRUE is -1, so a Java true has to appear as -1 here; a 1 would be a wrong
    // conversion.
    case VT_BOOL: std::snprintf(out, sizeof out, "BOOL %d", V_BOOL(v)); break;
    // Unsigned, so the Java byte -1 appears as 255.
    case VT_UI1: std::snprintf(out, sizeof out, "UI1 %u", V_UI1(v)); break;
    default: std::snprintf(out, sizeof out, "vt %u", V_VT(v)); break;
    }
    return out;
}

template <class Base>
class Counted : public Base {
public:
    explicit Counted(const char* name) : name_(name) { ++g_alive; }
    // Has to be virtual, because Release deletes the derived object through this base.
    virtual ~Counted() = default;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The count is kept in a local, as refs_ no longer exists once the object has deleted
        // itself.
        ULONG n = --refs_;
        if (n == 0) {
            log(std::string(name_) + ".destroyed");
            --g_alive;
            delete this;
        }
        return n;
    }
protected:
    const char* name_;
    ULONG refs_ = 1;
};

// Body for the interface methods the builder is not expected to need. Such a call leaves no line
// in the log, only E_NOTIMPL for the caller.
#define NOTIMPL { return E_NOTIMPL; }

// Carries no type information: it is there to be recognised by its address when it reaches
// GetRecordInfoFromTypeInfo, and to be counted.
class StandInTypeInfo : public Counted<ITypeInfo> {
public:
    StandInTypeInfo() : Counted("typeinfo") {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        // Returning the same object again needs an AddRef, since the caller will release what it
        // gets.
        if (riid == IID_IUnknown || riid == IID_ITypeInfo) { *out = this; AddRef(); return S_OK; }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR**) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp**) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT, FUNCDESC**) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetVarDesc(UINT, VARDESC**) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID, BSTR*, UINT, UINT*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT, HREFTYPE*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT, INT*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR*, UINT, MEMBERID*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE Invoke(PVOID, MEMBERID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID, BSTR*, BSTR*, DWORD*, BSTR*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE, ITypeInfo**) override NOTIMPL
    HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, PVOID*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, PVOID*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetMops(MEMBERID, BSTR*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib**, UINT*) override NOTIMPL
    void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR*) override {}
    void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC*) override {}
    void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC*) override {}
};

// Not an owning pointer. It is kept for comparison with what the bridge passes on, and nothing is
// called through it.
StandInTypeInfo* g_typeInfo = nullptr;

// Takes the description of the record type and writes each step to the log. It keeps none of the
// values, so no later call depends on an earlier one; a wrong order shows only in the comparison
// of the log.
class StandInCreateTypeInfo : public Counted<ICreateTypeInfo> {
public:
    StandInCreateTypeInfo() : Counted("type") {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (riid == IID_IUnknown || riid == IID_ICreateTypeInfo) { *out = this; AddRef(); return S_OK; }
        if (riid == IID_ITypeInfo) {
            // A separate object, not another face of this one, so the two life times are logged
            // apart. Its first reference goes to the caller, hence no AddRef here.
            g_typeInfo = new StandInTypeInfo();
            *out = g_typeInfo;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE SetGuid(REFGUID g) override { log("type.SetGuid " + guid(g)); return S_OK; }
    HRESULT STDMETHODCALLTYPE SetTypeFlags(UINT) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetDocString(LPOLESTR) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetVersion(WORD major, WORD minor) override
    {
        log("type.SetVersion " + std::to_string(major) + "." + std::to_string(minor));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddRefTypeInfo(ITypeInfo*, HREFTYPE*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE AddFuncDesc(UINT, FUNCDESC*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE AddImplType(UINT, HREFTYPE) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetImplTypeFlags(UINT, INT) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetAlignment(WORD a) override { log("type.SetAlignment " + std::to_string(a)); return S_OK; }
    HRESULT STDMETHODCALLTYPE SetSchema(LPOLESTR) override NOTIMPL
    HRESULT STDMETHODCALLTYPE AddVarDesc(UINT index, VARDESC* d) override
    {
        char line[160];
        // The parts of the VARDESC that define a field. For a field at index 2 the tests expect
        // memid=2 as well, with kind 0, a plain instance member.
        std::snprintf(line, sizeof line, "type.AddVarDesc %u memid=%ld kind=%d flags=%u vt=%u", index, d->memid,
                      d->varkind, d->wVarFlags, d->elemdescVar.tdesc.vt);
        log(line);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFuncAndParamNames(UINT, LPOLESTR*, UINT) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetVarName(UINT index, LPOLESTR name) override
    {
        // Names arrive in a call of their own after the description, so the index is logged to tie
        // the two together.
        log("type.SetVarName " + std::to_string(index) + " " + text(name));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetTypeDescAlias(TYPEDESC*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE DefineFuncAsDllEntry(UINT, LPOLESTR, LPOLESTR) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetFuncDocString(UINT, LPOLESTR) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetVarDocString(UINT, LPOLESTR) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetFuncHelpContext(UINT, DWORD) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetVarHelpContext(UINT, DWORD) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetMops(UINT, BSTR) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetTypeIdldesc(IDLDESC*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE LayOut() override { log("type.LayOut"); return S_OK; }
};

// Root of the builder's objects: it hands out the type, which hands out the type information.
// SaveAllChanges is logged too, and as no expected list has that line, a builder that tried to
// save the library would fail the comparison.
class StandInCreateTypeLib : public Counted<ICreateTypeLib> {
public:
    StandInCreateTypeLib() : Counted("lib") {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (riid == IID_IUnknown || riid == IID_ICreateTypeLib) { *out = this; AddRef(); return S_OK; }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE CreateTypeInfo(LPOLESTR name, TYPEKIND kind, ICreateTypeInfo** out) override
    {
        // The kind is logged as its number; a record is TKIND_RECORD, 1.
        log("lib.CreateTypeInfo " + text(name) + " kind=" + std::to_string(kind));
        *out = new StandInCreateTypeInfo();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetName(LPOLESTR name) override { log("lib.SetName " + text(name)); return S_OK; }
    HRESULT STDMETHODCALLTYPE SetVersion(WORD major, WORD minor) override
    {
        log("lib.SetVersion " + std::to_string(major) + "." + std::to_string(minor));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetGuid(REFGUID g) override { log("lib.SetGuid " + guid(g)); return S_OK; }
    HRESULT STDMETHODCALLTYPE SetDocString(LPOLESTR doc) override { log("lib.SetDocString " + text(doc)); return S_OK; }
    HRESULT STDMETHODCALLTYPE SetHelpFileName(LPOLESTR) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SetLcid(LCID lcid) override { log("lib.SetLcid " + std::to_string(lcid)); return S_OK; }
    HRESULT STDMETHODCALLTYPE SetLibFlags(UINT) override NOTIMPL
    HRESULT STDMETHODCALLTYPE SaveAllChanges() override { log("lib.SaveAllChanges"); return E_NOTIMPL; }
};

char g_recordData[64];
IRecordInfo* g_recordInfo = nullptr;

// Plays the record's layout and storage. PutField logs the value it is given and stores nothing,
// so the tests see the VARIANT exactly as the builder filled it.
class StandInRecordInfo : public Counted<IRecordInfo> {
public:
    StandInRecordInfo() : Counted("record") {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (riid == IID_IUnknown || riid == IID_IRecordInfo) { *out = this; AddRef(); return S_OK; }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE RecordInit(PVOID) override NOTIMPL
    HRESULT STDMETHODCALLTYPE RecordClear(PVOID) override NOTIMPL
    HRESULT STDMETHODCALLTYPE RecordCopy(PVOID, PVOID) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetGuid(GUID*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetName(BSTR*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetSize(ULONG*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetTypeInfo(ITypeInfo**) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetField(PVOID, LPCOLESTR, VARIANT*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetFieldNoCopy(PVOID, LPCOLESTR, VARIANT*, PVOID*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE PutField(ULONG flags, PVOID data, LPCOLESTR name, VARIANT* value) override
    {
        // Flag 4 in the expected lines is INVOKE_PROPERTYPUT. The word "data" shows that the field
        // goes into the memory that RecordCreate returned, "other" that it went elsewhere.
        log("record.PutField " + std::to_string(flags) + (data == g_recordData ? " data " : " other ") + text(name) +
            " " + describeValue(value));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PutFieldNoCopy(ULONG, PVOID, LPCOLESTR, VARIANT*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE GetFieldNames(ULONG*, BSTR*) override NOTIMPL
    BOOL STDMETHODCALLTYPE IsMatchingType(IRecordInfo*) override { return FALSE; }
    // Static memory, so RecordDestroy below has nothing to free and only notes that it was called
    // and with which pointer.
    PVOID STDMETHODCALLTYPE RecordCreate() override { log("record.RecordCreate"); return g_recordData; }
    HRESULT STDMETHODCALLTYPE RecordCreateCopy(PVOID, PVOID*) override NOTIMPL
    HRESULT STDMETHODCALLTYPE RecordDestroy(PVOID data) override
    {
        log(std::string("record.RecordDestroy") + (data == g_recordData ? " data" : " other"));
        return S_OK;
    }
};

// Takes the place of the system function in the bridge's imports. The new library's first
// reference belongs to the bridge, which has to release it.
HRESULT WINAPI standInCreateTypeLib(SYSKIND kind, LPCOLESTR file, ICreateTypeLib** out)
{
    log("CreateTypeLib " + std::to_string(kind) + " " + text(file));
    *out = new StandInCreateTypeLib();
    return S_OK;
}

// Strings that the bridge clears in a VARIANT of its own: in the rows that cannot be built
// none is ever made, so any such string is one the VARIANT never held. Not passed on (a stray
// pointer must not reach the real heap).
int g_strayStrings = 0;
// The function the hook replaced. It has to be set before the bridge runs, because
// checkedVariantClear forwards to it.
HRESULT (WINAPI* g_variantClear)(VARIANT*) = nullptr;

// VariantInit as systems before Windows 8.1 have it: only the type is set, the value keeps
// whatever the memory held, here a pattern (Wine zeroes the whole VARIANT).
void WINAPI oldVariantInit(VARIANT* v)
{
    // The pattern makes every pointer in the value non-null. If the type became VT_BSTR before a
    // string was stored, clearing that VARIANT would meet the pattern, and checkedVariantClear
    // would count it.
    std::memset(v, 0xA5, sizeof(VARIANT));
    V_VT(v) = VT_EMPTY;
}

HRESULT WINAPI checkedVariantClear(VARIANT* v)
{
    // A null BSTR owns nothing and takes the ordinary way, as do all other types.
    if (V_VT(v) == VT_BSTR && V_BSTR(v)) {
        ++g_strayStrings;
        // The VARIANT is left as a real clear would leave its type, so the bridge goes on as
        // usual.
        V_VT(v) = VT_EMPTY;
        return S_OK;
    }
    return g_variantClear(v);
}

HRESULT WINAPI standInRecordInfo(ITypeInfo* info, IRecordInfo** out)
{
    // Shows whether the bridge passed the ITypeInfo it got from QueryInterface or some other
    // pointer.
    log(std::string("GetRecordInfoFromTypeInfo") + (info == g_typeInfo ? " typeinfo" : " other"));
    g_recordInfo = new StandInRecordInfo();
    *out = g_recordInfo;
    return S_OK;
}

// The Java record class: its description in VLT_ fields, its values in fields of their own.
constexpr const char* kRecord = "test/Record";
// Upper-case digits matter: kLibrary compares this text with what guid() makes of the parsed GUID.
constexpr const char* kRecordGuid = "{0B7A9C2D-1E3F-4A5B-8C6D-7E8F9A0B1C2D}";

// Defines the Java class the bridge reads. VLT_NUMVARS says how many of the numbered type and name
// pairs count, and each name points to a value field of the same object. There are pairs 0 to 8,
// just enough for the nine types of the first test.
void declareRecord()
{
    tjvm::ClassDef c(kRecord);
    c.field("VLT_VARGUID", "Ljava/lang/String;").field("VLT_NUMVARS", "I");
    for (int i = 0; i < 9; ++i) {
        c.field("VLT_VARTYPE_" + std::to_string(i), "I");
        c.field("VLT_VARNAME_" + std::to_string(i), "Ljava/lang/String;");
    }
    // The Java types follow the VARIANT types the tests name: a long for VT_CY, a Date for
    // VT_DATE, a byte for VT_UI1, an int for both VT_I4 and VT_INT.
    c.field("s", "S").field("i", "I").field("n", "I").field("d", "D").field("c", "J")
        .field("t", "Ljava/util/Date;").field("text", "Ljava/lang/String;").field("flag", "Z").field("b", "B")
        .field("f", "F");
    c.define();
}

// One entry of the description: the VARIANT type to build, and the Java field that holds the
// value.
struct Field { VARTYPE vt; const char* name; };

// Fills the description from the list but sets the value fields the same way each time. What ends
// up in the record is therefore decided by the list alone, and a test can spoil single fields
// afterwards.
jobject newRecord(const std::vector<Field>& fields)
{
    declareRecord();
    jobject r = tjvm::allocObject(kRecord);
    tjvm::set(r, "VLT_VARGUID", kRecordGuid);
    tjvm::set(r, "VLT_NUMVARS", tjvm::I(static_cast<jint>(fields.size())));
    for (size_t i = 0; i < fields.size(); ++i) {
        tjvm::set(r, ("VLT_VARTYPE_" + std::to_string(i)).c_str(), tjvm::I(fields[i].vt));
        tjvm::set(r, ("VLT_VARNAME_" + std::to_string(i)).c_str(), fields[i].name);
    }
    tjvm::set(r, "s", tjvm::S(-3));
    tjvm::set(r, "i", tjvm::I(0));   // zero is stored like any other value
    tjvm::set(r, "n", tjvm::I(9));
    tjvm::set(r, "d", tjvm::D(2.5));
    tjvm::set(r, "c", tjvm::J(5));
    // Midnight of 1970-01-01 in UTC, which the bridge turns into local time; the expected date is
    // one hour later for that reason.
    tjvm::set(r, "t", tjvm::L(newDate(0)));
    tjvm::set(r, "text", u8"h\u00e9");
    tjvm::set(r, "flag", tjvm::Z(true));
    tjvm::set(r, "b", tjvm::B(-1));
    return r;
}

struct StandIns {
    tst::ImportHook lib;
    tst::ImportHook record;
    StandIns()
        : lib(bridge().module(), "oleaut32.dll", "CreateTypeLib", reinterpret_cast<void*>(standInCreateTypeLib)),
          record(bridge().module(), "oleaut32.dll", "GetRecordInfoFromTypeInfo", reinterpret_cast<void*>(standInRecordInfo))
    {
        // The globals start afresh with each instance, so the log and the live count cover one
        // scenario. An instance has to be made before the record is passed to the bridge.
        g_log.clear();
        g_alive = 0;
        g_typeInfo = nullptr;
        g_recordInfo = nullptr;
    }
};

// The calls that come before any field, the same for every record here. The first 1 is SYS_WIN32,
// kind=1 is a record, and alignment 1 packs the fields without gaps.
const std::vector<std::string> kLibrary = {
    "CreateTypeLib 1 KESTTLB.tlb",
    "lib.SetGuid {538C1B68-50A9-459C-B1D5-F74D1D65F73D}",
    "lib.SetDocString Handcrafted Lib",
    "lib.SetLcid 0",
    "lib.SetName Quendal",
    "lib.SetVersion 1.0",
    "lib.CreateTypeInfo TestType kind=1",
    "type.SetVersion 1.0",
    std::string("type.SetGuid ") + kRecordGuid,
    "type.SetAlignment 1",
};

// The first list is taken by value, so appending to it leaves kLibrary as it was.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One string with a line for each call, so a failed comparison shows the whole sequence.
std::string lines(const std::vector<std::string>& v)
{
    std::string out;
    for (const std::string& s : v)
        out += s + "\n";
    return out;
}

} // namespace

TEST(a_record_by_reference)
{
    int probe = newProbe();
    StandIns standIns;
    // If either hook were missing, the bridge would reach Wine's own function and the log would
    // say nothing about the builder.
    REQUIRE(standIns.lib.active() && standIns.record.active());
    jobject rec = newRecord({{VT_I2, "s"}, {VT_I4, "i"}, {VT_INT, "n"}, {VT_R8, "d"}, {VT_CY, "c"},
                             {VT_DATE, "t"}, {VT_BSTR, "text"}, {VT_BOOL, "flag"}, {VT_UI1, "b"}});
    // The record sits in element 0 of a one-element Object[], the carrier for an argument by
    // reference.
    std::string got = report(probe, {jvObject(VT_USERDEFINED | VT_BYREF, one("java/lang/Object", rec))});
    char expected[200];
    // The bridge turns VT_USERDEFINED into VT_RECORD, 0x24, and VT_BYREF adds 0x4000, which gives
    // 0x4024. This text can only be made after the call, because g_recordInfo gets its value
    // during it.
    std::snprintf(expected, sizeof expected, "iface=1 flags=1 args=1 named=0; [0] vt=0x4024 rec info=0x%08lx data=0x%08lx",
                  reinterpret_cast<unsigned long>(g_recordInfo), reinterpret_cast<unsigned long>(g_recordData));
    CHECK_EQ(got, std::string(expected));

    std::vector<std::string> want = kLibrary;
    const char* names[] = {"s", "i", "n", "d", "c", "t", "text", "flag", "b"};
    const int types[] = {VT_I2, VT_I4, VT_INT, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_BOOL, VT_UI1};
    for (int i = 0; i < 9; ++i) {
        // Each field is described and named before the next one starts, so the two lines
        // alternate. The index serves as the member id too.
        want.push_back("type.AddVarDesc " + std::to_string(i) + " memid=" + std::to_string(i) + " kind=0 flags=0 vt=" +
                       std::to_string(types[i]));
        want.push_back("type.SetVarName " + std::to_string(i) + " " + names[i]);
    }
    // Values are stored only after the layout is complete and the record exists. The three type
    // objects go as soon as the record is filled. The date is 25569 days after 1899-12-30 plus one
    // hour, 1/24 = 0.04167.
    want = joined(want, {
        "type.LayOut",
        "GetRecordInfoFromTypeInfo typeinfo",
        "record.RecordCreate",
        "record.PutField 4 data s I2 -3",
        "record.PutField 4 data i I4 0",
        "record.PutField 4 data n INT 9",
        "record.PutField 4 data d R8 2.5",
        "record.PutField 4 data c CY 5",
        "record.PutField 4 data t DATE 25569.04167",   // 1970-01-01 01:00 in Berlin
        u8"record.PutField 4 data text BSTR h\u00e9",
        "record.PutField 4 data flag BOOL -1",
        "record.PutField 4 data b UI1 255",
        "typeinfo.destroyed",
        "type.destroyed",
        "lib.destroyed",
        // After the call: the record goes, and the argument's reference on its IRecordInfo.
        "record.RecordDestroy data",
        "record.destroyed",
    });
    CHECK_EQ(lines(g_log), lines(want));
    CHECK_EQ(g_alive, 0);
    CHECK_EQ(releaseObject(probe), 0);
}

TEST(an_empty_record_and_one_by_value)
{
    int probe = newProbe();
    {
        StandIns standIns;
        // With VLT_NUMVARS 0 there is no AddVarDesc and no PutField, but the type is still laid
        // out and a record is created and destroyed.
        report(probe, {jvObject(VT_USERDEFINED | VT_BYREF, one("java/lang/Object", newRecord({})))});
        CHECK_EQ(lines(g_log), lines(joined(kLibrary, {"type.LayOut", "GetRecordInfoFromTypeInfo typeinfo",
                                                       "record.RecordCreate", "typeinfo.destroyed", "type.destroyed",
                                                       "lib.destroyed", "record.RecordDestroy data", "record.destroyed"})));
        CHECK_EQ(g_alive, 0);
    }
    {
        // Without VT_BYREF the record goes by value.
        StandIns standIns;
        std::string got = report(probe, {jvObject(VT_USERDEFINED, newRecord({{VT_I2, "s"}}))});
        // The 52 characters end within "rec info", before the addresses. The type is 0x0024,
        // VT_RECORD without the 0x4000 of a reference.
        CHECK_EQ(got.substr(0, 52), std::string("iface=1 flags=1 args=1 named=0; [0] vt=0x0024 rec in"));
        // The last event of the call has to be the release of the IRecordInfo, since the argument
        // needs it until the server is done.
        CHECK_EQ(g_log.back(), std::string("record.destroyed"));
        CHECK_EQ(g_alive, 0);
    }
    CHECK_EQ(releaseObject(probe), 0);
}

TEST(records_that_cannot_be_built)
{
    int probe = newProbe();
    const std::string longText(256, 'x');
    struct Row {
        const char* what;
        std::vector<Field> fields;
        // A plain function pointer, so the lambdas cannot capture; the long text is handed in as a
        // parameter instead. Null means that the field list alone causes the failure.
        void (*spoil)(jobject rec, const std::string& longText);
        HRESULT hr;
    };
    // Each row breaks one thing and names the code it must give. "A field type missing" raises the
    // count to 10 while only pair 0 is described. "VT_R4" names an existing float field, so it is
    // the type that is refused and not the name.
    const Row rows[] = {
        {"no GUID", {}, [](jobject r, const std::string&) { tjvm::set(r, "VLT_VARGUID", tjvm::L(nullptr)); }, E_FAIL},
        {"a field type missing", {{VT_I2, "s"}}, [](jobject r, const std::string&) { tjvm::set(r, "VLT_NUMVARS", tjvm::I(10)); }, E_FAIL},
        {"a field type 0", {{VT_I2, "s"}}, [](jobject r, const std::string&) { tjvm::set(r, "VLT_VARTYPE_0", tjvm::I(0)); }, E_FAIL},
        {"a null name", {{VT_I2, "s"}}, [](jobject r, const std::string&) { tjvm::set(r, "VLT_VARNAME_0", tjvm::L(nullptr)); }, E_FAIL},
        {"a name without a field", {{VT_I2, "nothing"}}, nullptr, E_FAIL},
        {"VT_R4", {{VT_R4, "f"}}, nullptr, E_UNEXPECTED},
        {"a null string", {{VT_BSTR, "text"}}, [](jobject r, const std::string&) { tjvm::set(r, "text", tjvm::L(nullptr)); }, E_FAIL},
        {"a null date", {{VT_DATE, "t"}}, [](jobject r, const std::string&) { tjvm::set(r, "t", tjvm::L(nullptr)); }, E_FAIL},
        {"a string too long", {{VT_BSTR, "text"}}, [](jobject r, const std::string& t) { tjvm::set(r, "text", t); }, E_INVALIDARG},
        {"a negative count", {}, [](jobject r, const std::string&) { tjvm::set(r, "VLT_NUMVARS", tjvm::I(-1)); }, E_INVALIDARG},
        {"a GUID that does not parse", {}, [](jobject r, const std::string&) { tjvm::set(r, "VLT_VARGUID", "not a GUID"); }, CO_E_CLASSSTRING},
        {"a GUID too long for its buffer", {}, [](jobject r, const std::string&) {
             // A well-formed GUID of 38 characters with two more makes 40. The code differs from
             // the row above, so a text that is too long is told apart from one that does not
             // parse.
             tjvm::set(r, "VLT_VARGUID", "{01234567-89AB-CDEF-0123-456789ABCDEF}xx"); }, E_INVALIDARG},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.what);
        StandIns standIns;
        jobject rec = newRecord(r.fields);
        // Runs after newRecord has filled everything, so its change is the one that stays.
        if (r.spoil)
            r.spoil(rec, longText);
        g_strayStrings = 0;
        tst::ImportHook clear(bridge().module(), "oleaut32.dll", "VariantClear", reinterpret_cast<void*>(checkedVariantClear));
        REQUIRE(clear.active());
        // Has to be stored before the bridge is called, as a VARIANT without a string is passed on
        // through this pointer.
        g_variantClear = clear.original<HRESULT(WINAPI*)(VARIANT*)>();
        tst::ImportHook init(bridge().module(), "oleaut32.dll", "VariantInit", reinterpret_cast<void*>(oldVariantInit));
        REQUIRE(init.active());
        // Report on the probe is only the target of the call; the failure has to come from
        // converting the argument.
        ComError e = callFails(probe, "Report", {jvObject(VT_USERDEFINED | VT_BYREF, one("java/lang/Object", rec))});
        CHECK_EQ(g_strayStrings, 0);
        CHECK_EQ(hex(e.hr), hex(r.hr));
        CHECK_EQ(e.message, std::string("Bad return code from JVariant2OleVariant()."));
        CHECK_EQ(g_alive, 0);   // everything the builder took is given back
        bool created = false, destroyed = false;
        for (const std::string& line : g_log) {
            created = created || line == "record.RecordCreate";
            destroyed = destroyed || line == "record.RecordDestroy data";
        }
        // Equal in both cases: a row that fails before the record exists has neither line, and one
        // that fails while filling it must have both.
        CHECK_EQ(created, destroyed);
    }
    CHECK_EQ(releaseObject(probe), 0);
}

TEST(wine_cannot_make_the_type_library)
{
    int probe = newProbe();
    // Without stand-ins the builder meets Wine's own CreateTypeLib and reports its code.
    ICreateTypeLib* lib = nullptr;
    // The same arguments as the builder's, so the code to expect is found out at run time and not
    // written down here.
    HRESULT wine = CreateTypeLib(SYS_WIN32, L"KESTTLB.tlb", &lib);
    if (lib)
        lib->Release();
    // Without a failure there is no code to compare with, so the test stops here.
    REQUIRE(FAILED(wine));
    ComError e = callFails(probe, "Report", {jvObject(VT_USERDEFINED | VT_BYREF, one("java/lang/Object", newRecord({{VT_I2, "s"}})))});
    // The HRESULT reaches Java unchanged, while the message is the bridge's general one for
    // arguments it could not convert.
    CHECK_EQ(hex(e.hr), hex(wine));
    CHECK_EQ(e.message, std::string("Bad return code from JVariant2OleVariant()."));
    CHECK_EQ(releaseObject(probe), 0);
}
