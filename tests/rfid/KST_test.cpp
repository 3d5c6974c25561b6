// The key-store tool (-k, -r, -m) run in process with its standard streams redirected, its
// derivations and check values against the independent Python oracle, and the deployment
// keys file it reads at its start.
#include "Log.h"
#include "String.h"
#include "nfc/NFCCrypto.h"
#include "rfid/DeploymentKeys.h"
#include "rfid/KST.h"
#include "support/Golden.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/Pty.h"
#include "support/Sync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

using RFID::DeploymentKeys;
using RFID::Key;
using RFID::KeyStore;
using Bytes = NFC::Bytes;
using json = nlohmann::json;

const std::string DumpPassword = "Dump-2024";

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

unsigned modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Standard output and error captured, standard input from a text (or, with fromFd0, from
// whatever file descriptor 0 is). Descriptor 0 is /dev/null meanwhile unless the test puts
// a terminal there, so no test depends on where it was started from.
class Console {
public:
    explicit Console(const std::string& input, bool fromFd0 = false) : m_in(input)
    {
        m_savedFd0 = ::dup(STDIN_FILENO);
        if (!fromFd0) {
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
            ::close(null);
            m_cin = std::cin.rdbuf(m_in.rdbuf());
        }
        m_cout = std::cout.rdbuf(m_out.rdbuf());
        m_cerr = std::cerr.rdbuf(m_err.rdbuf());
        std::cin.clear();
        std::clearerr(stdin);
    }
    ~Console()
    {
        if (m_cin) std::cin.rdbuf(m_cin);
        std::cout.rdbuf(m_cout);
        std::cerr.rdbuf(m_cerr);
        ::dup2(m_savedFd0, STDIN_FILENO);
        ::close(m_savedFd0);
        std::cin.clear();
        std::clearerr(stdin);
    }
    std::string out() const { return m_out.str(); }
    std::string err() const { return m_err.str(); }

private:
    std::istringstream m_in;
    std::ostringstream m_out, m_err;
    std::streambuf* m_cin = nullptr;
    std::streambuf* m_cout = nullptr;
    std::streambuf* m_cerr = nullptr;
    int m_savedFd0 = -1;
};

// An entry with the given key values and every other field 0.
NFC::MifareSAM::KeyEntry values(const Bytes& a, const Bytes& b = {}, const Bytes& c = {})
{
    NFC::MifareSAM::KeyEntry e;
    e.keyA = a;
    e.keyB = b;
    e.keyC = c;
    return e;
}

std::string form2(const std::string& id, int position, const std::string& keyA = "")
{
    return Key(id, position, values(String::fromHex(keyA))).toJson(true, 2).dump();
}

std::string templateJson(const std::string& masterKey, const std::string& sams)
{
    return R"({"masterKey": ")" + masterKey + R"(", "salt": "s", "sams": )" + sams + "}";
}

// Each test runs in its own directory, which is the working directory meanwhile: the tool
// reads the deployment keys file from there.
class Tool : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        writeKeysFile(json{{"dumpPasswordSha256", String::toHex(NFC::Crypto::sha256(DumpPassword))}});
    }
    void TearDown() override
    {
        std::filesystem::current_path(m_cwd);
        KeyStore::setSecret(KeyStore::defaultSecret());
    }
    void writeKeysFile(const json& content) { spit(dir.file(DeploymentKeys::FileName), content.dump()); }

    // Loads a DAT file the tool wrote, under the store cipher key in force.
    KeyStore loadDat(const std::string& path)
    {
        KeyStore store;
        EXPECT_TRUE(store.load(path)) << path;
        return store;
    }

    test::TempDir dir{"vorn-kst"};
    std::filesystem::path m_cwd;
};

