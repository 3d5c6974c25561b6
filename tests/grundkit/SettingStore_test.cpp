/*
 * Runs SettingStore against real files and compares results exactly: JSON text, SQLite rows, log
 * lines, exception ids and the files left on disk. The fixture gives a test its own temporary
 * directory, and its helpers write input files, read results back and list what remains. Data
 * usually travels from set(), operator[] or fromJson() into slash-separated keys, out through a
 * save, and back through a load into a second store. Expected values pin the type tag as well as
 * the text, because "5" and 5 are different settings. Several tests rely on earlier steps in the
 * same body, such as a file that a later save must replace or keep.
 */
#include "SettingStore.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using json = nlohmann::json;
namespace fs = std::filesystem;

// GoogleTest finds this by argument-dependent lookup, so it stays outside the unnamed namespace
// below. The tag is printed because two values can differ by type alone: the text "5" and the
// number 5 would otherwise look identical in a failure.
void PrintTo(const Variant& v, std::ostream* os)
{
    *os << "'" << v.toString() << "' (tag " << static_cast<int>(v.type()) << ")";
}

namespace {

// GoogleTest builds a new fixture object for a test, so files written by one test cannot be seen
// by another.
class SettingStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "settings-XXXXXX").string();
        // mkdtemp() replaces the trailing XXXXXX in place, hence the writable buffer. The name is
        // copied to dir only after the directory exists.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (fs::path(dir) / name).string(); }

    // A file that cannot be opened reads as an empty string, so comparing with non-empty text also
    // proves that the file exists.
    static std::string read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void write(const std::string& file, const std::string& text)
    {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the caller goes on. Existing content is truncated.
        std::ofstream(file, std::ios::binary) << text;
    }
    // Includes stray temporaries, which is how tests prove that a save cleaned up. Sorted because
    // directory_iterator promises no order.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir;
};

// A store with the defaults a subclass would set in its constructor.
class Defaults : public SettingStore {
public:
    Defaults()
    {
        set("url", Variant("127.0.0.1:1883"));
        set("keepAliveSec", Variant(20));
    }
};

// Flattens a store in the order keys() gives, so comparing with a literal list checks key order,
// text and tag together.
std::vector<std::pair<std::string, Variant>> entriesOf(const SettingStore& s)
{
    std::vector<std::pair<std::string, Variant>> out;
    for (const auto& k : s.keys())
        out.emplace_back(k, s.get(k));
    return out;
}

} // namespace

TEST_F(SettingStoreTest, LoadingMergesOverDefaults)
{
    // The file lacks "url", so that default has to survive, while "keepAliveSec" is in both and
    // the file has to win.
    write(path("s.json"), R"({"keepAliveSec": 60, "extra": true, "log": {"payload": false}})");
    Defaults s;
    ASSERT_TRUE(s.load(path("s.json")));
    EXPECT_EQ(s.get("url"), Variant("127.0.0.1:1883"));
    // The tag changes too: the default was built from the int 20, but a non-negative JSON integer
    // arrives as UInt.
    EXPECT_EQ(s.get("keepAliveSec"), Variant("60", Variant::UInt));
    EXPECT_EQ(s.get("extra"), Variant("true", Variant::Bool));
    EXPECT_EQ(s.get("log/payload"), Variant("false", Variant::Bool));

    ASSERT_TRUE(s.save(path("s.json")));
    // Saving writes the merged state, including the default "url" that the file never had. Both
    // sides are parsed so that layout does not matter here.
    EXPECT_EQ(json::parse(read(path("s.json"))),
              json::parse(R"({"extra":true,"keepAliveSec":60,"log":{"payload":false},"url":"127.0.0.1:1883"})"));
}

