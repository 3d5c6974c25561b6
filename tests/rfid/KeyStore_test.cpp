// RFID::KeyStore: its three file formats (DAT against the independent Python oracle), the
// load and save rules with their exact messages, safe replacement of a file, and key order.
#include "Log.h"
#include "String.h"
#include "rfid/KeyStore.h"
#include "support/Golden.h"
#include "support/LogCapture.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>

namespace {

using RFID::Key;
using RFID::KeyStore;
using Bytes = NFC::Bytes;

// A path that cannot be opened reads as an empty string, so a comparison with known content also
// fails when the file is gone.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& content)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test loads it. Earlier content is truncated.
    std::ofstream(path, std::ios::binary) << content;
}

unsigned modeOf(const std::string& path)
{
    struct stat st {};
    // The mask drops the file type bits and keeps the permissions. A missing file gives 0, which
    // cannot pass for the expected 0600.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::shared_ptr<Key> key(const std::string& id, int position)
{
    // The entry keeps its defaults: no key values and every number 0. key("K1", 5) therefore
    // writes the CSV line K1:5:0::::0:0:000000:0:0:0:0:0000:00.
    NFC::MifareSAM::KeyEntry e;
    return std::make_shared<Key>(id, position, e);
}

const std::string KeyValue = "8899AABBCCDDEEFF0011223344556677";

// Builds MSK, K1 and SUK1. MSK has all three values, with a 24-byte key C beside two of 16 bytes,
// so a round trip covers both lengths.
KeyStore threeKeys()
{
    NFC::MifareSAM::KeyEntry e;
    e.va = 1;
    e.vb = 2;
    e.vc = 3;
    e.keyA = String::fromHex(KeyValue);
    e.keyB = String::fromHex("0102030405060708090A0B0C0D0E0F10");
    e.keyC = String::fromHex("1112131415161718191A1B1C1D1E1F202122232425262728");
    e.DF_AID = 0xA9C002;
    e.SET = 0x0120; // the SAM's SET 0x2001: AES128
    e.extSET = 0x0a;
    e.DF_KeyNo = 2;
    KeyStore store;
    store.add(std::make_shared<Key>("MSK", 0, e));
    store.add(key("K1", 5));
    // This constructor takes no identifier, so the key is first stored under the empty one. Adding
    // the same object as "SUK1" renames it and makes a second entry; removing "" then drops the
    // first, which leaves three entries and not four.
    store.add(std::make_shared<Key>(0x11, 7, String::fromHex(KeyValue)));
    store.add("SUK1", store.find(""));
    store.remove("");
    return store;
}

// The log level and the store cipher key belong to the process, not to a store. The fixture sets
// both before each test and puts them back afterwards, even when an ASSERT ended the test early,
// so a test may change the key freely.
class KeyStoreFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // LoadOutcomes compares complete message lists, and those include debug lines.
        Log::setLevel(Log::Debug);
        KeyStore::setSecret(KeyStore::defaultSecret());
    }
    void TearDown() override
    {
        Log::setLevel(Log::Info);
        KeyStore::setSecret(KeyStore::defaultSecret());
    }

    test::TempDir dir{"vorn-keystore"};
};

TEST(KeyStoreNames, FormatAndNameComeFromThePath)
{
    // The name is what follows the last slash or backslash, without its last extension: "a.b.csv"
    // gives "a.b". A dot in a directory name does not count, so "/x/y.d/keys" gives "keys".
    EXPECT_EQ(KeyStore::nameFromFile("/opt/keys/T1-sam1.dat"), "T1-sam1");
    EXPECT_EQ(KeyStore::nameFromFile("a.b.csv"), "a.b");
    EXPECT_EQ(KeyStore::nameFromFile("/x/y.d/keys"), "keys");
    EXPECT_EQ(KeyStore::nameFromFile("C:\\keys\\ks.dat"), "ks");
    EXPECT_EQ(KeyStore::nameFromFile("plain"), "plain");
}