TEST(KSTNormalize, MatchesTheOracle)
{
    size_t n = 0;
    for (const auto& c : readGolden("keystore.txt")) {
        if (c.op != "normalize") continue;
        ++n;
        const std::string input = text(c.b("text"));
        EXPECT_EQ(String::toHex(KST::normalizeKey(input, static_cast<int>(c.n("n")))), c.f.at("key")) << input;
    }
    EXPECT_EQ(n, 9u);
    // 32 digits: 16 bytes; 3 digits: two bytes behind 14 zero bytes; 40 digits: 20 bytes.
    EXPECT_EQ(KST::normalizeKey("00112233445566778899aabbccddeeff", 16),
              String::fromHex("00112233445566778899AABBCCDDEEFF"));
    EXPECT_EQ(KST::normalizeKey("abc", 16), String::fromHex("00000000000000000000000000000ABC"));
    EXPECT_EQ(KST::normalizeKey(std::string(40, 'f'), 16), Bytes(20, 0xFF));
    EXPECT_EQ(KST::normalizeKey("a b", 16), NFC::Crypto::sha256("a b", 16));
}

// The oracle's templates through -k: every SAM's DAT file byte for byte, and its keys.
TEST_F(Tool, CreateDerivesAsTheOracleDoes)
{
    const auto cases = readGolden("keystore.txt");
    size_t templates = 0, files = 0;
    for (const auto& t : cases) {
        if (t.op != "template") continue;
        ++templates;
        const std::string tag = t.f.at("name");
        const std::string path = dir.file(tag + ".json");
        spit(path, text(t.b("json")));
        Console console("");
        ASSERT_EQ(KST::create(path, ""), 0) << tag << console.err();
        EXPECT_EQ(console.err(), "") << tag;
        EXPECT_EQ(console.out().rfind("Reading Key Storage template file : " + path + "\n", 0), 0u) << tag;
        EXPECT_EQ(console.out().find("WARN"), std::string::npos) << tag;

        for (const auto& f : cases) {
            if (f.op != "datfile" || f.f.at("template") != tag) continue;
            ++files;
            const std::string sam = text(f.b("sam"));
            const std::string file = dir.file(tag) + text(f.b("suffix"));
            EXPECT_EQ(slurp(file), text(f.b("data"))) << file;
            EXPECT_EQ(modeOf(file), 0600u) << file;
            EXPECT_NE(console.out().find("Deriving keys for SAM : " + sam + "\n"), std::string::npos) << sam;
            EXPECT_NE(console.out().find("Saving file : " + file + "\n"), std::string::npos) << file;

            const KeyStore written = loadDat(file);
            for (const auto& d : cases) {
                if (d.op != "derived" || d.f.at("template") != tag || text(d.b("sam")) != sam) continue;
                const auto key = written.find(text(d.b("id")));
                ASSERT_TRUE(key) << file << " " << text(d.b("id"));
                EXPECT_EQ(key->position(), static_cast<int>(d.n("pos")));
                EXPECT_EQ(key->data(0), d.b("A")) << file << " " << key->id();
                EXPECT_EQ(key->data(1), d.b("B")) << file << " " << key->id();
                EXPECT_EQ(key->data(2), d.b("C")) << file << " " << key->id();
            }
        }
    }
    EXPECT_EQ(templates, 3u);
    EXPECT_EQ(files, 5u);
}

