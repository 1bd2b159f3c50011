// Keys: creating (an existing key counts), testing, deleting, enumerating; deleting values.
#include <windows.h>

#include <string>

#include "Metabase.h"
#include "check.h"

using namespace mb;

// Creation is checked on both sides: the native's answer, and the fixture asked with the same path
// as UTF-16. The accented and Chinese letters show that a UTF-8 path keeps its text on the way.
TEST(create_key_makes_the_key_and_accepts_an_existing_one)
{
    const Fixture& f = freshFixture();
    Connection c;
    REQUIRE(c.opened());
    CHECK(createKey("/LM/W3SVC/1"));
    CHECK(f.hasKey(L"/LM/W3SVC/1"));
    CHECK(createKey(u8"/LM/Caf\u00e9 \u4e2d"));
    CHECK(f.hasKey(L"/LM/Caf\u00e9 \u4e2d"));
    // The metabase answers ERROR_DUP_NAME: the key is there, as asked.
    CHECK(createKey("/LM/W3SVC/1"));
    // Set only now, so that the three creations above reach a working AddKey. The refused call
    // still appears in the journal as its last line, which shows that the native asked and passed
    // the refusal on.
    f.failCall("AddKey", E_ACCESSDENIED);
    CHECK(!createKey("/LM/W3SVC/2"));
    CHECK(!f.hasKey(L"/LM/W3SVC/2"));
    CHECK_EQ(f.journal(), std::string("CreateInstance\nOpenKey(0,null,3,20)\nAddKey(1001,/LM/W3SVC/1)\n") +
                              u8"AddKey(1001,/LM/Caf\u00e9 \u4e2d)\n" +
                              "AddKey(1001,/LM/W3SVC/1)\nAddKey(1001,/LM/W3SVC/2)\n");
}

TEST(key_exists_asks_for_the_last_change_in_local_time)
{
    const Fixture& f = freshFixture();
    f.plantKey(L"/LM/W3SVC");
    Connection c;
    REQUIRE(c.opened());
    CHECK(keyExists("/LM/W3SVC"));
    CHECK(!keyExists("/LM/FTPSVC"));
    CHECK_EQ(f.journal(), std::string("CreateInstance\nOpenKey(0,null,3,20)\nGetLastChangeTime(1001,/LM/W3SVC,local=1)\n"
                                      "GetLastChangeTime(1001,/LM/FTPSVC,local=1)\n"));
}

TEST(delete_key_removes_the_key)
{
    const Fixture& f = freshFixture();
    // The deleted key has a child, ROOT, so the case covers a key that is not empty. Its parent
    // must survive.
    f.plantKey(L"/LM/W3SVC/1/ROOT");
    Connection c;
    REQUIRE(c.opened());
    CHECK(deleteKey("/LM/W3SVC/1"));
    CHECK(!f.hasKey(L"/LM/W3SVC/1"));
    CHECK(f.hasKey(L"/LM/W3SVC"));
    CHECK(!deleteKey("/LM/W3SVC/1"));
}

TEST(get_key_enumerates_child_names_until_null)
{
    const Fixture& f = freshFixture();
    const std::string longName(300, 'k');
    const char* names[] = {"W3SVC", "FTPSVC", u8"Caf\u00e9 \u4e2d", longName.c_str()};
    // The order of planting is the order of the indexes below: W3SVC is 0 and the 300-letter name
    // is 3.
    for (const char* n : names) f.plantKey((L"/LM/" + wide(n)).c_str());
    Connection c;
    REQUIRE(c.opened());
    CHECK(getKey("/LM", 0) == std::optional<std::string>("W3SVC"));
    CHECK(getKey("/LM", 1) == std::optional<std::string>("FTPSVC"));
    CHECK(getKey("/LM", 2) == std::optional<std::string>(u8"Caf\u00e9 \u4e2d"));
    // A name that fills the 256-unit buffer without a terminator ends at the buffer's end.
    CHECK(getKey("/LM", 3) == std::optional<std::string>(std::string(METADATA_MAX_NAME_LEN, 'k')));
    // Four children take the indexes 0 to 3, so 4 is the first past the end. A negative index and
    // an absent parent also give null.
    CHECK(!getKey("/LM", 4));
    CHECK(!getKey("/LM", -1));
    CHECK(!getKey("/nowhere", 0));
    CHECK(getKey("/LM/W3SVC", 0) == std::nullopt);
    CHECK(getKey("/", 0) == std::optional<std::string>("LM"));
}

TEST(delete_value_removes_the_record_of_any_type)
{
    const Fixture& f = freshFixture();
    plant("/LM/W3SVC", 1002, STRING_METADATA, units(u"x") + std::string(2, '\0'));
    Connection c;
    REQUIRE(c.opened());
    CHECK(deleteValue("/LM/W3SVC", 1002));
    // storedRecord answers the data's length, and -1 when there is no record.
    CHECK_EQ(f.storedRecord(L"/LM/W3SVC", 1002, nullptr, nullptr, 0), -1L);
    CHECK(!deleteValue("/LM/W3SVC", 1002));
    // Type 0 goes with the identifier, so the string record is removed without its type being
    // named. The second call is journalled too: the metabase itself answers that the value is
    // gone.
    CHECK_EQ(f.journal(), std::string("CreateInstance\nOpenKey(0,null,3,20)\nDeleteData(1001,/LM/W3SVC,id=1002,type=0)\n"
                                      "DeleteData(1001,/LM/W3SVC,id=1002,type=0)\n"));
}
