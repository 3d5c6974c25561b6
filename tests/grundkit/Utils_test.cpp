/*
 * Checks the Utils helpers for wildcard matching, path texts, files and directories, the running
 * process, byte encoding and hex output. The matcher is compared with a second, independent
 * implementation, first on a fixed table and then on random input. Tests that create files share a
 * fixture that gives each one its own temporary directory and removes it afterwards, while path
 * text tests never touch the disk. The process test changes the working directory of the whole
 * program, so it saves the old one and goes back to it.
 */
#include "Utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Independent dynamic-programming matcher: dp[i][j] = text[i..] matches pattern[j..].
bool matchOracle(const std::string& text, const std::string& pattern)
{
    const size_t n = text.size(), m = pattern.size();
    // The extra row and column stand for text and pattern that are used up. Cells with text left
    // but no pattern stay 0, so an empty pattern matches only an empty text.
    std::vector<std::vector<char>> dp(n + 1, std::vector<char>(m + 1, 0));
    dp[n][m] = 1;
    // Text is used up in this row, so only stars can still match: "**" gives 1, while "*a" gives 0
    // because of the letter. Testing before the decrement lets the unsigned index reach 0 without
    // wrapping, and skips an empty pattern.
    for (size_t j = m; j-- > 0;)
        dp[n][j] = pattern[j] == '*' && dp[n][j + 1];
    // Both loops run from the end because a cell depends on the cells after it in the text and in
    // the pattern.
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;) {
            // A star either takes nothing and hands over to the rest of the pattern, or swallows
            // one character and stays in place. Any other pattern character uses up exactly one
            // character of text.
            if (pattern[j] == '*')
                dp[i][j] = dp[i][j + 1] || dp[i + 1][j];
            else
                dp[i][j] = (pattern[j] == '?' || pattern[j] == text[i]) && dp[i + 1][j + 1];
        }
    return dp[0][0];
}

class UtilsFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal. If it fails, the fatal assertion keeps the test body
        // from running.
        char tmpl[] = "/tmp/utils_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // remove_all deletes symbolic links themselves and does not follow them, so links made by a
    // test, even dangling ones, are no problem here.
    void TearDown() override { fs::remove_all(dir); }
    void touch(const std::string& path, const std::string& content = "x")
    {
        // The temporary stream is closed at the end of the statement, so the content is written
        // before touch returns. An existing file is overwritten.
        std::ofstream(path, std::ios::binary) << content;
    }
    std::string dir;
};

} // namespace