// The rules the oracle encodes, spelled out on one SAM: the master entry takes M as key A and
// B, C from M; other keys derive from the master entry's value of the same index, unless that
// value is 16 zero bytes; a key that brings key A keeps all three.
TEST_F(Tool, DerivationRules)
{
    const Bytes m = String::fromHex("000102030405060708090A0B0C0D0E0F");
    auto master = std::make_shared<Key>("MSK", 0, NFC::MifareSAM::KeyEntry{});
    KST::deriveMasterKey(m, master, "salt");
    EXPECT_EQ(master->data(0), m);
    EXPECT_EQ(master->data(1), NFC::Crypto::hkdf(m, 16, "msk-1-salt", "MSK"));
    EXPECT_EQ(master->data(2), NFC::Crypto::hkdf(m, 16, "msk-2-salt", "MSK"));

    const Bytes own = Bytes(24, 0x42);
    auto withA = std::make_shared<Key>("M2", 0, values(own));
    KST::deriveMasterKey(m, withA, "salt");
    EXPECT_EQ(withA->data(0), own);
    EXPECT_EQ(withA->data(1), NFC::Crypto::hkdf(m, 16, "msk-1-salt", "M2")) << "from M, not from key A";

    master->setData(Bytes(16, 0x00), 1);
    auto key = std::make_shared<Key>("K1", 3, values({}, Bytes(16, 0x77)));
    KST::deriveKey(master, key, "salt");
    EXPECT_EQ(key->data(0), NFC::Crypto::hkdf(m, 16, "key-0-salt", "K1"));
    EXPECT_EQ(key->data(1), Bytes(16, 0x77)) << "a zero master value leaves the key's value";
    EXPECT_EQ(key->data(2), NFC::Crypto::hkdf(master->data(2), 16, "key-2-salt", "K1"));

    auto empty = std::make_shared<Key>("E", 0, NFC::MifareSAM::KeyEntry{});
    auto fromEmpty = std::make_shared<Key>("K2", 1, values({}, {}, Bytes(16, 1)));
    KST::deriveKey(empty, fromEmpty, "salt");
    EXPECT_TRUE(fromEmpty->data(2).empty()) << "an empty master value gives an empty value";

    // Through -k: a key with key A keeps B and C empty.
    const std::string path = dir.file("rules.json");
    spit(path, templateJson("000102030405060708090A0B0C0D0E0F",
                            "{\"A\": [" + form2("MSK", 0) + "," + form2("K", 1, "11223344556677881122334455667788") +
                                "]}"));
    Console console("");
    ASSERT_EQ(KST::create(path, ""), 0) << console.err();
    const auto k = loadDat(dir.file("rules-a.dat")).find("K");
    ASSERT_TRUE(k);
    EXPECT_EQ(String::toHex(k->data(0)), "11223344556677881122334455667788");
    EXPECT_TRUE(k->data(1).empty());
    EXPECT_TRUE(k->data(2).empty());
}

TEST_F(Tool, OutputFilesSitBesideTheTemplate)
{
    const std::string sams = "{\"SAM01\": [" + form2("MSK", 0) + "], \"Spare\": [" + form2("MSK", 0) + "]}";
    std::filesystem::create_directories(dir.file("data"));
    spit(dir.file("data/site1.json"), templateJson("0102", sams));
    {
        Console console("");
        ASSERT_EQ(KST::create(dir.file("data/site1.json"), ""), 0) << console.err();
        const std::string out = console.out();
        const size_t first = out.find("Saving file : " + dir.file("data/site1-sam01.dat") + "\n");
        const size_t second = out.find("Saving file : " + dir.file("data/site1-spare.dat") + "\n");
        ASSERT_NE(first, std::string::npos) << out;
        ASSERT_NE(second, std::string::npos) << out;
        EXPECT_LT(first, second);
    }
    EXPECT_EQ(modeOf(dir.file("data/site1-sam01.dat")), 0600u);
    EXPECT_EQ(modeOf(dir.file("data/site1-spare.dat")), 0600u);

    // No extension: the whole path; a dot in a directory name is not an extension.
    spit(dir.file("tmpl"), templateJson("0102", "{\"A\": [" + form2("MSK", 0) + "]}"));
    std::filesystem::create_directories(dir.file("x.d"));
    spit(dir.file("x.d/tmpl"), templateJson("0102", "{\"A\": [" + form2("MSK", 0) + "]}"));
    Console console("");
    EXPECT_EQ(KST::create("tmpl", ""), 0);
    EXPECT_EQ(KST::create(dir.file("x.d/tmpl"), ""), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("tmpl-a.dat")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("x.d/tmpl-a.dat")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("x-a.dat")));

    // The "sams" array names its SAMs by index.
    spit(dir.file("arr.json"), templateJson("0102", "[[" + form2("MSK", 0) + "], [" + form2("MSK", 0) + "]]"));
    EXPECT_EQ(KST::create("arr.json", ""), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("arr-0.dat")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("arr-1.dat")));
}

