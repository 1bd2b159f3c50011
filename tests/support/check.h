// A small test framework: TEST(name) registers a case, CHECK* record failures and go on,
// REQUIRE* record and end the case. Each test program prints one line per case and the
// closing line "N passed, N failed"; its exit code is the number of failed cases (capped).
#pragma once
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tst {

using Fn = void (*)();
struct Case { const char* name; Fn fn; const char* file; };
std::vector<Case>& registry();
struct Reg { Reg(const char* n, Fn f, const char* file) { registry().push_back({n, f, file}); } };

// Called after every case (the test JVM uses it to report misuse); a non-empty
// result fails the case with that text.
using AfterEach = std::function<std::string()>;
void addAfterEach(AfterEach fn);

void fail(const char* file, int line, const std::string& what);
struct Abort {};   // thrown by REQUIRE to end the current case

template <class T> std::string show(const T& v) { std::ostringstream o; o << v; return o.str(); }
inline std::string show(const std::string& v) { return "\"" + v + "\""; }
inline std::string show(const char* v) { return v ? "\"" + std::string(v) + "\"" : "(null)"; }
inline std::string show(char* v) { return show(static_cast<const char*>(v)); }
inline std::string show(std::nullptr_t) { return "nullptr"; }
inline std::string show(unsigned char v) { return std::to_string(v); }
inline std::string show(signed char v) { return std::to_string(v); }
inline std::string show(bool v) { return v ? "true" : "false"; }

// Current case name, for tests that build unique resource names (keys, folders, services).
const char* currentCase();
// A name unique to this process and case: "<prefix>_<pid>_<case>".
std::string uniqueName(const char* prefix);

} // namespace tst

#define TST_CAT2(a, b) a##b
#define TST_CAT(a, b) TST_CAT2(a, b)
#define TEST(name) \
    static void name(); \
    static ::tst::Reg TST_CAT(tst_reg_, name)(#name, name, __FILE__); \
    static void name()

#define CHECK(cond) \
    do { if (!(cond)) ::tst::fail(__FILE__, __LINE__, "CHECK(" #cond ")"); } while (0)
#define REQUIRE(cond) \
    do { if (!(cond)) { ::tst::fail(__FILE__, __LINE__, "REQUIRE(" #cond ")"); throw ::tst::Abort{}; } } while (0)

#define TST_CMP(kind, op, a, b, abort) \
    do { \
        const auto& tst_a_ = (a); const auto& tst_b_ = (b); \
        if (!(tst_a_ op tst_b_)) { \
            ::tst::fail(__FILE__, __LINE__, std::string(kind "(" #a ", " #b "): ") + \
                        ::tst::show(tst_a_) + " vs " + ::tst::show(tst_b_)); \
            if (abort) throw ::tst::Abort{}; \
        } \
    } while (0)

#define CHECK_EQ(a, b) TST_CMP("CHECK_EQ", ==, a, b, false)
#define CHECK_NE(a, b) TST_CMP("CHECK_NE", !=, a, b, false)
#define CHECK_LT(a, b) TST_CMP("CHECK_LT", <, a, b, false)
#define CHECK_LE(a, b) TST_CMP("CHECK_LE", <=, a, b, false)
#define CHECK_GT(a, b) TST_CMP("CHECK_GT", >, a, b, false)
#define CHECK_GE(a, b) TST_CMP("CHECK_GE", >=, a, b, false)
#define REQUIRE_EQ(a, b) TST_CMP("REQUIRE_EQ", ==, a, b, true)
#define REQUIRE_NE(a, b) TST_CMP("REQUIRE_NE", !=, a, b, true)
// C strings compared by content (either may be null).
#define CHECK_STREQ(a, b) \
    do { const char* tst_a_ = (a); const char* tst_b_ = (b); \
         if (!((tst_a_ == nullptr && tst_b_ == nullptr) || \
               (tst_a_ && tst_b_ && std::strcmp(tst_a_, tst_b_) == 0))) \
             ::tst::fail(__FILE__, __LINE__, std::string("CHECK_STREQ(" #a ", " #b "): ") + \
                         ::tst::show(tst_a_) + " vs " + ::tst::show(tst_b_)); } while (0)
// Adds context to the failure lines of the rest of the scope (for table-driven cases).
#define SCOPED_INFO(text) ::tst::Info TST_CAT(tst_info_, __LINE__)(text)

namespace tst {
struct Info {
    explicit Info(std::string text);
    ~Info();
};
}
