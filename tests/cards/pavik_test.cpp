// The Pavik, PavikFac and PavikAcc readers against the DESFire card model and the MIFARE SAM
// model in slot 0 (in process, SAM unlocked by its host key), card and SAM exchanges counted
// from the reader core's log. The issued cards (keys diversified from the SAM's entries, files
// enciphered) and the test cards come from the independent Python cross-check; the maps a read
// gives and the bytes a write must leave are written out by hand here.
#include "String.h"
#include "cards/CardFields.h"
#include "cards/Pavik/CardReader.h"
#include "cards/PavikAcc/CardReader.h"
#include "cards/PavikFac/CardReader.h"
#include "rfid/DeploymentKeys.h"
#include "support/DESFireReaderTesting.h"
#include "support/Golden.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/VornDESTesting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

using NFC::Bytes;
using Fault = Sim::ReaderCore::Fault;
using Medium = Sim::ReaderCore::Medium;

namespace {

const GoldenCase& golden(const std::string& op, const std::string& name)
{
    static const std::vector<GoldenCase> cases = readGolden("pavik.txt");
    for (const GoldenCase& c : cases)
        if (c.op == op && c.f.count("name") && c.f.at("name") == name) return c;
    throw std::runtime_error("no golden line " + op + " " + name);
}

std::string image(const std::string& name)
{
    const Bytes b = golden("image", name).b("json");
    return std::string(b.begin(), b.end());
}

Bytes hex(const std::string& text) { return String::fromHex(text); }
Bytes zeros(size_t n) { return Bytes(n, 0x00); }

// What both formats read of their cards, by hand from the layout tables. Texts are the card's
// bytes: a name cut inside a UTF-8 sequence and one in an 8-bit code page stay as they are.
const std::string CutName = "A" + [] {
    std::string s;
    for (int i = 0; i < 39; ++i) s += "\xCE\x9C";
    return s + "\xCE";
}();

VariantMap pavikMap()
{
    VariantMap m;
    m["profile1/uniqueCode"] = "ABC123";
    m["profile1/validPeriodFrom"] = "2024-09-01";
    m["profile1/validPeriodTo"] = "1990-01-01";
    m["profile1/rawdata"] = "41424331323300000000000021450000";
    m["profile2/studentshipType"] = 2;
    m["profile2/institutionId"] = 7;
    m["profile2/department"] = 4660;
    m["profile2/departmentAddressCity"] = 300;
    m["profile2/departmentAddressPrefecture"] = 5;
    m["profile2/studentAddressLine1"] = 16;
    m["profile2/studentAddressLine2"] = 32;
    m["profile2/rawdata"] = "020734122C0105001000200000000000";
    m["profile3/academicNumber"] = "A-1234";
    m["profile3/firstName"] = CutName;
    m["profile3/lastName"] = "\xCD\xE9\xEA\xEF\xEB\xDC\xEF\xF5";
    m["profile3/firstNameLatin"] = "Maria";
    m["profile3/lastNameLatin"] = "Nikolaou";
    m["profile3/entryDate"] = "2024-03-15";
    m["profile3/erasmus"] = true;
    m["profile3/rawdata"] = String::toHex(golden("file", "pavik2").b("data"));
    return m;
}

VariantMap pavikFacMap()
{
    VariantMap m;
    m["profile1/uniqueCode"] = "0102030405060708090A0B0C";
    m["profile1/studentshipType"] = 3;
    m["profile1/facultyMemberGrade"] = 2;
    m["profile1/rawdata"] = "0102030405060708090A0B0C03020000";
    m["profile2/institutionId"] = 7;
    m["profile2/department"] = 4660;
    m["profile2/departmentAddressCity"] = 300;
    m["profile2/departmentAddressPrefecture"] = 5;
    m["profile2/rawdata"] = "0734122C010500000000000000000000";
    m["profile3/academicNumber"] = "F-77";
    m["profile3/firstName"] = "Eleni";
    m["profile3/lastName"] = "Papadopoulou";
    m["profile3/firstNameLatin"] = "Eleni";
    m["profile3/lastNameLatin"] = "Papadopoulou";
    m["profile3/rawdata"] = String::toHex(golden("file", "pavikfac2").b("data"));
    return m;
}

// The blank card as create leaves it.
VariantMap blankMap(bool faculty)
{
    VariantMap m;
    const std::string z16(32, '0'), z283(566, '0');
    if (faculty) {
        m["profile1/uniqueCode"] = std::string(24, '0');
        m["profile1/studentshipType"] = 0;
        m["profile1/facultyMemberGrade"] = 0;
    } else {
        m["profile1/uniqueCode"] = "";
        m["profile1/validPeriodFrom"] = "1990-01-01";
        m["profile1/validPeriodTo"] = "1990-01-01";
        for (const char* k : {"studentshipType", "institutionId", "department", "departmentAddressCity",
                              "departmentAddressPrefecture", "studentAddressLine1", "studentAddressLine2"})
            m[std::string("profile2/") + k] = 0;
        m["profile3/entryDate"] = "1990-01-01";
        m["profile3/erasmus"] = false;
    }
    if (faculty)
        for (const char* k : {"institutionId", "department", "departmentAddressCity", "departmentAddressPrefecture"})
            m[std::string("profile2/") + k] = 0;
    for (const char* k : {"academicNumber", "firstName", "lastName", "firstNameLatin", "lastNameLatin"})
        m[std::string("profile3/") + k] = "";
    m["profile1/rawdata"] = z16;
    m["profile2/rawdata"] = z16;
    m["profile3/rawdata"] = z283;
    return m;
}

// The keys of a map that differ from the expected one, for a readable failure.
std::string diff(const VariantMap& got, const VariantMap& want)
{
    std::string out;
    for (const auto& k : want.keys())
        if (!got.exists(k) || got[k] != want[k])
            out += k + ": got '" + (got.exists(k) ? got[k].toString() : "<none>") + "' want '" + want[k].toString() + "'\n";
    for (const auto& k : got.keys())
        if (!want.exists(k)) out += k + ": unexpected\n";
    return out;
}

// The deployment keys file of a test, restored to one without the access key at the end.
class KeysFile {
public:
    explicit KeysFile(const nlohmann::json& doc)
    {
        std::ofstream(m_dir.file("keys.json")) << doc.dump();
        RFID::DeploymentKeys::load(m_dir.file("keys.json"));
    }
    ~KeysFile()
    {
        std::ofstream(m_dir.file("none.json")) << "{}";
        RFID::DeploymentKeys::load(m_dir.file("none.json"));
    }

private:
    test::TempDir m_dir{"pavik-keys"};
};

std::string accessKeyHex() { return golden("key", "pavikacc_access").f.at("key"); }

class Pavik : public ::testing::Test {
public:
    /// A fresh rig with the card of this image and the SAM in slot 0 (unlocked) when asked.
    void use(const std::string& card, bool withSam, int mode = 0)
    {
        reader.reset();
        sam.reset();
        rig = std::make_unique<DESFireReaderTesting::Rig>(image(card), mode);
        if (withSam) {
            sam = VornDESTesting::unlockedSam(*rig, image("pavik_sam"), golden("key", "pavik_host").b("key"));
            ASSERT_TRUE(sam);
        }
        clear();
    }
    std::vector<std::shared_ptr<NFC::SAM>> sams() const
    {
        if (!sam) return {};
        return {sam};
    }
    template <class Reader>
    std::shared_ptr<RFID::CardReader> make()
    {
        reader = std::make_shared<Reader>(rig->tag, sams());
        return reader;
    }
    std::shared_ptr<RFID::CardReader> makeFor(uint32_t aid)
    {
        if (aid == ::Pavik::CardReader::AID) return make<::Pavik::CardReader>();
        if (aid == PavikFac::CardReader::AID) return make<PavikFac::CardReader>();
        return make<PavikAcc::CardReader>();
    }
    void clear()
    {
        rig->clear();
        capture.clear();
    }
    std::string error() const { return reader->error().what(); }
    size_t samExchanges() const
    {
        size_t n = 0;
        for (const auto& e : rig->core->log()) n += e.medium == Medium::Sam;
        return n;
    }
    /// The key number of every authentication (native, ISO or AES), in order.
    std::vector<int> auths() const
    {
        std::vector<int> out;
        for (const auto& e : rig->core->log())
            if (e.medium == Medium::Card && e.request.size() > 1
                && (e.request[0] == 0x0A || e.request[0] == 0x1A || e.request[0] == 0xAA))
                out.push_back(e.request[1]);
        return out;
    }
    /// Byte 1 of every card exchange with this command (the key or file number), in order.
    std::vector<int> args(uint8_t command) const
    {
        std::vector<int> out;
        for (const auto& e : rig->core->log())
            if (e.medium == Medium::Card && e.request.size() > 1 && e.request[0] == command)
                out.push_back(e.request[1]);
        return out;
    }
    Bytes& fileData(uint32_t aid, uint8_t no) { return rig->model->application(aid)->files.at(no).data; }