TEST_F(KeyStoreFiles, ThreeKeysRoundTripThroughEveryFormat)
{
    const KeyStore store = threeKeys();
    const std::string csv = store.toCSV();
    ASSERT_EQ(store.size(), 3u);
    LogCapture log;
    for (const std::string name : {"keys.csv", "keys.json", "keys.dat", "keys.CSV", "keys"}) {
        // Saving gives the store the name of the file, so each format is written from a fresh copy
        // and the original stays as it was.
        KeyStore writer = store;
        const std::string path = dir.file(name);
        ASSERT_TRUE(writer.save(path)) << name;
        EXPECT_EQ(writer.name(), "keys");
        EXPECT_EQ(modeOf(path), 0600u) << name;
        KeyStore reader;
        ASSERT_TRUE(reader.load(path)) << name;
        // One CSV text serves as the reference for all formats, so a field that JSON or DAT lost
        // or changed shows up here as a text difference.
        EXPECT_EQ(reader.toCSV(), csv) << name;
        EXPECT_EQ(reader.name(), "keys") << name;
        // Puts the key table into the captured log too, so the search for key values at the end of
        // the test covers it.
        writer.print();
    }
    // Only ".csv" and ".json" are text; every other extension, in any case, is DAT.
    EXPECT_EQ(slurp(dir.file("keys.csv")), csv);
    EXPECT_EQ(slurp(dir.file("keys.json")), store.toJson(true).dump(4));
    // Encrypting the same text under the same key gives the same bytes, which is why the files can
    // be compared with a second encryption. The key is the default one from SetUp.
    const Bytes cipher = KeyStore::encrypt(csv);
    for (const std::string name : {"keys.dat", "keys.CSV", "keys"})
        EXPECT_EQ(slurp(dir.file(name)), std::string(cipher.begin(), cipher.end())) << name;

    // The directory's dot does not make a format: /x/y.d/keys is DAT named keys.
    std::filesystem::create_directory(dir.file("y.d"));
    KeyStore inDir = store;
    ASSERT_TRUE(inDir.save(dir.file("y.d/keys")));
    EXPECT_EQ(inDir.name(), "keys");
    EXPECT_EQ(slurp(dir.file("y.d/keys")), std::string(cipher.begin(), cipher.end()));

    EXPECT_TRUE(log.contains("[KeyStore] Saving to CSV file : " + dir.file("keys.csv")));
    EXPECT_TRUE(log.contains("[KeyStore] Loading from JSON file : " + dir.file("keys.json")));
    EXPECT_TRUE(log.contains("[KeyStore] Saving to DAT file : " + dir.file("keys.CSV")));
    // No log line shows a key value, whole or in part.
    for (const auto& line : log.messages()) {
        EXPECT_EQ(line.find(KeyValue.substr(0, 8)), std::string::npos) << line;
        // These are the first digits of key B of MSK; the line above looks for the first eight of
        // key A. A beginning is enough to catch a value that was cut short.
        EXPECT_EQ(line.find("01020304"), std::string::npos) << line;
    }
}

TEST_F(KeyStoreFiles, EmptyStoreWritesOnlyJsonNull)
{
    KeyStore empty;
    EXPECT_FALSE(empty.save(dir.file("e.csv")));
    EXPECT_FALSE(empty.save(dir.file("e.dat")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("e.csv")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("e.dat")));
    // Refusing to save must also leave an existing file alone: it may be neither truncated nor
    // removed.
    spit(dir.file("old.csv"), "old");
    EXPECT_FALSE(empty.save(dir.file("old.csv")));
    EXPECT_EQ(slurp(dir.file("old.csv")), "old");

    EXPECT_TRUE(empty.save(dir.file("e.json")));
    EXPECT_EQ(slurp(dir.file("e.json")), "null");
    KeyStore reader;
    // The file parses, but the store holds no key afterwards, and that makes the result false. In
    // LoadOutcomes the same "null" gives true, because the store there already holds OLD.
    EXPECT_FALSE(reader.load(dir.file("e.json")));
    EXPECT_EQ(reader.toJson(false), nlohmann::json());
    spit(dir.file("empty-array.json"), "[]");
    EXPECT_FALSE(reader.load(dir.file("empty-array.json")));
}

