// Personalisation of a SAM by the SAM manager: automatically from a key server (pyftpdlib on
// 127.0.0.1, plain and explicit TLS, its command log showing what was fetched) and by hand
// through the "personalize" command. The stores come from the committed key-store template
// through the key-store tool; "ks.dat" is checked by an independent Python decipherment. Each
// case runs in a child process of its own working directory: the first manager of a process
// reads the status file, and the built-in keys are made once per process.
#include "rfid/SAMManager.h"

#include "rfid/KST.h"
#include "rfid/Key.h"
#include "rfid/KeyStore.h"
#include "support/FtpServer.h"
#include "support/LogCapture.h"
#include "support/SamTesting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

using nlohmann::json;
using SamTesting::inChild;
using SamTesting::SimReader;
namespace fs = std::filesystem;

namespace {

// The path starts from VORN_SOURCE_DIR, joined to it as adjacent string literals, and so does not
// hang on the working directory, which the cases replace with one of their own.
const std::string SiteTemplate = VORN_SOURCE_DIR "/tests/rfid/personalize/site.json";
// KeyServer gives this to the FTP server and hsmSection() gives it to the manager, so the login
// succeeds. The trace test searches for this exact text, so it must stay a string that would not
// turn up in a trace by chance.
const std::string Password = "s3cr3t-Pw";
const std::string DeliveredUid = "04A1B2C3D4E5F6";

// The texts compared with these lines leave out "[SAMManager] ", because it is cut off here.
// Checks made on the capture itself, with contains() or count(), have to spell the prefix out.
std::vector<std::string> managerLines(const LogCapture& capture) { return capture.withPrefix("[SAMManager] "); }

// Every expected line among the lines, in this order (others may lie between).
::testing::AssertionResult inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected)
{
    // The search for an expected line resumes just after the match of the one before. A line
    // expected twice must therefore occur twice: with lines A, B, A the list A, A passes, while B,
    // B fails.
    auto at = lines.begin();
    for (const auto& e : expected) {
        at = std::find(at, lines.end(), e);
        // Returning here also keeps the increment below from moving an iterator that is already at
        // the end.
        if (at == lines.end()) return ::testing::AssertionFailure() << "missing, or out of order: " << e;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// "site-t1.dat" made by the key-store tool from the committed template, in the directory.
std::string makeSiteStore(const std::string& dir)
{
    fs::create_directories(dir);
    // The tool writes its result beside the JSON file it reads, so the template is copied into the
    // target directory first and the committed one is left alone.
    fs::copy_file(SiteTemplate, dir + "/site.json", fs::copy_options::overwrite_existing);
    // The tool talks to the console: not to the test's output.
    std::fflush(stdout);
    // Descriptor 1 is duplicated so that it can be put back later. The flush before it matters:
    // text still in the stdio buffer would otherwise come out after the switch and be lost in
    // /dev/null.
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    // EXPECT rather than ASSERT: a fatal assertion returns from the function, which does not
    // compile where a string is returned and would also leave standard output pointing at
    // /dev/null.
    EXPECT_EQ(KST::create(dir + "/site.json", ""), 0);
    // What the tool printed may still be buffered. It has to be flushed while descriptor 1 is
    // /dev/null, or it would appear in the test's output once the descriptor is restored.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(null);
    ::close(saved);
    // Tests compare the directory's whole content with filesIn(), so a leftover "site.json" would
    // make them fail.
    fs::remove(dir + "/site.json");
    return dir + "/site-t1.dat";
}

// The names are sorted because a directory iterator gives them in no specified order, and callers
// compare the result with fixed lists. A directory that does not exist counts as empty, so a check
// for "no files" holds whether or not the directory was made.
std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    // The mask drops the file type and keeps the permission bits with set-uid, set-gid and sticky,
    // so a regular file of mode 0600 gives exactly 0600. A path that cannot be examined gives 0,
    // which equals none of the modes the tests expect.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The key server's directory "keys" with the site's file, a directory whose name matches the
// mask and a file of another template.
struct KeyServer
{
    // Declared first because "home" is initialised from it. Members are destroyed in reverse
    // order, so the server goes before the directory it serves.
    test::TempDir root{"keyserver"};
    std::unique_ptr<test::FtpServer> server;
    std::string home = root.file("home");

    explicit KeyServer(test::FtpServerOptions options = {}, const std::vector<std::string>& extra = {})
    {
        // The files are put in place before the server starts, so the first listing a client asks
        // for is complete.
        makeSiteStore(home + "/keys");
        // This name matches the mask "*site-t1.dat". A client that went by names alone would count
        // it and try to fetch it, which the "Found 1 file(s)" line and retrieved() would both
        // show.
        fs::create_directories(home + "/keys/d-site-t1.dat");
        // A valid store whose name "*.dat" matches and "*site-t1.dat" does not. It tells the two
        // masks apart: it must be fetched when the template setting is empty and left alone when
        // the setting is "site-t1".
        fs::copy_file(home + "/keys/site-t1.dat", home + "/keys/x-t2.dat");
        for (const auto& name : extra) SamTesting::writeFile(home + "/keys/" + name, "not for download");
        options.password = Password;
        server = std::make_unique<test::FtpServer>(home, root.file("commands.log"), options);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
    // The names of the files clients asked for, in the order of the server's command log. "RETR "
    // is five characters long, so the entry "RETR site-t1.dat" gives "site-t1.dat"; other commands
    // are passed over.
    std::vector<std::string> retrieved() const
    {
        std::vector<std::string> out;
        for (const auto& c : server->commands())
            if (c.rfind("RETR ", 0) == 0) out.push_back(c.substr(5));
        return out;
    }
};

json hsmSection(const std::string& host, const json& overrides = json::object())
{
    // Starting from the default section leaves the fields that are not set here at their defaults,
    // so a case needs to state just what it changes.
    json hsm = RFID::Config().toJson().at("hsm");
    hsm["host"] = host;
    hsm["user"] = "user";
    hsm["pass"] = Password;
    hsm["path"] = "keys";
    hsm["template"] = "site-t1";
    // The overrides are merged last and win over the values above. With {"template", ""} the
    // template "site-t1" is replaced by an empty one, while host, user and password stay.
    hsm.update(overrides);
    return hsm;
}

RFID::Config managerConfig(const json& hsm, const std::string& keyStorePath = "keystore")
{
    // The broker and the list of topics are given explicitly as empty, in place of the defaults of
    // RFID::Config. The key-store path is relative unless a caller makes it otherwise, so it lies
    // in the working directory of the case.
    return RFID::Config(json{{"hsm", hsm},
                             {"samKeyStorePath", keyStorePath},
                             {"samServer", {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", json::array()}}}});
}

// A store file for the local pass, enciphered as the tool writes them, from CSV lines.
void writeDat(const std::string& path, const std::string& csv)
{
    // The result is copied by iterator range in the next step, so zero bytes in the cipher do not
    // cut the file short.
    const auto cipher = RFID::KeyStore::encrypt(csv);
    SamTesting::writeFile(path, std::string(cipher.begin(), cipher.end()));
}

} // namespace

// --- download from the key server -----------------------------------------------------------

TEST(RfidSamAutoPerso, DownloadFetchesTheTemplatesFilesPrivately)
{
    inChild([] {
        // This has to come first: "store/keys", "fresh" and the manager's own files are relative
        // paths and would otherwise land in the directory the tests were started from.
        SamTesting::WorkDir dir;
        KeyServer ks;
        SimReader sim;
        RFID::Config config = managerConfig(hsmSection(ks.host()), "store/keys");
        RFID::SAMManager manager(sim.reader, config);
        // An older local copy is replaced, and the copy is private whatever mode the old one had.
        fs::create_directories("store/keys");
        SamTesting::writeFile("store/keys/site-t1.dat", "old");
        ::chmod("store/keys/site-t1.dat", 0644);
        ::chmod("store/keys", 0755);

        // The capture begins after the manager is built. The comparison below is with the complete
        // list of lines, so the manager's start-up lines would break it.
        LogCapture capture;
        EXPECT_TRUE(manager.downloadFromHsm("store/keys"));
        EXPECT_EQ(managerLines(capture),
                  (std::vector<std::string>{
                      "WARN: Key server login goes over plain FTP, readable on the network: set 'useTLS'",
                      "Listing files from remote path (mask=*site-t1.dat) : ftp://" + ks.host() + "/keys",
                      "Found 1 file(s)", "Downloading file : site-t1.dat"}));
        EXPECT_EQ(ks.retrieved(), std::vector<std::string>{"site-t1.dat"}) << "no directory, no other template";
        EXPECT_EQ(filesIn("store/keys"), std::vector<std::string>{"site-t1.dat"});
        EXPECT_EQ(SamTesting::readFile("store/keys/site-t1.dat"), SamTesting::readFile(ks.home + "/keys/site-t1.dat"));
        EXPECT_EQ(modeOf("store/keys/site-t1.dat"), 0600u);
        EXPECT_EQ(modeOf("store/keys"), 0755u) << "a directory that was there keeps its mode";

        // A directory made here is private.
        EXPECT_TRUE(manager.downloadFromHsm("fresh"));
        // Owner access alone is expected here, in contrast to "store/keys" above, which existed
        // with 0755 and was left as it was. The file is 0600 in both places.
        EXPECT_EQ(modeOf("fresh"), 0700u);
        EXPECT_EQ(modeOf("fresh/site-t1.dat"), 0600u);
    });
}

TEST(RfidSamAutoPerso, DownloadSkipsNamesThatMustNotBecomeLocalFiles)
{
    // The key-store directory is the working directory: a fetched "ks.dat" would replace the
    // key cache.
    inChild([] {
        SamTesting::WorkDir dir;
        // Both extra names match the mask "*.dat" used here, so they do reach the client's list
        // and have to be turned down by name.
        KeyServer ks({}, {"ks.dat", ".x.dat"});
        SimReader sim;
        RFID::Config config = managerConfig(hsmSection(ks.host(), {{"template", ""}}), ".");
        RFID::SAMManager manager(sim.reader, config);
        // Written after the manager exists, because its constructor reads "ks.dat" as the key
        // cache and this text is not one. The marker is compared again at the end to show that the
        // download did not touch it.
        SamTesting::writeFile("ks.dat", "the key cache");
        LogCapture capture;
        EXPECT_TRUE(manager.downloadFromHsm("."));
        const auto lines = managerLines(capture);
        // Index 1, since the first line is the warning about plain FTP. The empty template
        // shortens the mask to "*.dat".
        EXPECT_EQ(lines[1], "Listing files from remote path (mask=*.dat) : ftp://" + ks.host() + "/keys");
        EXPECT_EQ(countPrefix(lines, "WARN: Will not download : "), 2u);
        // The two refusals are looked for separately because their order follows the server's
        // listing, which the test does not fix. The fetched names are sorted below for the same
        // reason.
        EXPECT_TRUE(inOrder(lines, {"WARN: Will not download : ks.dat"}));
        EXPECT_TRUE(inOrder(lines, {"WARN: Will not download : .x.dat"}));
        auto got = ks.retrieved();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"site-t1.dat", "x-t2.dat"}));
        EXPECT_EQ(SamTesting::readFile("ks.dat"), "the key cache");
        EXPECT_FALSE(fs::exists(".x.dat"));
    });

    // A listing of odd names (a server of its own making): a path, a control character, a
    // hidden name; only the plain name is fetched.
    inChild([] {
        SamTesting::WorkDir dir;
        const std::string line = "-rw-r--r--    1 user     group         136 Jan 01 00:00 ";
        // The literal is split after "\x01" on purpose: a hexadecimal escape takes all the hex
        // digits that follow, so in one piece the "b" of "b.dat" would become part of the
        // character code.
        SamTesting::writeFile("listing", line + "../up.dat\r\n" + line + "a\x01" "b.dat\r\n" + line +
                                             "...dat\r\n" + line + "site-t1.dat\r\n");
        test::FtpServerOptions options;
        // With this variant the server answers a listing from the file given next, so the client
        // sees names that do not exist in the served directory. "site-t1.dat" does exist there and
        // can really be fetched.
        options.variant = "fixedlist";
        options.listFile = dir.path() + "/listing";
        KeyServer ks(options);
        SimReader sim;
        RFID::Config config = managerConfig(hsmSection(ks.host(), {{"template", ""}}));
        RFID::SAMManager manager(sim.reader, config);
        LogCapture capture;
        EXPECT_TRUE(manager.downloadFromHsm("keystore"));
        const auto lines = managerLines(capture);
        // All four names match the mask and are counted before any is refused. The control
        // character is shown as "?" in the log, so a name sent by the server cannot put raw
        // control codes into it.
        EXPECT_TRUE(inOrder(lines, {"Found 4 file(s)", "WARN: Will not download : ../up.dat",
                                    "WARN: Will not download : a?b.dat", "WARN: Will not download : ...dat",
                                    "Downloading file : site-t1.dat"}));
        EXPECT_EQ(ks.retrieved(), std::vector<std::string>{"site-t1.dat"});
        EXPECT_EQ(filesIn("keystore"), std::vector<std::string>{"site-t1.dat"});
        // Joined to "keystore", the name "../up.dat" would have landed here, in the working
        // directory.
        EXPECT_FALSE(fs::exists("up.dat"));
    });
}

TEST(RfidSamAutoPerso, OversizedFileIsRefusedAndNothingIsWritten)
{
    // A download is held in memory until it is complete: a file past 1 MiB is no key store.
    inChild([] {
        SamTesting::WorkDir dir;
        KeyServer ks;
        // This is 1048577 bytes, one more than the limit named in the error line. It overwrites
        // the store KeyServer made, under the same name, so the file is still listed and its
        // download is started.
        SamTesting::writeFile(ks.home + "/keys/site-t1.dat", std::string(1024 * 1024 + 1, 'x'));
        SimReader sim;
        RFID::Config config = managerConfig(hsmSection(ks.host()));
        RFID::SAMManager manager(sim.reader, config);
        LogCapture capture;
        EXPECT_FALSE(manager.downloadFromHsm("keystore"));
        EXPECT_TRUE(capture.contains("[SAMManager] ERROR: File larger than 1048576 bytes : site-t1.dat"));
        EXPECT_EQ(filesIn("keystore"), std::vector<std::string>{});
    });
}

TEST(RfidSamAutoPerso, TransferModeTlsAndWarnings)
{
    // The certificates are made once in the parent process, and the child of each case uses the
    // same files.
    test::TempDir certs("autoperso-certs");
    test::makeTestCerts(certs.path());
    struct Case
    {
        const char* what;
        std::string serverCert; // "" plain FTP
        json hsm;
        bool ok;
        // The alternatives are the plain and the extended form of the same request, PORT or EPRT
        // for active and PASV or EPSV for passive mode. Either will do, as the choice is the
        // client's.
        std::vector<std::string> dataCommands; // one of them must be in the server's log
        std::string warning;
    };
    const std::string plainWarning = "WARN: Key server login goes over plain FTP, readable on the network: set 'useTLS'";
    const std::string ca = certs.file("ca.pem");
    auto tls = [&](bool peer, bool host, const std::string& caFile) {
        return json{{"useTLS", true}, {"verifyPeer", peer}, {"verifyHost", host}, {"cert", caFile}};
    };
    auto unverified = [](bool peer, bool host) {
        return "WARN: Key server certificate not fully verified (verifyPeer=" + std::string(peer ? "true" : "false") +
               ", verifyHost=" + (host ? "true" : "false") + "): the server is not authenticated";
    };
    // The TLS rows differ so that one check at a time decides. "Other CA" has the host check off,
    // so it can fail just on the issuer. "Other name" uses the right CA, so it fails on the name,
    // and the same certificate passes once that check is off. With both checks off even the
    // unrelated CA file does no harm. "Active" with a capital shows that the mode is compared
    // exactly and anything unmatched there ends up passive.
    const std::vector<Case> cases{
        {"active", "", {{"mode", "active"}}, true, {"PORT", "EPRT"}, plainWarning},
        {"Active is passive", "", {{"mode", "Active"}}, true, {"PASV", "EPSV"}, plainWarning},
        {"TLS, right CA", "server", tls(true, true, ca), true, {"PASV", "EPSV"}, ""},
        {"TLS, other CA", "server", tls(true, false, certs.file("other-ca.pem")), false, {}, unverified(true, false)},
        {"TLS, other name", "wrongname", tls(true, true, ca), false, {}, ""},
        {"TLS, other name unchecked", "wrongname", tls(true, false, ca), true, {"PASV", "EPSV"},
         unverified(true, false)},
        {"TLS, nothing checked", "server", tls(false, false, certs.file("other-ca.pem")), true, {"PASV", "EPSV"},
         unverified(false, false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inChild([&] {
            SamTesting::WorkDir dir;
            test::FtpServerOptions options;
            if (!c.serverCert.empty()) {
                options.cert = certs.file(c.serverCert + ".pem");
                options.key = certs.file(c.serverCert + ".key");
            }
            KeyServer ks(options);
            SimReader sim;
            RFID::Config config = managerConfig(hsmSection(ks.host(), c.hsm));
            RFID::SAMManager manager(sim.reader, config);
            LogCapture capture;
            EXPECT_EQ(manager.downloadFromHsm("keystore"), c.ok);
            const auto lines = managerLines(capture);
            // The prefix is shared by the plain FTP warning and the certificate warning, so this
            // also shows that the two are not given together. With TLS and both checks on there is
            // none.
            EXPECT_EQ(countPrefix(lines, "WARN: Key server"), c.warning.empty() ? 0u : 1u);
            if (!c.warning.empty()) {
                // The warning must be the first line, ahead of the listing, since the login it
                // speaks of comes with the connection.
                EXPECT_EQ(lines.front(), c.warning);
            }
            EXPECT_EQ(countPrefix(lines, "ERROR: "), c.ok ? 0u : 1u);
            EXPECT_EQ(fs::exists("keystore/site-t1.dat"), c.ok);
            // A refused handshake leaves no data connection to look for. These rows have an empty
            // dataCommands list, and front() below must not be called on an empty vector.
            if (!c.ok) return;
            const auto commands = ks.server->commands();
            bool found = false;
            for (const auto& command : commands)
                for (const auto& want : c.dataCommands) found = found || command.rfind(want, 0) == 0;
            EXPECT_TRUE(found) << "no " << c.dataCommands.front() << " in the server's log";
        });
    }
}

TEST(RfidSamAutoPerso, VerboseTraceHidesThePassword)
{
    // The directory belongs to the parent and the child writes into it, so the trace is still
    // there to be read when the child has ended.
    SamTesting::WorkDir dir;
    const std::string trace = dir.path() + "/trace";
    inChild([&] {
        KeyServer ks;
        SimReader sim;
        RFID::Config config = managerConfig(hsmSection(ks.host(), {{"verbose", true}}));
        RFID::SAMManager manager(sim.reader, config);
        // The client's trace goes to standard error.
        std::fflush(stderr);
        // The trace is written to descriptor 2 directly and not through the logger, so LogCapture
        // would not see it. The descriptor itself is redirected to a file and put back afterwards.
        const int saved = ::dup(2);
        const int file = ::open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, 2);
        // The result is kept and checked after standard error has been restored, so a failure is
        // reported in the usual place.
        const bool ok = manager.downloadFromHsm("keystore");
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(file);
        ::close(saved);
        EXPECT_TRUE(ok);
    });
    const std::string text = SamTesting::readFile(trace);
    // These two lines prove that the trace was captured and does cover the login. Without them an
    // empty file would satisfy the last check.
    EXPECT_NE(text.find("> USER user"), std::string::npos) << text;
    EXPECT_NE(text.find("> PASS ****"), std::string::npos) << text;
    EXPECT_EQ(text.find(Password), std::string::npos) << "the password is in the trace";
}

// --- the local pass -------------------------------------------------------------------------

TEST(RfidSamAutoPerso, OneProbePersonalisesADeliveredSamThenUnlocksIt)
{
    // Made in the parent so that "ks.dat", which the child's manager writes, outlives the child
    // and can be deciphered below.
    SamTesting::WorkDir dir;
    KeyServer ks;
    RFID::KeyStore site;
    ASSERT_TRUE(site.load(ks.home + "/keys/site-t1.dat"));
    // The expected key value is read from the store on the server's side, independently of the
    // manager under test.
    const std::string suk1 = String::toHex(site.find("SUK1")->data(0));
    const std::string host = ks.host();
    // 32 hex digits are 16 bytes. The length is asserted because an empty string is found in any
    // text, which would make the searches below meaningless.
    ASSERT_EQ(suk1.size(), 32u);

    inChild([&] {
        SimReader sim;
        sim.insert(0, SamTesting::factoryImage(DeliveredUid));
        RFID::Config config = managerConfig(hsmSection(host));
        RFID::SAMManager manager(sim.reader, config);
        LogCapture capture;
        // One call goes the whole way: the SAM is found in AV1 mode, the store is fetched and
        // read, the SAM is personalised, its unlock key SUK1 enters the cache, and the unlock then
        // uses that key. The list below follows these steps in order.
        manager.probe();
        const auto sam = manager.sam(0);
        ASSERT_NE(sam, nullptr);
        const auto info = sam->info();
        EXPECT_EQ(info.mode, "AV2");
        EXPECT_EQ(info.templateName, "site-t1");
        EXPECT_TRUE(info.unlocked);
        EXPECT_TRUE(inOrder(managerLines(capture),
                            {"WARN: SAM is in AV1 mode. Attempting auto-personalize.",
                             "Listing files from remote path (mask=*site-t1.dat) : ftp://" + host + "/keys",
                             "Downloading file : site-t1.dat", "Checking for key store files in : keystore",
                             "Found 1 key store file(s)", "Found key store file : keystore/site-t1.dat",
                             "Adding unlock key to cache : SUK1",
                             "SAM personalization success. Removing key store file : keystore/site-t1.dat",
                             "Using cached key for slot #0 (pos=3, ver=0) : SUK1",
                             "SAM unlocked. Adding key to cache for slot #0"}));
        EXPECT_EQ(countPrefix(managerLines(capture), "Adding unlock key to cache : "), 1u) << "SUK keys only";
        // The local copy is deleted after success, so a later pass does not personalise with it
        // again.
        EXPECT_EQ(filesIn("keystore"), std::vector<std::string>{});
        // The key must not appear in any captured message, not just the manager's own lines, and
        // it is looked for in the several spellings hexForms() gives.
        for (const auto& line : capture.messages())
            for (const auto& form : hexForms(suk1)) EXPECT_EQ(line.find(form), std::string::npos) << line;
    });

    // Deciphered apart from the key store: SUK1's value at entry 3 (under the slot's id too,
    // as the object that unlocked slot 0 carries it now).
    std::string csv;
    ASSERT_EQ(test::runCommand({"/usr/bin/python3", VORN_SOURCE_DIR "/tests/rfid/keycache_decipher.py",
                                dir.path() + "/ks.dat", String::toHex(RFID::KeyStore::defaultSecret())},
                               &csv),
              0)
        << csv;
    // Fields are separated by colons: id, entry, version, value. The search leaves the id out and
    // starts at its closing colon, so it accepts the line under either name the key may carry.
    EXPECT_NE(csv.find(":3:0:" + suk1 + ":"), std::string::npos) << csv;

}

TEST(RfidSamAutoPerso, ARestartedManagerFindsTheTemplateAndPersonalisesNothing)
{
    SamTesting::WorkDir dir;
    KeyServer ks;
    const std::string host = ks.host();
    inChild([&] {
        SimReader sim;
        sim.insert(0, SamTesting::factoryImage(DeliveredUid));
        RFID::Config config = managerConfig(hsmSection(host));
        {
            RFID::SAMManager first(sim.reader, config);
            first.probe();
            ASSERT_TRUE(first.sam(0)->info().unlocked);
        }
        // The same SAM, powered afresh, under a new manager.
        const size_t commands = ks.server->commands().size();
        sim.core->clearLog();
        RFID::SAMManager second(sim.reader, config);
        LogCapture capture;
        second.probe();
        const auto lines = managerLines(capture);
        // "WARN: SAM is in" begins the warnings for AV1 as well as AV2 mode, so neither ground for
        // personalising was found. The template name stored in the SAM, "site-t1", equals the
        // setting.
        EXPECT_EQ(countPrefix(lines, "WARN: SAM is in"), 0u);
        EXPECT_EQ(countPrefix(lines, "Listing files"), 0u);
        EXPECT_EQ(ks.server->commands().size(), commands);
        ASSERT_NE(second.sam(0), nullptr);
        EXPECT_EQ(second.sam(0)->info().templateName, "site-t1");
        EXPECT_TRUE(second.sam(0)->info().unlocked);
    });
}

TEST(RfidSamAutoPerso, LocalFilesThatCannotBeUsedStayAndThePassGoesOn)
{
    inChild([] {
        SamTesting::WorkDir dir;
        makeSiteStore("keystore");
        SamTesting::writeFile("keystore/ks.dat", "a cache of another daemon");
        // Opening a FIFO for reading normally blocks until a writer appears. If the manager opened
        // this one like an ordinary file, the pass would hang instead of reporting a load error.
        ASSERT_EQ(::mkfifo("keystore/fifo.dat", 0600), 0); // no writer ever comes
        // "XYZ" is not hexadecimal, so the file deciphers well but its key line cannot be parsed.
        writeDat("keystore/badhex.dat", "MSK:0:0:XYZ:::0:0:000000:0:0:0:0:2400:00\n");
        SimReader sim;
        sim.insert(0, SamTesting::factoryImage(DeliveredUid));
        // An empty host names no key server, so the pass works with the local files alone.
        RFID::Config config = managerConfig(hsmSection(""));
        RFID::SAMManager manager(sim.reader, config);
        // Turning the SAM on and calling handleAutoPersonalize() directly leaves out probe() and
        // its unlock, so the log holds the personalisation pass and little else.
        const auto sam = manager.turnOnSAM(0);
        LogCapture capture;
        EXPECT_EQ(manager.handleAutoPersonalize(sam).code(), 0);
        const auto lines = managerLines(capture);
        // The four are counted before any is looked at: "badhex.dat", "fifo.dat", "ks.dat" and
        // "site-t1.dat". One is refused by name, two fail to load and one is used.
        EXPECT_TRUE(inOrder(lines, {"Checking for key store files in : keystore", "Found 4 key store file(s)"}));
        EXPECT_EQ(countPrefix(lines, "WARN: Will not process : keystore/ks.dat"), 1u);
        EXPECT_EQ(countPrefix(lines, "ERROR: Failed to load key store file"), 2u) << "the FIFO and the bad hex";
        EXPECT_EQ(countPrefix(lines, "SAM personalization success. Removing key store file : keystore/site-t1.dat"),
                  1u);
        EXPECT_EQ(filesIn("keystore"), (std::vector<std::string>{"badhex.dat", "fifo.dat", "ks.dat"}));
        EXPECT_EQ(SamTesting::readFile("keystore/ks.dat"), "a cache of another daemon");
        EXPECT_EQ(sam->info().templateName, "site-t1");
    });
}

TEST(RfidSamAutoPerso, FileStaysWhenTheKeyCacheCannotBeSaved)
{
    inChild([] {
        SamTesting::WorkDir dir;
        makeSiteStore("keystore");
        SimReader sim;
        sim.insert(0, SamTesting::factoryImage(DeliveredUid));
        RFID::Config config = managerConfig(hsmSection(""));
        RFID::SAMManager manager(sim.reader, config);
        // After the start: a directory where the cache would go cannot be replaced by a file.
        fs::create_directory("ks.dat");
        const auto sam = manager.turnOnSAM(0);
        LogCapture capture;
        // The answer is about the SAM, which has its new keys by now. The failed save is reported
        // in the log and does not turn the result into an error.
        EXPECT_EQ(manager.handleAutoPersonalize(sam).code(), 0) << "the SAM is personalised";
        const auto lines = managerLines(capture);
        EXPECT_TRUE(inOrder(lines, {"Adding unlock key to cache : SUK1",
                                    "ERROR: Could not save the key cache 'ks.dat'. Keeping key store file : "
                                    "keystore/site-t1.dat"}));
        EXPECT_EQ(countPrefix(lines, "SAM personalization success"), 0u);
        // The file must stay: with the cache unsaved, SUK1 exists otherwise just in this process's
        // memory, and after a restart the SAM could no longer be unlocked from what is on disk.
        EXPECT_EQ(filesIn("keystore"), std::vector<std::string>{"site-t1.dat"});
        EXPECT_NE(manager.keyCache().find("SUK1"), nullptr) << "kept in memory";
    });
}

TEST(RfidSamAutoPerso, FailedPersonalisationIsTheAnswerAndTheSamStaysLocked)
{
    inChild([] {
        SamTesting::WorkDir dir;
        // A store without "MSK": refused before anything is sent.
        fs::create_directory("keystore");
        writeDat("keystore/nomsk.dat", "K1:1:0:00112233445566778899AABBCCDDEEFF:::0:0:000000:0:0:0:0:2000:00\n");
        SimReader sim;
        // An AV2 SAM with the template "Other" does not match the setting "site-t1", so probe()
        // finds that it needs personalising and tries the one local file.
        sim.insert(0, SamTesting::av2Image("04010203040506", "Other"));
        RFID::Config config = managerConfig(hsmSection(""));
        RFID::SAMManager manager(sim.reader, config);
        LogCapture capture;
        manager.probe();
        const auto lines = managerLines(capture);
        EXPECT_EQ(countPrefix(lines, "ERROR: Failed to personalize SAM"), 1u);
        // With an empty key-store directory probe() would go on to the cached keys. An attempt
        // that failed is different: the SAM is kept in the map, locked, with no unlock tried on
        // it.
        EXPECT_EQ(countPrefix(lines, "Unlocking SAM"), 0u) << "no unlock attempt after a failure";
        ASSERT_NE(manager.sam(0), nullptr);
        EXPECT_FALSE(manager.sam(0)->info().unlocked);
        EXPECT_EQ(filesIn("keystore"), std::vector<std::string>{"nomsk.dat"});
    });
}

// The download fails with its error line; the local file is still used.
static void localPassGoesOnWith(const std::string& host)
{
    // Callers run this inside inChild(), as it changes the working directory and starts a manager.
    SamTesting::WorkDir dir;
    makeSiteStore("keystore");
    SimReader sim;
    sim.insert(0, SamTesting::factoryImage(DeliveredUid));
    RFID::Config config = managerConfig(hsmSection(host));
    RFID::SAMManager manager(sim.reader, config);
    const auto sam = manager.turnOnSAM(0);
    LogCapture capture;
    EXPECT_EQ(manager.handleAutoPersonalize(sam).code(), 0);
    const auto lines = managerLines(capture);
    // Exactly one error is allowed, the one from the download. A second would mean that the local
    // pass had trouble of its own.
    EXPECT_EQ(countPrefix(lines, "ERROR: "), 1u);
    EXPECT_TRUE(inOrder(lines, {"Checking for key store files in : keystore",
                                "SAM personalization success. Removing key store file : keystore/site-t1.dat"}));
}

TEST(RfidSamAutoPerso, KeyServerDownLeavesTheLocalPassGoing)
{
    // Nothing listens on a port just found free, so the connection is refused at once and this
    // case is quick, unlike the silent server's below.
    inChild([] { localPassGoesOnWith("127.0.0.1:" + std::to_string(test::freeLoopbackPort())); });
}

// Takes the whole transfer bound (30 s): the silent server is given up on, not waited for.
TEST(RfidSamAutoPerso, SilentKeyServerIsGivenUpOn)
{
    inChild([] {
        test::SilentServer silent;
        localPassGoesOnWith("127.0.0.1:" + std::to_string(silent.port()));
    });
}

// --- by hand --------------------------------------------------------------------------------

TEST(RfidSamAutoPerso, PersonalizeCommand)
{
    inChild([] {
        SamTesting::WorkDir dir;
        // The key-store directory holds what a client may name; the working directory beside
        // it stands for the rest of the file system.
        SimReader sim;
        sim.insert(0, SamTesting::factoryImage(DeliveredUid));
        sim.insert(1, SamTesting::zqImage("1122334455667788"));
        RFID::Config config = managerConfig(hsmSection(""));
        RFID::SAMManager manager(sim.reader, config);
        // The probe runs before the store is put in place below. The other way round it would
        // personalise slot 0 by itself and leave nothing for the command to do.
        manager.probe(); // an empty key-store directory: nothing personalised
        ASSERT_EQ(manager.sam(0)->info().mode, "AV1");

        fs::create_directories("keystore/sub");
        fs::rename(makeSiteStore("tool"), "keystore/site-t1.dat");
        // A complete, valid store, so that the refusals of "../outside.dat" and "out.dat" can come
        // from where the file lies and not from what it holds.
        fs::copy_file("keystore/site-t1.dat", "outside.dat");
        // A relative link target is resolved from the link's own directory:
        // "keystore/../outside.dat" is the file just made.
        fs::create_symlink("../outside.dat", "keystore/out.dat");
        fs::create_symlink("site-t1.dat", "keystore/in.dat");
        ASSERT_EQ(::mkfifo("keystore/fifo.dat", 0600), 0);
        fs::create_directory("keystore/dir.dat");
        SamTesting::writeFile("keystore/empty.dat", "");
        writeDat("keystore/badhex.dat", "MSK:0:0:XYZ:::0:0:000000:0:0:0:0:2400:00\n");
        // A lone line end gives a file that is not empty yet contains no key, a different path
        // from "empty.dat".
        SamTesting::writeFile("keystore/nokeys.csv", "\n");

        struct Case
        {
            const char* what;
            int slot;
            json args;
            int code;
            std::string text;
        };
        const std::string refused = "Invalid or missing command parameter";
        // Whatever the reason, a named file that cannot be used gets the same text: the answer
        // tells nothing of what exists outside the key-store directory.
        const auto unusable = [](const std::string& name) { return "Key store file not usable : " + name; };
        const std::string absolute = fs::absolute("keystore/site-t1.dat").string();
        // The rows fall into three groups. Arguments of the wrong shape get the general text, a
        // file that is named but cannot be used gets unusable(), and keys given inline as JSON get
        // texts of their own. The last row names a good file, so its 305 comes from the kind of
        // SAM.
        const std::vector<Case> cases{
            {"no keys", 0, json::object(), 306, refused},
            {"keys null", 0, {{"keys", nullptr}}, 306, refused},
            {"not an object", 0, json::array(), 306, refused},
            {"absolute path, even into the directory", 0, {{"keys", absolute}}, 306, unusable(absolute)},
            {"absolute path outside", 0, {{"keys", "/etc/shadow"}}, 306, unusable("/etc/shadow")},
            {"..", 0, {{"keys", "../outside.dat"}}, 306, unusable("../outside.dat")},
            {".. that comes back", 0, {{"keys", "sub/../site-t1.dat"}}, 306, unusable("sub/../site-t1.dat")},
            {"link leading out", 0, {{"keys", "out.dat"}}, 306, unusable("out.dat")},
            {"FIFO", 0, {{"keys", "fifo.dat"}}, 306, unusable("fifo.dat")},
            {"directory", 0, {{"keys", "dir.dat"}}, 306, unusable("dir.dat")},
            {"missing", 0, {{"keys", "none.dat"}}, 306, unusable("none.dat")},
            {"empty name", 0, {{"keys", ""}}, 306, unusable("")},
            {"empty file", 0, {{"keys", "empty.dat"}}, 306, unusable("empty.dat")},
            {"bad hex", 0, {{"keys", "badhex.dat"}}, 306, unusable("badhex.dat")},
            {"no key in file", 0, {{"keys", "nokeys.csv"}}, 306, unusable("nokeys.csv")},
            {"JSON that throws", 0, {{"keys", json::array({{{"position", "two"}}})}}, 306,
             "Malformed key in the key store JSON"},
            {"empty JSON", 0, {{"keys", json::array()}}, 306, "No key in the key store JSON"},
            {"ZQ SAM", 1, {{"keys", "site-t1.dat"}}, 305, "SAM Command is not supported"},
        };
        // The probe has already talked to the SAMs. Clearing the log here lets the check after the
        // loop show that no refused command sent a single APDU to either slot.
        sim.core->clearLog();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            json out = json::object();
            const RFID::Error e = manager.executeSamCommand(c.slot, 0, "personalize", c.args, out);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(out, json::object());
        }
        EXPECT_TRUE(sim.apdus(0).empty());
        EXPECT_TRUE(sim.apdus(1).empty());
        EXPECT_EQ(manager.sam(0)->info().mode, "AV1");

        // A link that stays inside the directory is followed.
        json out = json::object();
        // The positive case comes last because it changes slot 0 from AV1 to AV2, after which the
        // check above on the refused commands would no longer hold.
        EXPECT_EQ(manager.executeSamCommand(0, 0, "personalize", {{"keys", "in.dat"}}, out).code(), 0);
        EXPECT_EQ(out, json::object()) << "the result is not written";
        const auto info = manager.sam(0)->info();
        EXPECT_EQ(info.mode, "AV2");
        EXPECT_EQ(info.templateName, "site-t1");
        EXPECT_TRUE(fs::exists("keystore/site-t1.dat")) << "a file given by hand is the client's";
    });
}
