// Rows of DotNETControlWin32, through Wine's mscoree with the .NET tests' stand-ins: a runtime
// folder of the case's own with a copy of Wine's fusion.dll, computed tokens, and the scripted
// cache and metadata objects (the real cache is the system's, shared by every test).
#include "../Sweep.h"

#include "check.h"
#include "DotNetTest.h"

namespace {

using namespace rel;
using namespace dntest;

const char kClass[] = "com/corvane/hvx6283e/win32/dotnet/DotNETControlWin32";

// The stand-ins of the case; with `load`, the tables loaded too. All is unloaded at the end.
void runtime(Case& c, bool load)
{
    auto* folder = new RuntimeFolder(true);
    auto* cache = new ScriptedCache();
    auto* metadata = new ScriptedMetadata();
    auto* standIns = new Runtime(folder->path());
    c.atEnd([folder, cache, metadata, standIns] {
        library(kAgent).callStatic(kClass, "unloadDotNETAPIsNative", "()Z");
        delete standIns;
        delete metadata;
        delete cache;
        delete folder;
    });
    if (load) REQUIRE(callNative(kAgent, kClass, "loadDotNETAPIsNative", "()Z", c, {}).z());
}

// The scripted objects answer for any name or file: what Java gives reaches them.
Row& anyName(Row& r, Expect e)
{
    return r.when(0, Bad::Empty, e).when(0, Bad::Length, e).when(0, Bad::LoneHigh, e).when(0, Bad::LoneLow, e)
        .when(0, Bad::NotInCodePage, e);
}

} // namespace

REL_ROWS(dotnet)
{
    row(kAgent, kClass, "isDotNETInstalledNative", "()Z")
        .failsWithBool(false)
        .base([](Case&) { return Args{}; });

    row(kAgent, kClass, "loadDotNETAPIsNative", "()Z")
        .failsWithBool(false)
        .base([](Case& c) { runtime(c, false); return Args{}; });

    row(kAgent, kClass, "unloadDotNETAPIsNative", "()Z")
        .failsWithBool(false)
        .base([](Case& c) { runtime(c, true); return Args{}; });

    row(kAgent, kClass, "getCORSystemDirectoryNative", "()Ljava/lang/String;")
        .failsWithNull()
        .base([](Case& c) { runtime(c, true); return Args{}; });

    const Expect scripted = succeeds("the scripted cache answers for any name");
    for (const char* method : {"isAssemblyInstalledInGACNative", "uninstallAssemblyNative"})
        anyName(row(kAgent, kClass, method, "(Ljava/lang/String;)Z")
            .roleList({Role::Name})
            .failsWithBool(false)
            .base([](Case& c) { runtime(c, true); return Args{"CorvaneDotnetCacheProbe, Version=1.2.3.40000"}; }),
            scripted);

    anyName(row(kAgent, kClass, "installAssemblyNative", "(Ljava/lang/String;I)Z")
        .roleList({Role::Name, Role::Value})
        .failsWithBool(false)
        .base([](Case& c) { runtime(c, true); return Args{assemblyPath(), tjvm::I(0)}; }),
        scripted);

    anyName(row(kAgent, kClass, "queryAssemblyMetaDataNative",
                "(Ljava/lang/String;)Lcom/corvane/hvx6283e/win32/dotnet/AssemblyProps;")
        .roleList({Role::Name})
        .failsWithNull()
        .base([](Case& c) { runtime(c, true); return Args{assemblyPath()}; }),
        succeeds("the scripted metadata answers for any file"));

    row(kAgent, kClass, "getStrongNameTokenFromPublicKeyNative", "([B)[B")
        .roleList({Role::Bytes})
        .failsWithNull()
        .base([](Case& c) { runtime(c, true); return Args{tjvm::L(tjvm::newByteArray(testPublicKey()))}; })
        .succeedsWhen([](Case&, const Result& r) {
            std::vector<jbyte> t = tjvm::elements<jbyte>(r.l());
            return std::string(t.begin(), t.end()) == realToken(testPublicKey()) ? "" : "not the key's token";
        })
        .also("a key of one byte", [](Case&, Args& a) { a[0] = tjvm::L(tjvm::newByteArray(std::string("\x01", 1))); },
              succeeds("the strong-name function takes any bytes (the stand-in hashes them)"));

    // The scripted assembly cache and metadata asked and written; a null assembly name.
    family("dotnet")
        .main("getCORSystemDirectoryNative(")
        .main("isAssemblyInstalledInGACNative(")
        .main("DotNETControlWin32.installAssemblyNative(")
        .main("queryAssemblyMetaDataNative(")
        .main("getStrongNameTokenFromPublicKeyNative(")
        .fewer(500, "each step makes a runtime folder of stand-in libraries and loads them, 20 ms under Wine")
        .failing("DotNETControlWin32.installAssemblyNative(", "arg 1 (name) null")
        .fewerFailures(500, "the step's baseline makes the runtime folder too");
}