    LogCapture capture;
    std::unique_ptr<DESFireReaderTesting::Rig> rig;
    std::shared_ptr<NFC::MifareSAM> sam;
    std::shared_ptr<RFID::CardReader> reader;
};

constexpr uint32_t PavikAid = ::Pavik::CardReader::AID;
constexpr uint32_t FacAid = PavikFac::CardReader::AID;
constexpr uint32_t AccAid = PavikAcc::CardReader::AID;
constexpr uint8_t Authenticate = 0x0A, ReadData = 0xBD, WriteData = 0x3D, Commit = 0xC7, Select = 0x5A;

// --- the field kinds the profile tables use ----------------------------------------------------

TEST(PavikFields, TextBoolAndHexBytesKinds)
{
    using CardFields::Field;
    using CardFields::Kind;
    const std::vector<Field> fields = {{Kind::Text, "t", 0, true, 6}, {Kind::Bool, "b"}, {Kind::HexBytes, "h", 0, true, 3}};
    struct Case
    {
        const char* what;
        Bytes record;
        std::string t;
        bool b;
        const char* h;
    } const reads[] = {
        {"blanks and NULs trimmed at both ends, kept inside", hex("20410042200001AABBCC"), std::string("A\0B", 3), true, "AABBCC"},
        {"any non-zero byte is true", hex("414243444546FF000000"), "ABCDEF", true, "000000"},
        {"zero is false, an empty text", hex("00000000000000000102"), "", false, "000102"},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.what);
        const VariantMap m = CardFields::decode(fields, c.record);
        EXPECT_EQ(m["t"].toString(), c.t);
        EXPECT_EQ(m["b"], Variant(c.b));
        EXPECT_EQ(m["h"], Variant(c.h));
    }
    struct Write
    {
        const char* t;
        const char* b;
        const char* h;
        const char* bytes; // empty: throws with that text in `h`
        const char* error;
    } const writes[] = {
        {"ABCDEFGH", "yes", "0a0b", "41424344454601" "0A0B00", nullptr},
        {"AB", "false", "0102030405", "41420000000000" "010203", nullptr},
        {"", "0", "", "00000000000000" "000000", nullptr},
        {"", "0", "abc", "", "Odd length!"},
        {"", "0", "zz", "", "Not a hex digit!"},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(std::string(w.t) + "/" + w.h);
        VariantMap m;
        m["t"] = w.t;
        m["b"] = w.b;
        m["h"] = w.h;
        if (w.error) {
            try {
                CardFields::encode(fields, m, 10);
                ADD_FAILURE() << "no exception";
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), w.error);
            }
        } else {
            EXPECT_EQ(String::toHex(CardFields::encode(fields, m, 10)), w.bytes);
        }
    }
}