TEST_F(Tool, ZeroMasterKeyAsksForANewOne)
{
    const std::string prompt = "WARN: Master key is empty or 0. Generate a new one? ";
    const auto msk = readGolden("keystore.txt");
    const GoldenCase* dialogue = nullptr;
    for (const auto& c : msk)
        if (c.op == "msk" && c.f.at("count").empty()) dialogue = &c;
    ASSERT_TRUE(dialogue);
    std::string seeds;
    for (const auto& s : dialogue->list("seeds")) seeds += text(s) + "\n";

    struct Case {
        const char* masterKey;
        std::string answers;
        Bytes expected;
    };
    const Case cases[] = {
        {"", "no\n", Bytes(16, 0x00)},
        {"000", "\n", Bytes(16, 0x00)},
        {"", "Y\n\n" + seeds, dialogue->b("key")},
        {"00000000000000000000000000000000", "yes\n\n" + seeds, dialogue->b("key")},
    };
    for (const auto& tc : cases) {
        spit(dir.file("zero.json"), templateJson(tc.masterKey, "{\"A\": [" + form2("MSK", 0) + "]}"));
        Console console(tc.answers);
        ASSERT_EQ(KST::create("zero.json", ""), 0) << console.err();
        EXPECT_NE(console.out().find("\n" + prompt), std::string::npos) << tc.answers;
        EXPECT_EQ(loadDat(dir.file("zero-a.dat")).find("MSK")->data(0), tc.expected) << tc.answers;
    }

    // A master-key text given to create replaces the template's (no question then).
    spit(dir.file("zero.json"), templateJson("", "{\"A\": [" + form2("MSK", 0) + "]}"));
    Console console("");
    ASSERT_EQ(KST::create("zero.json", "abc"), 0);
    EXPECT_EQ(console.out().find(prompt), std::string::npos);
    EXPECT_EQ(loadDat(dir.file("zero-a.dat")).find("MSK")->data(0), KST::normalizeKey("abc", 16));
}