// Loading: every outcome with its exact messages (debug level on).
TEST_F(KeyStoreFiles, LoadOutcomes)
{
    // A line has 15 fields separated by colons. The K3 line in invalid.csv stops after 14, which
    // makes it invalid.
    const std::string k1 = "K1:5:0::::0:0:000000:0:0:0:0:0000:00";
    const std::string k2 = "K2:6:0::::0:0:000000:0:0:0:0:0000:00";
    struct Case {
        const char* name;
        std::string content; // "<missing>": no file
        bool result;
        std::vector<std::string> ids;      // afterwards, in a store that held "OLD"
        std::vector<std::string> messages; // "%s" stands for the path
    };
    // Three kinds of outcome are told apart. A file that cannot be read or parsed as a whole
    // leaves OLD in place. A good file is merged into the store. A CSV line with the wrong number
    // of fields empties the store, so K1, K2 and OLD are all gone. In object.json the member names
    // "z" and "a" are not used as identifiers: the first key has none and is stored under "", the
    // second brings K9 in its array.
    const Case cases[] = {
        {"missing.csv", "<missing>", false, {"OLD"},
         {"[KeyStore] WARNING: could not load SAM Key Store file '%s'."}},
        {"empty.dat", "", false, {"OLD"}, {"[KeyStore] ERROR: Empty file '%s'."}},
        {"blank-lines.csv", "\n" + k1 + "\n\n\n" + k2, true, {"K1", "K2", "OLD"},
         {"[KeyStore] Loading from CSV file : %s"}},
        {"twice.csv", k1 + "\n" + "K1:9:0::::0:0:000000:0:0:0:0:0000:00\n", true, {"K1", "OLD"},
         {"[KeyStore] Loading from CSV file : %s"}},
        {"invalid.csv", k1 + "\n" + k2 + "\nK3:1:0::::0:0:000000:0:0:0:0:0000\n", false, {},
         {"[KeyStore] Loading from CSV file : %s", "[RFID::Key] WARNING: invalid line 'K3'"}},
        {"empty-array.json", "[]", true, {"OLD"}, {"[KeyStore] Loading from JSON file : %s"}},
        {"null.json", "null", true, {"OLD"}, {"[KeyStore] Loading from JSON file : %s"}},
        {"trailing.json", "[] x", false, {"OLD"},
         {"[KeyStore] Loading from JSON file : %s", "[KeyStore] ERROR: JSON parse error"}},
        {"object.json",
         R"({"z": {"position": 1, "version": 0}, "a": ["K9",9,"","","",0,0,0,"0",0,0,0,0,"0","0"]})", true,
         {"", "K9", "OLD"}, {"[KeyStore] Loading from JSON file : %s"}},
        {"short.dat", "0123456789", false, {"OLD"},
         {"[KeyStore] Loading from DAT file : %s",
          "[KeyStore] ERROR: DAT file '%s' is not a whole number of 8-byte blocks."}},
        {"dir.d", "<dir>", false, {"OLD"}, {"[KeyStore] WARNING: could not load SAM Key Store file '%s'."}},
        // No writer ever comes: a blocking open would never return.
        {"fifo.dat", "<fifo>", false, {"OLD"}, {"[KeyStore] WARNING: could not load SAM Key Store file '%s'."}},
    };
    for (const auto& tc : cases) {
        const std::string path = dir.file(tc.name);
        if (tc.content == "<dir>")
            std::filesystem::create_directory(path);
        else if (tc.content == "<fifo>")
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else if (tc.content != "<missing>")
            spit(path, tc.content);
        KeyStore store;
        // A key from before the load shows whether the outcome merged, kept or emptied the store.
        // It is added before the capture starts, so the log holds only what load wrote.
        store.add(key("OLD", 1));
        LogCapture log;
        const bool loaded = store.load(path);
        EXPECT_EQ(loaded, tc.result) << tc.name;
        EXPECT_EQ(store.ids(), tc.ids) << tc.name;
        std::vector<std::string> expected;
        for (const auto& m : tc.messages) expected.push_back(String::format(m.c_str(), path.c_str()));
        // The whole list is compared, so an additional line fails the test just as a missing one
        // does.
        EXPECT_EQ(log.messages(), expected) << tc.name;
    }
    // Of two lines with one identifier the later stays.
    KeyStore twice;
    // Uses the file the loop above wrote: K1 comes first with position 5, then with 9.
    ASSERT_TRUE(twice.load(dir.file("twice.csv")));
    EXPECT_EQ(twice.find("K1")->position(), 9);
}