// --- reading -----------------------------------------------------------------------------------------

// Both formats, issued cards under the SAM and test cards without one, in process and through
// the TWN4 simulator on a pty.
TEST_F(Pavik, ReadsBothFormatsWithAndWithoutTheSam)
{
    struct Case
    {
        const char* card;
        uint32_t aid;
        bool withSam;
        int mode;
        VariantMap (*expected)();
    } const cases[] = {
        {"pavik", PavikAid, true, 0, pavikMap},
        {"pavik", PavikAid, true, PRS::Binary, pavikMap},
        {"pavik_test", PavikAid, false, 0, pavikMap},
        {"pavikfac", FacAid, true, 0, pavikFacMap},
        {"pavikfac_test", FacAid, false, 0, pavikFacMap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.card) + (c.withSam ? " with the SAM" : " without a SAM") + " mode " + std::to_string(c.mode));
        use(c.card, c.withSam, c.mode);
        makeFor(c.aid);
        auto card = reader->read(5, 5);
        ASSERT_TRUE(card) << error();
        EXPECT_EQ(card->name(), c.aid == PavikAid ? "Pavik" : "PavikFac");
        EXPECT_EQ(diff(card->data(), c.expected()), "");
        EXPECT_EQ(args(ReadData), (std::vector<int>{0, 1, 2}));
        if (c.withSam) {
            // Card keys 1 to 3, each through its SAM entry; the SAM deciphers.
            EXPECT_EQ(auths(), (std::vector<int>{1, 2, 3}));
            EXPECT_GT(samExchanges(), 0u);
        } else {
            EXPECT_EQ(auths(), (std::vector<int>{0, 0, 0})); // the default key, whatever key is named
            EXPECT_EQ(samExchanges(), 0u);
        }
        // A repeat read sends no ReadData: the files come from the reader's copy.
        clear();
        auto again = reader->read(0, 0);
        ASSERT_TRUE(again) << error();
        EXPECT_EQ(diff(again->data(), c.expected()), "");
        EXPECT_TRUE(args(ReadData).empty());
    }
}