// Failures of -k: nothing written for a bad template; a SAM that cannot be written is named
// and the others still go out, with result 1.
TEST_F(Tool, CreateFailures)
{
    const std::string good = "{\"A\": [" + form2("MSK", 0) + "]}";
    struct Bad {
        const char* name;
        std::string content; // "<missing>": no file
        std::string reason;  // standard error after the prefix
    };
    const Bad bad[] = {
        {"missing.json", "<missing>", dir.file("missing.json") + ": No such file or directory"},
        {"notjson.json", "{\"masterKey\": \"0011\\q\"}", ""},
        {"array.json", "[]", "the template is not a JSON object"},
        {"nomaster.json", R"({"salt": "s"})", "\"masterKey\" is missing or not a text"},
        {"numbermaster.json", R"({"masterKey": 12, "salt": "s"})", "\"masterKey\" is missing or not a text"},
        {"nosalt.json", R"({"masterKey": "01"})", "\"salt\" is missing or not a text"},
        {"samstext.json", templateJson("01", "\"A\""), "\"sams\" is not an object"},
        {"badhex.json", templateJson("01", "{\"A\": [" + form2("MSK", 0) + "], \"B\": [[\"K\",1,\"ABC\"," +
                                                "\"\",\"\",0,0,0,\"0\",0,0,0,0,\"0\",\"0\"]]}"),
         "Odd length!"},
        {"shortarray.json", templateJson("01", "{\"A\": [[\"K\",1]]}"), "key array of 2 elements, 15 needed"},
    };
    for (const auto& tc : bad) {
        const std::string path = dir.file(tc.name);
        if (tc.content != "<missing>") spit(path, tc.content);
        Console console("");
        EXPECT_EQ(KST::create(path, ""), 1) << tc.name;
        const std::string prefix = "ERROR: Could not parse JSON file : ";
        EXPECT_EQ(console.err().rfind(prefix, 0), 0u) << tc.name << ": " << console.err();
        if (!tc.reason.empty()) {
            EXPECT_EQ(console.err(), prefix + tc.reason + "\n") << tc.name;
        }
        EXPECT_EQ(console.out(), "Reading Key Storage template file : " + path + "\n") << tc.name;
    }
    // A relative path is taken from the working directory (the program's folder): the error
    // names the path it led to.
    {
        Console console("");
        EXPECT_EQ(KST::create("nowhere/missing.json", ""), 1);
        EXPECT_EQ(console.err(), "ERROR: Could not parse JSON file : " +
                                     (std::filesystem::current_path() / "nowhere/missing.json").string() +
                                     ": No such file or directory\n");
    }
    // A parse error names the place, never the template's text.
    {
        Console console("");
        KST::create(dir.file("notjson.json"), "");
        EXPECT_NE(console.err().find("parse error"), std::string::npos) << console.err();
        EXPECT_EQ(console.err().find("0011"), std::string::npos) << console.err();
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(e.path().extension(), ".dat") << e.path();

    // A SAM without a master entry, a SAM name that is a path, and a file that cannot be
    // written: each named on standard error, the good SAM still written, result 1.
    std::filesystem::create_directories(dir.file("multi-c.dat/occupied"));
    spit(dir.file("multi.json"), templateJson("0102", "{\"A\": [" + form2("K1", 1) + "], \"B\": [" + form2("MSK", 0) +
                                                          "], \"C\": [" + form2("MSK", 0) + "], \"../D\": [" +
                                                          form2("MSK", 0) + "]}"));
    Console console("");
    EXPECT_EQ(KST::create("multi.json", ""), 1);
    EXPECT_EQ(console.err(), "ERROR: SAM name is not a file name : ../D\n"
                             "ERROR: No master key (position 0) for SAM : A\n"
                             "ERROR: Could not save file : " + dir.file("multi-c.dat") + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("multi-a.dat")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("multi-b.dat")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("../multi-d.dat")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("multi-../d.dat")));
}

TEST_F(Tool, MasterKeyFromSeedsMatchesTheOracle)
{
    size_t n = 0;
    for (const auto& c : readGolden("keystore.txt")) {
        if (c.op != "msk") continue;
        ++n;
        std::string answers = text(c.b("count")) + "\n";
        for (const auto& s : c.list("seeds")) answers += text(s) + "\n";
        Console console(answers);
        EXPECT_EQ(KST::generateMSK(), 0) << console.err();
        EXPECT_EQ(console.out(), text(c.b("out")));
        EXPECT_EQ(console.err(), "");

        Console again(answers);
        EXPECT_EQ(KST::genMasterKey(16), c.b("key"));
    }
    EXPECT_EQ(n, 3u);

    // A negative count asks no seed and gives an empty key.
    {
        Console console("-1\n");
        EXPECT_EQ(KST::genMasterKey(16), Bytes());
        EXPECT_EQ(console.out().find("Seed #"), std::string::npos);
    }
    // A seed shorter than the first cannot be joined: refused by number, result 1.
    {
        Console console("2\n0123456789abcdef0123456789ABCDEF01234567\nabc\n");
        EXPECT_EQ(KST::generateMSK(), 1);
        EXPECT_EQ(console.err(), "ERROR: Seed #2 is shorter than seed #1 (16 bytes, 20 needed)\n");
        EXPECT_EQ(console.out().find("| KEY"), std::string::npos);
    }
    // Input that ends before the last seed ends the dialogue instead of reading empty seeds.
    {
        Console console("3\nabc\n");
        EXPECT_EQ(KST::generateMSK(), 1);
        EXPECT_EQ(console.err(), "ERROR: Input ended before seed #2\n");
    }
    // The same refusal ends -k with 1 and no file.
    {
        spit(dir.file("z.json"), templateJson("", "{\"A\": [" + form2("MSK", 0) + "]}"));
        Console console("y\n2\n0123456789abcdef0123456789ABCDEF01234567\nabc\n");
        EXPECT_EQ(KST::create("z.json", ""), 1);
        EXPECT_FALSE(std::filesystem::exists(dir.file("z-a.dat")));
    }
}

