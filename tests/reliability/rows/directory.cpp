// Rows of the directory classes (ADControlWin32, IADsContainer, IADs), bound through Wine's
// ADsGetObject to the directory tests' provider CRVTEST, with the stand-in activeds.dll (its
// ADsBuildVarArrayInt works). The provider's tree is made afresh for each case.
#include "../Sweep.h"

#include "check.h"
#include "DirectoryTest.h"

namespace {

using namespace rel;

const char kControl[] = "com/corvane/hvx6283e/win32/ad/ADControlWin32";
const char kContainer[] = "com/corvane/hvx6283e/win32/ad/IADsContainer";
const char kObject[] = "com/corvane/hvx6283e/win32/ad/IADs";

// A wrapper of the fresh tree's node, released at the case's end; its pointer.
jlong wrapped(Case& c, const char* path, int kind)
{
    dt::library();
    const dt::Fixture& f = dt::freshFixture();
    REQUIRE(f.plant(L"root/empty", L"container"));
    auto* w = new dt::Wrapper(dt::bind(path, kind));
    REQUIRE(*w);
    c.atEnd([w] { delete w; });
    return w->pointer();
}

// A wrapper for the row's call to release; when the case's call did not (it was given another
// pointer), the object is released at the end as Java would.
jlong handedOver(Case& c, const char* cls, const char* path, int kind)
{
    dt::library();
    dt::freshFixture();
    dt::Wrapper w = dt::bind(path, kind);
    REQUIRE(w);
    jlong p = w.pointer();
    tjvm::set(w.get(), "ptr", tjvm::J(0));   // the row's call releases it
    std::string wrapper = cls;
    c.atEnd([p, wrapper] {
        if (dt::fixture().liveObjects() > 0) dt::releaseNative(wrapper.c_str(), p);
    });
    return p;
}

void releaseWrapper(Case&, const Result& r)
{
    if (!r.l()) return;
    dt::Wrapper w(r.l());
}

const std::vector<std::string> kLines = {
    "no IID\n", "couldn't get AD path: %S, code: %d\n", "failed to query interface in order to create new Java object: %d\n",
    "class: %S with name: %S doesn't exist\n", "failed to create object: %d\n", "failed to delete object: %d\n",
    "native is empty get enumerator failed: %d\n", "failed to get int attrib from active directory: %d\n",
    "failed to get string attrib from active directory: %d\n", "failed to get boolean attrib from active directory: %d\n",
    "failed to get attrib from active directory: %d\n", "failed to put key pair into active directory: %d\n",
    "failed to clear key from active directory: %d\n", "failed to SetInfo for AD object: %d\n",
};

// A name the provider's cache takes for a new child or property: any text.
Row& providerNames(Row& r, int param, Expect e)
{
    return r.when(param, Bad::Empty, e).when(param, Bad::Length, e).when(param, Bad::LoneHigh, e).when(param, Bad::LoneLow, e)
        .when(param, Bad::NotInCodePage, e);
}

} // namespace

