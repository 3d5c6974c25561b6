#pragma once
// SAMs in the simulated reader for the tests of the SAM wrapper and the SAM manager: the
// reader facade over the in-process front end, the SAM images the tests share, a working
// directory of its own ("ks.dat" and "SAMstatuses" live there) and a child process for cases
// that need the process-wide state of a fresh start.

#include "String.h"
#include "nfc/NFCReader.h"
#include "rfid/DeploymentKeys.h"
#include "sim/mifaresam/MifareSamModel.h"
#include "sim/twn4/CoreDriver.h"
#include "sim/twn4/ReaderCore.h"
#include "sim/zqsam/ZQSam.h"
#include "support/Process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace SamTesting {

// Key values of the images: the unlock key in entry 2 (AES-128, SET 0x2400: may LockUnlock)
// and the master key in entry 0 (AES-128), which may change KUC entries 12 to 15.
inline const std::string UnlockKeyHex = "00112233445566778899AABBCCDDEEFF";
inline const std::string MasterKeyHex = "F0E1D2C3B4A5968778695A4B3C2D1E0F";
constexpr int UnlockEntry = 2;
constexpr int AES128 = 0x2000, UnlockBit = 0x0400;

// The four KUC limits that hold a template name (NUL-padded to 16, first character lowest).
inline nlohmann::json templateKucs(const std::string& name)
{
    std::string padded = name;
    padded.resize(16, '\0');
    nlohmann::json kucs = nlohmann::json::array();
    for (int i = 0; i < 4; ++i) {
        uint32_t limit = 0;
        for (int b = 0; b < 4; ++b) limit |= uint32_t(static_cast<uint8_t>(padded[i * 4 + b])) << (8 * b);
        kucs.push_back({{"no", 12 + i}, {"limit", limit}, {"kce", 0}, {"kcv", 0}});
    }
    return kucs;
}

// A personalised AV2 (or AV3) SAM: entries 0 and 2 as above, its template in KUCs 12 to 15.
inline nlohmann::json av2Image(const std::string& uid, const std::string& templ, const std::string& variant = "av2")
{
    return {{"kind", "mifaresam"},
            {"variant", variant},
            {"mode", "av2"},
            {"uid", uid},
            {"batch", "0A0B0C0D0E"},
            {"production", "2024-03-15"},
            {"entries",
             {{{"no", 0}, {"keyA", MasterKeyHex}, {"set", AES128}},
              {{"no", UnlockEntry}, {"keyA", UnlockKeyHex}, {"set", AES128 | UnlockBit}}}},
            {"kucs", templateKucs(templ)}};
}

// A SAM before personalisation: the factory host key ("samFactoryKey") at entry 0 version 0,
// no template (every limit 0xFFFFFFFF), KUCs 12 to 15 changed with entry 0 version 0. The key
// is the one of "tagsrvd-keys.json" in the working directory, read without keeping it for the
// process (`current()` would), so a manager made afterwards still loads the file itself.
inline nlohmann::json blankImage(const std::string& uid, const std::string& variant, const std::string& mode, int set)
{
    nlohmann::json kucs = nlohmann::json::array();
    for (int no = 12; no < 16; ++no) kucs.push_back({{"no", no}, {"limit", 0xFFFFFFFFu}, {"kce", 0}, {"kcv", 0}});
    const auto keys = RFID::DeploymentKeys::read(RFID::DeploymentKeys::FileName);
    const std::string factoryKey = String::toHex(keys.samFactoryKey);
    return {{"kind", "mifaresam"},
            {"variant", variant},
            {"mode", mode},
            {"uid", uid},
            {"entries", {{{"no", 0}, {"keyA", factoryKey}, {"va", 0}, {"set", set}}}},
            {"kucs", kucs}};
}

// A SAM as delivered: AV1 mode, the factory key as a 2-key 3DES ("DESFire" type, SET 0).
inline nlohmann::json factoryImage(const std::string& uid) { return blankImage(uid, "av2", "av1", 0); }

// An AV3 SAM not activated yet: the factory key as AES-128 that may LockUnlock.
inline nlohmann::json inactiveAv3Image(const std::string& uid)
{
    return blankImage(uid, "av3", "inactive", AES128 | UnlockBit);
}

inline nlohmann::json zqImage(const std::string& uid)
{
    return {{"kind", "zqsam"}, {"uid", uid}, {"productionDate", "20231105"}, {"batchNo", 7}, {"mode", 1},
            {"version", "0302"}};
}

inline std::shared_ptr<Sim::SamModel> model(const nlohmann::json& image)
{
    if (image.at("kind") == "zqsam") return Sim::ZQSam::fromJson(image.dump());
    return Sim::MifareSamModel::fromJson(image.dump());
}

// The simulated reader with its two slots, opened through the reader facade.
struct SimReader
{
    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    std::shared_ptr<NFC::Reader> reader;

    SimReader()
    {
        NFC::Reader::DriverFactory drivers;
        auto c = core;
        drivers.cVend = [c] { return std::make_shared<Sim::CoreDriver>(c); };
        NFC::Reader::setDriverFactory(drivers);
        reader = std::make_shared<NFC::Reader>();
        EXPECT_TRUE(reader->open("sim", 0));
        NFC::Reader::setDriverFactory({});
    }

    void insert(int slot, const nlohmann::json& image) { EXPECT_TRUE(core->insertSam(slot, model(image))); }

    // The APDUs sent to a slot since the last clearLog (command bytes as logged), in order.
    std::vector<NFC::Bytes> apdus(int slot) const
    {
        std::vector<NFC::Bytes> out;
        for (const auto& e : core->log())
            if (e.medium == Sim::ReaderCore::Medium::Sam && e.slot == slot && (e.what == "apdu" || e.what == "tpdu"))
                out.push_back(e.request);
        return out;
    }

    void fault(Sim::ReaderCore::Fault::Kind kind, int slot, int after, int value = 0)
    {
        Sim::ReaderCore::Fault f;
        f.kind = kind;
        f.medium = Sim::ReaderCore::Medium::Sam;
        f.slot = slot;
        f.after = after;
        f.value = value;
        core->injectFault(f);
    }
};

// Runs with a fresh temporary directory as the working directory, and goes back afterwards.
class WorkDir {
public:
    WorkDir() : m_dir("samtest")
    {
        char buffer[4096];
        m_previous = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        EXPECT_EQ(::chdir(m_dir.path().c_str()), 0);
    }
    ~WorkDir() { (void)::chdir(m_previous.c_str()); }
    const std::string& path() const { return m_dir.path(); }

private:
    test::TempDir m_dir;
    std::string m_previous;
};

using test::readFile;
using test::writeFile;

// Runs the body in a forked child: the first SAM manager of a process reads the status file
// and the built-in keys are made once per process, so cases that depend on a fresh start get
// one whatever ran before them. The child's failures are printed by the child; the parent
// fails when the child did.
inline void inChild(const std::function<void()>& body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed (its messages are above)";
}

} // namespace SamTesting
