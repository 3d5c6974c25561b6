// The daemon's configuration file: loading over the defaults, the all-or-nothing load, the
// defaults file written only where nothing exists, and the settings table it logs.
#include "ipc/Config.h"
#include "support/LogCapture.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

using nlohmann::json;

namespace {

using test::readFile;
using test::writeFile;

// The defaults file as the independent Python script prints it.
std::string pythonDefaults()
{
    // A static local runs this lambda on the first call alone, so the script is started once per
    // test process however many tests compare against its text; later calls copy the kept string.
    static const std::string text = [] {
        test::TempDir dir("tagsrvd-python");
        // The shell is there for the redirection, as the script prints to standard output. EXPECT
        // and not ASSERT, because ASSERT returns without a value, which does not compile in a
        // lambda that returns a string; a failed run is recorded and the read below still takes
        // place.
        EXPECT_EQ(test::runCommand({"sh", "-c",
                                    "/usr/bin/python3 '" VORN_SOURCE_DIR "/tests/ipc/tagsrvd_default_config.py' > '" +
                                        dir.file("defaults.json") + "'"}),
                  0);
        return readFile(dir.file("defaults.json"));
    }();
    return text;
}

// The table's rows by name ("mqtt.url" -> "\"localhost:1883\""), in the order logged, and
// every line of the table.
struct Table {
    // Filled from those entries of lines that hold a setting; borders and the header are found in
    // lines alone.
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::string> lines;

    // Picks the table out of everything captured so far, so the log has to be cleared between two
    // loads or the rows of both would be mixed.
    explicit Table(const LogCapture& log)
    {
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        // The prefix is 9 characters long, hence substr(9); what remains belongs to the table if
        // it begins with '+' (a border) or '|' (the header or a setting), and other configuration
        // messages drop out here.
        for (const auto& m : log.messages()) {
            if (m.rfind("[Config] ", 0) != 0)
                continue;
            const std::string line = m.substr(9);
            if (line.empty() || (line[0] != '+' && line[0] != '|'))
                continue;
            lines.push_back(line);
            // The header separates its columns with " | " and so yields no row. The first " : " is
            // taken, so a value that contains one itself stays whole.
            const size_t colon = line.find(" : ");
            if (line[0] == '|' && colon != std::string::npos) {
                // Cuts the padding on the right. For a string of blanks find_last_not_of gives
                // npos, and npos + 1 wraps to 0, so the whole string is erased.
                auto trim = [](std::string s) { return s.erase(s.find_last_not_of(' ') + 1); };
                // In "| a : b |" (9 characters) the separator is found at 3: the name is the 1
                // character from 2, the value starts at 3 + 3 = 6 and has 9 - 3 - 5 = 1 character,
                // the 5 being the separator's three and the closing " |".
                rows.emplace_back(trim(line.substr(2, colon - 2)),
                                  trim(line.substr(colon + 3, line.size() - colon - 5)));
            }
        }
    }
    // Null if the name was not logged. The pointer leads into rows, so it is valid only while this
    // Table lives and rows is not changed.
    const std::string* row(const std::string& name) const
    {
        for (const auto& r : rows)
            if (r.first == name)
                return &r.second;
        return nullptr;
    }
};

json defaults()
{
    return json::parse(pythonDefaults());
}

} // namespace