TEST(Utils, MatchTable)
{
    struct Case { std::string text, pattern; bool expected; };
    // The pattern must cover the whole text. "abcabd" with "*ab?" needs a second try: "abc" fits
    // "ab?" but leaves text over, so the star has to grow until "abd" ends the text. "abc*?" fails
    // on "abc" because the question mark needs a character of its own.
    const Case cases[] = {
        {"cvend2-fw-1.2.bin", "cvend2-fw-*", true},
        {"a/x/b/y/c", "a/*/b/*/c", true},
        {"abc", "a?c", true},
        {"abc", "abc*", true},
        {"abc", "*", true},
        {"abc", "***", true},
        {"ac", "a?c", false},
        {"ab", "ab?", false},
        {"abc", "abc*x", false},
        {"abc", "abc*?", false},
        {"", "", true},
        {"", "*", true},
        {"", "**", true},
        {"", "?", false},
        {"", "a", false},
        {"", "*a", false},
        {"ABC", "abc", false},
        {"abc", "", false},
        {"vorn/rfid/card/read", "vorn/rfid/*", true},
        {"vorn/rfid/card/read/request/7", "vorn/rfid/*/read/*", true},
        {"aaab", "*a*b", true},
        {"abcabd", "*ab?", true},
        {"mississippi", "m*iss*ppi", true},
        {"mississippi", "m*iss*x*", false},
        {"a*b", "a*b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::match(c.text, c.pattern), c.expected) << "'" << c.text << "' ~ '" << c.pattern << "'";
        // The oracle has to pass the same table, since the random test below relies on its
        // answers.
        EXPECT_EQ(matchOracle(c.text, c.pattern), c.expected) << "oracle '" << c.text << "' ~ '" << c.pattern << "'";
    }
}

TEST(Utils, MatchAgreesWithOracleOnRandomInputs)
{
    // The fixed seed gives the same sequence on each run, so a failing pair can be reproduced.
    std::mt19937 rng(12345);
    // Few letters make matches and near misses frequent. The remainders 3 and 5 used below leave
    // out the terminating null of each array.
    const char textAlphabet[] = "ab/";
    const char patternAlphabet[] = "ab/*?";
    for (int round = 0; round < 20000; ++round) {
        std::string text, pattern;
        // The remainder is drawn once, as the start value: texts have 0 to 9 characters and
        // patterns 0 to 7, so empty ones occur on both sides.
        for (int i = rng() % 10; i > 0; --i) text += textAlphabet[rng() % 3];
        for (int i = rng() % 8; i > 0; --i) pattern += patternAlphabet[rng() % 5];
        ASSERT_EQ(Utils::match(text, pattern), matchOracle(text, pattern)) << "'" << text << "' ~ '" << pattern << "'";
    }
}

TEST(Utils, MatchLongTextIsNotExponential)
{
    // A recursive walk takes ages on this; the iterative matcher answers at once.
    std::string text(20000, 'a');
    std::string pattern;
    // Each of the 30 stars has thousands of places to stop, and the final "b" fits none of them in
    // a text of only "a". A matcher that tries all combinations would not finish.
    for (int i = 0; i < 30; ++i) pattern += "*a";
    pattern += "b";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Utils::match(text, pattern));
    EXPECT_TRUE(Utils::match(text + "b", pattern));
    // Generous bound: this is a guard against exponential blow-up, not a benchmark.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Utils, PathTexts)
{
    struct Join { const char *a, *b, *expected; };
    // One slash on either side of the joint is merged, so "a/" and "/b" give "a/b", but further
    // slashes stay: "a" and "//b" give "a//b". With an empty first part the second loses its
    // leading slash, so "/b" becomes the relative "b".
    for (const auto& c : {Join{"a", "b", "a/b"}, Join{"a/", "b", "a/b"}, Join{"a", "/b", "a/b"},
                          Join{"a/", "/b", "a/b"}, Join{"", "/b", "b"}, Join{"a", "", "a"}, Join{"a//", "b", "a//b"},
                          Join{"a", "//b", "a//b"}, Join{"", "", ""}, Join{"", "/", ""}, Join{"a", "/", "a/"},
                          Join{"/", "x", "/x"}, Join{"vorn/rfid", "card/read", "vorn/rfid/card/read"}})
        EXPECT_EQ(Utils::combinePath(c.a, c.b), c.expected) << "'" << c.a << "' + '" << c.b << "'";

    struct One { const char *in, *expected; };
    // Backslash and slash both separate, even mixed in one path, and a path ending in a separator
    // has an empty file name.
    for (const auto& c : {One{"dir/", ""}, One{"C:\\dir\\file.txt", "file.txt"}, One{"file", "file"},
                          One{"/a/b.c", "b.c"}, One{"a\\b/c", "c"}})
        EXPECT_EQ(Utils::getFilenameFromFilepath(c.in), c.expected) << c.in;
    // Without any separator the whole input comes back, so "file" is its own path, while "/file"
    // gives an empty text because nothing stands before the slash.
    for (const auto& c : {One{"/file", ""}, One{"a/b/c", "a/b"}, One{"file", "file"}, One{"a\\b", "a"}})
        EXPECT_EQ(Utils::getPathFromFilepath(c.in), c.expected) << c.in;
    // The extension starts at the last dot of the whole text, not of the last name: "dir.d/file"
    // gives ".d/file". Callers with dots in directory names should pass the file name alone.
    for (const auto& c : {One{"archive.tar.gz", ".gz"}, One{"dir.d/file", ".d/file"}, One{"name.", "."},
                          One{"noext", ""}, One{"keys.json", ".json"}})
        EXPECT_EQ(Utils::getFileExtension(c.in), c.expected) << c.in;
    // Everything from the last dot on is replaced, and without a dot the new extension is
    // appended. The new one is taken as it stands, including its dot.
    EXPECT_EQ(Utils::changeFileExt("a.json", ".bak"), "a.bak");
    EXPECT_EQ(Utils::changeFileExt("a", ".bak"), "a.bak");
    EXPECT_EQ(Utils::changeFileExt("fw.bin", ".bin.done"), "fw.bin.done");
}

TEST_F(UtilsFiles, ListingsSkipHiddenFilterNameAndAppend)
{
    touch(dir + "/x.bin");
    touch(dir + "/.hidden");
    touch(dir + "/y.txt");
    ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
    // A directory whose name fits "*.bin" shows that the listings separate files from directories
    // by kind and not by name.
    ASSERT_EQ(::mkdir((dir + "/sub.bin").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir + "/.git").c_str(), 0755), 0);

    // Directories are read in no fixed order, so the results are compared as sets.
    auto asSet = [](const std::list<std::string>& l) { return std::set<std::string>(l.begin(), l.end()); };
    EXPECT_EQ(asSet(Utils::listFiles(dir, "*.bin")), (std::set<std::string>{dir + "/x.bin"}));
    EXPECT_EQ(asSet(Utils::listFiles(dir, "")), (std::set<std::string>{dir + "/x.bin", dir + "/y.txt"}));
    EXPECT_EQ(asSet(Utils::listDirectories(dir, "")), (std::set<std::string>{dir + "/sub", dir + "/sub.bin"}));
    // The filter sees the name only, never the directory part.
    EXPECT_TRUE(Utils::listFiles(dir, dir + "/x.bin").empty());
    // A trailing slash on the directory is not doubled.
    EXPECT_EQ(asSet(Utils::listFiles(dir + "/", "x*")), (std::set<std::string>{dir + "/x.bin"}));

    std::list<std::string> list{"kept"};
    EXPECT_TRUE(Utils::listFilesInDir(dir, list, "y*"));
    EXPECT_EQ(list, (std::list<std::string>{"kept", dir + "/y.txt"}));
    // Only this form reports a missing directory; listFiles returns an empty list for it, just as
    // for a directory without matches.
    EXPECT_FALSE(Utils::listFilesInDir(dir + "/missing", list, ""));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(Utils::listFiles(dir + "/missing", "").empty());
}

