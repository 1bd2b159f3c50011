// What the table must cover: every native of the contract classes of the class path, and every
// export of the built libraries.
#include "Sweep.h"

#include <map>
#include <set>

namespace rel {

namespace {

// Classes of tests/java (fixtures of the tests, not of the contract).
bool isTestClass(const std::string& name)
{
    // rfind with position 0 can match only at the start, so this is a prefix test. It expects
    // names with forward slashes, as listClasses delivers them.
    return name.rfind("com/corvane/testfixture/", 0) == 0 || name.rfind("com/corvane/test/", 0) == 0;
}

// Walks the tree depth first. below is empty or ends in a backslash, since it is joined directly
// to the entry names; out is added to, not cleared.
void listClasses(const std::string& root, const std::string& below, std::vector<std::string>& out)
{
    WIN32_FIND_DATAA found;
    std::string pattern = root + "\\" + below + "*";
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        std::string entry = found.cFileName;
        // Both entries are directories, so without this skip the recursion would not end.
        if (entry == "." || entry == "..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            listClasses(root, below + entry + "\\", out);
        } else if (entry.size() > 6 && entry.compare(entry.size() - 6, 6, ".class") == 0) {
            // Cuts the six characters of ".class": below "a\b\" and entry "C.class" give "a\b\C",
            // then "a/b/C", the form in which the JVM names classes.
            std::string name = below + entry.substr(0, entry.size() - 6);
            for (char& ch : name)
                if (ch == '\\') ch = '/';
            out.push_back(name);
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

// Exports that are no natives, and why no sweep calls them.
struct OtherExport {
    const char* library;
    const char* name;
    const char* why;
};
// An entry excuses an export only if name and library both match, and the name must be written
// decorated, as the export table has it.
const OtherExport kOtherExports[] = {
    {kBridge, "_JNI_OnLoad@8", "the JVM's load hook: runs once at the first load (tests/combridge/onload_test.cpp)"},
    {kBridge, "??4CJava2x@@QAEAAV0@ABV0@@Z", "the copy assignment of a class without data: nothing calls it"},
};

// Builds the 32-bit stdcall export name. A native with signature (I)V receives the JNIEnv pointer,
// the object or class and an int, 12 bytes, so its name ends in "@12".
std::string decorated(const std::string& jniName, const std::string& sig)
{
    return "_" + jniName + "@" + std::to_string(tjvm::jniArgBytes(sig));
}

} // namespace

std::vector<std::string> contractClasses()
{
    std::string root = tjvm::classPath();
    for (char& ch : root)
        if (ch == '/') ch = '\\';
    std::vector<std::string> all, contract;
    listClasses(root, "", all);
    for (const auto& name : all)
        if (!isTestClass(name)) contract.push_back(name);
    return contract;
}

// Reads the export directory in memory. The addresses in it are offsets from the module's base, so
// the module must be mapped as an image; exports with only an ordinal do not appear.
std::vector<std::string> exportsOf(HMODULE module)
{
    std::vector<std::string> names;
    auto base = reinterpret_cast<const BYTE*>(module);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // A module without an export directory gives an empty list; going on would read the headers as
    // one.
    if (!dir.VirtualAddress) return names;
    auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    auto nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
    return names;
}

std::vector<std::string> coverageProblems()
{
    std::vector<std::string> problems;
    const char* const libraries[] = {kAgent, kBridge, kPatch};
    // Every export of each library, and which natives they bind.
    std::map<std::string, std::string> exporter;   // decorated name -> library
    // If two libraries export the same name, the later one in the order of the array is recorded.
    for (const char* lib : libraries)
        for (const auto& name : exportsOf(library(lib).module())) exporter[name] = lib;

    std::set<std::string> nativeExports;
    for (const auto& cls : contractClasses()) {
        std::vector<tjvm::NativeMethod> natives = tjvm::nativeMethods(cls.c_str());
        for (const auto& n : natives) {
            std::string shortName = decorated(tjvm::jniShortName(cls, n.name), n.sig);
            std::string longName = decorated(tjvm::jniLongName(cls, n.name, n.sig), n.sig);
            // The short JNI name comes first, as in the JVM's own search; the long one, with the
            // signature in it, serves overloaded natives.
            std::string exported = exporter.count(shortName) ? shortName : exporter.count(longName) ? longName : "";
            if (!exported.empty()) nativeExports.insert(exported);
            const Row* r = findRow(cls, n.name, n.sig);
            // operator[] adds a missing key, so exporter is asked only when a name was found;
            // otherwise the last loop would meet an empty export.
            std::string where = exported.empty() ? "exported by no library" : "exported as " + exported + " by " + exporter[exported];
            std::string label = cls.substr(cls.rfind('/') + 1) + "." + n.name + n.sig;
            // The missing row must be tested first, because the other cases read r.
            if (!r)
                problems.push_back(label + " (" + cls + ", " + where +
                                   "): no row in tests/reliability/rows (see the top of tests/reliability/Sweep.h)");
            else if (exported.empty())
                problems.push_back(label + ": the row names " + r->library + ", which does not export it");
            else if (exporter[exported] != r->library)
                problems.push_back(label + ": the row names " + r->library + ", but " + exporter[exported] + " exports it");
        }
    }
    // Rows of natives that the class path does not declare (a renamed or removed native).
    for (const Row* r : rows()) {
        bool declared = false;
        // The signature is compared too, so a row for one overload does not count for another.
        for (const auto& n : tjvm::nativeMethods(r->cls.c_str()))
            if (n.name == r->method && n.sig == r->sig) declared = true;
        if (!declared) problems.push_back(r->label() + ": a row for a native that " + r->cls + " does not declare");
    }
    // Exports that bind no native of the contract classes: only the libraries' own entry points.
    for (const auto& e : exporter) {
        // Anything without the JNI prefix must be in kOtherExports; the rest must have been
        // matched to a declared native above.
        if (e.first.rfind("_Java_", 0) != 0) {
            bool known = false;
            for (const auto& k : kOtherExports)
                if (e.first == k.name && e.second == k.library) known = true;
            if (!known) problems.push_back(e.second + " exports " + e.first + ", which is no native and not known to the sweeps");
            continue;
        }
        if (!nativeExports.count(e.first))
            problems.push_back(e.second + " exports " + e.first + ", which no native of the class path binds: it needs "
                               "its Java class in java/ and a row");
    }
    // An empty list means full coverage; the checks collect all problems and do not stop at the
    // first.
    return problems;
}

} // namespace rel
