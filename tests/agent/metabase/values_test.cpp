// Values: every data type read (bounded by the length the metabase returned) and written
// (checked first: a value of the wrong kind or too large writes nothing), the existence lines,
// and secure data wiped from the shared buffer.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Metabase.h"
#include "capture.h"
#include "check.h"

using namespace mb;

namespace {

const char kPath[] = "/LM/W3SVC/1";
const wchar_t kWidePath[] = L"/LM/W3SVC/1";
// One UTF-16 terminator as bytes. The count is given because a "\0\0" literal would be read as a C
// string and end up empty.
const std::string Z2(2, '\0');

std::string hexBytes(const std::string& bytes)
{
    std::string out;
    char b[4];
    // The unsigned type keeps bytes from 80 up at two digits; a negative char would be widened and
    // print as ffffffff. Four chars hold a space, two digits and the terminator.
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%s%02x", out.empty() ? "" : " ", c);
        out += b;
    }
    return out;
}

std::string quoted(jobject s) { return "\"" + tjvm::utf8(s) + "\""; }

// "id,user,attributes,type: <data>", data as "null", "Integer 7", "String \"a\"", "byte[] 01 02",
// "String[] {\"a\",\"b\"}" or "Object" (a plain java.lang.Object).
std::string describe(jobjectArray value)
{
    if (!value) return "null";
    std::vector<jobject> e = tjvm::elements<jobject>(value);
    // A wrong shape is returned as text instead of stopping the case, so the failed comparison
    // shows what came back.
    if (e.size() != 5) return "length " + std::to_string(e.size());
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
        // The first four elements must be Integers; the first that is not ends the description
        // with its index and class. Otherwise they are joined as in "1002,7,33,1: ", and the data
        // follows.
        if (tjvm::className(e[i]) != "java/lang/Integer") return "element " + std::to_string(i) + " is " + tjvm::className(e[i]);
        out += std::to_string(tjvm::unbox(e[i]).i) + (i < 3 ? "," : ": ");
    }
    jobject data = e[4];
    std::string cls = tjvm::className(data);
    if (!data) return out + "null";
    if (cls == "java/lang/Integer") return out + "Integer " + std::to_string(tjvm::unbox(data).i);
    if (cls == "java/lang/String") return out + "String " + quoted(data);
    if (cls == "[B") {
        std::vector<jbyte> bytes = tjvm::elements<jbyte>(data);
        return out + "byte[] " + hexBytes(std::string(bytes.begin(), bytes.end()));
    }
    if (cls == "[Ljava/lang/String;") {
        out += "String[] {";
        std::vector<jobject> strings = tjvm::elements<jobject>(data);
        for (size_t i = 0; i < strings.size(); ++i) out += (i ? "," : "") + quoted(strings[i]);
        return out + "}";
    }
    if (cls == "java/lang/Object") return out + "Object";
    // A class not expected here is shown by its name, so it matches none of the wanted texts.
    return out + cls;
}

// Reads a record of 64 'z' units elsewhere first, so that the data buffer holds text past the
// length of whatever is read next.
void dirtyBuffer()
{
    // 64 units are 128 bytes of 'z' with no terminator. A shorter value read next is followed by
    // these, so a reader that ignored the returned length would pick them up: two bytes 07 00
    // would become a number with 'z' bytes on top instead of null. A connection must be open.
    plant("/filler", 1, STRING_METADATA, units(std::u16string(64, u'z')));
    REQUIRE(getExactValue("/filler", 1) != nullptr);
}

std::string readBack(int identifier) { return describe(getExactValue(kPath, identifier)); }

// The data buffer's bytes at the last read's address.
std::string bufferBytes(const void* at, size_t length) { return std::string(static_cast<const char*>(at), length); }

jobject integer(int v) { return tjvm::newObject("java/lang/Integer", "(I)V", tjvm::I(v)); }

jobject objects(const std::vector<jobject>& elements) { return tjvm::newObjectArray("java/lang/Object", elements); }

} // namespace

