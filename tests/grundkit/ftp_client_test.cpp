// FtpClient against a real pyftpdlib server on loopback, plain and with explicit TLS.
#include "FtpClient.h"
#include "Utils.h"

#include "support/FtpServer.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string curlText(CURLcode code)
{
    // Expected messages are taken from the linked libcurl at run time, so the comparisons do not
    // depend on its exact wording.
    return curl_easy_strerror(code);
}

std::string randomBytes(size_t size, unsigned seed = 7)
{
    // A fixed seed repeats the same bytes on each run. The cast keeps the low eight bits, so NUL,
    // CR and LF can occur and a text-mode conversion would show up as a mismatch.
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

void writeFile(const fs::path& path, const std::string& content)
{
    // The stream is flushed and closed when the function returns, so the next step sees the whole
    // content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // Copies until end of file. A missing file and an empty one both give an empty string, and on
    // a pipe the call returns once the writer has closed its end.
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> entries(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, and the tests compare with ElementsAre, which does
    // care about order.
    std::sort(names.begin(), names.end());
    return names;
}

// Index of the first command equal to `command` at or after `from`, or -1.
long indexOf(const std::vector<std::string>& commands, const std::string& command, size_t from = 0)
{
    // The whole command has to be equal, not just its start. Since -1 lies below any index, tests
    // write "was sent" as >= 0 and "was not sent" as < 0.
    for (size_t i = from; i < commands.size(); ++i)
        if (commands[i] == command) return static_cast<long>(i);
    return -1;
}

// One set of certificates per test program.
const std::string& certDir()
{
    // The function-local static is built on the first call and removed at normal program exit, so
    // tests that need no certificates do not pay for making them.
    static struct Certs {
        std::string dir;
        Certs()
        {
            char tmpl[] = "/tmp/ftp_certs.XXXXXX";
            dir = mkdtemp(tmpl);
            test::makeTestCerts(dir);
        }
        ~Certs() { fs::remove_all(dir); }
    } certs;
    return certs.dir;
}

// Runs `body` with the working directory changed to `dir`.
template <typename F>
void inDirectory(const fs::path& dir, F body)
{
    // The working directory belongs to the whole process, so it is restored on the normal path and
    // on the exception path; otherwise a failing body would move every later relative path.
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    try {
        body();
    } catch (...) {
        fs::current_path(old);
        throw;
    }
    fs::current_path(old);
}

// Gives each test its own temporary tree: "home" is what the server offers, "local" holds the
// client's files, and the command log lies beside them. The server is not started in SetUp, so a
// test can choose its options; server() and dirUrl() dereference m_server and are valid only after
// start().
class FtpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ftp_test.XXXXXX";
        m_root = mkdtemp(tmpl);
        fs::create_directories(home() / "dir");
        fs::create_directories(local());
    }

    void TearDown() override
    {
        // The server goes first, because its home directory and log lie inside the tree removed
        // next.
        m_server.reset();
        fs::remove_all(m_root);
    }

    fs::path home() const { return m_root / "home"; }
    fs::path local() const { return m_root / "local"; }
    // Maps a file name to its place on disk behind dirUrl(), so tests can prepare and inspect
    // server files without using FTP.
    fs::path remote(const std::string& name) const { return home() / "dir" / name; }

    test::FtpServer& start(test::FtpServerOptions options = {}, bool tls = false)
    {
        // Remembered for client(), which has to match the server's transport; start() therefore
        // comes before client().
        m_tls = tls;
        // The default pair is filled in only when the caller named no certificate, which lets the
        // verification tests present a different one.
        if (tls && options.cert.empty()) {
            options.cert = certDir() + "/server.pem";
            options.key = certDir() + "/server.key";
        }
        m_server = std::make_unique<test::FtpServer>(home().string(), (m_root / "commands.log").string(), options);
        return *m_server;
    }

    test::FtpServer& server() { return *m_server; }
    std::string dirUrl() { return m_server->url("/dir"); }

    // A client set up as the SAM manager sets it: credentials, TLS with verification.
    std::unique_ptr<FtpClient> client()
    {
        auto c = std::make_unique<FtpClient>();
        c->setCredentials("user", "secret");
        c->setTimeout(60);
        // Both checks are switched on and the test CA is the one given, so a TLS client from here
        // connects only if the server certificate passes.
        if (m_tls) {
            c->setTLS(true);
            c->setTLSVerifyPeer(true);
            c->setTLSVerifyHost(true);
            c->setTLSCACert(certDir() + "/ca.pem");
        }
        return c;
    }

    fs::path m_root;
    bool m_tls = false;
    std::unique_ptr<test::FtpServer> m_server;
};

// The same operations, plain and over explicit TLS.
class FtpTransferTest : public FtpTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        // The base set-up creates the directories that the server is about to offer, so it has to
        // run before start(). Tests of this suite find a running server and do not start one.
        FtpTest::SetUp();
        start({}, GetParam());
    }
};