TEST_F(UtilsFiles, ExistenceLinksAndFiles)
{
    const std::string file = dir + "/f";
    // The length is given because a string built from the literal alone would end at the null
    // byte.
    touch(file, std::string("a\0b", 3));
    EXPECT_TRUE(Utils::fileExists(file));
    EXPECT_FALSE(Utils::pathExists(file));
    // fileExists accepts anything that exists, directories included, whereas pathExists is true
    // for directories only.
    EXPECT_TRUE(Utils::fileExists(dir));
    EXPECT_TRUE(Utils::pathExists(dir));
    EXPECT_FALSE(Utils::fileExists(dir + "/none"));

    EXPECT_EQ(Utils::readFile(file), (std::vector<char>{'a', '\0', 'b'}));
    EXPECT_TRUE(Utils::readFile(dir + "/none").empty());

    ASSERT_EQ(::symlink("f", (dir + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir + "/dangling").c_str()), 0);
    EXPECT_TRUE(Utils::isSymlink(dir + "/link"));
    EXPECT_FALSE(Utils::isSymlink(file));
    // The result is the text stored in the link, relative to the link's own directory, and not a
    // usable full path. A path that is no link comes back unchanged.
    EXPECT_EQ(Utils::readSymlink(dir + "/link"), "f");
    EXPECT_EQ(Utils::readSymlink(file), file);
    // fileExists follows the link to its missing target, while isSymlink looks at the link itself.
    EXPECT_FALSE(Utils::fileExists(dir + "/dangling"));
    EXPECT_TRUE(Utils::isSymlink(dir + "/dangling"));
    EXPECT_EQ(Utils::realPath(dir + "/link"), fs::canonical(file).string());
    // A path that cannot be resolved is returned as given, so the result alone does not prove that
    // the path exists.
    EXPECT_EQ(Utils::realPath(dir + "/none/x"), dir + "/none/x");

    EXPECT_TRUE(Utils::moveFile(file, dir + "/g"));
    EXPECT_FALSE(Utils::fileExists(file));
    EXPECT_TRUE(Utils::deleteFile(dir + "/g"));
    EXPECT_FALSE(Utils::deleteFile(dir + "/g"));
    EXPECT_FALSE(Utils::deleteFile(dir));
}

