// Records (VT_RECORD) built from Java objects that describe their own type in VLT_ fields,
// through a transient type library that is never saved or registered.
#include "Conversions.h"

#include "BridgeCommon.h"
#include "JavaKinds.h"

#include <holders/Holders.h>
#include <holders/JniHolders.h>
#include <jni/JniLookup.h>

#include <cstdio>
#include <cstring>

namespace vlt {
namespace {

// {538C1B68-50A9-459C-B1D5-F74D1D65F73D}
const GUID kLibraryGuid = {0x538C1B68, 0x50A9, 0x459C, {0xB1, 0xD5, 0xF7, 0x4D, 0x1D, 0x65, 0xF7, 0x3D}};

// The record field i's VLT_VARTYPE_<i> (0 or missing: E_FAIL).
HRESULT fieldType(JNIEnv* env, jobject rec, int i, VARTYPE* out)
{
    char name[32];
    std::snprintf(name, sizeof name, "VLT_VARTYPE_%d", i);
    jfieldID id = jni::objectFieldID(env, rec, name, "I");
    if (!id) {
        // A failed look-up leaves a Java exception pending, and further JNI calls need it gone;
        // the caller learns of the failure from the HRESULT alone.
        jni::clearPending(env);
        return E_FAIL;
    }
    jint vt = env->GetIntField(rec, id);
    if (vt == 0)
        return E_FAIL;
    *out = static_cast<VARTYPE>(vt);
    return S_OK;
}

// One UTF-16 unit takes at most three bytes in modified UTF-8, plus the closing NUL: 256 units
// need 769 bytes.
constexpr size_t kUtf8NameBytes = kNameUnits * 3 + 1;

// The record field i's name (VLT_VARNAME_<i>): into a zero-filled 256-unit buffer for OLE and
// as modified UTF-8 for the Java field look-up.
HRESULT fieldName(JNIEnv* env, jobject rec, int i, WCHAR* wide, char* utf8)
{
    char name[32];
    std::snprintf(name, sizeof name, "VLT_VARNAME_%d", i);
    jfieldID id = jni::objectFieldID(env, rec, name, "Ljava/lang/String;");
    if (!id) {
        jni::clearPending(env);
        return E_FAIL;
    }
    hold::LocalRef<jstring> s(env, static_cast<jstring>(env->GetObjectField(rec, id)));
    if (!s)
        return E_FAIL;
    // buildRecord passes the same buffer for each field, so a shorter name must not keep the tail
    // of the one before.
    std::memset(wide, 0, kNameUnits * sizeof(WCHAR));
    if (!JavaStringToWideBuffer(env, s, wide, kNameUnits))
        return E_INVALIDARG;
    return javaStringToUtf8Buffer(env, s, utf8, kUtf8NameBytes) ? S_OK : E_INVALIDARG;
}

// A record text: through a name buffer, so at most 255 units, up to the first NUL.
HRESULT readText(JNIEnv* env, jstring value, VARIANT* out)
{
    WCHAR text[kNameUnits] = {};
    if (!JavaStringToWideBuffer(env, value, text, kNameUnits, TextKind::Data))
        return E_INVALIDARG;
    BSTR b = SysAllocString(text);
    if (!b)
        return E_OUTOFMEMORY;
    // Type and pointer are set together, after the allocation succeeded: from here on, clearing
    // the VARIANT frees the string.
    V_VT(out) = VT_BSTR;
    V_BSTR(out) = b;
    return S_OK;
}

// The Java value field named `name` into `out`, typed vt: its type's row gives the field's
// signature and the conversion. The VARIANT gets the type only once it holds the value
// (VariantInit leaves the value unset on older systems, and the caller clears it).
HRESULT readValue(JNIEnv* env, jobject rec, const char* name, VARTYPE vt, VARIANT* out)
{
    const VarType* type = variantType(vt);
    char sig[64];
    // Only rows marked kRecordField pass: VT_DATE gives the signature "Ljava/util/Date;", while
    // VT_R4 has a row but not the mark and is refused.
    if (!type || !(type->uses & kRecordField) || !javaSignature(*type, sig, sizeof sig))
        return E_UNEXPECTED;
    jfieldID id = jni::objectFieldID(env, rec, name, sig);
    if (!id) {
        jni::clearPending(env);
        return E_FAIL;
    }
    jvalue in;
    in.j = 0;
    hold::LocalRef<jobject> value(env);
    if (type->fromType != 'L') {
        in = getField(env, rec, id, type->fromType);
    } else {
        value.reset(env->GetObjectField(rec, id));
        // A null String or Date fails the record, although fromDate by itself would turn null into
        // the date 0.
        if (!value)
            return E_FAIL;
        if (vt == VT_BSTR)
            return readText(env, static_cast<jstring>(value.get()), out);
        in.l = value;
    }
    // The conversions reachable here use at most env. One that needs the other members must not be
    // marked kRecordField without filling them in.
    Conversion cx = {env, nullptr, nullptr, 0};
    HRESULT hr = type->fromJava(cx, in, valueOf(*type, out));
    if (FAILED(hr))
        return hr;
    V_VT(out) = vt;
    return S_OK;
}

} // namespace

// Describes the type first, then creates a record of it and fills it field by field. On S_OK the
// caller owns both the record and one reference to its IRecordInfo, and must call RecordDestroy
// before Release, as releaseRecord does. On failure both outputs stay null.
HRESULT buildRecord(JNIEnv* env, jobject rec, void** record, IRecordInfo** info)
{
    *record = nullptr;
    *info = nullptr;
    jfieldID guidField = jni::objectFieldID(env, rec, "VLT_VARGUID", "Ljava/lang/String;");
    // Looked up only when the first field was found, because GetFieldID must not be called with an
    // exception pending; the one test below then covers both.
    jfieldID countField = guidField ? jni::objectFieldID(env, rec, "VLT_NUMVARS", "I") : nullptr;
    if (!countField) {
        jni::clearPending(env);
        return E_FAIL;
    }
    hold::LocalRef<jstring> guidText(env, static_cast<jstring>(env->GetObjectField(rec, guidField)));
    if (!guidText)
        return E_FAIL;
    WCHAR guidBuffer[kIdUnits] = {};
    if (!JavaStringToWideBuffer(env, guidText, guidBuffer, kIdUnits))
        return E_INVALIDARG;
    GUID recordGuid;
    HRESULT hr = CLSIDFromString(guidBuffer, &recordGuid);
    if (FAILED(hr))
        return hr;
    jint count = env->GetIntField(rec, countField);
    // A count of 0 passes: both loops are skipped, and no field is described or filled.
    if (count < 0)
        return E_INVALIDARG;

    hold::Com<ICreateTypeLib> lib;
    // SYS_WIN32 means 4-byte pointers, in line with the size of 4 that the type table gives a
    // BSTR.
    hr = CreateTypeLib(SYS_WIN32, const_cast<LPOLESTR>(L"KESTTLB.tlb"), lib.put());
    if (FAILED(hr))
        return hr;
    if (!lib)
        return E_UNEXPECTED;
    lib->SetGuid(kLibraryGuid);
    lib->SetDocString(const_cast<LPOLESTR>(L"Handcrafted Lib"));
    lib->SetLcid(0);
    lib->SetName(const_cast<LPOLESTR>(L"Quendal"));
    lib->SetVersion(1, 0);
    hold::Com<ICreateTypeInfo> type;
    hr = lib->CreateTypeInfo(const_cast<LPOLESTR>(L"TestType"), TKIND_RECORD, type.put());
    if (FAILED(hr))
        return hr;
    if (!type)
        return E_UNEXPECTED;
    type->SetVersion(1, 0);
    type->SetGuid(recordGuid);
    // Packs the fields without padding: a VT_I2 followed by a VT_R8 puts the double at offset 2
    // and makes 10 bytes.
    type->SetAlignment(1);

    WCHAR name[kNameUnits];
    char javaName[kUtf8NameBytes];
    for (int i = 0; i < count; ++i) {
        VARTYPE vt;
        if (FAILED(hr = fieldType(env, rec, i, &vt)))
            return hr;
        // The field's offset stays 0 here; LayOut works it out once all fields are added.
        VARDESC desc = {};
        desc.memid = i;
        desc.varkind = VAR_PERINSTANCE;
        desc.wVarFlags = 0;
        desc.elemdescVar.tdesc.vt = vt;
        // The variable must exist at index i before SetVarName can name it. A type accepted here
        // can still be refused by readValue in the second loop.
        if (FAILED(hr = type->AddVarDesc(i, &desc)))
            return hr;
        if (FAILED(hr = fieldName(env, rec, i, name, javaName)))
            return hr;
        if (FAILED(hr = type->SetVarName(i, name)))
            return hr;
    }

    hold::Com<ITypeInfo> typeInfo;
    if (FAILED(hr = type->QueryInterface(IID_ITypeInfo, typeInfo.putVoid())))
        return hr;
    // Fixes offsets and the record's size, so it comes after the last field and before the
    // IRecordInfo is made from the description.
    if (FAILED(hr = type->LayOut()))
        return hr;
    hold::Com<IRecordInfo> recordInfo;
    if (FAILED(hr = GetRecordInfoFromTypeInfo(typeInfo.get(), recordInfo.put())))
        return hr;
    if (!recordInfo)
        return E_UNEXPECTED;
    void* data = recordInfo->RecordCreate();
    if (!data)
        return E_OUTOFMEMORY;
    // Covers each early return in the loop below. Being declared after recordInfo, it runs before
    // that reference is released, while RecordDestroy can still be called.
    auto destroy = hold::finally([&] { recordInfo->RecordDestroy(data); });

    for (int i = 0; i < count; ++i) {
        VARTYPE vt;
        // Type and name are read again, since the first loop kept neither: the buffers hold only
        // its last field. The UTF-8 name finds the Java field, the wide one the record's.
        if (FAILED(hr = fieldType(env, rec, i, &vt)) || FAILED(hr = fieldName(env, rec, i, name, javaName)))
            return hr;
        // Cleared at the end of each round, which frees a text's BSTR; PutField has stored its own
        // copy by then.
        hold::Variant value;
        if (FAILED(hr = readValue(env, rec, javaName, vt, value.get())))
            return hr;
        if (FAILED(hr = recordInfo->PutField(INVOKE_PROPERTYPUT, data, name, value.get())))
            return hr;
    }
    // Nothing after this can fail, so the guard gives the record up just before it is handed to
    // the caller.
    destroy.dismiss();
    *record = data;
    *info = recordInfo.release();
    return S_OK;
}

} // namespace vlt