// The lambda gives the two runs readable suffixes in place of the indexes 0 and 1.
INSTANTIATE_TEST_SUITE_P(Transport, FtpTransferTest, ::testing::Values(false, true),
    [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(FtpTransferTest, ListsMatchingFilesOfTheDirectory)
{
    writeFile(remote("a_T1.dat"), "a");
    writeFile(remote("b_T1.dat"), "b");
    writeFile(remote("other.txt"), "c");
    // A directory whose name fits the pattern: it must be left out because of its type, while
    // other.txt is left out because of its name.
    fs::create_directories(remote("sub_T1.dat"));

    auto c = client();
    // An entry put in beforehand shows that list() adds to the caller's list and does not replace
    // it.
    std::list<std::string> names { "kept" };
    c->list(dirUrl(), names, "*_T1.dat");
    // The order of the server's listing is not part of this test, so the names are sorted before
    // the comparison.
    names.sort();
    EXPECT_THAT(names, ElementsAre("a_T1.dat", "b_T1.dat", "kept"));
    if (GetParam()) {
        // TLS on the control connection and on the data connection.
        const auto commands = server().commands();
        EXPECT_GE(indexOf(commands, "PROT P"), 0);
        // AUTH has to be the very first command, so that the login that follows is already
        // encrypted. Index 0 works because each test has its own server and log.
        EXPECT_THAT(commands[0], HasSubstr("AUTH"));
    }
}

TEST_P(FtpTransferTest, DownloadsIntoStreamAndFile)
{
    // Large enough that libcurl hands the data over in many pieces, so the test also covers
    // putting them together in order.
    const std::string content = randomBytes(300000);
    writeFile(remote("c.dat"), content);
    auto c = client();

    std::ostringstream out;
    c->download(dirUrl(), "a/b/c.dat", out);
    EXPECT_EQ(out.str(), content);
    // Only the file-name part of the remote path counts.
    EXPECT_GE(indexOf(server().commands(), "RETR c.dat"), 0);
    EXPECT_LT(indexOf(server().commands(), "CWD a"), 0);

    // An empty local path writes the file under its own name into the working directory.
    inDirectory(local(), [&] { c->download(dirUrl(), "a/b/c.dat", ""); });
    EXPECT_EQ(readFile(local() / "c.dat"), content);

    // An existing file is replaced, and nothing else is left in the directory.
    writeFile(local() / "old.dat", "old content");
    c->download(dirUrl(), "c.dat", (local() / "old.dat").string());
    EXPECT_EQ(readFile(local() / "old.dat"), content);
    // Comparing the complete directory content would also reveal a leftover temporary file under
    // another name.
    EXPECT_THAT(entries(local()), ElementsAre("c.dat", "old.dat"));
}

TEST_P(FtpTransferTest, UploadsUnderTemporaryNameAndRenames)
{
    const std::string content = randomBytes(200000, 3);
    writeFile(local() / "x", content);
    const std::string localFile = (local() / "x").string();
    auto c = client();

    struct Case {
        std::string remotePath;
        std::string temporary;
        std::string final;
    };
    // The final name is the file-name part of the remote path, or of the local path if the remote
    // one is empty; the temporary name swaps its extension for .tmp. So "" with local file "x"
    // gives x.tmp then x, and "sub/z.dat" gives z.tmp then z.dat.
    for (const Case& k : { Case { "y.dat", "y.tmp", "y.dat" }, Case { "", "x.tmp", "x" },
             Case { "sub/z.dat", "z.tmp", "z.dat" } }) {
        SCOPED_TRACE(k.remotePath);
        // The log keeps growing over the three cases, so its length is noted first and only the
        // commands of this upload are searched.
        const size_t before = server().commands().size();
        c->upload(dirUrl(), localFile, k.remotePath);
        const auto commands = server().commandsSince(before);
        const long stor = indexOf(commands, "STOR " + k.temporary);
        const long rnfr = indexOf(commands, "RNFR " + k.temporary);
        const long rnto = indexOf(commands, "RNTO " + k.final);
        ASSERT_GE(stor, 0);
        EXPECT_GT(rnfr, stor);
        // FTP requires RNTO right after RNFR, hence the exact distance of one. The assertion on
        // STOR above also makes a missing RNFR fail, since -1 is not greater than an index of 0 or
        // more.
        EXPECT_EQ(rnto, rnfr + 1);
        EXPECT_EQ(readFile(remote(k.final)), content);
        EXPECT_FALSE(fs::exists(remote(k.temporary)));
    }
    // The remote path's directory is dropped: the file lands in the URL's directory.
    EXPECT_FALSE(fs::exists(remote("sub")));

    // A stream upload keeps the name it is given.
    std::istringstream in("stream content");
    c->upload(dirUrl(), in, "s.bin");
    EXPECT_EQ(readFile(remote("s.bin")), "stream content");
}

TEST_P(FtpTransferTest, RenamesAndDeletesWithQueuedCommands)
{
    writeFile(remote("a.dat"), "a");
    writeFile(remote("extra.dat"), "e");
    auto c = client();

    // Queued before the rename so that the order of the queue can be checked: the log has to read
    // DELE, RNFR, RNTO in adjacent places.
    c->addPostQuote("DELE extra.dat");
    size_t before = server().commands().size();
    // The slash is added because libcurl takes a URL path without a final slash as the name of a
    // file, and here the URL is to stand for the directory.
    c->renameFile(dirUrl() + "/", "a.dat", "b.dat");
    auto commands = server().commandsSince(before);
    const long rnfr = indexOf(commands, "RNFR a.dat");
    ASSERT_GE(rnfr, 0);
    EXPECT_EQ(indexOf(commands, "RNTO b.dat"), rnfr + 1);
    // Queued first, sent first.
    EXPECT_EQ(indexOf(commands, "DELE extra.dat"), rnfr - 1);
    EXPECT_THAT(entries(home() / "dir"), ElementsAre("b.dat"));

    // The queue was freed: the next operation sends only its own command.
    before = server().commands().size();
    c->deleteFile(dirUrl() + "/", "b.dat");
    commands = server().commandsSince(before);
    EXPECT_GE(indexOf(commands, "DELE b.dat"), 0);
    // The log slice starts after the rename, so a command still queued from it would appear here a
    // second time.
    EXPECT_LT(indexOf(commands, "RNFR a.dat"), 0);
    EXPECT_LT(indexOf(commands, "DELE extra.dat"), 0);
    EXPECT_TRUE(entries(home() / "dir").empty());

    // cleanPostQuote drops queued commands.
    writeFile(remote("keep.dat"), "k");
    c->addPostQuote("DELE keep.dat");
    c->cleanPostQuote();
    std::list<std::string> names;
    c->list(dirUrl(), names, "*");
    EXPECT_THAT(names, ElementsAre("keep.dat"));
}

TEST_P(FtpTransferTest, SizeRequestLeavesTheHandleReadyForAListing)
{
    writeFile(remote("s.dat"), std::string(12345, 'x'));
    auto c = client();
    // Options set on a libcurl easy handle stay in force for later transfers. Running a size
    // request, a listing, an upload and a download on one client shows that none of them leaves a
    // setting that spoils the next.
    EXPECT_EQ(c->getRemoteFilesize(dirUrl() + "/s.dat"), 12345u);
    std::list<std::string> names;
    c->list(dirUrl(), names, "*.dat");
    EXPECT_THAT(names, ElementsAre("s.dat"));
    // And an upload leaves it ready for a download.
    std::istringstream in("up");
    c->upload(dirUrl(), in, "u.dat");
    std::ostringstream out;
    c->download(dirUrl(), "s.dat", out);
    EXPECT_EQ(out.str().size(), 12345u);
}

TEST_P(FtpTransferTest, ProgressCallbacksInOrderOfAttachment)
{
    const std::string content = randomBytes(100000, 5);
    writeFile(remote("p.dat"), content);
    auto c = client();
    // Holds the callback's number, the bytes moved and the total, in the order of the calls.
    std::vector<std::tuple<int, size_t, size_t>> calls;
    c->attachProgressCallback([&](size_t moved, size_t total) { calls.emplace_back(1, moved, total); });
    c->attachProgressCallback(FtpClient::ProgressCallback()); // empty: not attached
    c->attachProgressCallback([&](size_t moved, size_t total) { calls.emplace_back(2, moved, total); });

    // The calls must come in pairs: even positions from callback 1, odd ones from callback 2, both
    // with the same byte count. The count may repeat but not fall, the total stays at the file
    // size, and the last count equals it; for the 100000-byte file the record ends with (1,
    // 100000, 100000), (2, 100000, 100000).
    auto check = [&](size_t size) {
        ASSERT_FALSE(calls.empty());
        ASSERT_EQ(calls.size() % 2, 0u);
        size_t last = 0;
        for (size_t i = 0; i < calls.size(); i += 2) {
            EXPECT_EQ(std::get<0>(calls[i]), 1);
            EXPECT_EQ(std::get<0>(calls[i + 1]), 2);
            EXPECT_EQ(std::get<1>(calls[i]), std::get<1>(calls[i + 1]));
            EXPECT_GE(std::get<1>(calls[i]), last);
            last = std::get<1>(calls[i]);
            EXPECT_EQ(std::get<2>(calls[i]), size);
        }
        EXPECT_EQ(last, size);
    };
    std::ostringstream out;
    c->download(dirUrl(), "p.dat", out);
    check(content.size());

    // The upload counts from the start again, so keeping the download's records would look like a
    // falling byte count.
    calls.clear();
    writeFile(local() / "q.dat", content);
    c->upload(dirUrl(), (local() / "q.dat").string(), "q.dat");
    check(content.size());
}

// Plain only: Debian's libcurl 7.88 never starts TLS on an accepted (active) data connection.
TEST_F(FtpTest, ActiveMode)
{
    start();
    const std::string content = randomBytes(50000, 9);
    writeFile(remote("act.dat"), content);
    auto c = client();
    // In active mode the client announces an address and the server opens the data connection to
    // it, so the log must show EPRT or PORT and neither EPSV nor PASV.
    c->setMode(FtpClient::Active);
    std::ostringstream out;
    c->download(dirUrl(), "act.dat", out);
    EXPECT_EQ(out.str(), content);
    std::list<std::string> names;
    c->list(dirUrl(), names, "*");
    EXPECT_THAT(names, ElementsAre("act.dat"));
    auto commands = server().commands();
    // Either command will do. Its argument holds an address and port that vary, so only the start
    // is compared; rfind with position 0 is a starts-with test.
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
        [](const std::string& s) { return s.rfind("EPRT ", 0) == 0 || s.rfind("PORT ", 0) == 0; }));
    EXPECT_LT(indexOf(commands, "EPSV"), 0);
    EXPECT_LT(indexOf(commands, "PASV"), 0);

    // Back to passive.
    c->setMode(FtpClient::Passive);
    // The earlier copy of the log was taken after the active listing, so its size marks where the
    // passive one begins.
    const size_t before = commands.size();
    c->list(dirUrl(), names, "*");
    EXPECT_GE(indexOf(server().commandsSince(before), "EPSV"), 0);
}