TEST_F(UtilsFiles, MakePathTakesNamesByteForByte)
{
    // The quote, semicolon and command substitution would break or run something if the name went
    // through a shell. Such a command would create "pwned" in the current directory, hence the
    // relative check below.
    const std::string odd = dir + "/it's a; dir $(touch pwned)/sub 2";
    EXPECT_TRUE(Utils::makePath(odd));
    EXPECT_TRUE(fs::is_directory(odd));
    EXPECT_FALSE(fs::exists(dir + "/pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_TRUE(Utils::makePath(odd));   // existing: still success
    EXPECT_TRUE(Utils::makePath(dir + "/a/b/c/"));
    EXPECT_TRUE(fs::is_directory(dir + "/a/b/c"));

    touch(dir + "/file");
    // A plain file blocks the path both as a parent and as the last part: an existing entry counts
    // as success only if it is a directory.
    EXPECT_FALSE(Utils::makePath(dir + "/file/below"));
    EXPECT_FALSE(Utils::makePath(dir + "/file"));
    EXPECT_FALSE(Utils::makePath(""));
}

TEST_F(UtilsFiles, RemovePathNeverFollowsLinks)
{
    // A directory outside the tree, reachable through links inside it.
    const std::string outside = dir + "/outside";
    ASSERT_TRUE(Utils::makePath(outside + "/deep"));
    touch(outside + "/keep");
    const std::string tree = dir + "/tree; rm -rf 'x' \"q\"";
    ASSERT_TRUE(Utils::makePath(tree + "/a/b"));
    touch(tree + "/a/b/f");
    touch(tree + "/.hidden");
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/to-outside").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/toplink").c_str()), 0);

    EXPECT_TRUE(Utils::removePath(tree));
    // symlink_status does not follow links. A plain exists would also be false for a link whose
    // target is gone, and so miss one left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside + "/keep"));

    // Removing a link to a directory removes the link only.
    EXPECT_TRUE(Utils::removePath(dir + "/toplink"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/toplink")));
    EXPECT_TRUE(fs::exists(outside + "/deep"));

    // A path that is already missing counts as removed, so callers need not check first;
    // deleteFile differs and returns false.
    EXPECT_TRUE(Utils::removePath(dir + "/missing"));
    touch(dir + "/plain");
    EXPECT_TRUE(Utils::removePath(dir + "/plain"));
    EXPECT_FALSE(fs::exists(dir + "/plain"));
}

TEST(Utils, RemovePathRefusesRoot)
{
    // These spellings all lead to the root directory, "/tmp/.." only once it is resolved, so
    // comparing the text with "/" would not be enough.
    for (const char* root : {"/", "//", "/.", "/tmp/.."})
        EXPECT_FALSE(Utils::removePath(root)) << root;
    // An entry that cannot be unlinked (even by root) is reported, not counted as removed.
    EXPECT_FALSE(Utils::removePath("/proc/version"));
}

TEST_F(UtilsFiles, RemovePathReportsWhatItCannotRemove)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root ignores directory permissions";
    ASSERT_TRUE(Utils::makePath(dir + "/locked/inner"));
    touch(dir + "/locked/inner/f");
    // Without write permission the entry f can be listed but not unlinked. The mode is restored
    // after the check because the fixture's own clean-up would fail on it as well.
    ASSERT_EQ(::chmod((dir + "/locked/inner").c_str(), 0500), 0);
    EXPECT_FALSE(Utils::removePath(dir + "/locked"));
    ::chmod((dir + "/locked/inner").c_str(), 0755);
}