// An identifier with the CSV separator or a line feed (possible from JSON) cannot go into a
// CSV or DAT file: the save is refused and the old file kept, since reading such a line would
// empty the whole store.
TEST_F(KeyStoreFiles, IdentifiersThatWouldNotReadBackAreNotWritten)
{
    spit(dir.file("ks.dat"), "previous content");
    // In a line of CSV "a:b" would become two fields and shift the rest, and "a\nb" would break
    // the line in two. JSON escapes its texts, so the same store can be saved and loaded there.
    for (const std::string id : {"a:b", "a\nb"}) {
        KeyStore store;
        store.add(key("GOOD", 1));
        store.add(key(id, 2));
        LogCapture log;
        EXPECT_FALSE(store.save(dir.file("ks.dat")));
        EXPECT_FALSE(store.save(dir.file("ks.csv")));
        // The first message belongs to the DAT save, the first of the two calls. It names the file
        // but not the offending identifier.
        EXPECT_EQ(log.messages().at(0), "[KeyStore] ERROR: could not save file '" + dir.file("ks.dat") +
                                            "': a key identifier holds ':' or a line feed.");
        EXPECT_EQ(slurp(dir.file("ks.dat")), "previous content");
        EXPECT_FALSE(std::filesystem::exists(dir.file("ks.csv")));
        ASSERT_TRUE(store.save(dir.file("ks.json")));
        KeyStore back;
        ASSERT_TRUE(back.load(dir.file("ks.json")));
        EXPECT_TRUE(back.find(id));
    }
}

TEST_F(KeyStoreFiles, ParseFailuresThrowAndKeepEarlierKeys)
{
    // The second line has the right number of fields, but "ABC" is an odd number of hexadecimal
    // digits. That is an exception, not a false result, and K1 from the line before stays in the
    // store. A wrong field count, in contrast, returns false and empties the store.
    spit(dir.file("badhex.csv"), "K1:5:0::::0:0:000000:0:0:0:0:0000:00\nK2:5:0:ABC:::0:0:000000:0:0:0:0:0000:00\n");
    KeyStore store;
    EXPECT_THROW(store.load(dir.file("badhex.csv")), std::invalid_argument);
    EXPECT_EQ(store.ids(), std::vector<std::string>{"K1"});
    // The constructor that takes a path loads the file itself and lets the exception through, so
    // no store comes into being.
    EXPECT_THROW(KeyStore(dir.file("badhex.csv")), std::invalid_argument);

    spit(dir.file("string.json"), "\"K1\"");
    EXPECT_ANY_THROW(store.load(dir.file("string.json")));
    // The first entry has a position and a version, which is enough for a key with an empty
    // identifier. The second has neither and throws, after the first was already added.
    spit(dir.file("badkey.json"), R"([{"position": 1, "version": 0}, {"keyA": ""}])");
    KeyStore partial;
    EXPECT_ANY_THROW(partial.load(dir.file("badkey.json")));
    EXPECT_EQ(partial.ids(), std::vector<std::string>{""});
}