TEST(TagsrvdConfig, NoFileCreatesTheDefaultsFileAndLogsTheTable)
{
    test::TempDir dir("tagsrvd-config");
    const std::string path = dir.file("tagsrvd.conf");
    // Has to exist before the Config, whose constructor does the loading and logs the messages
    // checked below.
    LogCapture log;
    Config config(path);

    const auto m = log.messages();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0], "[Config] Loading configuration from '" + path + "'.");
    // The first start is no failure: nothing at error level.
    EXPECT_EQ(m[1], "[Config] Configuration file '" + path + "' not found; creating it with the default values.");
    for (const auto& line : log.lines())
        EXPECT_NE(line.priority, LOG_ERR) << line.text;

    // Compared byte for byte, so key order and indentation count too. The size and the missing
    // final newline are pinned apart from that, so a change made alike in program and script still
    // shows up.
    const std::string written = readFile(path);
    EXPECT_EQ(written, pythonDefaults());
    EXPECT_EQ(written.size(), 1440u);
    EXPECT_NE(written.back(), '\n');
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file takes passwords";
    EXPECT_EQ(config.document, defaults());

    // The default table: 43 lines of 52 characters, mqtt rows first, then rfid, then tcp.
    const Table table(log);
    ASSERT_EQ(table.lines.size(), 43u);
    for (const auto& l : table.lines)
        EXPECT_EQ(l.size(), 52u) << l;
    // Widths: "rfid.cardTypes.desfire.A9C002" (29) and "\"localhost:1883\"" (16).
    const auto pad = [](const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); };
    // Each column is its widest text plus a blank on either side: 29 + 2 = 31 and 16 + 2 = 18,
    // with three '+' making 52. The padding helper needs n to be at least the text's length, as
    // the unsigned difference would wrap otherwise.
    EXPECT_EQ(table.lines[0], "+" + std::string(31, '-') + "+" + std::string(18, '-') + "+");
    EXPECT_EQ(table.lines[1], "| " + pad("SETTING", 29) + " | " + pad("VALUE", 16) + " |");
    EXPECT_EQ(table.lines[2], table.lines[0]);
    EXPECT_EQ(table.lines[3], "| " + pad("mqtt.base", 29) + " : " + pad("\"vorn/rfid\"", 16) + " |");
    EXPECT_EQ(table.lines[42], table.lines[0]);
    EXPECT_EQ(table.rows.front().first, "mqtt.base");
    EXPECT_EQ(table.rows.back().first, "tcp.localonly");
    // Strictly less, so this proves the rows sorted by name and also that no name is logged twice.
    for (size_t i = 1; i < table.rows.size(); ++i)
        EXPECT_LT(table.rows[i - 1].first, table.rows[i].first);
    EXPECT_EQ(*table.row("rfid.samServer.topics[2]"), "\"vorn/+/+/rfid\"");
    EXPECT_EQ(*table.row("rfid.cardTypes.desfire.A9C003"), "\"VornDESv3\"");
    // Empty credentials are shown as a pair of quotes; the mask is for those that are set.
    EXPECT_EQ(*table.row("mqtt.password"), "\"\"");
    EXPECT_EQ(*table.row("rfid.hsm.pass"), "\"\"");

    // A file that loads is never rewritten; a second start reads what the first wrote.
    log.clear();
    Config again(path);
    EXPECT_TRUE(log.withPrefix("[Config] Configuration file ").empty()) << "the file exists";
    EXPECT_EQ(readFile(path), written);
}