TEST(every_data_type_reads_within_the_returned_length)
{
    // `bytes` is what the metabase stores, well formed or not; `want` is the data part of
    // describe's text, to which the loop adds the four numbers.
    struct Row { const char* name; DWORD type; std::string bytes; const char* want; };
    const Row rows[] = {
        {"dword", DWORD_METADATA, std::string("\xfe\xff\xff\xff", 4), "Integer -2"},
        {"dword of no bytes", DWORD_METADATA, "", "null"},
        {"dword of two bytes", DWORD_METADATA, std::string("\x07\0", 2), "null"},
        {"dword of six bytes", DWORD_METADATA, std::string("\x07\0\0\0\x01\x02", 6), "Integer 7"},
        {"string", STRING_METADATA, units(u"abc") + Z2, "String \"abc\""},
        {"string of its terminator only", STRING_METADATA, Z2, "null"},
        {"string of no bytes", STRING_METADATA, "", "null"},
        {"string without terminator", STRING_METADATA, units(u"abc"), "String \"abc\""},
        {"string with a NUL inside", STRING_METADATA, units(u"ab") + Z2 + units(u"cd") + Z2, "String \"ab\""},
        {"string beyond ASCII", STRING_METADATA, units(u"\u00e9\u4e2d") + Z2, "String \"\u00e9\u4e2d\""},
        {"expandable string", EXPANDSZ_METADATA, units(u"%TEMP%\\x") + Z2, "String \"%TEMP%\\x\""},
        {"expandable without terminator", EXPANDSZ_METADATA, units(u"%T"), "String \"%T\""},
        {"binary", BINARY_METADATA, std::string("\x00\xff\x7f", 3), "byte[] 00 ff 7f"},
        {"binary of no bytes", BINARY_METADATA, "", "null"},
        {"multi-string", MULTISZ_METADATA, units(u"a") + Z2 + units(u"b") + Z2 + Z2, "String[] {\"a\",\"b\"}"},
        {"empty multi-string", MULTISZ_METADATA, Z2 + Z2, "null"},
        {"multi-string of no bytes", MULTISZ_METADATA, "", "null"},
        {"multi-string without terminators", MULTISZ_METADATA, units(u"a") + Z2 + units(u"bc"), "String[] {\"a\",\"bc\"}"},
        {"multi-string ending at an empty string", MULTISZ_METADATA, units(u"a") + Z2 + Z2 + units(u"c") + Z2 + Z2,
         "String[] {\"a\"}"},
        {"another data type", 7, std::string("\x01\x02", 2), "Object"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        const Fixture& f = freshFixture();
        // Attributes 0x21 and user type 7 differ from each other and from the defaults, so swapped
        // elements would show. The dword row is wanted as "1002,7,33,1: Integer -2", with 0x21
        // printed as 33.
        plant(kPath, 1002, r.type, r.bytes, 0x21, 7);
        Connection c;
        REQUIRE(c.opened());
        const std::string want = "1002,7,33," + std::to_string(r.type) + ": " + r.want;
        // The buffer is dirtied before each of the two reads, since the first one leaves the row's
        // own data in it and the second could then pass on leftovers.
        dirtyBuffer();
        CHECK_EQ(readBack(1002), want);
        DWORD offered = 0;
        void* buffer = f.lastReadBuffer(&offered);
        CHECK_EQ(offered, OFFERED);
        dirtyBuffer();
        CHECK_EQ(describe(getValue(kPath, 0)), want);
        // Reading by index and reading by identifier must hand the metabase the same buffer, with
        // the same size offered.
        CHECK(f.lastReadBuffer(&offered) == buffer);
        CHECK_EQ(offered, OFFERED);
        // The key holds a single record, so index 1 is past the end. The filler record lies under
        // another key and does not count.
        CHECK(getValue(kPath, 1) == nullptr);
    }
}

TEST(text_that_fills_the_offered_bytes_ends_there)
{
    const Fixture& f = freshFixture();
    // 131072 bytes are 65536 units. Record 1 fills them with text and has no room for a
    // terminator; record 2 adds one and needs 131074 bytes.
    plant(kPath, 1, STRING_METADATA, units(std::u16string(OFFERED / 2, u'x')));
    plant(kPath, 2, STRING_METADATA, units(std::u16string(OFFERED / 2, u'x')) + Z2);
    Connection c;
    REQUIRE(c.opened());
    jobjectArray full = getExactValue(kPath, 1);
    REQUIRE(full != nullptr);
    // Element 4 of the five is the data, after identifier, user type, attributes and data type.
    jobject text = tjvm::elements<jobject>(full).at(4);
    CHECK(tjvm::utf16(text) == std::u16string(OFFERED / 2, u'x'));
    // One unit more than offered: the metabase refuses it, as any value too large.
    CHECK(getExactValue(kPath, 2) == nullptr);
    // Index 1 is the oversized record 2, refused by this way of reading as well. The journal line
    // below shows that the request did reach the metabase with the full buffer offered.
    CHECK(getValue(kPath, 1) == nullptr);
    CHECK(f.journal().find("GetData(1001,/LM/W3SVC/1,id=2,offered=131072)") != std::string::npos);
}

TEST(value_exists_prints_its_two_lines)
{
    freshFixture();
    plant(kPath, 1002, DWORD_METADATA, std::string("\x01\0\0\0", 4));
    Connection c;
    REQUIRE(c.opened());
    bool there = false, absent = true;
    // The two lines differ in more than the last word: five dashes against six, a capital V
    // against a small one, and dots at the end of the second. They are compared whole, so any
    // tidying of the text fails here.
    CHECK_EQ(tst::captureStdout([&] { there = valueExists(kPath, 1002); }), std::string(" ----- ValueExists... returning true\n"));
    CHECK_EQ(tst::captureStdout([&] { absent = valueExists(kPath, 1003); }),
             std::string(" ------ valueExists... returning false...\n"));
    CHECK(there);
    CHECK(!absent);
}

TEST(every_data_type_writes_its_bytes)
{
    // A class that is no Integer but has an intValue() of 7. It must be defined before the row
    // that creates an instance of it runs.
    tjvm::ClassDef("com/corvane/test/Seven").method("intValue", "()I", [](JNIEnv*, jobject, const jvalue*) {
        return tjvm::I(7);
    }).define();
    // `value` is a function so that each Java object is made in its own turn of the loop, not
    // while the table is built. `pointer` tells whether the record must carry a data address: a
    // null string, a null dword and an empty byte[] are written with length 0 and none. A null
    // multi-string still writes four zero bytes, and one of no strings writes two.
    struct Row { const char* name; DWORD type; std::function<jobject()> value; std::string bytes; bool pointer; const char* readsAs; };
    const Row rows[] = {
        {"dword", DWORD_METADATA, [] { return integer(-2); }, std::string("\xfe\xff\xff\xff", 4), true, "Integer -2"},
        {"any intValue()", DWORD_METADATA, [] { return tjvm::newObject("com/corvane/test/Seven", "()V"); },
         std::string("\x07\0\0\0", 4), true, "Integer 7"},
        {"string", STRING_METADATA, [] { return tjvm::str(u"h\u00e9llo"); }, units(u"h\u00e9llo") + Z2, true, "String \"h\u00e9llo\""},
        {"empty string", STRING_METADATA, [] { return tjvm::str(""); }, Z2, true, "null"},
        {"expandable string", EXPANDSZ_METADATA, [] { return tjvm::str("%PATH%"); }, units(u"%PATH%") + Z2, true,
         "String \"%PATH%\""},
        {"binary", BINARY_METADATA, [] { return tjvm::newByteArray(std::string("\x01\x00\xff", 3)); },
         std::string("\x01\x00\xff", 3), true, "byte[] 01 00 ff"},
        {"empty binary", BINARY_METADATA, [] { return tjvm::newByteArray(std::string()); }, "", false, "null"},
        {"multi-string", MULTISZ_METADATA, [] { return objects({tjvm::str("a"), tjvm::str("bc")}); },
         units(u"a") + Z2 + units(u"bc") + Z2 + Z2, true, "String[] {\"a\",\"bc\"}"},
        {"multi-string from a String[]", MULTISZ_METADATA, [] { return tjvm::newStringArray({"x"}); },
         units(u"x") + Z2 + Z2, true, "String[] {\"x\"}"},
        {"multi-string with an empty middle", MULTISZ_METADATA,
         [] { return objects({tjvm::str("a"), tjvm::str(""), tjvm::str("c")}); },
         units(u"a") + Z2 + Z2 + units(u"c") + Z2 + Z2, true, "String[] {\"a\"}"},
        {"multi-string of no strings", MULTISZ_METADATA, [] { return objects({}); }, Z2, true, "null"},
        {"null multi-string", MULTISZ_METADATA, [] { return jobject(nullptr); }, Z2 + Z2, true, "null"},
        {"null string", STRING_METADATA, [] { return jobject(nullptr); }, "", false, "null"},
        {"null dword", DWORD_METADATA, [] { return jobject(nullptr); }, "", false, "null"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        const Fixture& f = freshFixture();
        // The key has to exist first, because writing to an absent key fails.
        f.plantKey(kWidePath);
        Connection c;
        REQUIRE(c.opened());
        CHECK(setValue(kPath, 1002, 5, 0x21, static_cast<int>(r.type), r.value()));
        Fixture::Written w = f.lastWritten();
        CHECK_EQ(w.length, static_cast<LONG>(r.bytes.size()));
        // Compared as hex so that a mismatch is readable despite the zero bytes.
        CHECK_EQ(hexBytes(w.bytes), hexBytes(r.bytes));
        CHECK_EQ(w.header.dwMDIdentifier, 1002UL);
        CHECK_EQ(w.header.dwMDUserType, 5UL);
        CHECK_EQ(w.header.dwMDAttributes, 0x21UL);
        CHECK_EQ(w.header.dwMDDataType, r.type);
        CHECK_EQ(w.header.pbMDData != nullptr, r.pointer);
        // What reads back can be less than what was written. {"a","","c"} is stored in full as 12
        // bytes, but reading stops at the empty string and gives {"a"}; an empty string reads back
        // as null.
        CHECK_EQ(readBack(1002), "1002,5,33," + std::to_string(r.type) + ": " + r.readsAs);
    }
}

TEST(a_value_that_does_not_fit_its_type_or_the_buffer_writes_nothing)
{
    // The method throws and still returns 0. The native has to notice the exception, or it would
    // write that 0 as if it were the value.
    tjvm::ClassDef("com/corvane/test/Thrower").method("intValue", "()I", [](JNIEnv* env, jobject, const jvalue*) {
        env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "no value");
        return tjvm::I(0);
    }).define();
    // 65536 units fill the buffer, terminators included. A string may therefore have 65535 units
    // of its own. A multi-string of one string may have 65534, as it needs one terminator for the
    // string and one for the list; with 65535 it would take 131074 bytes.
    const int units16 = static_cast<int>(OFFERED / 2);
    struct Row { const char* name; int type; std::function<jobject()> value; bool written; };
    const Row rows[] = {
        {"dword from a String", DWORD_METADATA, [] { return tjvm::str("5"); }, false},
        {"dword whose intValue throws", DWORD_METADATA, [] { return tjvm::newObject("com/corvane/test/Thrower", "()V"); }, false},
        {"string from an Integer", STRING_METADATA, [] { return integer(5); }, false},
        {"expandable string from a byte[]", EXPANDSZ_METADATA, [] { return tjvm::newByteArray(std::string("a")); }, false},
        {"binary from a String", BINARY_METADATA, [] { return tjvm::str("ab"); }, false},
        {"binary from an int[]", BINARY_METADATA, [] { return tjvm::newIntArray({1}); }, false},
        {"multi-string from a String", MULTISZ_METADATA, [] { return tjvm::str("a"); }, false},
        {"multi-string with a null", MULTISZ_METADATA, [] { return objects({tjvm::str("a"), nullptr}); }, false},
        {"multi-string with an Integer", MULTISZ_METADATA, [] { return objects({tjvm::str("a"), integer(1)}); }, false},
        {"data type 6", 6, [] { return tjvm::str("a"); }, false},
        {"data type 0", 0, [] { return integer(1); }, false},
        {"string one unit too long", STRING_METADATA, [=] { return tjvm::str(std::u16string(units16, u's')); }, false},
        {"string that fills the buffer", STRING_METADATA, [=] { return tjvm::str(std::u16string(units16 - 1, u's')); }, true},
        {"binary one byte too long", BINARY_METADATA, [] { return tjvm::newByteArray(std::string(OFFERED + 1, 'b')); }, false},
        {"binary that fills the buffer", BINARY_METADATA, [] { return tjvm::newByteArray(std::string(OFFERED, 'b')); }, true},
        {"multi-string one unit too long", MULTISZ_METADATA,
         [=] { return objects({tjvm::str(std::u16string(units16 - 1, u'm'))}); }, false},
        {"multi-string that fills the buffer", MULTISZ_METADATA,
         [=] { return objects({tjvm::str(std::u16string(units16 - 2, u'm'))}); }, true},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        const Fixture& f = freshFixture();
        f.plantKey(kWidePath);
        Connection c;
        REQUIRE(c.opened());
        CHECK_EQ(setValue(kPath, 1002, 1, 0, r.type, r.value()), r.written);
        // No exception may be left for the Java caller, whatever the value was; the row whose
        // intValue throws depends on this.
        CHECK(!tjvm::exceptionPending());
        Fixture::Written w = f.lastWritten();
        // The accepted rows are the ones that fill the buffer exactly, so they share one length.
        // For the others -1 means that SetData was never reached: the check comes before the call.
        if (r.written) CHECK_EQ(w.length, static_cast<LONG>(OFFERED));
        else CHECK_EQ(w.length, -1L);
    }
}

TEST(a_failed_write_is_false)
{
    const Fixture& f = freshFixture();
    Connection c;
    REQUIRE(c.opened());
    // No such key.
    CHECK(!setValue(kPath, 1002, 1, 0, DWORD_METADATA, integer(1)));
    // With the key in place, the second refusal can come only from the failing SetData and not
    // from the missing key.
    f.plantKey(kWidePath);
    f.failCall("SetData", E_ACCESSDENIED);
    CHECK(!setValue(kPath, 1002, 1, 0, DWORD_METADATA, integer(1)));
    CHECK_EQ(f.storedRecord(kWidePath, 1002, nullptr, nullptr, 0), -1L);
}

TEST(secure_data_is_wiped_from_the_buffer_after_each_read_and_write)
{
    const Fixture& f = freshFixture();
    // Six letters and a terminator make 14 bytes, all of which must be zero after each read.
    const std::string secret = units(u"secret") + Z2;
    plant(kPath, 1, STRING_METADATA, secret, METADATA_SECURE);
    plant(kPath, 2, STRING_METADATA, units(u"plain") + Z2);
    Connection c;
    REQUIRE(c.opened());
    const std::string zeros(secret.size(), '\0');
    // Asked anew each time, because it stands for the address given to the latest read.
    auto lastRead = [&] { return f.lastReadBuffer(nullptr); };

    CHECK_EQ(readBack(1), "1,1,4,2: String \"secret\"");
    // The text has reached the Java string by now, so the wipe must follow the conversion and
    // cover the terminator too.
    CHECK(bufferBytes(lastRead(), secret.size()) == zeros);
    // Without fresh 'z' bytes here the zeros left by the previous wipe would let the next check
    // pass even if nothing were wiped.
    dirtyBuffer();
    CHECK_EQ(describe(getValue(kPath, 0)), "1,1,4,2: String \"secret\"");
    CHECK(bufferBytes(lastRead(), secret.size()) == zeros);
    dirtyBuffer();
    // The existence test also reads the data into the buffer, so it has to wipe as well. The
    // capture keeps its printed line out of the test's output.
    tst::captureStdout([] { CHECK(valueExists(kPath, 1)); });
    CHECK(bufferBytes(lastRead(), secret.size()) == zeros);
    // Other data stays where the metabase put it.
    CHECK_EQ(readBack(2), "2,1,0,2: String \"plain\"");
    // Five letters and a terminator are 12 bytes. The record lacks METADATA_SECURE, so no wipe is
    // expected.
    CHECK(bufferBytes(lastRead(), 12) == units(u"plain") + Z2);

    // Kept to show that writing goes through the same buffer as reading.
    const void* buffer = lastRead();
    CHECK(setValue(kPath, 3, 1, METADATA_SECURE, STRING_METADATA, tjvm::str("pw")));
    Fixture::Written w = f.lastWritten();
    // The fixture received the real text, so the zeros checked below were put there after SetData
    // and not before it.
    CHECK_EQ(w.bytes, units(u"pw") + Z2);
    CHECK(w.header.pbMDData == buffer);
    CHECK(bufferBytes(buffer, 6) == std::string(6, '\0'));
    // A secure value refused part way leaves none of its strings behind either.
    dirtyBuffer();
    // "pw" is converted before the Integer is met and refused. The buffer held 'z' bytes until
    // then, so six zero bytes at its start show that the wipe also runs on the way out of a
    // refused value.
    CHECK(!setValue(kPath, 4, 1, METADATA_SECURE, MULTISZ_METADATA, objects({tjvm::str("pw"), integer(1)})));
    CHECK(bufferBytes(buffer, 6) == std::string(6, '\0'));
}