TEST_F(FtpTest, ListingParser)
{
    // The name is what follows the last space of a line. A link therefore gives its target
    // b_T1.dat, and "my file_T1.dat" gives file_T1.dat. The directory, the line without a space,
    // the line ending in a space and the blank line give nothing. The last line has no line end
    // and still counts.
    writeFile(m_root / "listing",
        "drwxr-xr-x   2 owner group  4096 Jan 01 00:00 dir_T1.dat\r\n"
        "-rw-r--r--   1 owner group    10 Jan 01 00:00 a_T1.dat\r\n"
        "-rw-r--r--   1 owner group    10 Jan 01 00:00 other.txt\r\n"
        "lrwxrwxrwx   1 owner group     5 Jan 01 00:00 link -> b_T1.dat\r\n"
        "-rw-r--r--   1 owner group    10 Jan 01 00:00 my file_T1.dat\r\n"
        "nospace_T1.dat\r\n"
        "-rw-r--r--   1 owner group    10 Jan 01 00:00 trailing_T1.dat \r\n"
        "\r\n"
        "-rw-r--r--   1 owner group    10 Jan 01 00:00 last_T1.dat");
    test::FtpServerOptions options;
    options.variant = "fixedlist";
    options.listFile = (m_root / "listing").string();
    start(options);
    auto c = client();

    std::list<std::string> names { "kept" };
    // No final "/": the client asks for the directory, not for a file named dir.
    c->list(server().url("/dir"), names, "*_T1.dat");
    // Not sorted here, because the names have to keep the order of the listing behind the entry
    // that was already there.
    EXPECT_THAT(names, ElementsAre("kept", "a_T1.dat", "b_T1.dat", "file_T1.dat", "last_T1.dat"));
    const auto commands = server().commands();
    EXPECT_GE(indexOf(commands, "CWD dir"), 0);
    EXPECT_GE(indexOf(commands, "LIST"), 0);
    EXPECT_LT(indexOf(commands, "RETR dir"), 0);

    names.clear();
    // With the final slash and the pattern "*" the same listing also gives other.txt, which shows
    // that only the pattern kept it out before. The list is cleared first because list() appends.
    c->list(server().url("/dir/"), names, "*");
    EXPECT_THAT(names, ElementsAre("a_T1.dat", "other.txt", "b_T1.dat", "file_T1.dat", "last_T1.dat"));
}