// DAT against the oracle: the same bytes both ways, and a file of another cipher key loads nothing.
TEST_F(KeyStoreFiles, DatFilesMatchThePythonOracle)
{
    const auto cases = readGolden("keystore.txt");
    size_t checked = 0;
    for (const auto& c : cases) {
        if (c.op != "dat") continue;
        ++checked;
        const std::string what = c.f.at("store") + "/" + c.f.at("cipher");
        const Bytes csvBytes = c.b("csv");
        const std::string csv(csvBytes.begin(), csvBytes.end());
        const Bytes data = c.b("data");
        // Each case sets its own key, so the return to the default key further down does not reach
        // into the next case.
        ASSERT_TRUE(KeyStore::setSecret(c.b("key")));

        // Both directions are checked: the oracle's CSV text must encrypt and save to its exact
        // bytes, and its bytes must load back to the same text.
        KeyStore fromText;
        fromText.fromCSV(csv);
        EXPECT_EQ(fromText.toCSV(), csv) << what;
        EXPECT_EQ(KeyStore::encrypt(csv), data) << what;
        ASSERT_TRUE(fromText.save(dir.file("mine.dat")));
        EXPECT_EQ(slurp(dir.file("mine.dat")), std::string(data.begin(), data.end())) << what;

        spit(dir.file("oracle.dat"), std::string(data.begin(), data.end()));
        KeyStore loaded;
        EXPECT_TRUE(loaded.load(dir.file("oracle.dat"))) << what;
        EXPECT_EQ(loaded.toCSV(), csv) << what;

        if (c.f.at("cipher") != "default") {
            KeyStore::setSecret(KeyStore::defaultSecret());
            KeyStore wrong;
            // With the wrong key the deciphered text is not a valid store. As with an invalid CSV
            // line, the store is emptied, and OLD goes with it.
            wrong.add(key("OLD", 1));
            LogCapture log;
            EXPECT_FALSE(wrong.load(dir.file("oracle.dat"))) << what;
            EXPECT_TRUE(wrong.empty()) << what;
        }
    }
    // Without the count, a golden file with no "dat" cases would let the test pass without
    // checking anything.
    EXPECT_EQ(checked, 6u);

    // A CSV text of 37 bytes gives a file of 40.
    KeyStore::setSecret(KeyStore::defaultSecret());
    // The cipher works on 8-byte blocks, so 37 bytes are padded by 3 to the next multiple, 40.
    KeyStore one;
    one.add(key("K1", 5));
    ASSERT_EQ(one.toCSV().size(), 37u);
    ASSERT_TRUE(one.save(dir.file("one.dat")));
    EXPECT_EQ(std::filesystem::file_size(dir.file("one.dat")), 40u);
}

// The oracle deciphers a file written here to the exact CSV text.
TEST_F(KeyStoreFiles, PythonDeciphersAFileWrittenHere)
{
    KeyStore store = threeKeys();
    const Bytes otherKey = String::fromHex("00112233445566778899AABBCCDDEEFF0123456789ABCDEF");
    // A key other than the default shows that save uses the key in force, since the script gets
    // this one as an argument.
    ASSERT_TRUE(KeyStore::setSecret(otherKey));
    ASSERT_TRUE(store.save(dir.file("peer.dat")));
    std::string out;
    ASSERT_EQ(test::runCommand({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tools/crosscheck/crosscheck.py",
                                "--decipher-dat", String::toHex(otherKey), dir.file("peer.dat")},
                               &out),
              0)
        << out;
    const std::string csv = store.toCSV();
    // The text is compared as hexadecimal digits, so line feeds and padding left at its end would
    // be visible. The last line feed is the script's own.
    EXPECT_EQ(out, String::toHex(Bytes(csv.begin(), csv.end())) + "\n");
}

