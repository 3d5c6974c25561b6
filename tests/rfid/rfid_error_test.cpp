// RFID::Error: the code table clients see, the message that overrides it, the JSON form and
// the SAM metadata that travels with copies but never into the JSON.
#include "rfid/Error.h"

#include <gtest/gtest.h>

#include <set>

using RFID::Error;
using nlohmann::json;

namespace {

// One expected pair of code and text. The text is a plain C string while what() yields a
// std::string, so the table test compares contents and not pointers.
struct Row {
    int code;
    const char* text;
};

// The three tables as clients read them, typed in from the error vocabulary.
const Row Table[] = {
    {0, "No error"},
    {100, "Device I/O error"},
    {101, "Device not initialized"},
    {102, "Device RF not enabled"},
    {103, "Cannot execute in current state"},
    {104, "Command timeout"},
    {200, "Card not present"},
    {201, "Unknown card template"},
    {202, "Card read/write error"},
    {301, "No active SAM"},
    {305, "SAM Command is not supported"},
    {306, "Invalid or missing command parameter"},
    {307, "Invalid key size"},
    {900, "Unknown error"},
    {25600, "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
    {25601, "RC52x/RC663 interface error."},
    {25858, "SAM Key reference invalid."},
    {25859, "SAM Key usage counter number invalid."},
    {25985, "EEPROM high voltage failure. SAM permanently disabled."},
    {26368, "Wrong length of the APDU or wrong Lc byte."},
    {26755, "Final chained command expected; running command aborted, new command ignored."},
    {27009, "Command incompatible with file structure."},
    {27010, "Security status not satisfied (cryptogram incorrect)."},
    {27011, "Authentication method blocked."},
    {27012, "Referenced data invalid (Key Entry or KUC CRC invalid)."},
    {27013, "Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
    {27014, "Command not allowed in current conditions."},
    {27016, "MAC Error."},
    {27264, "Incorrect parameters in the command data field or incorrect APDU framing."},
    {27265, "Function not supported."},
    {27266, "File not found."},
    {27267, "Record not found."},
    {27268, "There is insufficient memory space in record or file."},
    {27269, "Lc inconsistent with TLV structure."},
    {27270, "Incorrect value for parameter P1 and/or P2."},
    {27648, "Incorrect Le value."},
    {27904, "Instruction code not supported or invalid or not available in the current state of the SAM."},
    {28160, "Class not supported."},
    {28416, "No precise diagnosis."},
    {36894, "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
    {37121, "Incorrect data."},
    {37123, "Command order error."},
    {37124, "Transaction count exceeded."},
    {37125, "Duplication process error(Parameter update, PIN Update)."},
    {37131, "Chargeable amount exceeded."},
    {37132, "LSAM balance is insufficient."},
    {37133, "Transaction amount error."},
    {37136, "Unregistered algorithm."},
    {37137, "Key version inconsistence."},
    {37138, "Algorithm error."},
    {37139, "Encrypted/Decrypted data length."},
    {37140, "TRT value error by transaction type."},
    {37152, "Transaction status error"},
    {37169, "CERTISSUE error"},
    {37170, "CERTTRANS error"},
    {37171, "CERTLOAD error"},
    {37185, "Inconsistence between TYPESAM and command use"},
    {37201, "Pass applicable Zone error"},
    {37202, "Pass remaining count error"},
    {37203, "Pass in use"},
    {37204, "Error in amount before UL"},
    {37205, "Error in transaction count before UL"},
    {37206, "UL transaction amount error"},
    {37207, "UL EV1 PACK verification error"},
    {37208, "CSN inconsistent error"},
    {37209, "UL128 remaining count integrity error"},
    {37210, "UL128 remaining balance integrity error"},
    {37211, "Inconsistence error between UL128 data and card data"},
    {37212, "UL128 pass remained data error"},
    {37281, "IDCENTER error"},
    {37282, "IDCENTER is not exist in the LSAM"},
    {37283, "Data element over flow error"},
    {65281, "APDU transmit failed or no response received."},
    {65282, "Received APDU data has wrong size."},
    {65283, "ICC not present in selected slot."},
    {65284, "ICC power on/off failed."},
    {65285, "Set Protocol Parameter Selection (PPS) failed."},
    {65286, "Set Communication settings failed."},
    {65287, "Unexpected Answer-to-Reset received."},
    {65288, "SAM authentication failed, received RndA does not match calculated RndA."},
};

// The empty message is what makes what() fall back to the table; a non-empty one would be returned
// in its place, as the message test below shows.
Error bare(int code) { return Error(code, "", json()); }

} // namespace

TEST(RfidError, EveryCodeWithoutMessageReadsItsTableText)
{
    // Collects the codes so that a row typed in twice shows up: a set keeps one of two equal
    // codes, and its size after the loop would then fall short of the expected count.
    std::set<int> codes;
    for (const Row& row : Table) {
        codes.insert(row.code);
        const Error e = bare(row.code);
        EXPECT_EQ(e.what(), row.text) << row.code;
        // Truth follows the code: 0 converts to false and each other row to true, including 900,
        // whose text is "Unknown error".
        EXPECT_EQ(static_cast<bool>(e), row.code != 0) << row.code;
        // The JSON carries the message given to the constructor, not the text that what() reports.
        // For code 104 what() reads "Command timeout", while the JSON holds 104 and an empty
        // "what".
        EXPECT_EQ(e.toJson(), json({{"code", row.code}, {"what", ""}})) << row.code;
        // A table text is a reference into the table: stable beyond the error's own life.
        EXPECT_EQ(&e.what(), &bare(row.code).what()) << row.code;
    }
    // Counts the distinct codes of the rows above, so adding or removing a row there means
    // changing this number too.
    EXPECT_EQ(codes.size(), 80u);
}

TEST(RfidError, CodesOutsideTheTableReadUnknownError)
{
    // The samples sit at different edges: 304 falls in the gap between 301 and 305, 0x6A87 is
    // 27271, one past the last code of its run, and -1 is negative. 0x10000 would become 0 and
    // read "No error" if the code were cut to 16 bits.
    for (int code : {304, 999, -1, 0x6A87, 0x10000})
        EXPECT_EQ(bare(code).what(), "Unknown error") << code;
    // The enumeration carries the same numbers clients see.
    EXPECT_EQ(Error::MifareSAM_FileNotFound, 27266);
    // Compares the exact text. nlohmann::json keeps object keys sorted by default, so "code" comes
    // before "what" whatever the order of insertion.
    EXPECT_EQ(bare(Error::MifareSAM_FileNotFound).toJson().dump(), R"({"code":27266,"what":""})");
}

TEST(RfidError, MessageWinsOverTheTableButNotOverTheCode)
{
    // The message begins with the table text of 201 and adds a name, so an exact match proves that
    // the table text was neither used instead nor joined to it. Unlike a table text, a given
    // message does reach the JSON.
    const Error named(201, "Unknown card template: Foo", json());
    EXPECT_EQ(named.what(), "Unknown card template: Foo");
    EXPECT_EQ(named.toJson().dump(), R"({"code":201,"what":"Unknown card template: Foo"})");

    // A message does not turn code 0 into an error: the conversion to bool stays false although
    // what() has text to show.
    const Error zero(0, "still no error", json());
    EXPECT_FALSE(zero);
    EXPECT_EQ(zero.what(), "still no error");

    // 304 has no table entry, yet the message is returned as given and "Unknown error" does not
    // replace it.
    const Error outside(304, "unlock failed", json());
    EXPECT_TRUE(outside);
    EXPECT_EQ(outside.what(), "unlock failed");

    // A default-constructed error equals code 0 without a message, and its metadata is json null
    // rather than an empty object.
    const Error def;
    EXPECT_EQ(def.code(), 0);
    EXPECT_FALSE(def);
    EXPECT_EQ(def.what(), "No error");
    EXPECT_EQ(def.toJson().dump(), R"({"code":0,"what":""})");
    EXPECT_TRUE(def.samMetadata().is_null());
}

TEST(RfidError, SamMetadataTravelsWithCopiesButStaysOutOfJson)
{
    // The nested braces build an object with a number and an array: {1, 2} becomes an array
    // because its first element is not a string key.
    const json meta = {{"counter", 7}, {"balances", {1, 2}}};
    Error e(202, "read: boom", json());
    e.setSamMetadata(meta);
    EXPECT_EQ(e.samMetadata(), meta);
    EXPECT_EQ(e.toJson().dump(), R"({"code":202,"what":"read: boom"})");

    const Error copy = e;
    // Copy construction, assignment and clone() are three separate paths, and each must carry
    // code, message and metadata.
    Error assigned;
    assigned = e;
    const auto cloned = e.clone();
    // The casts give all three pointers the type const Error*; a braced list in a range-for needs
    // one common element type.
    for (const Error* other : {&copy, static_cast<const Error*>(&assigned), static_cast<const Error*>(cloned.get())}) {
        EXPECT_EQ(other->code(), 202);
        EXPECT_EQ(other->what(), "read: boom");
        EXPECT_EQ(other->samMetadata(), meta);
    }
    // The clone is its own object.
    e.setSamMetadata(json());
    // The metadata of e was just set to null. Had the clone shared that storage instead of holding
    // its own value, it would read null here too.
    EXPECT_EQ(cloned->samMetadata(), meta);
}