TEST_F(SettingStoreTest, FromJsonRules)
{
    struct Case {
        const char* json;
        std::vector<std::pair<std::string, Variant>> entries;
    };
    // The store starts with keep=1, which shows what is merged and what is overwritten. List
    // elements become index keys, so [3,1,2] gives list/0=3, list/1=1, list/2=2. A top-level null
    // changes nothing, but a null member overwrites: "keep" becomes a null Variant. A bare scalar
    // lands under the empty key, and empty objects or arrays leave no entry at all. Numbers are
    // tagged by form: 5 is UInt, -3 is Int, 0.25 is Double.
    const Case cases[] = {
        {R"({"list":[3,1,2]})",
         {{"keep", Variant(1)},
          {"list/0", Variant("3", Variant::UInt)},
          {"list/1", Variant("1", Variant::UInt)},
          {"list/2", Variant("2", Variant::UInt)}}},
        {"[5,6]", {{"0", Variant("5", Variant::UInt)}, {"1", Variant("6", Variant::UInt)}, {"keep", Variant(1)}}},
        {"null", {{"keep", Variant(1)}}},
        {R"({"keep":null,"n":-3,"d":0.25})",
         {{"d", Variant("0.25", Variant::Double)}, {"keep", Variant()}, {"n", Variant("-3", Variant::Int)}}},
        {R"("x")", {{"", Variant("x")}, {"keep", Variant(1)}}},
        {R"({"e":{},"f":[]})", {{"keep", Variant(1)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        SettingStore s;
        s.set("keep", Variant(1));
        SettingStore& r = s.fromJson(json::parse(c.json));
        // fromJson() returns the store itself, so calls can be chained.
        EXPECT_EQ(&r, &s);
        EXPECT_EQ(entriesOf(s), c.entries);
    }
}

TEST_F(SettingStoreTest, ToJsonAppendsInNumericOrder)
{
    struct Case {
        std::vector<std::pair<std::string, Variant>> entries;
        const char* json;
    };
    // Numeric key parts below a group become array elements in numeric order: x/0, x/2, x/10 gives
    // [0,2,10], where text order would put 10 before 2. The index only orders, so x/0 and x/5 make
    // two elements without a gap. Signed indices and ones too big for 32 bits still count as
    // numbers. At the top level, "0" and "1" stay object keys. The empty part in "a//b" is
    // dropped, and string text holding a JSON object is written as that object.
    const Case cases[] = {
        {{}, "null"},
        {{{"x/2", Variant(2)}, {"x/10", Variant(10)}, {"x/0", Variant(0)}}, R"({"x":[0,2,10]})"},
        {{{"x/0", Variant("a")}, {"x/5", Variant("b")}}, R"({"x":["a","b"]})"},
        {{{"0", Variant(5)}, {"1", Variant(6)}}, R"({"0":5,"1":6})"},
        {{{"_size", Variant(1)}, {"a/_size", Variant(2)}}, R"({"_size":1,"a":{"_size":2}})"},
        {{{"a//b", Variant(1)}, {"t", Variant(R"({"in":[1]})")}}, R"({"a":{"b":1},"t":{"in":[1]}})"},
        {{{"x", Variant("[7]", Variant::Map)}, {"x/0", Variant(8)}}, R"({"x":[7,8]})"},
        {{{"x/-1", Variant(1)}, {"x/+0", Variant(2)}, {"x/99999999999", Variant(3)}}, R"({"x":[1,2,3]})"},
    };
    for (const auto& c : cases) {
        SettingStore s;
        for (const auto& [k, v] : c.entries)
            s[k] = v; // stored as it is, a Map value too
        EXPECT_EQ(s.toJson().dump(), c.json);
    }

    // Eleven elements keep their order through a save and a load.
    json eleven = json::parse(R"({"list":[10,9,8,7,6,5,4,3,2,1,0]})");
    // Eleven is the shortest list that text sorting would break, since index 10 would then fall
    // between 1 and 2.
    SettingStore s;
    s.fromJson(eleven);
    ASSERT_TRUE(s.saveJSON(path("l.json")));
    SettingStore back;
    ASSERT_TRUE(back.loadJSON(path("l.json")));
    EXPECT_EQ(back.toJson(), eleven);
}

TEST_F(SettingStoreTest, ToJsonRefusesWhatItCannotWrite)
{
    // Expects toJson() to throw a type_error with this id and full message, and fails if it
    // returns normally.
    auto typeError = [](SettingStore& s, int id, const std::string& message) {
        try {
            s.toJson();
            ADD_FAILURE() << "no type error";
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, id);
            EXPECT_EQ(std::string(e.what()), "[json.exception.type_error." + std::to_string(id) + "] " + message);
        }
    };
    SettingStore arrays;
    arrays.set("m", Variant(R"({"list":[1,2]})", Variant::Map)); // brings "m/list/_size"
    // The numeric keys have already made m/list an array, so the text part "_size" cannot index
    // it.
    typeError(arrays, 305, "cannot use operator[] with a string argument with array");

    SettingStore leaf;
    // "x" already holds the number 1 when "x/0" asks to append to it, and a number cannot take
    // elements.
    leaf.set("x", Variant(1));
    leaf.set("x/0", Variant(2));
    typeError(leaf, 308, "cannot use push_back() with number");

    SettingStore bad;
    // The text opens like a JSON object, so it is parsed during conversion, and the parse error
    // reaches callers of toJson() and saveJSON() alike.
    bad.set("t", Variant("{oops"));
    EXPECT_THROW(bad.toJson(), json::parse_error);
    EXPECT_THROW(bad.saveJSON(path("never.json")), json::parse_error);
    SettingStore latin1;
    // The single byte 0xFC is not valid UTF-8. The JSON library rejects it when the text is
    // dumped, with type_error 316.
    latin1.set("name", Variant("M\xfcller"));
    try {
        latin1.saveJSON(path("never.json"));
        ADD_FAILURE() << "invalid UTF-8 written";
    } catch (const json::type_error& e) {
        EXPECT_EQ(e.id, 316);
    }
    // The exceptions came before anything was left on disk: neither never.json nor a temporary
    // exists.
    EXPECT_TRUE(files().empty());

    // Arrays of objects are outside the settings model: a load followed by a save must not
    // turn them into different data.
    const std::string rows = R"({"rows":[{"name":"a"},{"name":"b"}]})";
    write(path("rows.json"), rows);
    SettingStore r;
    // Loading works, and the fields are reachable by path as rows/0/name and rows/1/name. Only the
    // way back is refused, with an exception that leaves the file as it was.
    ASSERT_TRUE(r.loadJSON(path("rows.json")));
    EXPECT_EQ(r.get("rows/1/name"), Variant("b"));
    EXPECT_THROW(r.toJson(), std::invalid_argument);
    EXPECT_THROW(r.saveJSON(path("rows.json")), std::invalid_argument);
    EXPECT_EQ(read(path("rows.json")), rows);
}

TEST_F(SettingStoreTest, SaveJsonWritesIndentedTextAndReplacesTheFile)
{
    SettingStore s;
    s.set("b", Variant(true));
    s.set("a/x", Variant("ä"));
    s.set("list/0", Variant(1));
    s.set("list/1", Variant(2.5));
    // The old content is longer than the new text, so a save that overwrote without truncating
    // would leave a tail of x characters.
    write(path("s.json"), std::string(500, 'x'));
    ASSERT_TRUE(s.saveJSON(path("s.json")));
    EXPECT_EQ(read(path("s.json")),
              "{\n    \"a\": {\n        \"x\": \"ä\"\n    },\n    \"b\": true,\n    \"list\": [\n        1,\n"
              "        2.5\n    ]\n}");
    EXPECT_EQ(files(), std::vector<std::string>{"s.json"}); // no temporary left behind

    // A store without entries is written as null, not {}. Loading that null adds nothing, so "k"
    // is still the only key afterwards.
    SettingStore empty;
    ASSERT_TRUE(empty.saveJSON(path("empty.json")));
    EXPECT_EQ(read(path("empty.json")), "null");
    SettingStore loaded;
    loaded.set("k", Variant(1));
    ASSERT_TRUE(loaded.loadJSON(path("empty.json")));
    EXPECT_EQ(loaded.keys(), std::vector<std::string>{"k"});
}

TEST_F(SettingStoreTest, SaveJsonModes)
{
    // The umask decides the mode of new files: 0666 without the 022 bits gives 0644. It belongs to
    // the whole process, so the old value is put back below.
    mode_t old = umask(022);
    SettingStore s;
    s.set("a", Variant(1));
    ASSERT_TRUE(s.saveJSON(path("new.json")));
    struct stat st;
    ASSERT_EQ(stat(path("new.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    write(path("private.json"), "{}");
    // Rewriting must not widen access. With this umask a newly created file would get 0644, so
    // 0600 shows that the mode was carried over from the existing file.
    chmod(path("private.json").c_str(), 0600);
    ASSERT_TRUE(s.saveJSON(path("private.json")));
    ASSERT_EQ(stat(path("private.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A link stays a link; the file it names is rewritten.
    fs::create_symlink(path("private.json"), path("link.json"));
    s.set("b", Variant(2));
    ASSERT_TRUE(s.saveJSON(path("link.json")));
    EXPECT_TRUE(fs::is_symlink(path("link.json")));
    EXPECT_EQ(json::parse(read(path("private.json"))), json::parse(R"({"a":1,"b":2})"));
    umask(old);

    // What is not a regular file is written in place, never replaced.
    ASSERT_TRUE(s.saveJSON("/dev/null"));
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(SettingStoreTest, SaveJsonErrors)
{
    LogCapture log;
    SettingStore s;
    s.set("a", Variant(1));
    const std::string missing = path("no/such/dir.json");
    // The parent directory does not exist. This is reported by a false return and one log line
    // with the system's error text, not by an exception.
    EXPECT_FALSE(s.saveJSON(missing));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[Settings] saveJSON(): could not open file '" + missing +
                                                       "': No such file or directory."});
}

// A failing or partial write must leave the previous settings untouched. The file size
// limit works for root too, where permission tricks do not.
TEST_F(SettingStoreTest, FailedWritesKeepThePreviousFile)
{
    const std::string file = path("s.json");
    const std::string previous = R"({"old": "settings that must survive"})";
    struct Case {
        rlim_t limit;
        std::string line;
    };
    SettingStore s;
    s.set("key", Variant(std::string(100, 'v')));
    // The expected message needs the length of the text that saveJSON() writes, which is indented
    // by four. Here it is 117 bytes: 14 before the value, 100 for the value and 3 after it, so the
    // second case reports 10/117.
    const size_t size = s.toJson().dump(4).size();
    // With a limit of 0 the write fails outright; with 10 the first ten bytes are accepted and the
    // write comes back short. The two outcomes have separate messages.
    const Case cases[] = {
        {0, "[Settings] saveJSON(): could not write in file '" + file + "': File too large"},
        {10, "[Settings] saveJSON(): partial write in file '" + file + "': 10/" + std::to_string(size)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        write(file, previous);
        // The limit is set in a child process because it applies to the whole process, and an
        // unprivileged process cannot raise a lowered hard limit again.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Exceeding the limit raises SIGXFSZ, which ends the process by default. When ignored,
            // the write fails with EFBIG instead and saveJSON() can report it.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = {c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &lim);
            LogCapture log;
            bool saved = s.saveJSON(file);
            // _exit() skips the fixture's TearDown, which would delete the directory the parent
            // still has to inspect. The exit status carries the child's verdict, since its test
            // failures would not reach the parent.
            _exit(!saved && log.messages() == std::vector<std::string>{c.line} ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // WIFEXITED separates a normal exit from death by a signal, for which the exit status
        // means nothing.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(read(file), previous);
        EXPECT_EQ(files(), std::vector<std::string>{"s.json"});
    }
}

TEST_F(SettingStoreTest, LoadJson)
{
    LogCapture log;
    SettingStore s;
    s.set("k", Variant(1));
    // A file that cannot be opened gives false and a log line, whereas malformed content below
    // throws parse_error.
    EXPECT_FALSE(s.loadJSON(path("missing.json")));
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"[Settings] loadJSON(): could not open file '" + path("missing.json") + "'."});

    write(path("empty.json"), "");
    EXPECT_THROW(s.loadJSON(path("empty.json")), json::parse_error);
    write(path("bad.json"), R"({"a": 1, "b": })");
    EXPECT_THROW(s.loadJSON(path("bad.json")), json::parse_error);
    write(path("comment.json"), "/* c */ {\"a\": 1}");
    EXPECT_THROW(s.loadJSON(path("comment.json")), json::parse_error);
    // Nothing was taken from the broken files, not even "a" in bad.json, which stands before the
    // syntax error.
    EXPECT_EQ(s.keys(), std::vector<std::string>{"k"});

    // Reading stops after the first complete JSON value, so the text behind it is ignored and "b"
    // never arrives.
    write(path("trailing.json"), R"({"a": 1} and then {"b": 2} garbage)");
    EXPECT_TRUE(s.loadJSON(path("trailing.json")));
    EXPECT_EQ(s.keys(), (std::vector<std::string>{"a", "k"}));
}

TEST_F(SettingStoreTest, FileTypeByExtension)
{
    SettingStore s;
    s.set("a", Variant("5"));
    struct Case {
        const char* name;
        bool sqlite;
        bool json;
    };
    // The choice is case-sensitive, as s.JSON is not recognised. "s.dbjson" counts as SQLite
    // although it ends in json, and ".json" inside a directory name does not count.
    const Case cases[] = {
        {"s.sqlite3", true, false}, {"s.db", true, false},    {"s.dbjson", true, false},
        {"s.json", false, true},    {"s.conf", false, false}, {"s.JSON", false, false},
        {"noext", false, false},    {"d.json.d/x", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const std::string file = path(c.name);
        EXPECT_EQ(s.save(file), c.sqlite || c.json);
        SettingStore back;
        EXPECT_EQ(back.load(file), c.sqlite || c.json);
        if (c.sqlite) {
            EXPECT_EQ(read(file).substr(0, 15), "SQLite format 3");
        }
        if (c.json) {
            EXPECT_EQ(read(file), "{\n    \"a\": \"5\"\n}");
        }
        // An unknown type is refused quietly: save() and load() return false, nothing is logged
        // and no file is created.
        if (!c.sqlite && !c.json) {
            EXPECT_TRUE(log.messages().empty());
            EXPECT_FALSE(fs::exists(file));
        }
    }
    // An explicit type wins over the extension.
    EXPECT_TRUE(s.save(path("plain.txt"), SettingStore::Json));
    EXPECT_EQ(read(path("plain.txt")), "{\n    \"a\": \"5\"\n}");
    EXPECT_TRUE(s.save(path("plain.json"), SettingStore::Sqlite));
    SettingStore back;
    // The type must be given again when loading, since the name alone would select JSON.
    EXPECT_TRUE(back.load(path("plain.json"), SettingStore::Sqlite));
    EXPECT_EQ(back.get("a"), Variant("5"));
}

TEST_F(SettingStoreTest, MapsAndEntries)
{
    SettingStore s;
    s.set("a", Variant(1));
    s.set("b", Variant(2));
    // fromMap() overwrites and merge() only fills gaps. So b goes from 2 to 3 and c is added, then
    // a stays 1 despite the offered 9 and d is added.
    s.fromMap(VariantMap({{"b", Variant(3)}, {"c", Variant(4)}}));
    s.merge(VariantMap({{"a", Variant(9)}, {"d", Variant(5)}}));
    EXPECT_EQ(s.toMap(), VariantMap({{"a", Variant(1)}, {"b", Variant(3)}, {"c", Variant(4)}, {"d", Variant(5)}}));

    s.set("log", Variant(R"({"payload":true})", Variant::Map));
    // Setting a Map stores its members under log/..., and get("log") assembles them into a Map
    // again. There is no entry named "log" itself, so exists() is false for it.
    EXPECT_EQ(s.get("log"), Variant(R"({"payload":true})", Variant::Map));
    EXPECT_TRUE(s.exists("log/payload"));
    EXPECT_FALSE(s.exists("log"));
    // Like std::map, operator[] inserts a null value for an unknown key, so merely reading through
    // it creates the entry.
    EXPECT_TRUE(s["new"].isNull());
    EXPECT_TRUE(s.exists("new"));

    SettingStore copy = s;
    copy.set("a", Variant(0));
    EXPECT_EQ(s.get("a"), Variant(1));

    // Loading from Entries replaces the whole content, unlike loading from a file, which merges.
    s.load(SettingStore::Entries{{"only", Variant("x")}});
    EXPECT_EQ(s.keys(), std::vector<std::string>{"only"});
}

TEST_F(SettingStoreTest, PrintLogsATableAndHidesPasswords)
{
    LogCapture log;
    // Even an empty store prints its header and borders. Both columns start ten characters wide,
    // which gives twelve dashes with the padding.
    SettingStore().print();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[Settings] +------------+------------+",
                                  "[Settings] | SETTING    | VALUE      |",
                                  "[Settings] +------------+------------+",
                                  "[Settings] +------------+------------+",
                              }));
    for (const auto& l : log.lines())
        EXPECT_EQ(l.priority, 6); // LOG_INFO

    log.clear();
    SettingStore s;
    // The value has 24 characters, yet the value column keeps its minimum width and the mask has
    // eight stars, so the table does not reveal the length.
    s.set("mqtt/password", Variant("a-very-long-secret-value"));
    s.set("pass", Variant("s3cret"));
    // The %d must appear literally, which shows that values are not used as a format string.
    s.set("username", Variant("user%d"));
    // An empty password is shown as blank rather than masked, so the log tells an unset one from a
    // set one.
    s.set("empty/password", Variant(""));
    s.print();
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[Settings] +----------------+------------+",
                                  "[Settings] | SETTING        | VALUE      |",
                                  "[Settings] +----------------+------------+",
                                  "[Settings] | empty/password :            |",
                                  "[Settings] | mqtt/password  : ********   |",
                                  "[Settings] | pass           : ********   |",
                                  "[Settings] | username       : user%d     |",
                                  "[Settings] +----------------+------------+",
                              }));
}

TEST_F(SettingStoreTest, PrintMasksEveryKeyNamedLikeASecretInTheLogOnly)
{
    SettingStore s;
    // The flag says whether the value must be masked. Matching ignores case and looks beyond the
    // last key part, as "keys/0" is masked; yet "tls/keyStore" is not, although it contains "key".
    const std::pair<const char*, bool> keys[] = {
        {"mqtt/Password", true}, {"tls/privateKeyPassword", true}, {"ftp/pwd", true},
        {"server/secret", true}, {"api/token", true},               {"sam/unlockKey", true},
        {"keys/0", true},        {"tls/keyStore", false},           {"username", false},
    };
    for (const auto& [key, secret] : keys)
        s.set(key, Variant(std::string("value-of-") + key));
    LogCapture log;
    s.print();
    for (const auto& [key, secret] : keys) {
        const std::string value = std::string("value-of-") + key;
        bool row = false;
        for (const auto& m : log.messages()) {
            // The cell border and the trailing space make this match the whole key rather than
            // part of another row.
            if (m.find("| " + std::string(key) + " ") == std::string::npos)
                continue;
            row = true;
            EXPECT_EQ(m.find(value) == std::string::npos, secret) << m;
            // For a secret the mask must stand directly at the first " : " separator. For other
            // keys the mask must be absent, so both sides are npos.
            EXPECT_EQ(m.find(" : ********"), secret ? m.find(" : ") : std::string::npos) << m;
        }
        // Without this, a key missing from the table would skip the checks above and pass
        // unnoticed.
        EXPECT_TRUE(row) << key;
        // Masked in the log only: the store and its file keep the value.
        EXPECT_EQ(s.get(key).toString(), value);
    }
    ASSERT_TRUE(s.save(path("s.json"), SettingStore::Json));
    std::ifstream in(path("s.json"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("value-of-mqtt/Password"), std::string::npos);
}

namespace {

// Runs a command and returns its standard output.
std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose() waits for the command to end, so a database changed by it is complete when run()
    // returns.
    pclose(p);
    return out;
}

} // namespace

TEST_F(SettingStoreTest, SqliteKeepsTextAndTagExactly)
{
    const std::string injection = "a'); DROP TABLE settings; --";
    SettingStore s;
    s.set("five", Variant("5"));
    s.set("int", Variant(-5));
    // This exceeds the signed 64-bit range of an SQLite INTEGER, so it survives only because
    // values are stored as text.
    s.set("uint", Variant(ULONG_MAX));
    s.set("null", Variant());
    s.set("empty", Variant(""));
    s.set("odd", Variant("t", static_cast<Variant::Type>(42)));
    s.set("map", Variant("{\"a\":1}", Variant::Map)); // expands into map/a
    s.set(injection, Variant("it's; \"quoted\""));
    // The explicit length keeps the zero byte, at which a plain literal would end. This key is
    // left out of the query below and compared after loading instead.
    s.set("nul", Variant(std::string("a\0b", 3)));
    s.set("utf8", Variant("ä"));
    const std::string db = path("settings.db");
    ASSERT_TRUE(s.save(db));

    EXPECT_EQ(run("sqlite3 '" + db + "' '.schema settings'"),
              "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER);\n");
    // Reading through the sqlite3 tool checks the stored form independently of loadSQLite(). The
    // type column pins the numeric tags that existing databases depend on: 0 null, 1 text, 2 Int,
    // 3 UInt.
    EXPECT_EQ(run("sqlite3 -separator '|' '" + db +
                  "' \"SELECT key, value, type, typeof(type) FROM settings WHERE key NOT IN ('nul') ORDER BY key\""),
              injection + "|it's; \"quoted\"|1|integer\n"
                          "empty||1|integer\n"
                          "five|5|1|integer\n"
                          "int|-5|2|integer\n"
                          "map/a|1|3|integer\n"
                          "null||0|integer\n"
                          "odd|t|42|integer\n"
                          "uint|18446744073709551615|3|integer\n"
                          "utf8|ä|1|integer\n");

    SettingStore back;
    // The target is not empty: "default" is missing from the database and must remain, while
    // "five" changes from the number 5 to the text "5".
    back.set("default", Variant(true));
    back.set("five", Variant(5));
    ASSERT_TRUE(back.load(db));
    std::vector<std::string> keys = s.keys();
    keys.push_back("default");
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(back.keys(), keys);
    for (const auto& k : s.keys())
        EXPECT_EQ(back.get(k), s.get(k)) << k;

    // Saving again replaces the table as a whole.
    SettingStore small;
    // The rows of the first save must vanish, so a removed setting cannot return on the next load.
    small.set("only", Variant(1));
    ASSERT_TRUE(small.saveSQLite(db));
    SettingStore reread;
    ASSERT_TRUE(reread.loadSQLite(db));
    EXPECT_EQ(reread.keys(), std::vector<std::string>{"only"});

    // Rows written by others: NULL key and value read as empty text.
    run("sqlite3 '" + db + "' \"INSERT INTO settings VALUES (NULL, NULL, 1)\"");
    // SQLite accepts NULL in a TEXT primary key, so such a row can exist.
    ASSERT_TRUE(reread.loadSQLite(db));
    EXPECT_EQ(reread.get(""), Variant(""));
}

TEST_F(SettingStoreTest, SqliteSaveWaitsForALockedDatabaseThenKeepsTheOldTable)
{
    const std::string db = path("locked.sqlite");
    SettingStore old;
    old.set("old", Variant(1));
    ASSERT_TRUE(old.saveSQLite(db));

    const std::string release = path("release");
    // A separate process holds an exclusive transaction. isolation_level=None stops Python from
    // managing transactions itself, and the 60-second deadline ends the process even if the
    // release file is never created.
    FILE* locker = popen(("/usr/bin/python3 -c '"
                          "import sqlite3, sys, os, time\n"
                          "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                          "c.execute(\"BEGIN EXCLUSIVE\")\n"
                          "print(\"locked\", flush=True)\n"
                          "deadline = time.time() + 60\n"
                          "while not os.path.exists(sys.argv[2]) and time.time() < deadline: time.sleep(0.02)\n"
                          "c.execute(\"ROLLBACK\")' '" +
                          db + "' '" + release + "'")
                             .c_str(),
                         "r");
    ASSERT_NE(locker, nullptr);
    char line[32] = {};
    // Blocks until the lock is really held. The script flushes its output because text sent to a
    // pipe would otherwise stay in its buffer.
    ASSERT_NE(fgets(line, sizeof line, locker), nullptr);
    ASSERT_STREQ(line, "locked\n");

    LogCapture log;
    SettingStore s;
    s.set("new", Variant(2));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.saveSQLite(db));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The file's existence tells the locker to roll back. pclose() then waits for it to exit, so
    // the load below does not meet the lock.
    write(release, "");
    pclose(locker);

    // The lower bound sits just under two seconds to tolerate timer rounding; the upper one is
    // wide for slow machines.
    EXPECT_GE(waited, 1.99);  // the 2 s busy time-out
    EXPECT_LT(waited, 20.0);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[Settings] saveSQLite(): database is locked"});
    SettingStore back;
    ASSERT_TRUE(back.loadSQLite(db));
    EXPECT_EQ(back.keys(), std::vector<std::string>{"old"});
}

TEST_F(SettingStoreTest, SqliteFailures)
{
    std::string noise;
    // The bytes are computed, so each run gets the same file. The first is 13, which already
    // differs from the "S" that starts an SQLite header.
    for (int i = 0; i < 4096; ++i)
        noise.push_back(static_cast<char>((i * 7919 + 13) & 0xFF));
    write(path("noise.db"), noise);
    run("sqlite3 '" + path("other.db") + "' 'CREATE TABLE other (x)'");
    run("sqlite3 '" + path("short.db") + "' \"CREATE TABLE settings (key, value); INSERT INTO settings VALUES ('k', 'v')\"");

    struct Case {
        std::string file;
        bool save;
        std::string line;
    };
    // The files fail at different stages: opening, recognising the format, finding the table, and
    // reading a third column that short.db lacks. SQLite's own message follows the name of the
    // failing method.
    const Case cases[] = {
        {path("noise.db"), false, "[Settings] loadSQLite(): file is not a database"},
        {path("noise.db"), true, "[Settings] saveSQLite(): file is not a database"},
        {path("other.db"), false, "[Settings] loadSQLite(): no such table: settings"},
        {path("short.db"), false, "[Settings] loadSQLite(): Column index out of range."},
        {path("missing.db"), false, "[Settings] loadSQLite(): unable to open database file"},
        {path("no/dir.db"), true, "[Settings] saveSQLite(): unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        SettingStore s;
        s.set("keep", Variant(1));
        EXPECT_FALSE(c.save ? s.saveSQLite(c.file) : s.loadSQLite(c.file));
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
        // A failed load neither clears the store nor adds to it.
        EXPECT_EQ(s.keys(), std::vector<std::string>{"keep"});
    }
    EXPECT_FALSE(fs::exists(path("missing.db"))); // read-only open creates nothing
    // The failed save did not overwrite a file that is not a database.
    EXPECT_EQ(read(path("noise.db")), noise);
}
