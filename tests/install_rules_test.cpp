// "cmake --install" of the build at hand under a temporary prefix: each daemon in a folder of
// its own with its systemd unit naming that folder, the units accepted by systemd-analyze
// verify (skipped with a message where systemd-analyze is absent).
#include "support/Process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

bool executable(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

} // namespace

TEST(Install, DaemonsInTheirFoldersWithTheirUnits)
{
    test::TempDir prefix("vorn-install");
    std::string out;
    ASSERT_EQ(test::runCommand({"cmake", "--install", VORN_BINARY_DIR, "--prefix", prefix.path()}, &out), 0) << out;

    for (const std::string daemon : {"tagsrvd", "dispsrvd"}) {
        SCOPED_TRACE(daemon);
        const std::string folder = prefix.file(daemon);
        EXPECT_TRUE(executable(folder + "/" + daemon));
        const std::string unit = test::readFile(prefix.file("lib/systemd/system/" + daemon + ".service"));
        ASSERT_FALSE(unit.empty());
        EXPECT_NE(unit.find("\nWorkingDirectory=" + folder + "\n"), std::string::npos) << unit;
        EXPECT_NE(unit.find("\nExecStart=" + folder + "/" + daemon), std::string::npos) << unit;
        EXPECT_NE(unit.find("\nSyslogIdentifier=" + daemon + "\n"), std::string::npos) << unit;
        EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
        EXPECT_NE(unit.find("After=network-online.target mosquitto.service"), std::string::npos) << unit;
        EXPECT_EQ(unit.find('@'), std::string::npos) << "every placeholder filled in:\n" << unit;
    }
    EXPECT_TRUE(std::filesystem::exists(prefix.file("share/doc/vorn/docs/mqtt-api.md")));

    if (test::runCommand({"sh", "-c", "command -v systemd-analyze"}) != 0) {
        std::cout << "[ skipped  ] systemd-analyze is not installed: the units are not verified\n";
        return;
    }
    ASSERT_EQ(test::runCommand({"systemd-analyze", "verify", prefix.file("lib/systemd/system/tagsrvd.service"),
                                prefix.file("lib/systemd/system/dispsrvd.service")},
                               &out),
              0)
        << out;
    EXPECT_EQ(out, "") << "no warning";
}