// A save that fails part-way (here the file-size limit, as a full disk would) leaves the old
// file as it was and no temporary file behind; an unwritable place is an error line and false.
TEST_F(KeyStoreFiles, FailedSaveKeepsTheOldFile)
{
    KeyStore big;
    // KEY000 to KEY199 make about 8,500 bytes of CSV, far beyond the limit of 1000 set below, so
    // the write is certain to be cut off.
    for (int i = 0; i < 200; ++i) big.add(key(String::format("KEY%03d", i), i));
    spit(dir.file("ks.dat"), "previous content");

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that save can report.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    LogCapture log;
    const bool saved1 = big.save(dir.file("ks.dat"));
    // The limit holds for every file the process writes, so it is lifted before the first
    // expectation can produce output.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved1);
    EXPECT_EQ(slurp(dir.file("ks.dat")), "previous content");
    size_t entries = 0;
    // Only ks.dat may remain, so any leftover raises the count above 1, whatever its name.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
    EXPECT_EQ(log.messages().back(), "[KeyStore] ERROR: could not save file '" + dir.file("ks.dat") + "'.");
    EXPECT_EQ(log.lines().back().priority, LOG_ERR);

    EXPECT_FALSE(big.save(dir.file("no/such/dir/ks.dat")));
    EXPECT_TRUE(log.contains("[KeyStore] ERROR: could not save file '" + dir.file("no/such/dir/ks.dat") + "'."));
    // The same store now saves to the same path, which shows that the limit caused the failure.
    // The mode becomes 0600 whatever spit gave the old file.
    EXPECT_TRUE(big.save(dir.file("ks.dat")));
    EXPECT_EQ(modeOf(dir.file("ks.dat")), 0600u);
}

TEST(KeyStoreOrder, PositionsIdentifiersAndSharedKeys)
{
    KeyStore store;
    store.add(key("C", 3));
    store.add(key("A", 1));
    store.add(key("B", 2));
    std::vector<int> positions;
    for (const auto& k : store.keys()) positions.push_back(k->position());
    EXPECT_EQ(positions, (std::vector<int>{1, 2, 3}));
    // next compares objects, not identifiers: the stored A leads to B, while a new key with the
    // same identifier and position leads nowhere.
    EXPECT_EQ(store.next(store.find("A")), store.find("B"));
    EXPECT_FALSE(store.next(store.find("C")));
    EXPECT_FALSE(store.next(key("A", 1))) << "another object of the same identifier";
    EXPECT_FALSE(store.next(nullptr));

    // Equal positions: identifier order, so at() gives A and a walk visits every key once.
    KeyStore seven;
    seven.add(key("B", 7));
    seven.add(key("A", 7));
    seven.add(key("Z", 0));
    EXPECT_EQ(seven.at(7)->id(), "A");
    EXPECT_FALSE(seven.at(8));
    std::vector<std::string> walk;
    // Starts at Z, the key at position 0, and goes on to A and B, which share position 7. The
    // bound of 10 ends the loop if next ever went round in a circle.
    for (auto k = seven.at(0); k && walk.size() < 10; k = seven.next(k)) walk.push_back(k->id());
    EXPECT_EQ(walk, (std::vector<std::string>{"Z", "A", "B"}));

    KeyStore suk;
    // The pattern must match from the start of the identifier: XSUK contains SUK but is left out,
    // and SU is too short.
    for (const char* id : {"SUK1", "SUK_2", "XSUK", "SU"}) suk.add(key(id, 1));
    const KeyStore found = suk.findAny("SUK*");
    EXPECT_EQ(found.ids(), (std::vector<std::string>{"SUK1", "SUK_2"}));
    EXPECT_EQ(found.find("SUK1"), suk.find("SUK1")) << "the same key objects";
    EXPECT_EQ(found.name(), "");

    // add with an identifier renames the shared object in every store that holds it.
    auto msk = key("MSK", 0);
    KeyStore first;
    first.add(msk);
    // Copying a store copies its entries but shares the key objects. That is why the rename
    // through second is visible in first, while removing entries from second leaves first with its
    // key.
    KeyStore second = first;
    second.add("0", msk);
    // The entry in first is still filed under "MSK", but the object it leads to now calls itself
    // "0".
    EXPECT_EQ(first.find("MSK")->id(), "0");
    EXPECT_EQ(first.toCSV(), "0:0:0::::0:0:000000:0:0:0:0:0000:00\n") << "writers use the key's own id";
    // A null key is ignored by both forms of add, so the size stays 1.
    first.add(nullptr);
    first.add("X", nullptr);
    EXPECT_EQ(first.size(), 1u);

    EXPECT_EQ(second.ids(), (std::vector<std::string>{"0", "MSK"}));
    // An identifier the store does not hold is passed over without an error.
    second.remove(std::vector<std::string>{"0", "MSK", "nothing"});
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(first.size(), 1u);
}