TEST_F(Tool, ReadPrintsAfterThePassword)
{
    KeyStore store;
    store.add(std::make_shared<Key>("MSK", 0,
                                    values(Bytes(16, 0xAB), Bytes(16, 0xCD))));
    ASSERT_TRUE(store.save(dir.file("ks.dat")));
    const std::string head = "Reading key store file : " + dir.file("ks.dat") + "\n";

    {
        Console console(DumpPassword + "\n");
        EXPECT_EQ(KST::read(dir.file("ks.dat")), 0) << console.err();
        EXPECT_EQ(console.out(), head + "Enter password : " + store.toString() + "\n" + store.dumpKeys() + "\n");
        EXPECT_EQ(console.err(), "");
    }
    for (const std::string& wrong : std::vector<std::string>{"dump-2024", "", DumpPassword + " ", "Dump-2024x"}) {
        Console console(wrong + "\n");
        EXPECT_EQ(KST::read(dir.file("ks.dat")), 1) << wrong;
        EXPECT_EQ(console.out(), head + "Enter password : ") << wrong;
        EXPECT_EQ(console.err(), "ERROR: Wrong password\n") << wrong;
    }
    // A line end of CR LF is a line end.
    {
        Console console(DumpPassword + "\r\n");
        EXPECT_EQ(KST::read(dir.file("ks.dat")), 0);
    }
    // A file that does not load, for any reason.
    spit(dir.file("bad.csv"), "K1:5:0:ABC\n");
    spit(dir.file("short.dat"), "0123456789");
    for (const std::string name : {"none.dat", "bad.csv", "short.dat"}) {
        Console console(DumpPassword + "\n");
        EXPECT_EQ(KST::read(dir.file(name)), 1) << name;
        EXPECT_EQ(console.out(), "Reading key store file : " + dir.file(name) + "\nEnter password : " +
                                     "ERROR: Failed to load file : " + dir.file(name) + "\n")
            << name;
    }
    // No password configured: an error, no question.
    std::filesystem::remove(dir.file(DeploymentKeys::FileName));
    {
        Console console(DumpPassword + "\n");
        EXPECT_EQ(KST::read(dir.file("ks.dat")), 1);
        EXPECT_EQ(console.out(), head);
        EXPECT_EQ(console.err(),
                  "ERROR: No dump password configured (\"dumpPasswordSha256\" in tagsrvd-keys.json)\n");
    }
}

// On a terminal the password is read without echo, and the terminal is restored afterwards.
TEST_F(Tool, PasswordIsNotEchoedOnATerminal)
{
    KeyStore store;
    store.add(std::make_shared<Key>("K", 1, NFC::MifareSAM::KeyEntry{}));
    ASSERT_TRUE(store.save(dir.file("ks.dat")));

    testsupport::Pty pty;
    termios t = pty.settings();
    t.c_lflag |= ECHO | ICANON;
    pty.setSettings(t);
    const int saved = ::dup(STDIN_FILENO);
    int result = -1;
    std::string out;
    {
        Console console("", true);
        ::dup2(pty.slave(), STDIN_FILENO);
        // Types the password once the tool has turned echo off.
        std::thread typist([&] {
            if (testsync::waitUntil([&] { return (pty.settings().c_lflag & ECHO) == 0; }))
                pty.write(DumpPassword + "\n");
            else
                pty.write("timeout\n");
        });
        result = KST::read(dir.file("ks.dat"));
        typist.join();
        out = console.out();
    }
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);

    EXPECT_EQ(result, 0);
    EXPECT_NE(pty.settings().c_lflag & ECHO, 0u) << "echo restored";
    EXPECT_TRUE(pty.readText(64, std::chrono::milliseconds(200)).empty()) << "the password was echoed";
    // The line end the user typed was not echoed either, so the tool ends the line itself.
    EXPECT_EQ(out.rfind("Reading key store file : " + dir.file("ks.dat") + "\nEnter password : \n" +
                            store.toString(),
                        0),
              0u)
        << out;
}