TEST(TagsrvdConfig, SectionsAreLaidOverTheDefaultsKeyByKey)
{
    struct Case {
        const char* what;
        json file;
        std::map<std::string, std::string> rows;   // name -> text ("" : no such row)
        // Looks at the loaded values through the accessors, which may differ from the table's
        // text: a port stored as 1415.9 is printed so but read as 1415.
        std::function<void(const Config&)> check;
    } cases[] = {
        {"a tcp section with only the port",
         {{"mqtt", json::object()}, {"rfid", json::object()}, {"tcp", {{"listen_port", 2000}}}},
         {{"tcp.listen_port", "2000"}, {"tcp.enabled", "false"}, {"tcp.localonly", "true"}},
         [](const Config& c) {
             EXPECT_EQ(c.tcp.listenPort(), 2000);
             EXPECT_FALSE(c.tcp.enabled());
             EXPECT_TRUE(c.tcp.localonly());
             EXPECT_EQ(c.mqtt.url(), "localhost:1883");
         }},
        {"a key the defaults lack stays in its section",
         {{"mqtt", {{"clientId", "front-door"}}}, {"rfid", json::object()}, {"tcp", json::object()}},
         {{"mqtt.clientId", "\"front-door\""}},
         [](const Config& c) { EXPECT_EQ(c.mqtt.toJson()["clientId"], "front-door"); }},
        {"another top-level member is neither loaded nor printed",
         {{"mqtt", json::object()}, {"rfid", json::object()}, {"tcp", json::object()}, {"other", {{"x", 1}}}},
         {{"other.x", ""}},
         [](const Config& c) { EXPECT_FALSE(c.document.contains("other")); }},
        {"a nested object replaces the default whole",
         {{"mqtt", json::object()}, {"rfid", {{"tagTypes", {{"highFreq", 3}, {"lowFreq", 2}}}, {"cardTypes", {{"ultralight", "VornLUC"}, {"desfire", nullptr}}}}}, {"tcp", json::object()}},
         {{"rfid.tagTypes.highFreq", "3"}, {"rfid.baudrate", "115200"}, {"rfid.cardTypes.desfire", "null"}},
         [](const Config& c) {
             // The overlay works one level deep: tagTypes and cardTypes come from the file alone,
             // while their sibling baudrate keeps its default. A template given as a single string
             // reads as a list of one, and null as an empty list.
             EXPECT_EQ(c.rfid.tagTypesHF(), 3u);
             EXPECT_EQ(c.rfid.tagTypesLF(), 2u);
             EXPECT_EQ(c.rfid.ultralightCardTemplates(), std::vector<std::string>{"VornLUC"});
             EXPECT_TRUE(c.rfid.desfireCardTemplates().empty());
         }},
        {"a fractional port is cut, a boolean one is 1; the table shows what is stored",
         {{"mqtt", json::object()}, {"rfid", json::object()}, {"tcp", {{"listen_port", 1415.9}}}},
         {{"tcp.listen_port", "1415.9"}},
         [](const Config& c) { EXPECT_EQ(c.tcp.listenPort(), 1415); }},
        {"a boolean port",
         {{"mqtt", json::object()}, {"rfid", json::object()}, {"tcp", {{"listen_port", true}}}},
         {{"tcp.listen_port", "true"}},
         [](const Config& c) { EXPECT_EQ(c.tcp.listenPort(), 1); }},
        {"credentials masked, empty ones and null shown, empty containers give no row",
         {{"mqtt", {{"password", "hunter2-long-password"}, {"none", nullptr}, {"eo", json::object()}, {"ea", json::array()}}},
          {"rfid", {{"hsm", [] {
                         // A nested object replaces the default one and must then hold every key
                         // the accessors read, so the case starts from the complete default and
                         // changes two members of it.
                         json hsm = RFID::Config().toJson()["hsm"];
                         hsm.update(json{{"pass", "x"}, {"user", "ftp"}});
                         return hsm;
                     }()},
                    {"samServer", {{"broker", ""}, {"username", ""}, {"password", ""}, {"topics", {"a"}}}}}},
          {"tcp", {{"grid", {{1, 2}, nullptr, {{"k", "v"}}}}, {"apiTokens", {"t1"}}}}},
         {{"mqtt.password", "********"},
          {"rfid.hsm.pass", "********"},
          {"rfid.hsm.user", "\"ftp\""},
          {"rfid.samServer.password", "\"\""},
          {"rfid.samServer.topics[0]", "\"a\""},
          {"mqtt.none", "null"},
          {"mqtt.eo", ""},
          {"mqtt.ea", ""},
          {"tcp.grid[0].0", "1"},
          {"tcp.grid[0].1", "2"},
          {"tcp.grid[1]", ""},
          {"tcp.grid[2].k", "\"v\""},
          {"tcp.apiTokens[0]", "********"}},
         [](const Config& c) { EXPECT_EQ(c.mqtt.password(), "hunter2-long-password"); }},
    };
    test::TempDir dir("tagsrvd-config");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("tagsrvd.conf");
        // Kept to compare with the file after loading; the loop over the rows further down has a
        // text of its own that hides this one.
        const std::string text = c.file.dump(2);
        writeFile(path, text);
        LogCapture log;
        Config config(path);
        EXPECT_TRUE(log.withPrefix("[Config] Configuration file ").empty()) << "the file exists";
        EXPECT_EQ(readFile(path), text) << "a file that loads is never rewritten";
        const Table table(log);
        // An empty expectation can stand for "no such row" without ambiguity, since a setting that
        // is an empty string is printed as two quote characters.
        for (const auto& [name, text] : c.rows) {
            const std::string* row = table.row(name);
            if (text.empty())
                EXPECT_EQ(row, nullptr) << name;
            else if (row == nullptr)
                ADD_FAILURE() << "no row " << name;
            else
                EXPECT_EQ(*row, text) << name;
        }
        // Every line as long as the widest name and text make it (at least 10 each), + 7.
        size_t kw = 10, vw = 10;
        // The 7 is "| ", " : " and " |". Widths follow the text as shown, so a masked password
        // counts as its 8 stars and not as its 21 characters; the line length does not give the
        // real length away.
        for (const auto& [name, text] : table.rows) {
            kw = std::max(kw, name.size());
            vw = std::max(vw, text.size());
        }
        for (const auto& l : table.lines)
            EXPECT_EQ(l.size(), kw + vw + 7) << l;
        for (const auto& m : log.messages())
            EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
        c.check(config);
    }
}