TEST(KeyStoreTables, KeyTableAndValueDump)
{
    KeyStore store;
    NFC::MifareSAM::KeyEntry e;
    e.va = 0x10;
    e.vb = 1;
    e.vc = 2;
    e.DF_AID = 0xA9C002;
    e.DF_KeyNo = 3;
    e.keyNoCEK = 4;
    e.keyVCEK = 5;
    e.refNoKUC = 0xFF;
    e.SET = 0x0120; // the SAM's SET 0x2001: AES128
    e.extSET = 0x01;
    e.keyA = String::fromHex(KeyValue);
    store.add(std::make_shared<Key>("SUK1", 17, e));
    // Added last but printed first, since rows follow the position. Its 14 characters exceed the 9
    // of the ID column; the text is not cut, and the rest of the row moves to the right.
    store.add(key("LongIdentifier", 2));

    // Versions, DF_AID, SET and ExtSET are printed in hexadecimal, the key numbers and the
    // position in decimal: va 0x10 appears as 10, refNoKUC 0xFF as 255.
    EXPECT_EQ(store.toString(),
              "+-----+-----------+----+----+----+--------+----------+----------+-----------+----------+------+--------+---------------+-----------------+\n"
              "|   # | ID        | Va | Vb | Vc | DF_AID | DF_KeyNo | KeyNoCEK | KeyVerCEK | RefNoKUC |  SET | ExtSET | Key Class     | Key Type        |\n"
              "+-----+-----------+----+----+----+--------+----------+----------+-----------+----------+------+--------+---------------+-----------------+\n"
              "|   2 | LongIdentifier | 00 | 00 | 00 | 000000 |        0 |        0 |         0 |        0 | 0000 |     00 | Host          | TDEA DESFire4   |\n"
              "|  17 | SUK1      | 10 | 01 | 02 | a9c002 |        3 |        4 |         5 |      255 | 0120 |     01 | PICC          | AES128          |\n"
              "+-----+-----------+----+----+----+--------+----------+----------+-----------+----------+------+--------+---------------+-----------------+");
    // A 16-byte value fills the 32 characters of its column exactly, and an absent one leaves it
    // blank. Unlike toString, this text contains the key values.
    EXPECT_EQ(store.dumpKeys(),
              "+-----+-----------+----------------------------------+----------------------------------+----------------------------------+\n"
              "|   # | ID        | Key A                            | Key B                            | Key C                            |\n"
              "+-----+-----------+----------------------------------+----------------------------------+----------------------------------+\n"
              "|   2 | LongIdentifier |                                  |                                  |                                  |\n"
              "|  17 | SUK1      | " + KeyValue + " |                                  |                                  |\n"
              "+-----+-----------+----------------------------------+----------------------------------+----------------------------------+");

    LogCapture log;
    store.print();
    // The whole table goes out as a single message, and it is the one from toString, so print puts
    // no key values into the log.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[KeyStore] Key entries :\n" + store.toString()});
    EXPECT_EQ(log.lines().at(0).priority, LOG_INFO);
}

} // namespace