TEST_F(Tool, DeploymentKeysFileSetsTheStoreKey)
{
    const std::string cipherKey = "00112233445566778899AABBCCDDEEFF0011223344556677";
    writeKeysFile(json{{"storeCipherKey", cipherKey}});
    spit(dir.file("t.json"), templateJson("0102", "{\"A\": [" + form2("MSK", 0) + "]}"));
    Console console("");
    ASSERT_EQ(KST::create("t.json", ""), 0);
    KeyStore::setSecret(KeyStore::defaultSecret());
    KeyStore wrongKey;
    LogCapture log;
    EXPECT_FALSE(wrongKey.load(dir.file("t-a.dat")));
    KeyStore::setSecret(String::fromHex(cipherKey));
    EXPECT_TRUE(loadDat(dir.file("t-a.dat")).find("MSK"));
    // The values stay loaded for the process (the SAM manager takes them from there).
    EXPECT_EQ(String::toHex(DeploymentKeys::current().storeCipherKey), cipherKey);
}

void expectDefaults(const DeploymentKeys& keys, const std::string& what)
{
    EXPECT_EQ(keys.storeCipherKey, KeyStore::defaultSecret()) << what;
    EXPECT_EQ(keys.samFactoryKey, Bytes(16, 0x00)) << what;
    EXPECT_TRUE(keys.unlockKeys.empty()) << what;
    EXPECT_TRUE(keys.dumpPasswordSha256.empty()) << what;
    EXPECT_TRUE(keys.ndcCardMasterKey.empty()) << what;
}