// One typo must not cost the operator the broker and key-server settings: a file that exists
// and does not load stays as it was, and the daemon runs on the defaults.
TEST(TagsrvdConfig, AFileThatDoesNotLoadIsLeftAsItIs)
{
    // Valid by itself, so what each case adds is the sole cause of its failure. The url differs
    // from the default, which makes a partly applied file visible.
    const std::string sections = R"("mqtt": {"url": "broker:1883"}, "rfid": {}, "tcp": {})";
    struct Case {
        const char* what;
        std::string text;
        // A part of the message, searched for anywhere in the error line.
        const char* error;
    } cases[] = {
        {"a trailing comma", "{" + sections + ",}", "parse_error.101"},
        {"a comment line", "// broker\n{" + sections + "}", "parse_error.101"},
        {"text after the value", "{" + sections + "} x", "parse_error.101"},
        {"an empty file", "", "unexpected end of input"},
        {"a missing section", R"({"mqtt": {"url": "broker:1883"}, "rfid": {}})", "cannot use update() with null"},
        {"a section that is no object", R"({"mqtt": {"url": "broker:1883"}, "rfid": {}, "tcp": 5})",
         "cannot use update() with number"},
        {"a top level that is no object", R"(["mqtt"])", "cannot use operator[] with a string argument with array"},
        {"null", "null", "cannot use update() with null"},
        {"invalid UTF-8", "{\"mqtt\": {\"url\": \"b\xff\"}, \"rfid\": {}, \"tcp\": {}}", "UTF-8"},
        {"nested beyond reason", "{" + sections + ", \"x\": " + std::string(200, '[') + std::string(200, ']') + "}",
         "nested deeper than 64 levels"},
        // Every key an accessor reads is checked at load, with its path: later it would end
        // the daemon half started.
        {"a nested object given in part", R"({"mqtt": {"url": "broker:1883"}, "rfid": {"samServer": {"password": "x"}}, "tcp": {}})",
         "rfid.samServer.broker missing"},
        {"tag types given in part", R"({"mqtt": {"url": "broker:1883"}, "rfid": {"tagTypes": {"highFreq": 3}}, "tcp": {}})",
         "rfid.tagTypes.lowFreq missing"},
        {"a key server given in part", R"({"mqtt": {"url": "broker:1883"}, "rfid": {"hsm": {"host": "h"}}, "tcp": {}})",
         "rfid.hsm.cert missing"},
        {"a string for a boolean", R"({"mqtt": {"enabled": "true"}, "rfid": {}, "tcp": {}})",
         "mqtt.enabled: type must be boolean, but is string"},
        {"a string for a number", R"({"mqtt": {"url": "broker:1883"}, "rfid": {"baudrate": "9600"}, "tcp": {}})",
         "rfid.baudrate: type must be number, but is string"},
        {"a number for a port text", R"({"mqtt": {"url": "broker:1883"}, "rfid": {}, "tcp": {"listen_port": "1415"}})",
         "tcp.listen_port: type must be number, but is string"},
        {"a template name that is no text", R"({"mqtt": {}, "rfid": {"cardTypes": {"ultralight": ["VornLUC", 5], "desfire": {}}}, "tcp": {}})",
         "rfid.cardTypes.ultralight[1]: type must be string, but is number"},
        {"a SAM server topic that is no text", R"({"mqtt": {}, "rfid": {"samServer": {"broker": "", "username": "", "password": "", "topics": "a"}}, "tcp": {}})",
         "rfid.samServer.topics: type must be array, but is string"},
    };
    test::TempDir dir("tagsrvd-config");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("tagsrvd.conf");
        writeFile(path, c.text);
        LogCapture log;
        Config config(path);
        const auto m = log.messages();
        // The loading line, the error and the fallback notice, in this order; ASSERT guards the
        // indexing.
        ASSERT_GE(m.size(), 3u);
        EXPECT_EQ(m[1].rfind("[Config] ERROR: Could not load JSON file : ", 0), 0u) << m[1];
        EXPECT_NE(m[1].find(c.error), std::string::npos) << m[1];
        EXPECT_EQ(m[2], "[Config] Using default values; the file '" + path + "' is left unchanged.");
        EXPECT_TRUE(log.withPrefix("[Config] Configuration file ").empty()) << "the file exists";
        EXPECT_EQ(readFile(path), c.text);
        EXPECT_EQ(config.document, defaults()) << "all or nothing: the mqtt section of the file is not used either";
        EXPECT_EQ(config.mqtt.url(), "localhost:1883");
        // The table is logged after a failed load too, and shows the defaults in use, not the
        // file's values.
        EXPECT_EQ(Table(log).lines.size(), 43u);
    }
}