TEST_F(FtpTest, ServerWithoutSizeStillDelivers)
{
    const std::string content = randomBytes(70000, 11);
    writeFile(remote("n.dat"), content);
    test::FtpServerOptions options;
    options.variant = "nosize";
    options.sizeReply = "502 Command not implemented.";
    start(options);
    auto c = client();
    // The largest size_t value is the client's answer for an unknown size, so callers must not
    // take it for a real length.
    EXPECT_EQ(c->getRemoteFilesize(dirUrl() + "/n.dat"), std::numeric_limits<size_t>::max());

    std::vector<size_t> totals;
    c->attachProgressCallback([&](size_t, size_t total) { totals.push_back(total); });
    c->download(dirUrl(), "n.dat", (local() / "n.dat").string());
    EXPECT_EQ(readFile(local() / "n.dat"), content);
    ASSERT_FALSE(totals.empty());
    // The progress total uses the same marker when the server refuses SIZE, so a callback cannot
    // divide by it to get a meaningful percentage.
    EXPECT_EQ(totals.back(), std::numeric_limits<size_t>::max());
}

TEST_F(FtpTest, FailuresThrowLibcurlTextAndLeaveTheClientUsable)
{
    start();
    writeFile(remote("good.dat"), "good");
    auto c = client();

    // A port nobody listens on: take one from the kernel and close it again.
    int closedPort = 0;
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port is still zero from the initialiser, so the kernel picks a free one and
        // getsockname reads it back. The socket never listens, and it is closed before the URL is
        // used.
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        closedPort = ntohs(a.sin_port);
        close(s);
    }
    const std::string deadUrl = "ftp://127.0.0.1:" + std::to_string(closedPort) + "/dir";

    // Runs one failing operation, compares the full exception text, then downloads good.dat with
    // the shared client. Each call thus also proves that the failure before it did not damage the
    // handle.
    auto expectThrow = [&](auto op, const std::string& text) {
        try {
            op();
            ADD_FAILURE() << "no exception, expected: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
        // The handle stays usable.
        std::ostringstream out;
        c->download(dirUrl(), "good.dat", out);
        EXPECT_EQ(out.str(), "good");
    };
    std::list<std::string> names;
    std::ostringstream sink;
    expectThrow([&] { c->list(deadUrl, names, "*"); }, curlText(CURLE_COULDNT_CONNECT));
    expectThrow([&] { c->download(dirUrl(), "missing.dat", sink); }, curlText(CURLE_REMOTE_FILE_NOT_FOUND));
    // The server refuses RNFR for a missing file, and libcurl reports a refused quote command with
    // its own error code.
    expectThrow([&] { c->renameFile(dirUrl() + "/", "missing.dat", "x.dat"); }, curlText(CURLE_QUOTE_ERROR));
    // Failures to open a local file carry the client's own text with the path, not a libcurl
    // message.
    expectThrow([&] { c->upload(dirUrl(), (local() / "none").string(), "n.dat"); },
        "Could not open file " + (local() / "none").string());
    expectThrow([&] { c->download(dirUrl(), "good.dat", (local() / "no/such/dir/g.dat").string()); },
        "Could not open file " + (local() / "no/such/dir/g.dat").string());
    fs::create_directories(local() / "adir");
    // The target exists but is a directory, so it cannot be opened for writing; this differs from
    // the missing parent directory above.
    expectThrow([&] { c->download(dirUrl(), "good.dat", (local() / "adir").string()); },
        "Could not open file " + (local() / "adir").string());
    expectThrow(
        [&] {
            // The wrong password goes to a separate client, because the check after each failure
            // logs in again with the shared one.
            FtpClient other;
            other.setCredentials("user", "wrong");
            other.list(dirUrl(), names, "*");
        },
        curlText(CURLE_LOGIN_DENIED));
    // Neither the refused connection nor the refused login may add anything to the caller's list.
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(entries(local()) == std::vector<std::string> { "adir" });
}