TEST(DeploymentKeysFile, MembersAndTheirFaults)
{
    test::TempDir dir("vorn-keysfile");
    const std::string path = dir.file("tagsrvd-keys.json");
    const std::string secret = "C0FFEE";

    // Missing file: every default, with the info lines.
    {
        LogCapture log;
        expectDefaults(DeploymentKeys::read(path), "missing");
        EXPECT_EQ(log.messages(),
                  (std::vector<std::string>{"[DeploymentKeys] No deployment keys file '" + path + "': defaults apply",
                                            "[DeploymentKeys] No \"unlockKeys\": the built-in unlock key table is empty"}));
    }

    // Every member set.
    const std::string unlockA = "00112233445566778899AABBCCDDEEFF";
    const std::string unlockB = "FFEEDDCCBBAA99887766554433221100" + std::string("0123456789ABCDEF");
    const json full{{"storeCipherKey", "0102030405060708090A0B0C0D0E0F101112131415161718"},
                    {"samFactoryKey", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"},
                    {"dumpPasswordSha256", String::toHex(NFC::Crypto::sha256("pw"))},
                    {"ndcCardMasterKey", "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"},
                    {"unlockKeys",
                     {{{"name", "AV2-host"}, {"entry", 0}, {"version", 1}, {"key", unlockA}},
                      {{"name", "AV3-host"}, {"entry", 0}, {"version", 2}, {"key", unlockB}}}}};
    spit(path, full.dump());
    {
        LogCapture log;
        const auto keys = DeploymentKeys::read(path);
        EXPECT_EQ(String::toHex(keys.storeCipherKey), "0102030405060708090A0B0C0D0E0F101112131415161718");
        EXPECT_EQ(String::toHex(keys.samFactoryKey), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
        EXPECT_EQ(keys.dumpPasswordSha256, NFC::Crypto::sha256("pw"));
        EXPECT_EQ(String::toHex(keys.ndcCardMasterKey), "B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF");
        ASSERT_EQ(keys.unlockKeys.size(), 2u);
        EXPECT_EQ(keys.unlockKeys[1].name, "AV3-host");
        EXPECT_EQ(keys.unlockKeys[1].entry, 0);
        EXPECT_EQ(keys.unlockKeys[1].version, 2);
        EXPECT_EQ(String::toHex(keys.unlockKeys[1].key), unlockB);
        EXPECT_TRUE(log.messages().empty());
    }

    // A member of the wrong type or length: an error naming it, never its value, and the default.
    struct Bad {
        json file;
        std::string error;
    };
    const Bad bad[] = {
        {{{"storeCipherKey", secret}}, "\"storeCipherKey\" must be 48 hexadecimal digits; ignored"},
        {{{"storeCipherKey", 5}}, "\"storeCipherKey\" must be 48 hexadecimal digits; ignored"},
        {{{"samFactoryKey", secret + "XYZ"}}, "\"samFactoryKey\" must be 32 hexadecimal digits; ignored"},
        {{{"dumpPasswordSha256", secret}}, "\"dumpPasswordSha256\" must be 64 hexadecimal digits; ignored"},
        {{{"ndcCardMasterKey", secret + "00112233445566778899AABB"}}, // 30 digits
         "\"ndcCardMasterKey\" must be 32 hexadecimal digits; ignored"},
        {{{"ndcCardMasterKey", secret + "00112233445566778899AABBXX"}},
         "\"ndcCardMasterKey\" must be 32 hexadecimal digits; ignored"},
        {{{"ndcCardMasterKey", 12345678}}, "\"ndcCardMasterKey\" must be 32 hexadecimal digits; ignored"},
        {{{"unlockKeys", secret}},
         "\"unlockKeys\" must be an array of {\"name\", \"entry\", \"version\", \"key\"}; ignored"},
        {{{"unlockKeys", {{{"name", "x"}, {"entry", 0}, {"version", 0}, {"key", secret}}}}},
         "\"unlockKeys[0].key\" must be 32 or 48 hexadecimal digits; ignored"},
        {{{"unlockKeys", {{{"name", "x"}, {"entry", 256}, {"version", 0}, {"key", unlockA}}}}},
         "\"unlockKeys[0].entry\" must be a number from 0 to 255; ignored"},
        {{{"unlockKeys", {{{"entry", 1}, {"version", 0}, {"key", unlockA}}}}},
         "\"unlockKeys[0].name\" must be a non-empty text without ':' or line breaks; ignored"},
        {{{"unlockKeys", {{{"name", "a:b"}, {"entry", 1}, {"version", 0}, {"key", unlockA}}}}},
         "\"unlockKeys[0].name\" must be a non-empty text without ':' or line breaks; ignored"},
    };
    for (const auto& tc : bad) {
        spit(path, tc.file.dump());
        LogCapture log;
        expectDefaults(DeploymentKeys::read(path), tc.file.dump());
        EXPECT_TRUE(log.contains("[DeploymentKeys] ERROR: " + tc.error)) << tc.file.dump();
        for (const auto& line : log.messages()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }

    // Text that is not JSON: an error that quotes nothing of it.
    spit(path, "{\"storeCipherKey\": \"" + secret + "\" oops");
    LogCapture log;
    expectDefaults(DeploymentKeys::read(path), "not JSON");
    EXPECT_TRUE(log.contains("[DeploymentKeys] ERROR: '" + path + "' is not a JSON object; defaults apply"));
    for (const auto& line : log.messages()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

} // namespace