// What is not a regular file is never read: a FIFO would hold start-up for a writer that never
// comes. Each is named in the error line, the defaults are used and the path is left as it was.
TEST(TagsrvdConfig, WhatIsNotARegularFileDoesNotLoad)
{
    test::TempDir dir("tagsrvd-config");
    struct Case {
        const char* what;
        std::string path;
        // An ASSERT in here leaves just the lambda, not the test. The order of the cases matters:
        // the link points to the FIFO that the first case has made.
        std::function<void(const std::string&)> make;
        const char* error;
    } cases[] = {
        {"a FIFO", dir.file("fifo.conf"), [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file"},
        {"a directory", dir.file("dir.conf"), [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         "not a regular file"},
        {"a link to a FIFO", dir.file("link.conf"),
         [&](const std::string& p) { ASSERT_EQ(::symlink(dir.file("fifo.conf").c_str(), p.c_str()), 0); },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(c.path);
        struct stat before {};
        // lstat looks at the link itself where stat would follow it to the FIFO. An equal mode and
        // inode afterwards show that the entry was neither changed nor replaced by a new file.
        ASSERT_EQ(::lstat(c.path.c_str(), &before), 0);
        LogCapture log;
        Config config(c.path); // returns: nothing waits for a writer
        EXPECT_TRUE(log.contains("[Config] ERROR: Could not load JSON file : '" + c.path + "': " + c.error));
        EXPECT_TRUE(log.contains("[Config] Using default values; the file '" + c.path + "' is left unchanged."));
        EXPECT_EQ(config.document, defaults());
        struct stat after {};
        ASSERT_EQ(::lstat(c.path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

// Saving fails in two ways here, by a missing folder and by a directory at the path. Neither one
// throws: the constructor still ends with the defaults in place, and saveToFile reports the
// failure by returning false and logging the system's error text.
TEST(TagsrvdConfig, AFileThatCannotBeWrittenIsAnError)
{
    test::TempDir dir("tagsrvd-config");
    LogCapture log;
    // Nothing exists at the path, and its folder does not either.
    Config config(dir.file("missing/tagsrvd.conf"));
    EXPECT_TRUE(log.contains("[Config] Configuration file '" + dir.file("missing/tagsrvd.conf")
                             + "' not found; creating it with the default values."));
    EXPECT_TRUE(log.contains("[Config] ERROR: Could not save JSON file : No such file or directory"));
    EXPECT_EQ(config.document, defaults());

    // A folder in the file's place: it exists, so the constructor leaves it alone; saving
    // over it fails with the system's text.
    log.clear();
    Config inPlace(dir.path());
    EXPECT_TRUE(log.contains("[Config] Using default values; the file '" + dir.path() + "' is left unchanged."));
    EXPECT_FALSE(inPlace.saveToFile(dir.path()));
    EXPECT_TRUE(log.contains("[Config] ERROR: Could not save JSON file : Is a directory"));
}
