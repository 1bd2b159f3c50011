/*
 * Turns the roles of a row's parameters into bad arguments, and runs and judges one call of a row
 * with or without one of them. A bad case holds closures rather than ready values, so each run
 * makes its Java objects and handles afresh on top of newly made baseline arguments. runStep ties
 * the parts together: it makes the arguments, lets the case spoil them, calls the native and
 * compares the result and the printed lines with what is expected. The labels are more than
 * messages, since overrides and resolveStep find cases by searching in them.
 */
#include "BadCases.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "check.h"

namespace rel {

namespace {

// These words go into the label of every generated case, so rewording one can stop an override or
// a step's text from matching.
const char* roleName(Role r)
{
    switch (r) {
    case Role::Name: return "name";
    case Role::Data: return "data text";
    case Role::Handle: return "handle";
    case Role::ProcessHandle: return "process handle";
    case Role::Pointer: return "interface pointer";
    case Role::Offset: return "offset";
    case Role::Length: return "length";
    case Role::Choice: return "choice";
    case Role::ProcessId: return "process id";
    case Role::Value: return "value";
    case Role::Bytes: return "byte[]";
    case Role::Strings: return "String[]";
    case Role::Classes: return "Class[]";
    case Role::Object: return "object";
    }
    return "?";
}

// Splits the part of a JNI signature between the parentheses:
// "(I[Ljava/lang/Class;)Ljava/lang/Object;" gives "I" and "[Ljava/lang/Class;". Array brackets
// stay with their element type.
std::vector<std::string> parameterTypes(const std::string& sig)
{
    std::vector<std::string> out;
    size_t i = 1;
    while (i < sig.size() && sig[i] != ')') {
        size_t start = i;
        while (sig[i] == '[') ++i;
        // An object type runs to its ';'. The increment after this steps over that ';', or over
        // the single letter of a primitive.
        if (sig[i] == 'L') i = sig.find(';', i);
        ++i;
        out.push_back(sig.substr(start, i - start));
    }
    return out;
}

// The text of a baseline string argument.
std::u16string textOf(const tjvm::Arg& a)
{
    if (a.kind == tjvm::Arg::Kind::Text) return tjvm::utf16(tjvm::str(a.text));
    if (a.kind == tjvm::Arg::Kind::Typed && a.value.l) return tjvm::utf16(a.value.l);
    // A null baseline counts as empty text, so a case that appends to it passes just the suffix.
    return u"";
}

tjvm::Arg stringArg(const std::u16string& s) { return tjvm::L(tjvm::str(s)); }

// Gives the name in the form a class lookup takes: "[Ljava/lang/Class;" loses the bracket, then
// the 'L' and the ';', and becomes "java/lang/Class".
std::string elementClassOf(const std::string& arrayType)
{
    std::string e = arrayType.substr(1);
    if (e.size() > 1 && e[0] == 'L') return e.substr(1, e.size() - 2);
    return e;   // "[I" and the like
}

// Builds a new array, so the baseline's own array is left as it was. A nullAt of -1 replaces
// nothing; otherwise that element becomes put, which is null unless given.
jobjectArray copyWith(jobject array, const std::string& arrayType, size_t length, int nullAt, jobject put = nullptr)
{
    std::vector<jobject> elements = array ? tjvm::elements<jobject>(array) : std::vector<jobject>{};
    // Cuts or pads with nulls: an array of 8 asked for with length 7 loses slot 7, and a null
    // array asked for with length 1 gives one null element.
    elements.resize(length, nullptr);
    if (nullAt >= 0 && static_cast<size_t>(nullAt) < elements.size()) elements[static_cast<size_t>(nullAt)] = put;
    return tjvm::newObjectArray(elementClassOf(arrayType).c_str(), elements);
}

} // namespace

// Cases come parameter by parameter, the row's custom ones last. Some keep pointers to the row or
// into its customs, so the row must outlive the list and its customs must not move.
std::vector<BadCase> badCases(const Row& row)
{
    std::vector<BadCase> cases;
    std::vector<std::string> types = parameterTypes(row.sig);
    static const int kLengths[] = {259, 260, 261, 1023, 1024, 1025, 32767, 70000};
    for (int p = 0; p < static_cast<int>(row.roles.size()); ++p) {
        Role role = row.roles[static_cast<size_t>(p)];
        // With fewer types in the signature than roles, "?" stands in; it is neither "J" nor an
        // array, so the int and non-array branches are taken.
        std::string type = p < static_cast<int>(types.size()) ? types[static_cast<size_t>(p)] : "?";
        // Labels count parameters from 1 while BadCase::param counts from 0: p = 1 with a handle
        // role and the value -1 reads "arg 2 (handle) -1".
        std::string what = "arg " + std::to_string(p + 1) + " (" + roleName(role) + ") ";
        // Used only within this pass of the loop, so it may hold the locals by reference. The
        // closures it stores live on after the pass and must capture p and the rest by value.
        auto add = [&](Bad kind, std::string label, std::function<void(Case&, Args&)> fn, bool late = false) {
            BadCase b;
            b.kind = kind;
            b.param = p;
            b.label = what + label;
            if (late) b.lastMinute = fn; else b.apply = fn;
            cases.push_back(std::move(b));
        };
        auto setInt = [p](jint v) { return [p, v](Case&, Args& a) { a[static_cast<size_t>(p)] = tjvm::I(v); }; };
        auto setLong = [p](jlong v) { return [p, v](Case&, Args& a) { a[static_cast<size_t>(p)] = tjvm::J(v); }; };
        // Hands the baseline argument to make, so a replacement can be derived from it; this
        // happens when the case is applied, not when the list is built.
        auto setRef = [p](std::function<jobject(const tjvm::Arg&)> make) {
            return [p, make](Case&, Args& a) { a[static_cast<size_t>(p)] = tjvm::L(make(a[static_cast<size_t>(p)])); };
        };
        switch (role) {
        case Role::Name:
        case Role::Data: {
            auto setText = [p](std::function<std::u16string(const std::u16string&)> make) {
                return [p, make](Case&, Args& a) { a[static_cast<size_t>(p)] = stringArg(make(textOf(a[static_cast<size_t>(p)]))); };
            };
            add(Bad::Null, "null", [p](Case&, Args& a) { a[static_cast<size_t>(p)] = tjvm::L(nullptr); });
            add(Bad::Empty, "\"\"", setText([](const std::u16string&) { return std::u16string(); }));
            std::vector<int> lengths(std::begin(kLengths), std::end(kLengths));
            // A length of the row should not repeat a fixed one: both cases would bear the same
            // label, and resolveStep refuses a text that names two.
            lengths.insert(lengths.end(), row.lengths.begin(), row.lengths.end());
            for (int n : lengths)
                add(Bad::Length, std::to_string(n) + " characters",
                    setText([n](const std::u16string& s) { return padded(s, static_cast<size_t>(n)); }));
            add(Bad::LoneHigh, "ending in an unpaired U+D800", setText([](const std::u16string& s) { return s + u"\xD800"; }));
            add(Bad::LoneLow, "ending in an unpaired U+DC00", setText([](const std::u16string& s) { return s + u"\xDC00"; }));
            add(Bad::NotInCodePage, "ending in U+2603 (not in the code page)",
                setText([](const std::u16string& s) { return s + u"\u2603"; }));
            // The NUL is added as a counted one-character string; inside a plain literal it would
            // end the text there and "tail" would be lost.
            add(Bad::EmbeddedNul, "with U+0000 and more text after it",
                setText([](const std::u16string& s) { return s + std::u16string(1, u'\0') + u"tail"; }));
            break;
        }
        case Role::Handle:
        case Role::ProcessHandle:
        case Role::Pointer:
        case Role::ProcessId: {
            // The signature decides the width of the argument, since the same role can be declared
            // as int or long.
            bool isLong = type == "J";
            auto set = [&](jlong v) -> std::function<void(Case&, Args&)> {
                if (isLong) return setLong(v);
                return setInt(static_cast<jint>(v));
            };
            add(Bad::Zero, "0", set(0));
            add(Bad::MinusOne, "-1", set(-1));
            if (role == Role::ProcessHandle) add(Bad::MinusTwo, "-2", set(-2));
            add(Bad::Foreign, "0x12345678", set(0x12345678));
            // Only a long can hold this value. Its low 32 bits are the 0x12345678 of the case
            // before, so the two differ only in the upper half.
            if (isLong) add(Bad::Foreign, "0x7FFFFFFF12345678 (high bits set)", set(0x7FFFFFFF12345678LL));
            const Row* r = &row;
            // Made at the last minute, because Windows may give the number of a closed handle to
            // the next one opened, and the argument would then be live again.
            add(Bad::Closed, "closed", [p, r, isLong](Case& c, Args& a) {
                jint closed = 0;
                if (r->closed) {
                    closed = r->closed(c, p);
                } else {
                    // Without a maker of the row's own, an event opened and closed at once
                    // supplies a number that was valid a moment ago.
                    HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                    closed = static_cast<jint>(reinterpret_cast<UINT_PTR>(h));
                    CloseHandle(h);
                }
                a[static_cast<size_t>(p)] = isLong ? tjvm::J(closed) : tjvm::I(closed);
            }, true);
            break;
        }
        case Role::Offset:
        case Role::Length:
            add(Bad::Negative, "-1", setInt(-1));
            add(Bad::IntMin, "Integer.MIN_VALUE", setInt(INT32_MIN));
            add(Bad::IntMax, "Integer.MAX_VALUE", setInt(INT32_MAX));
            break;
        case Role::Choice: {
            jint lo = 0, hi = 0;
            bool known = false;
            for (const auto& ch : row.choices)
                if (ch.first == p) { lo = ch.second.first; hi = ch.second.second; known = true; }
            // A choice whose range the row does not give gets no cases. A range of 0 to 3 gives
            // -1, 4 and both int extremes.
            if (known) {
                // The guard keeps lo - 1 from overflowing. The extremes below are added only where
                // they differ from this neighbour: with lo at INT32_MIN + 1, lo - 1 is already
                // Integer.MIN_VALUE.
                if (lo != INT32_MIN) add(Bad::BelowRange, std::to_string(lo - 1) + " (below " + std::to_string(lo) + ")", setInt(lo - 1));
                if (hi != INT32_MAX) add(Bad::AboveRange, std::to_string(hi + 1) + " (above " + std::to_string(hi) + ")", setInt(hi + 1));
                if (lo > INT32_MIN + 1) add(Bad::IntMin, "Integer.MIN_VALUE", setInt(INT32_MIN));
                if (hi < INT32_MAX - 1) add(Bad::IntMax, "Integer.MAX_VALUE", setInt(INT32_MAX));
            }
            break;
        }
        case Role::Value:
            break;
        case Role::Bytes:
            add(Bad::Null, "null", setRef([](const tjvm::Arg&) { return jobject(nullptr); }));
            add(Bad::EmptyArray, "byte[0]", setRef([](const tjvm::Arg&) { return jobject(tjvm::newByteArray(std::vector<jbyte>{})); }));
            break;
        case Role::Strings:
        case Role::Classes:
        case Role::Object: {
            bool isArray = !type.empty() && type[0] == '[';
            add(Bad::Null, "null", setRef([](const tjvm::Arg&) { return jobject(nullptr); }));
            if (!isArray) {
                // Java can pass an Integer only where the parameter is declared as Object; for a
                // narrower class the call would not get past the compiler or the cast.
                if (type == "Ljava/lang/Object;")
                    add(Bad::WrongClass, "a java.lang.Integer",
                        setRef([](const tjvm::Arg&) { return tjvm::box(tjvm::I(7)); }));
                break;
            }
            add(Bad::EmptyArray, "of length 0", setRef([type](const tjvm::Arg&) { return jobject(copyWith(nullptr, type, 0, -1)); }));
            // The baseline's length, for the element cases.
            add(Bad::NullElement, "with a null first element",
                setRef([type](const tjvm::Arg& a) {
                    // An empty or null baseline array still yields length 1, so that there is a
                    // first element to be null.
                    size_t n = a.value.l ? tjvm::elements<jobject>(a.value.l).size() : 0;
                    return jobject(copyWith(a.value.l, type, n ? n : 1, 0));
                }));
            if (role == Role::Classes) {
                for (int slot = 0; slot < 8; ++slot) {
                    // The length is always 8 here, so a shorter baseline array is filled up with
                    // nulls beyond the slot under test.
                    add(Bad::NullElement, "slot " + std::to_string(slot) + " null",
                        setRef([type, slot](const tjvm::Arg& a) { return jobject(copyWith(a.value.l, type, 8, slot)); }));
                    add(Bad::WrongClass, "slot " + std::to_string(slot) + " java.lang.Object",
                        setRef([type, slot](const tjvm::Arg& a) {
                            // java.lang.Object is a real class but declares no fields, which makes
                            // this case differ from the null slot.
                            return jobject(copyWith(a.value.l, type, 8, slot, tjvm::findClass("java/lang/Object")));
                        }));
                }
                add(Bad::ShortArray, "of 7 classes", setRef([type](const tjvm::Arg& a) { return jobject(copyWith(a.value.l, type, 7, -1)); }));
            } else if (elementClassOf(type) == "java/lang/Object") {
                // An Integer is a legal element of an Object[], so the array itself can be built
                // and the wrong type reaches the native.
                add(Bad::WrongClass, "with a java.lang.Integer first element",
                    setRef([type](const tjvm::Arg& a) {
                        size_t n = a.value.l ? tjvm::elements<jobject>(a.value.l).size() : 0;
                        return jobject(copyWith(a.value.l, type, n ? n : 1, 0, tjvm::box(tjvm::I(7))));
                    }));
            }
            break;
        }
        }
    }
    for (const Custom& c : row.customs) {
        BadCase b;
        b.kind = Bad::Custom;
        // No single parameter belongs to a custom case. expectationOf returns the custom's own
        // expectation before it would use param as an index.
        b.param = -1;
        b.label = c.label;
        b.apply = c.apply;
        b.custom = &c;
        cases.push_back(std::move(b));
    }
    return cases;
}

// The expectation of a bad case: the row's own for it, else the role's default.
Expect expectationOf(const Row& row, const BadCase& b)
{
    if (b.custom) return b.custom->expect;
    // The row's word on this very case first, then on its kind.
    for (const auto& o : row.overrides)
        if (!o.label.empty() && b.label.find(o.label) != std::string::npos) return o.expect;
    // Overrides with a label were tried above, so they win over these whatever their order in the
    // row. Here -1 means any parameter, and the first match counts.
    for (const auto& o : row.overrides)
        if (o.label.empty() && o.kind == b.kind && (o.param == -1 || o.param == b.param)) return o.expect;
    Role role = row.roles[static_cast<size_t>(b.param)];
    // Null is left out: for a data text it still falls through to the expected failure.
    if (role == Role::Data && b.kind != Bad::Null) return succeeds("text that is data is passed on as it is");
    if (role == Role::Pointer && b.kind == Bad::Closed)
        return skip("an interface pointer that was released cannot be told from a live one: Java releases each once");
    return failure();
}

bool takesStrings(const Row& row)
{
    for (Role r : row.roles)
        if (r == Role::Name || r == Role::Data || r == Role::Strings) return true;
    return false;
}


std::vector<std::string> runStep(const Row& row, Case& c, const BadCase* bad, How how, Result* gave)
{
    std::vector<std::string> problems;
    Expect expect = bad ? expectationOf(row, *bad) : row.baselineExpect;
    Args args = row.baseline(c);
    // Checked before anything is applied, because the cases index args by the position of the
    // role.
    if (args.size() != row.roles.size()) {
        problems.push_back("the baseline gives " + std::to_string(args.size()) + " arguments for " +
                           std::to_string(row.roles.size()) + " roles");
        return problems;
    }
    // Runs before the receiver exists. What needs the receiver is done by onSelf below, and what
    // must come right before the call by lastMinute.
    if (bad && bad->apply) bad->apply(c, args);
    std::function<void(Args&)> late;
    if (bad && bad->lastMinute) late = [&](Args& a) { bad->lastMinute(c, a); };
    jobject self = nullptr;
    if (!row.isStatic) self = row.self ? row.self(c) : tjvm::allocObject(row.cls.c_str());
    if (bad && bad->custom && bad->custom->onSelf) bad->custom->onSelf(c, self);
    // The late closure holds locals by reference, which is enough because it runs within this
    // call.
    Result got = call(row, c, args, late, self, how);
    if (gave) *gave = got;
    std::string p = judge(row, expect, got);
    // The baseline's own check runs only after the general verdict found nothing, so it can rely
    // on a result of the expected kind.
    if (!bad && p.empty() && row.baselineCheck) p = row.baselineCheck(c, got);
    if (!p.empty()) problems.push_back(p);
    // A quiet call captures no output, so there is nothing to compare with the row's lines.
    if (how != How::Quietly) {
        std::vector<std::string> lines = row.lines;
        // Rows that take strings may also print this line, except those of kBridge.
        if (row.library != kBridge && takesStrings(row)) lines.push_back("getNativeString GetLastError: %d\n");
        p = printedProblems(lines, got.out);
        if (!p.empty()) problems.push_back(p);
    }
    // Only a success has something to hand back. This comes after the checks, and a copy given out
    // through gave then refers to what has already been released.
    if (row.release && !got.thrown && !isFailure(row, got)) row.release(c, got);
    return problems;
}

std::string Step::label() const { return row->label() + (baseline ? " [baseline]" : " [" + bad.label + "]"); }

// Both texts may be mere parts of a label, but each must single out one entry; none or several is
// reported and ends the test by an exception.
Step resolveStep(const std::string& library, const std::string& rowText, const std::string& badText)
{
    Step step;
    int matches = 0;
    for (const Row* r : rows())
        if (r->library == library && r->label().find(rowText) != std::string::npos) {
            step.row = r;
            ++matches;
        }
    if (matches != 1) {
        tst::fail(__FILE__, __LINE__, library + ": \"" + rowText + "\" names " + std::to_string(matches) + " rows, not one");
        throw tst::Abort{};
    }
    if (badText.empty()) return step;
    matches = 0;
    std::vector<BadCase> cases = badCases(*step.row);
    bool exact = false;   // a label that is the text itself wins over those that hold it
    // Needed because labels can hold one another: "arg 1 (handle) 0" is also the beginning of "arg
    // 1 (handle) 0x12345678". The pass is separate so the choice is settled before any case is
    // moved out.
    for (const BadCase& b : cases) exact = exact || b.label == badText;
    for (BadCase& b : cases)
        if (exact ? b.label == badText : b.label.find(badText) != std::string::npos) {
            step.bad = std::move(b);
            step.baseline = false;
            ++matches;
        }
    if (matches != 1) {
        tst::fail(__FILE__, __LINE__, step.row->label() + ": \"" + badText + "\" names " + std::to_string(matches) +
                                          " of its bad cases, not one");
        throw tst::Abort{};
    }
    return step;
}

} // namespace rel