TEST_F(FtpTest, FailedUploadFreesItsRenameCommands)
{
    start();
    writeFile(remote("plain.dat"), "p");
    writeFile(remote("p.dat"), "p");
    writeFile(local() / "x.dat", "content");
    auto c = client();
    // A file where the target directory should be: the upload cannot succeed.
    EXPECT_THROW(c->upload(server().url("/dir/plain.dat/"), (local() / "x.dat").string(), "x.dat"),
        std::runtime_error);
    // Taken after the failed upload, so the slice holds just the commands of the rename that
    // follows.
    const size_t before = server().commands().size();
    c->renameFile(dirUrl() + "/", "p.dat", "q.dat");
    const auto commands = server().commandsSince(before);
    EXPECT_LT(indexOf(server().commands(), "RNFR x.tmp"), 0);
    // One RNFR and one RNTO make two. If the rename pair of the failed upload were still queued,
    // its commands would be sent along with this one's and raise the count.
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                  [](const std::string& s) { return s.rfind("RN", 0) == 0; }),
        2);
    EXPECT_TRUE(fs::exists(remote("q.dat")));
}

// The file behind the name is replaced: its mode kept, a symbolic link followed, and a pipe
// (no regular file, nothing to put in its place) written into.
TEST_F(FtpTest, DownloadReplacesTheFileBehindTheName)
{
    start();
    const std::string content = randomBytes(150000, 19);
    writeFile(remote("r.dat"), content);
    auto c = client();

    writeFile(local() / "mode.dat", "old");
    // Mode 0640, which the finished download has to carry as well, whether the file is rewritten
    // or replaced.
    fs::permissions(local() / "mode.dat", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    c->download(dirUrl(), "r.dat", (local() / "mode.dat").string());
    EXPECT_EQ(readFile(local() / "mode.dat"), content);
    // The mask limits the comparison to the nine read, write and execute bits.
    EXPECT_EQ(fs::status(local() / "mode.dat").permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    fs::create_directories(m_root / "real");
    writeFile(m_root / "real" / "target.dat", "old");
    fs::create_symlink(m_root / "real" / "target.dat", local() / "link.dat");
    c->download(dirUrl(), "r.dat", (local() / "link.dat").string());
    // Putting a new file at the link's own path would turn the link into a regular file and leave
    // the target old; this line and the next exclude both.
    EXPECT_TRUE(fs::is_symlink(local() / "link.dat"));
    EXPECT_EQ(readFile(m_root / "real" / "target.dat"), content);
    // The target's directory may hold nothing else afterwards, in case a temporary file was
    // created beside it.
    EXPECT_THAT(entries(m_root / "real"), ElementsAre("target.dat"));

    const fs::path fifo = m_root / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string piped;
    // Opening a pipe for writing normally waits for a reader, so the reader needs its own thread
    // and has to start before the download. It ends when the download closes the pipe.
    std::thread reader([&] { piped = readFile(fifo); });
    c->download(dirUrl(), "r.dat", fifo.string());
    // The string is written by the other thread, so it may be read only after the join.
    reader.join();
    EXPECT_EQ(piped, content);
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// A failed download must neither leave a partial file nor touch a good file of that name.
TEST_F(FtpTest, FailedDownloadKeepsTheOldFile)
{
    test::FtpServerOptions options;
    options.variant = "dropdata";
    start(options);
    writeFile(remote("k.dat"), randomBytes(400000, 13));
    writeFile(local() / "k.dat", "old good content");
    auto c = client();
    try {
        c->download(dirUrl(), "k.dat", (local() / "k.dat").string());
        ADD_FAILURE() << "a truncated download succeeded";
    } catch (const std::runtime_error& e) {
        // libcurl gives this code when fewer bytes arrive than the announced size, so the test
        // tells a cut transfer from a refused one.
        EXPECT_EQ(std::string(e.what()), curlText(CURLE_PARTIAL_FILE));
    }
    EXPECT_EQ(readFile(local() / "k.dat"), "old good content");
    // Looks for a partial file under any other name next to the old one.
    EXPECT_THAT(entries(local()), ElementsAre("k.dat"));

    // The same for a file the server does not have, and with no old file nothing is created.
    EXPECT_THROW(c->download(dirUrl(), "gone.dat", (local() / "k.dat").string()), std::runtime_error);
    EXPECT_THROW(c->download(dirUrl(), "gone.dat", (local() / "new.dat").string()), std::runtime_error);
    EXPECT_EQ(readFile(local() / "k.dat"), "old good content");
    EXPECT_THAT(entries(local()), ElementsAre("k.dat"));
}

// An exception from a progress callback ends the transfer, and its text reaches the caller.
TEST_F(FtpTest, ThrowingProgressCallbackStopsTheTransfer)
{
    start();
    writeFile(remote("t.dat"), randomBytes(300000, 23));
    writeFile(local() / "t.dat", "old good content");
    writeFile(local() / "up.dat", randomBytes(300000, 29));
    auto c = client();
    c->attachProgressCallback([](size_t moved, size_t) {
        // The files have 300000 bytes, so the exception comes in the middle of the transfer, with
        // data already moved and more to come.
        if (moved > 100000) throw std::logic_error("stop");
    });
    // The download and the upload share one client, so the second round also runs on a handle
    // whose last transfer was broken off.
    for (int op = 0; op < 2; ++op) {
        try {
            if (op == 0)
                c->download(dirUrl(), "t.dat", (local() / "t.dat").string());
            else
                c->upload(dirUrl(), (local() / "up.dat").string(), "up.dat");
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "stop");
        }
    }
    EXPECT_EQ(readFile(local() / "t.dat"), "old good content");
    EXPECT_THAT(entries(local()), ElementsAre("t.dat", "up.dat"));
    // A file upload goes to up.tmp and gets its real name at the end, so a stopped one must not
    // show up as up.dat.
    EXPECT_FALSE(fs::exists(remote("up.dat")));
}

TEST_F(FtpTest, FullDiskIsAFailure)
{
    start();
    writeFile(remote("small.dat"), "tiny");
    writeFile(remote("big.dat"), randomBytes(1000000, 17));

    // Into a stream: /dev/full fails once its buffer is written, small files at the flush.
    for (const char* name : { "small.dat", "big.dat" }) {
        SCOPED_TRACE(name);
        // A failed stream keeps its error state, so each file gets a new stream and a new client.
        std::ofstream full("/dev/full", std::ios::binary);
        ASSERT_TRUE(full.is_open());
        auto c = client();
        try {
            c->download(dirUrl(), name, full);
            ADD_FAILURE() << "writing to a full device succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), curlText(CURLE_WRITE_ERROR));
        }
    }

    // Into a file, in a child whose files may not grow past 64 KiB.
    writeFile(local() / "big.dat", "old good content");
    const std::string url = dirUrl();
    const std::string target = (local() / "big.dat").string();
    const std::string expected = curlText(CURLE_WRITE_ERROR);
    // The size limit applies to a whole process and an unprivileged one cannot raise its hard
    // limit again, so it is set in a child. The URL, target and expected text are prepared before
    // the fork.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process when a file passes the limit. Ignored, the write
        // fails with an error instead, which the client can report.
        signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 65536 bytes, so the 1000000-byte file cannot be written
        // completely.
        rlimit limit { 65536, 65536 };
        setrlimit(RLIMIT_FSIZE, &limit);
        int rc = 3;
        try {
            FtpClient c;
            c.setCredentials("user", "secret");
            c.setTimeout(60);
            c.download(url, "big.dat", target);
            rc = 1; // succeeded: wrong
        } catch (const std::runtime_error& e) {
            // The exit code is the child's only report: 0 for the expected text, 2 for a different
            // one, and 1 above if the download went through.
            rc = std::string(e.what()) == expected ? 0 : 2;
        }
        // Leaves without running destructors or exit handlers, so the child does not tear down the
        // server and temporary files that the parent still uses.
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // False if a signal ended the child, in which case the exit code below would have no meaning.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure, 2: another text";
    EXPECT_EQ(readFile(local() / "big.dat"), "old good content");
    EXPECT_THAT(entries(local()), ElementsAre("big.dat"));
}

TEST_F(FtpTest, VerboseTraceHidesThePassword)
{
    test::FtpServerOptions options;
    // A distinctive password makes the search in the trace conclusive; a common word could turn up
    // there for other reasons. The client gets the same one below, replacing what client() set.
    options.password = "Pa55-w0rd-xyzzy";
    start(options);
    auto c = client();
    c->setCredentials("user", "Pa55-w0rd-xyzzy");
    c->setVerboseMode(true);
    std::list<std::string> names;
    ::testing::internal::CaptureStderr();
    c->list(dirUrl(), names, "*");
    // The capture is ended before the checks, so their own failure messages are not swallowed by
    // it.
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(trace, HasSubstr("> USER user"));
    EXPECT_THAT(trace, HasSubstr("> PASS ****"));
    // Reply 230 means the login was accepted, so the real password was sent although the trace
    // shows asterisks.
    EXPECT_THAT(trace, HasSubstr("< 230"));
    EXPECT_THAT(trace, Not(HasSubstr("Pa55-w0rd-xyzzy")));

    c->setVerboseMode(false);
    ::testing::internal::CaptureStderr();
    c->list(dirUrl(), names, "*");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// One row of the verification table: the certificate the server presents, the CA the client is
// given, the two checks, and whether the connection should succeed.
struct TlsCase {
    const char* name;
    // GoogleTest prints parameters with this operator, so a failing case shows its name and not
    // the raw bytes of the struct.
    friend std::ostream& operator<<(std::ostream& os, const TlsCase& k) { return os << k.name; }
    const char* serverCert; // base name in the certificate directory
    const char* ca;
    bool verifyPeer;
    bool verifyHost;
    bool connects;
};

class FtpTlsTest : public FtpTest, public ::testing::WithParamInterface<TlsCase> { };

// Each rejected row has a counterpart that differs just in the check that fails. The foreign CA is
// refused with the peer check on and accepted with it off; the certificate for another name,
// though signed by the right CA, is refused until the host check is off.
INSTANTIATE_TEST_SUITE_P(Verification, FtpTlsTest,
    ::testing::Values(TlsCase { "RightCa", "server", "ca", true, true, true },
        TlsCase { "WrongCaPeerOn", "server", "other-ca", true, false, false },
        TlsCase { "WrongCaPeerOff", "server", "other-ca", false, false, true },
        TlsCase { "OtherNameHostOn", "wrongname", "ca", true, true, false },
        TlsCase { "OtherNameHostOff", "wrongname", "ca", true, false, true }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FtpTlsTest, PeerAndHostVerification)
{
    const TlsCase& k = GetParam();
    test::FtpServerOptions options;
    // Set before start(), which otherwise fills in the default pair.
    options.cert = certDir() + "/" + k.serverCert + ".pem";
    options.key = certDir() + "/" + k.serverCert + ".key";
    start(options, true);
    writeFile(remote("t.dat"), "tls");
    // Built by hand, since client() would switch both checks on and use the right CA.
    FtpClient c;
    c.setCredentials("user", "secret");
    c.setTimeout(60);
    c.setTLS(true);
    c.setTLSCACert(certDir() + "/" + k.ca + ".pem");
    c.setTLSVerifyPeer(k.verifyPeer);
    c.setTLSVerifyHost(k.verifyHost);
    std::ostringstream out;
    if (k.connects) {
        c.download(dirUrl(), "t.dat", out);
        EXPECT_EQ(out.str(), "tls");
    } else {
        try {
            c.download(dirUrl(), "t.dat", out);
            ADD_FAILURE() << "connected";
        } catch (const std::runtime_error& e) {
            // A wrong CA and a wrong host name both end in the same libcurl code, so one
            // comparison serves both kinds of rejected case.
            EXPECT_EQ(std::string(e.what()), curlText(CURLE_PEER_FAILED_VERIFICATION));
        }
        // The handshake has to fail before the login, so no user name may have reached the server.
        EXPECT_LT(indexOf(server().commands(), "USER user"), 0) << "credentials sent to an unverified server";
    }
}

TEST_F(FtpTest, ClientCertificateIsOffered)
{
    test::FtpServerOptions options;
    // Only the CA for client certificates is set; start() still adds the server's own pair because
    // that field is empty.
    options.clientCa = certDir() + "/ca.pem";
    start(options, true);
    writeFile(remote("c.dat"), "client");

    auto without = client();
    std::ostringstream out;
    // Without a certificate the transfer must fail. The stream is used again below, where an exact
    // comparison also shows that this attempt wrote nothing into it.
    EXPECT_THROW(without->download(dirUrl(), "c.dat", out), std::runtime_error);

    auto c = client();
    c->setTLSClientCert(certDir() + "/client-bundle.pem", "clientpass");
    c->download(dirUrl(), "c.dat", out);
    EXPECT_EQ(out.str(), "client");
    // The log entry shows that the server received the certificate and accepted it, which the
    // successful download alone would not prove.
    EXPECT_GE(indexOf(server().commands(), "CLIENTCERT ftp-test-client ok"), 0);
}

TEST(FtpClientHelpers, CombinePath)
{
    // The parts are joined by one slash: one at the end of the first and one at the start of the
    // second count as the same. Only one is dropped, so "a" with "//b" keeps both and gives
    // "a//b". An empty first part adds no slash, while an empty second part leaves "a/".
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        { "a", "b", "a/b" }, { "a/", "b", "a/b" }, { "a", "/b", "a/b" }, { "a/", "/b", "a/b" },
        { "", "x", "x" }, { "", "/x", "x" }, { "a", "", "a/" }, { "a/", "", "a/" }, { "", "", "" },
        { "ftp://h/dir", "/x.dat", "ftp://h/dir/x.dat" }, { "a", "//b", "a//b" },
    };
    for (const auto& [a, b, expected] : cases) EXPECT_EQ(FtpClient::combinePath(a, b), expected) << a << " + " << b;
}

TEST(FtpClientHelpers, FileNamesAndExtensions)
{
    EXPECT_EQ(FtpClient::getFilenameFromFilepath("a/b/c.dat"), "c.dat");
    // A backslash separates directories just like a slash, whatever the platform.
    EXPECT_EQ(FtpClient::getFilenameFromFilepath("C:\\dir\\file.txt"), "file.txt");
    EXPECT_EQ(FtpClient::getFilenameFromFilepath("file"), "file");
    // A path that ends in a separator has an empty file name, which callers have to expect.
    EXPECT_EQ(FtpClient::getFilenameFromFilepath("dir/"), "");
    EXPECT_EQ(FtpClient::changeFilenameExt("list.dat", ".tmp"), "list.tmp");
    // A name without a dot gets the extension appended, and in the next case only the part after
    // the last dot is replaced.
    EXPECT_EQ(FtpClient::changeFilenameExt("x", ".tmp"), "x.tmp");
    EXPECT_EQ(FtpClient::changeFilenameExt("a.b.c", ".tmp"), "a.b.tmp");
}

TEST(FtpClientHelpers, Match)
{
    // A star stands for any run of characters, even an empty one, a question mark for exactly one,
    // and the pattern must cover the whole text. In "aXbXc" against "*X*c" the second star takes
    // "bX". "abc*?" fails on "abc" because nothing is left for the question mark.
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        { "cvend2-fw-1.2.bin", "cvend2-fw-*", true }, { "a/x/b/y/c", "a/*/b/*/c", true },
        { "abc", "a?c", true }, { "abc", "abc*", true }, { "abc", "*", true }, { "abc", "***", true },
        { "ac", "a?c", false }, { "ab", "ab?", false }, { "abc", "abc*x", false }, { "abc", "abc*?", false },
        { "", "", true }, { "", "*", true }, { "", "?", false }, { "", "a", false }, { "ABC", "abc", false },
        { "keys_T1.dat", "*_T1.dat", true }, { "keys_T1.dat.bak", "*_T1.dat", false },
        { "aXbXc", "*X*c", true }, { "abc", "", false },
    };
    for (const auto& [text, pattern, expected] : cases) {
        EXPECT_EQ(FtpClient::match(text, pattern), expected) << text << " ~ " << pattern;
        // The client has its own matcher beside the one in Utils; this holds them to the same
        // result on every row, so a change to one has to be made in the other.
        EXPECT_EQ(FtpClient::match(text, pattern), Utils::match(text, pattern)) << text << " ~ " << pattern;
    }
}

TEST(FtpClientHelpers, ParseListingLeavesEarlierNames)
{
    std::list<std::string> names { "first" };
    // Plain LF line ends work as well as CRLF. Only x.dat passes: the second line has no space,
    // the third begins with "d" and is a directory, and the last ends in a space.
    FtpClient::parseListing("-rw 1 a b 1 x.dat\nno-space\nd 1 y.dat\n-rw 1 z.txt \n", names, "*.dat");
    EXPECT_THAT(names, ElementsAre("first", "x.dat"));
}

} // namespace