TEST_F(Pavik, FailedReadsKeepThePreviousCard)
{
    struct Case
    {
        const char* what;
        const char* card;
        bool withSam;
        std::function<void(Pavik&)> spoil;
        std::string error;
    } const cases[] = {
        {"no application", "pavik_other", true, nullptr, "selectApplication: "},
        {"the test card under a reader with a SAM", "pavik_test", true, nullptr, "authenticate: "},
        {"a wrong key", "pavik", true,
         [](Pavik& t) { t.rig->model->application(PavikAid)->keys[2].value = Bytes(16, 0x11); }, "authenticate: "},
        {"a short answer", "pavik_test", false,
         // The chip layer finds the answer cut before its length is compared.
         [](Pavik& t) { t.rig->core->injectFault({Fault::Kind::Truncate, Medium::Card, -1, 4, 1}); },
         "readDataFile: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        use(c.card, c.withSam);
        make<::Pavik::CardReader>();
        if (c.spoil) c.spoil(*this);
        EXPECT_FALSE(reader->read(3, 3));
        EXPECT_EQ(reader->error().code(), 202);
        EXPECT_EQ(error().rfind(c.error, 0), 0u) << error();
        EXPECT_FALSE(reader->activeCard());
    }

    // After a good read, a failing one keeps the card read before.
    use("pavik", true);
    make<::Pavik::CardReader>();
    ASSERT_TRUE(reader->read(0, 0)) << error();
    rig->model->application(PavikAid)->keys[1].value = Bytes(16, 0x11);
    EXPECT_FALSE(reader->read(0, 0));
    EXPECT_EQ(error().rfind("authenticate: ", 0), 0u) << error();
    ASSERT_TRUE(reader->activeCard());
    EXPECT_EQ(diff(reader->activeCard()->data(), pavikMap()), "");
}

// --- writing -----------------------------------------------------------------------------------------

// Only the keys of one branch: the request's own keys, compared with the card's branch.
VariantMap branchOf(const VariantMap& m, const std::string& branch)
{
    VariantMap out;
    for (const auto& k : m.keys())
        if (k.rfind(branch + "/", 0) == 0) out[k] = m[k];
    return out;
}

TEST_F(Pavik, WritesOnlyChangedFilesUnderTheWriteKey)
{
    // One branch changed: one "PRWK" authentication (card key 4), its file written enciphered,
    // the commit; the active map is then exactly the request.
    struct Case
    {
        const char* card;
        uint32_t aid;
        const char* branch;
        const char* key;
        Variant value;
        int file;
        size_t offset;
        const char* bytes;
    } const cases[] = {
        {"pavik", PavikAid, "profile2", "profile2/department", Variant("0x1F"), 1, 2, "1F00"},
        {"pavik", PavikAid, "profile1", "profile1/validPeriodTo", Variant("2150-05-05"), 0, 14, "A5FE"},
        // Bytes 280 to 282 of the faculty card hold FF FF FF: written as zero.
        {"pavikfac", FacAid, "profile3", "profile3/lastName", Variant("Papa"), 2, 120, "50617061000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        use(c.card, true);
        makeFor(c.aid);
        auto card = reader->read(0, 0);
        ASSERT_TRUE(card) << error();
        // The map as read, right after the read: nothing but the commit. (The Pavik card's
        // texts outside UTF-8 make its profile3 count as changed: its branches are sent alone.)
        clear();
        ASSERT_TRUE(reader->write(c.aid == FacAid ? card->data() : branchOf(card->data(), c.branch))) << error();
        EXPECT_EQ(DESFireReaderTesting::cardCommands(*rig->core), std::vector<uint8_t>{Commit});
        VariantMap request = branchOf(card->data(), c.branch);
        request[c.key] = c.value;
        clear();
        auto written = reader->write(request);
        ASSERT_TRUE(written) << error();
        EXPECT_EQ(auths(), std::vector<int>{4});
        EXPECT_EQ(args(WriteData), std::vector<int>{c.file});
        EXPECT_EQ(rig->core->log().back().request, Bytes{Commit});
        EXPECT_EQ(diff(written->data(), request), "");
        EXPECT_EQ(diff(reader->activeCard()->data(), request), "");
        const Bytes& data = fileData(c.aid, static_cast<uint8_t>(c.file));
        const Bytes want = hex(c.bytes);
        EXPECT_EQ(String::toHex(Bytes(data.begin() + static_cast<long>(c.offset),
                                      data.begin() + static_cast<long>(c.offset + want.size()))),
                  c.bytes);
        if (c.file == 2 && c.aid == FacAid) {
            EXPECT_EQ(String::toHex(Bytes(data.begin() + 280, data.end())), "000000");
        }

        // The same request again: no authentication, no WriteData (the commit forgot the
        // selection, so the application is selected again).
        clear();
        ASSERT_TRUE(reader->write(request)) << error();
        EXPECT_EQ(DESFireReaderTesting::cardCommands(*rig->core), (std::vector<uint8_t>{Select, Commit}));
        // What the card now holds reads back under a fresh reader.
        makeFor(c.aid);
        auto back = reader->read(0, 0);
        ASSERT_TRUE(back) << error();
        EXPECT_EQ(back->data()[c.key].toString(),
                  std::string(c.key) == "profile2/department"  ? "31"
                  : std::string(c.key) == "profile1/validPeriodTo" ? "2117-05-05"
                                                                  : "Papa");
    }
}

// The write conversions of both formats, on the layout tables.
TEST(PavikConversions, RequestsEncodeAsTheTablesSay)
{
    struct Case
    {
        const ::Pavik::ProfileReader::Layout& layout;
        int file;
        const char* key;
        Variant value;
        size_t offset;
        const char* bytes;
    } const cases[] = {
        {::Pavik::CardReader::cardLayout(), 1, "profile2/department", Variant("0x1F"), 2, "1F00"},
        {::Pavik::CardReader::cardLayout(), 1, "profile2/department", Variant("010"), 2, "0800"},
        {::Pavik::CardReader::cardLayout(), 1, "profile2/studentAddressLine2", Variant(70000), 10, "7011"},
        {::Pavik::CardReader::cardLayout(), 0, "profile1/validPeriodFrom", Variant("1990-01-01"), 12, "0000"},
        {::Pavik::CardReader::cardLayout(), 0, "profile1/validPeriodFrom", Variant("1985-01-01"), 12, "0000"},
        {::Pavik::CardReader::cardLayout(), 0, "profile1/validPeriodFrom", Variant(""), 12, "0000"},
        {::Pavik::CardReader::cardLayout(), 0, "profile1/validPeriodFrom", Variant("not a date"), 12, "0000"},
        {::Pavik::CardReader::cardLayout(), 0, "profile1/validPeriodFrom", Variant("2150-05-05"), 12, "A5FE"},
        {::Pavik::CardReader::cardLayout(), 0, "profile1/validPeriodFrom", Variant("2024-09-01"), 12, "2145"},
        {::Pavik::CardReader::cardLayout(), 0, "profile1/uniqueCode", Variant("ABCDEFGHIJKLMNO"), 0, "4142434445464748494A4B4C"},
        {::Pavik::CardReader::cardLayout(), 2, "profile3/firstName", Variant(std::string(85, 'x')), 118, "787800"},
        {::Pavik::CardReader::cardLayout(), 2, "profile3/lastName", Variant("Nik"), 119, "784E696B00"},
        {::Pavik::CardReader::cardLayout(), 2, "profile3/erasmus", Variant(true), 282, "01"},
        {::Pavik::CardReader::cardLayout(), 2, "profile3/erasmus", Variant("0"), 282, "00"},
        {PavikFac::CardReader::cardLayout(), 0, "profile1/uniqueCode", Variant("0a0b"), 0, "0A0B00000000000000000000"},
        {PavikFac::CardReader::cardLayout(), 0, "profile1/uniqueCode", Variant("000102030405060708090A0B0C0D0E"), 0,
         "000102030405060708090A0B00"},
        {PavikFac::CardReader::cardLayout(), 0, "profile1/studentshipType", Variant(300), 12, "2C"},
        {PavikFac::CardReader::cardLayout(), 1, "profile2/department", Variant("0x1234"), 1, "3412"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout.name) + " " + c.key + "=" + c.value.toString());
        const auto& file = c.layout.files.at(static_cast<size_t>(c.file));
        VariantMap request;
        for (const auto& f : file.fields) request[f.key] = "";
        request["profile3/firstName"] = std::string(85, 'x');
        request[c.key] = c.value;
        const Bytes bytes = ::Pavik::ProfileReader::encode(file, request);
        ASSERT_EQ(bytes.size(), file.size);
        const Bytes want = hex(c.bytes);
        EXPECT_EQ(String::toHex(Bytes(bytes.begin() + static_cast<long>(c.offset),
                                      bytes.begin() + static_cast<long>(c.offset + want.size()))),
                  c.bytes);
    }
}

// A request that cannot be encoded touches nothing: no authentication, no WriteData, even when
// another changed branch could be.
TEST_F(Pavik, RequestsThatCannotBeEncodedWriteNothing)
{
    struct Case
    {
        const char* card;
        uint32_t aid;
        std::function<void(VariantMap&)> change;
        const char* error;
    } const cases[] = {
        {"pavik", PavikAid,
         [](VariantMap& m) {
             m["profile1/uniqueCode"] = "NEW1";
             m.erase("profile1/validPeriodTo");
         },
         "writeStudentProfile1: Key not found: profile1/validPeriodTo"},
        {"pavik", PavikAid,
         [](VariantMap& m) {
             m["profile1/uniqueCode"] = "NEW1";
             m["profile3/firstName"] = "Other";
             m.erase("profile3/erasmus");
         },
         "writeStudentProfile3: Key not found: profile3/erasmus"},
        {"pavikfac", FacAid, [](VariantMap& m) { m["profile1/uniqueCode"] = "abc"; }, "writeProfile1: Odd length!"},
        {"pavikfac", FacAid,
         [](VariantMap& m) {
             m["profile2/department"] = 1;
             m["profile1/uniqueCode"] = "zz";
         },
         "writeProfile1: Not a hex digit!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        use(c.card, true);
        makeFor(c.aid);
        auto card = reader->read(0, 0);
        ASSERT_TRUE(card) << error();
        const std::string before = rig->model->dump();
        VariantMap request = card->data();
        c.change(request);
        clear();
        EXPECT_FALSE(reader->write(request));
        EXPECT_EQ(reader->error().code(), 202);
        EXPECT_EQ(error(), c.error);
        EXPECT_TRUE(auths().empty());
        EXPECT_TRUE(args(WriteData).empty());
        EXPECT_EQ(rig->model->dump(), before);
        EXPECT_EQ(diff(reader->activeCard()->data(), card->data()), "");
    }
}

// The card taken away after any exchange of a write: no result, and the same request sent
// again leaves the card as one successful write does.
TEST_F(Pavik, WriteInterruptedAnywhereIsCompletedByTheRetry)
{
    VariantMap request = pavikMap();
    request["profile1/uniqueCode"] = "XYZ";
    request["profile2/department"] = 99;
    request["profile3/academicNumber"] = "B-1";
    use("pavik", true);
    make<::Pavik::CardReader>();
    ASSERT_TRUE(reader->read(0, 0)) << error();
    clear();
    ASSERT_TRUE(reader->write(request)) << error();
    const size_t exchanges = DESFireReaderTesting::cardCommands(*rig->core).size();
    const std::string expected = rig->model->dump();
    ASSERT_GT(exchanges, 8u);
    for (size_t k = 1; k < exchanges; ++k) {
        SCOPED_TRACE("card leaves after exchange " + std::to_string(k));
        use("pavik", true);
        make<::Pavik::CardReader>();
        ASSERT_TRUE(reader->read(0, 0)) << error();
        clear();
        rig->core->injectFault({Fault::Kind::CardLeaves, Medium::Card, -1, static_cast<int>(k), 0});
        EXPECT_FALSE(reader->write(request));
        EXPECT_FALSE(reader->error().what().empty());
        rig->core->placeCard(rig->model);
        int type = 0;
        Bytes uid, ats;
        ASSERT_TRUE(rig->driver->searchTag(type, uid, ats, 1000));
        auto written = reader->write(request);
        ASSERT_TRUE(written) << error();
        EXPECT_EQ(rig->model->dump(), expected);
        EXPECT_EQ(diff(written->data(), request), "");
    }
}

// A card whose texts JSON cannot hold (cut UTF-8, an 8-bit code page) is written like any other.
TEST_F(Pavik, CardTextsOutsideUtf8DoNotStopAWrite)
{
    use("pavik", true);
    make<::Pavik::CardReader>();
    auto card = reader->read(0, 0);
    ASSERT_TRUE(card) << error();
    VariantMap request = card->data();
    request["profile2/department"] = 1;
    clear();
    ASSERT_TRUE(reader->write(request)) << error();
    // File 2 is written too: its texts come back trimmed, and the 8-bit name as it stood.
    EXPECT_EQ(args(WriteData), (std::vector<int>{1, 2}));
    EXPECT_EQ(fileData(PavikAid, 2), ::Pavik::ProfileReader::encode(::Pavik::CardReader::cardLayout().files[2], request));
    EXPECT_EQ(String::toHex(Bytes(fileData(PavikAid, 2).begin() + 120, fileData(PavikAid, 2).begin() + 129)),
              "CDE9EAEFEBDCEFF500");
}

// --- creating ----------------------------------------------------------------------------------------

TEST_F(Pavik, CreateWithTheSamBlanksTheIssuedFiles)
{
    for (const uint32_t aid : {PavikAid, FacAid}) {
        SCOPED_TRACE(aid);
        use(aid == PavikAid ? "pavik" : "pavikfac", true);
        makeFor(aid);
        auto card = reader->create(false);
        ASSERT_TRUE(card) << error();
        EXPECT_EQ(diff(card->data(), blankMap(aid == FacAid)), "");
        // "PRWK", the three files; the read after it authenticates on the card and takes the
        // files from the reader's copy.
        EXPECT_EQ(auths(), (std::vector<int>{4, 1, 2, 3}));
        EXPECT_EQ(args(WriteData), (std::vector<int>{0, 1, 2}));
        EXPECT_TRUE(args(ReadData).empty());
        for (uint8_t no = 0; no < 3; ++no) EXPECT_EQ(fileData(aid, no), zeros(no == 2 ? 283 : 16));
    }
    use("pavik_other", true);
    make<::Pavik::CardReader>();
    EXPECT_FALSE(reader->create(false));
    EXPECT_EQ(error().rfind("selectApplication: ", 0), 0u) << error();
}

TEST_F(Pavik, CreateWithoutASamBuildsTheTestApplication)
{
    for (const uint32_t aid : {PavikAid, FacAid}) {
        SCOPED_TRACE(aid);
        use("pavik_other", false);
        makeFor(aid);
        auto card = reader->create(false);
        ASSERT_TRUE(card) << error();
        EXPECT_EQ(diff(card->data(), blankMap(aid == FacAid)), "");
        // Every other application erased, the new one with one key and free create/delete.
        EXPECT_FALSE(rig->model->application(0x123456));
        EXPECT_FALSE(rig->model->application(0x4E4443));
        const auto* app = rig->model->application(aid);
        ASSERT_TRUE(app);
        EXPECT_EQ(app->keySettings, 0x0F);
        EXPECT_EQ(app->numberOfKeys & 0x0F, 1);
        ASSERT_EQ(app->files.size(), 3u);
        for (const auto& [no, file] : app->files) {
            EXPECT_EQ(file.commSet, 0);
            EXPECT_EQ(file.accessRights, 0xEEEE);
            EXPECT_EQ(file.data, zeros(no == 2 ? 283 : 16));
        }
        // Served by a reader without a SAM from then on.
        makeFor(aid);
        ASSERT_TRUE(reader->read(0, 0)) << error();
    }
}

// --- the access card ---------------------------------------------------------------------------------

TEST_F(Pavik, AccessCardIsGrantedByItsKeyAlone)
{
    KeysFile keys(nlohmann::json{{"pavikAccAccessKey", accessKeyHex()}});
    for (const bool withSam : {true, false}) {
        SCOPED_TRACE(withSam ? "with the SAM" : "without a SAM");
        use("pavikacc", withSam);
        make<PavikAcc::CardReader>();
        clear();
        auto card = reader->read(2, 2);
        ASSERT_TRUE(card) << error();
        EXPECT_EQ(card->data().toJson(), nlohmann::json({{"accessGranted", true}}));
        EXPECT_EQ(card->name(), "PavikAcc");
        // One select and one fixed-key (ISO) authentication; the SAM takes no part.
        const auto commands = DESFireReaderTesting::cardCommands(*rig->core);
        EXPECT_EQ(commands, (std::vector<uint8_t>{Select, 0x1A, 0xAF}));
        EXPECT_EQ(samExchanges(), 0u);

        // Any map is written to the reader alone.
        VariantMap denied;
        denied["accessGranted"] = false;
        denied["other"] = "x";
        clear();
        auto written = reader->write(denied);
        ASSERT_TRUE(written) << error();
        EXPECT_EQ(diff(written->data(), denied), "");
        EXPECT_TRUE(rig->core->log().empty());

        // The access key never shows in a log line or trace.
        for (const auto& l : capture.lines()) EXPECT_EQ(l.text.find(accessKeyHex()), std::string::npos) << l.text;
    }

    // create with the SAM: the key check, then the read (two authentications).
    use("pavikacc", true);
    make<PavikAcc::CardReader>();
    clear();
    auto created = reader->create(false);
    ASSERT_TRUE(created) << error();
    EXPECT_EQ(created->data().toJson(), nlohmann::json({{"accessGranted", true}}));
    EXPECT_EQ(rig->core->log().empty(), false);
    EXPECT_EQ(DESFireReaderTesting::countCommand(*rig->core, 0x1A), 2u);
}

TEST_F(Pavik, AccessCardFailures)
{
    struct Case
    {
        const char* what;
        const char* card;
        bool withSam;
        nlohmann::json keysFile;
        bool create;
        std::string error;
        size_t authentications;
    } const cases[] = {
        {"another key", "pavikacc", true, {{"pavikAccAccessKey", std::string(32, '1')}}, false, "authenticate: ", 1},
        {"no application", "pavik", false, {{"pavikAccAccessKey", accessKeyHex()}}, false, "selectApplication: ", 0},
        {"no access key", "pavikacc", true, nlohmann::json::object(), false, "authenticate: No access key configured", 0},
        {"a key of the wrong length", "pavikacc", true, {{"pavikAccAccessKey", accessKeyHex() + "00000000"}}, false,
         "authenticate: No access key configured", 0},
        {"a key of the wrong type", "pavikacc", true, {{"pavikAccAccessKey", 7}}, false,
         "authenticate: No access key configured", 0},
        // create without a SAM personalises nothing, also when the zero key is accepted.
        {"create without a SAM", "pavik_other", false, {{"pavikAccAccessKey", accessKeyHex()}}, true,
         "create: No active SAM", 1},
        {"create without a SAM, the zero key refused", "pavikacc", false, {{"pavikAccAccessKey", accessKeyHex()}},
         true, "create: No active SAM", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeysFile keys(c.keysFile);
        use(c.card, c.withSam);
        make<PavikAcc::CardReader>();
        clear();
        EXPECT_FALSE(c.create ? reader->create(false) : reader->read(0, 0));
        EXPECT_EQ(reader->error().code(), 202);
        EXPECT_EQ(error().rfind(c.error, 0), 0u) << error();
        EXPECT_EQ(DESFireReaderTesting::countCommand(*rig->core, 0x1A), c.authentications);
        for (const auto& l : capture.lines()) EXPECT_EQ(l.text.find(accessKeyHex()), std::string::npos) << l.text;
    }
}

TEST(PavikKeys, AccessKeyIsReadFromTheKeysFileByNameOnly)
{
    test::TempDir dir("pavik-keys");
    const std::string key = accessKeyHex();
    struct Case
    {
        nlohmann::json doc;
        std::string want;
        bool logged;
    } const cases[] = {
        {{{"pavikAccAccessKey", key}}, key, false},
        {{{"pavikAccAccessKey", String::toLower(key)}}, key, false},
        {{{"pavikAccAccessKey", key + "0011223344556677"}}, "", true},
        {{{"pavikAccAccessKey", key.substr(0, 30) + "ZZ"}}, "", true},
        {{{"pavikAccAccessKey", nlohmann::json::array({key})}}, "", true},
        {nlohmann::json::object(), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc.dump());
        std::ofstream(dir.file("k.json")) << c.doc.dump();
        LogCapture capture;
        const auto keys = RFID::DeploymentKeys::read(dir.file("k.json"));
        EXPECT_EQ(String::toHex(keys.pavikAccAccessKey), c.want);
        bool named = false;
        for (const auto& l : capture.lines()) {
            named |= l.text.find("\"pavikAccAccessKey\" must be 32 hexadecimal digits") != std::string::npos;
            EXPECT_EQ(l.text.find(key.substr(0, 30)), std::string::npos) << l.text;
        }
        EXPECT_EQ(named, c.logged);
    }
}

} // namespace
