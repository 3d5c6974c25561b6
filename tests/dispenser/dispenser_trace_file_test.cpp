// The byte trace file of the dispenser's link: rotated past its bound, two files at most, and
// a failing disk ends the trace with one log line instead of failing the link.
#include "dispenser/TraceFile.h"
#include "support/LogCapture.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

using vorn::Quillomat::Dispensers::TraceFile;
namespace fs = std::filesystem;

namespace {

const std::string Stopped = "[EltraSistemi::ELS10091::Driver] Byte trace stopped: ";

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `text` as the link does: through the stream, flushed.
void trace(FILE* file, const std::string& text)
{
    std::fputs(text.c_str(), file);
    std::fflush(file);
}

size_t filesIn(const std::string& dir)
{
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class TraceFileTest : public ::testing::Test {
protected:
    void SetUp() override { TraceFile::setLimit(16); }
    void TearDown() override { TraceFile::setLimit(TraceFile::DefaultLimit); }

    LogCapture logs;
    test::TempDir dir { "trace" };
    std::string path = dir.file("libelx-debug.log");
};

} // namespace

TEST_F(TraceFileTest, RotatesPastTheBoundKeepingOneOlderFile)
{
    std::ofstream(path) << "kept from before|";
    TraceFile t(path);
    ASSERT_NE(t.file(), nullptr);

    // Appended to; below the bound nothing moves.
    FILE* f = t.check();
    EXPECT_EQ(f, t.file());
    // 17 bytes already: the next check rotates.
    f = t.check();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(contents(t.rotatedPath()), "kept from before|");
    EXPECT_EQ(contents(path), "");

    trace(f, "0123456789");
    EXPECT_EQ(t.check(), f); // 10 < 16
    trace(f, "abcdefgh");
    FILE* g = t.check(); // 18: rotated again, the older .1 replaced
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(contents(t.rotatedPath()), "0123456789abcdefgh");
    EXPECT_EQ(contents(path), "");
    trace(g, "next");
    EXPECT_EQ(contents(path), "next");
    EXPECT_EQ(filesIn(dir.path()), 2u);
    EXPECT_TRUE(logs.messages().empty());

    // A bound changed meanwhile counts from the next check on.
    TraceFile::setLimit(4);
    ASSERT_NE(t.check(), nullptr);
    EXPECT_EQ(contents(t.rotatedPath()), "next");
}

TEST_F(TraceFileTest, FailuresEndTheTraceWithOneLine)
{
    struct Case {
        const char* name;
        std::function<std::string()> setup; // the trace's path
        bool opens;
        std::string line;
    };
    const Case cases[] = {
        // A full disk: the stream's writes fail.
        { "write", [] { return std::string("/dev/full"); }, true, Stopped + "writing /dev/full failed" },
        // The older file's name is taken by a folder that is not empty: the rename fails and
        // the trace is left as it was.
        { "rename",
          [&] {
              fs::create_directories(path + ".1/inside");
              std::ofstream(path) << "0123456789abcdefgh";
              return path;
          },
          true, Stopped + "renaming " + path + " failed: Is a directory" },
        { "open", [&] { return dir.file("missing/libelx-debug.log"); }, false,
          Stopped + "opening " + dir.file("missing/libelx-debug.log") + " failed: No such file or directory" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        TraceFile t(c.setup());
        EXPECT_EQ(t.file() != nullptr, c.opens);
        if (t.file() && t.path() == "/dev/full")
            trace(t.file(), std::string(64, 'x'));
        EXPECT_EQ(t.check(), nullptr);
        EXPECT_EQ(t.check(), nullptr);
        EXPECT_EQ(logs.messages(), std::vector<std::string> { c.line });
    }
    EXPECT_EQ(contents(path), "0123456789abcdefgh");
}