REL_ROWS(directory)
{
    row(kAgent, kControl, "getObjectNative", "(Ljava/lang/String;I)Ljava/lang/Object;")
        .roleList({Role::Name, Role::Choice})
        .failsWithNull()
        .choice(1, 0, 1)
        .prints(kLines)
        .base([](Case&) {
            dt::library();
            dt::freshFixture();
            return Args{"CRVTEST://root/ou", tjvm::I(dt::KIND_OBJECT)};
        })
        .releases(releaseWrapper);

    row(kAgent, kContainer, "isEmptyNative", "(J)Z")
        .roleList({Role::Pointer})
        .failsWithBool(false)
        .prints(kLines)
        .base([](Case& c) { return Args{tjvm::J(wrapped(c, "CRVTEST://root/empty", dt::KIND_CONTAINER))}; });

    for (const char* method : {"getObjectNative", "createNative"}) {
        bool create = std::string(method) == "createNative";
        Row& r = row(kAgent, kContainer, method, "(JLjava/lang/String;Ljava/lang/String;I)Ljava/lang/Object;")
            .roleList({Role::Pointer, Role::Name, Role::Name, Role::Choice})
            .failsWithNull()
            .choice(3, 0, 1)
            .prints(kLines)
            .base([create](Case& c) {
                return Args{tjvm::J(wrapped(c, "CRVTEST://root", dt::KIND_CONTAINER)), create ? "user" : "organizationalUnit",
                            create ? "bob" : "ou", tjvm::I(dt::KIND_OBJECT)};
            })
            .releases(releaseWrapper);
        // An empty class name matches a child of any class (ADSI's rule, the provider's too).
        r.when(1, Bad::Empty, succeeds("any class"));
        if (create) {
            providerNames(r, 1, succeeds("the provider's cache takes a child of any class name"));
            r.when(2, Bad::Empty, failure());   // a child needs a name
            providerNames(r, 2, succeeds("a child of that name in the provider's cache"));
        }
    }

    row(kAgent, kContainer, "deleteNative", "(JLjava/lang/String;Ljava/lang/String;)Z")
        .roleList({Role::Pointer, Role::Name, Role::Name})
        .failsWithBool(false)
        .prints(kLines)
        .base([](Case& c) { return Args{tjvm::J(wrapped(c, "CRVTEST://root/ou", dt::KIND_CONTAINER)), "user", "alice"}; })
        .when(1, Bad::Empty, succeeds("any class"));

    row(kAgent, kContainer, "existsNative", "(JLjava/lang/String;Ljava/lang/String;)Z")
        .roleList({Role::Pointer, Role::Name, Role::Name})
        .failsWithBool(false)
        .prints(kLines)
        .base([](Case& c) { return Args{tjvm::J(wrapped(c, "CRVTEST://root", dt::KIND_CONTAINER)), "organizationalUnit", "ou"}; })
        .when(1, Bad::Empty, succeeds("any class"));

    for (const char* cls : {kContainer, kObject}) {
        bool isContainer = cls == kContainer;
        row(kAgent, cls, "releaseNative", "(J)V")
            .roleList({Role::Pointer})
            .failsSilently()
            .base([isContainer](Case& c) {
                return Args{tjvm::J(handedOver(c, isContainer ? kContainer : kObject,
                                               isContainer ? "CRVTEST://root" : "CRVTEST://root/ou",
                                               isContainer ? dt::KIND_CONTAINER : dt::KIND_OBJECT))};
            });
    }

    // Properties of alice, set in the provider for the case.
    row(kAgent, kObject, "getPropertyAsLongNative", "(JLjava/lang/String;)J")
        .roleList({Role::Pointer, Role::Name})
        .failsWithLong(0)
        .prints(kLines)
        .base([](Case& c) {
            jlong p = wrapped(c, "CRVTEST://root/ou/alice", dt::KIND_OBJECT);
            dt::setProperty(L"root/ou/alice", L"count", dt::i4(42));
            return Args{tjvm::J(p), "count"};
        });
    row(kAgent, kObject, "getPropertyAsStringNative", "(JLjava/lang/String;)Ljava/lang/String;")
        .roleList({Role::Pointer, Role::Name})
        .failsWithNull()
        .prints(kLines)
        .base([](Case& c) {
            jlong p = wrapped(c, "CRVTEST://root/ou/alice", dt::KIND_OBJECT);
            VARIANT v = dt::bstr(L"text");
            dt::setProperty(L"root/ou/alice", L"title", v);
            VariantClear(&v);
            return Args{tjvm::J(p), "title"};
        });
    row(kAgent, kObject, "getPropertyAsBooleanNative", "(JLjava/lang/String;)Z")
        .roleList({Role::Pointer, Role::Name})
        .failsWithBool(false)
        .prints(kLines)
        .base([](Case& c) {
            jlong p = wrapped(c, "CRVTEST://root/ou/alice", dt::KIND_OBJECT);
            dt::setProperty(L"root/ou/alice", L"flag", dt::vbool(true));
            return Args{tjvm::J(p), "flag"};
        });
    row(kAgent, kObject, "existsNative", "(JLjava/lang/String;)Z")
        .roleList({Role::Pointer, Role::Name})
        .failsWithBool(false)
        .prints(kLines)
        .base([](Case& c) {
            jlong p = wrapped(c, "CRVTEST://root/ou/alice", dt::KIND_OBJECT);
            dt::setProperty(L"root/ou/alice", L"count", dt::i4(1));
            return Args{tjvm::J(p), "count"};
        });

    const Expect cached = succeeds("the provider's property cache takes a property of that name");
    providerNames(row(kAgent, kObject, "setPropertyAsLongNative", "(JLjava/lang/String;J)Z")
        .roleList({Role::Pointer, Role::Name, Role::Value})
        .failsWithBool(false)
        .prints(kLines)
        .base([](Case& c) { return Args{tjvm::J(wrapped(c, "CRVTEST://root/ou/alice", dt::KIND_OBJECT)), "count", tjvm::J(7)}; }),
        1, cached);
    providerNames(row(kAgent, kObject, "setPropertyAsStringNative", "(JLjava/lang/String;Ljava/lang/String;)Z")
        .roleList({Role::Pointer, Role::Name, Role::Data})
        .failsWithBool(false)
        .prints(kLines)
        .base([](Case& c) { return Args{tjvm::J(wrapped(c, "CRVTEST://root/ou/alice", dt::KIND_OBJECT)), "title", "value"}; }),
        1, cached);
    providerNames(row(kAgent, kObject, "removePropertyNative", "(JLjava/lang/String;)Z")
        .roleList({Role::Pointer, Role::Name})
        .failsWithBool(false)
        .prints(kLines)
        .base([](Case& c) { return Args{tjvm::J(wrapped(c, "CRVTEST://root/ou/alice", dt::KIND_OBJECT)), "title"}; }),
        1, cached);

    row(kAgent, kObject, "setInfoNative", "(J)Z")
        .roleList({Role::Pointer})
        .failsWithBool(false)
        .prints(kLines)
        .base([](Case& c) { return Args{tjvm::J(wrapped(c, "CRVTEST://root/ou/alice", dt::KIND_OBJECT))}; });

    for (Row* r : rows())
        if (r->cls == kControl || r->cls == kContainer || r->cls == kObject)
            r->tolerates({"CoInitializeEx"}, "the apartment's result is not examined: a thread already in "
                                             "one (of either kind) works in it");

    // Objects of the provider fixture opened, read, written and released; a container asked
    // for a child through a pointer that is no object.
    family("directory")
        .main("ADControlWin32.getObjectNative(")
        .main("IADsContainer.getObjectNative(")
        .main("IADsContainer.existsNative(")
        .main("IADs.getPropertyAsStringNative(")
        .main("IADs.setPropertyAsStringNative(")
        .main("IADs.setInfoNative(")
        .main("IADs.releaseNative(")
        .failing("IADsContainer.existsNative(", "arg 1 (interface pointer) 0x12345678");
}