TEST(Utils, Process)
{
    char exe[4096];
    // readlink adds no terminating null, so one byte is kept free for it. The check on n comes
    // before its use as an index, since a failure returns -1.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    EXPECT_EQ(Utils::getAppPath(), fs::canonical(exe).parent_path().string());
    EXPECT_EQ(Utils::getProcessId(), std::to_string(::getpid()));
    EXPECT_EQ(Utils::getCurrPath(), fs::current_path().string());

    const std::string before = Utils::getCurrPath();
    // A successful change returns the new directory and a failed one an empty text.
    EXPECT_EQ(Utils::changeToPath("/"), "/");
    EXPECT_EQ(Utils::getCurrPath(), "/");
    EXPECT_EQ(Utils::changeToPath("/no/such/dir"), "");
    EXPECT_EQ(Utils::changeToAppPath(), Utils::getAppPath());
    EXPECT_EQ(Utils::getCurrPath(), Utils::getAppPath());
    Utils::changeToPath(before);

    // Only standard output is captured. The exit status is not part of the result: "exit 3" gives
    // an empty text, like a successful command that prints nothing.
    EXPECT_EQ(Utils::execute("echo hi; echo err >&2"), "hi\n");
    std::string big = Utils::execute("head -c 1000 /dev/zero | tr '\\0' 'z'");
    EXPECT_EQ(big, std::string(1000, 'z'));
    EXPECT_EQ(Utils::execute("exit 3"), "");
}

TEST(Utils, Bytes)
{
    EXPECT_EQ(Utils::decToBCD(0), (std::vector<uint8_t>{0}));
    // Each decimal digit takes a whole byte, highest first, and zeros inside are kept. Zero itself
    // gives one digit, and a negative number gives none.
    EXPECT_EQ(Utils::decToBCD(907), (std::vector<uint8_t>{9, 0, 7}));
    EXPECT_EQ(Utils::decToBCD(1234), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(Utils::decToBCD(-5).empty());
    EXPECT_EQ(Utils::decToBCD(2147483647).size(), 10u);

    // The flag selects the order: true puts the highest byte first, false the lowest. Negative
    // values keep their two's complement form, so -2 ends in FE.
    EXPECT_EQ(Utils::serialEncode<uint32_t>(0x01020304u, true), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(Utils::serialEncode<uint32_t>(0x01020304u, false), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(Utils::serialEncode<int32_t>(-2, true), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(Utils::serialEncode<uint64_t>(0x0102030405060708ull, true),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Utils, PrintVectorAndDump)
{
    // Seventeen bytes are one more than a row of 16 holds, which forces a second row. The values
    // start at 0 + 240 - 8 = 232, or e8, and end at f8.
    std::vector<uint8_t> seventeen(17);
    for (int i = 0; i < 17; ++i) seventeen[i] = static_cast<uint8_t>(i + 0xF0 - 8);
    std::ostringstream pv;
    Utils::printVector(seventeen, pv);
    EXPECT_EQ(pv.str(),
              "Size : 17\n"
              "e8 e9 ea eb ec ed ee ef f0 f1 f2 f3 f4 f5 f6 f7 \n"
              "f8 \n");
    std::ostringstream empty;
    Utils::printVector({}, empty);
    EXPECT_EQ(empty.str(), "Size : 0\n\n");

    std::ostringstream d;
    // The stream starts with an unusual fill character and decimal output. dump needs zero-padded
    // hex for its own digits, so both settings must be back in place afterwards.
    d << std::setfill('*') << std::dec;
    // Five bytes at four per row leave one in the last row; its three missing bytes are filled
    // with nine spaces so that the text column lines up. 00 and 7f are not printable and show as
    // dots.
    Utils::dump({'A', 'b', 0x00, 0x7F, '~'}, d, 4, true);
    EXPECT_EQ(d.str(), "41 62 00 7f  | Ab..\n7e " "         " " | ~\n");
    EXPECT_EQ(d.fill(), '*');
    EXPECT_TRUE(d.flags() & std::ios_base::dec);

    std::ostringstream plain;
    Utils::dump({1, 2, 3}, plain, 2, false);
    EXPECT_EQ(plain.str(), "01 02 \n03 \n");
    std::ostringstream none;
    Utils::dump({}, none, 4, true);
    // A row length of 0 writes nothing at all, the same as empty data, unlike printVector, which
    // still prints its size line for an empty vector.
    Utils::dump({1}, none, 0, true);
    EXPECT_EQ(none.str(), "");
}
