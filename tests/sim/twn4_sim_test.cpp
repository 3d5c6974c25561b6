// The TWN4 simulator seen from outside: an independent Python client in all four framing
// modes, the control commands, and the twn4sim program with its control socket.
#include "String.h"
#include "nfc/NFCReader.h"
#include "nfc/DESFire.h"
#include "sim/twn4/Control.h"
#include "sim/twn4/SimpleCard.h"
#include "sim/twn4/SimpleSam.h"
#include "sim/twn4/Twn4Simulator.h"
#include "support/LogCapture.h"
#include "support/Twn4Testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <cstdio>
#include <filesystem>
#include <thread>

using json = nlohmann::json;
using NFC::Bytes;

// Tests the simulator at growing distance. First a Twn4Simulator inside the test process is
// reached through a spawned client on its device path, or by direct handle() calls; then JSON
// lines go straight into a Sim::Control; last, the twn4sim binary runs as a child and is reached
// by its link and its Unix socket. In the first two groups the test holds the ReaderCore and can
// look at the scene itself. With the child process only replies, the link and the exit status tell
// what happened. The environ declared here is handed on to that child.
extern char** environ;

namespace {

// Runs the client once with all requests as arguments, each a function number in hex with optional
// parameters after a colon, and returns one JSON object per output line. The requests reach the
// shell unquoted, so they must not hold spaces or shell characters. status is the raw value from
// pclose, 0 for a clean exit, or -1 if the pipe could not be opened.
std::vector<json> runClient(const std::string& device, int mode, const std::vector<std::string>& requests, int& status)
{
    std::string cmd = "/usr/bin/python3 " VORN_SOURCE_DIR "/tests/sim/twn4_client.py --device " + device +
                      " --mode " + std::to_string(mode);
    for (const auto& r : requests)
        cmd += " " + r;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::vector<json> out;
    char line[4096];
    // An answer line has to fit into this buffer, as json::parse throws on a piece of one.
    while (p && std::fgets(line, sizeof line, p))
        out.push_back(json::parse(line));
    status = p ? ::pclose(p) : -1;
    return out;
}

TEST(Twn4Simulator, AnswersAnIndependentClientInEveryMode)
{
    for (int mode : {2, 18, 1, 17}) {
        // A new core for each mode: the last request resets the reader, and nothing of that may
        // carry over into the next round.
        auto core = std::make_shared<Sim::ReaderCore>();
        core->placeCard(Sim::SimpleCard::desfire({4, 1, 2, 3, 4, 5, 6}));
        core->insertSam(0, std::make_shared<Sim::SimpleSam>(Bytes{0x3B, 0x72, 0x18}));
        Sim::Twn4Simulator sim(core, mode);
        ASSERT_TRUE(sim.start()) << sim.error();
        int status = 0;
        // The parameters are a slot byte, 20, and then 13 zero bytes in 26 hex digits; the second
        // form has 14 in 28 digits.
        const std::string comm13 = "1003:20" + std::string(26, '0');
        const std::string comm14 = "1003:20" + std::string(28, '0');
        // The order matters. The search (0500) selects the card that 1204 and 1205 report on, and
        // 1001 powers the slot before 1003 and 1006 use it. The reset (0001) comes last because it
        // undoes both.
        const auto answers = runClient(sim.path(), mode,
                                       {"0005", "0004:FF", "0500:FF", "1204", "1205", "1001:20FF00", comm13, comm14,
                                        "1006:2000CA010204000080" "00", "7777", "0001"},
                                       status);
        ASSERT_EQ(status, 0) << mode;
        ASSERT_EQ(answers.size(), 11u) << mode;
        auto data = [&](size_t i) { return answers[i].at("data").get<std::string>(); };
        for (size_t i = 0; i < 9; ++i)
            EXPECT_EQ(answers[i].at("result"), 0) << mode << " request " << i;
        EXPECT_EQ(data(0), "01");
        const std::string version = core->version();
        // Text is sent as a length byte followed by the characters, without a terminator.
        EXPECT_EQ(data(1), String::format("%02X", static_cast<int>(version.size())) +
                               String::toHex(Bytes(version.begin(), version.end())));
        // Read as 01 found, 80 type, 38 the UID length in bits (0x38 = 56 = 7 * 8), 07 its length
        // in bytes, then the UID.
        EXPECT_EQ(data(2), "0180380704010203040506");
        // After the success byte the ATQA 0344 comes low byte first.
        EXPECT_EQ(data(3), "014403");
        EXPECT_EQ(data(4), "0120");
        // The ATR follows its length byte, 03.
        EXPECT_EQ(data(5), "01033B72180000");
        EXPECT_EQ(data(6), "00") << "13 parameter bytes refused with SDK 406";
        EXPECT_EQ(data(7), "01");
        EXPECT_EQ(data(8), "01" "0000" "0090") << "no data back, then SW2 before SW1";
        // The two kinds of refusal differ: bad parameters give result 0 with a data byte of 00, as
        // in answer 6, while an unknown function gives a result other than 0.
        EXPECT_NE(answers[9].at("result"), 0) << "unknown function";
        EXPECT_EQ(answers[10].at("result"), 0);
        EXPECT_FALSE(core->fieldOn()) << "reset drops the field";
        // The SAM stays in its slot over a reset, so the state falls back to Present and not to
        // Empty.
        EXPECT_EQ(core->slotState(0), Sim::ReaderCore::Present) << "and slot power";
    }
}

TEST(Twn4Simulator, SdkNumberDecidesTheCommSettingsLength)
{
    auto core = std::make_shared<Sim::ReaderCore>();
    // With 4.05 in the version text 13 parameter bytes are accepted and 14 refused, the reverse of
    // what the core with its default version does in the client test.
    core->setVersion("TWN4/B1.06/NCF4.05/PRS1.04");
    core->insertSam(1, std::make_shared<Sim::SimpleSam>(Bytes{0x3B}));
    Bytes atr;
    ASSERT_TRUE(core->powerOn(1, atr));
    // The simulator is not started: handle() takes the function number and the parameters
    // directly, so no device is needed.
    Sim::Twn4Simulator sim(core);
    Bytes thirteen(1 + 13, 0);
    // The low digit of the slot byte picks the slot: 0x20 is slot 0 in the client's requests, 0x21
    // is slot 1 here.
    thirteen[0] = 0x21;
    // The first byte is the result, 0 in both cases; the second tells whether the settings were
    // taken.
    EXPECT_EQ(sim.handle(0x1003, thirteen), (Bytes{0x00, 0x01}));
    Bytes fourteen(1 + 14, 0);
    fourteen[0] = 0x21;
    EXPECT_EQ(sim.handle(0x1003, fourteen), (Bytes{0x00, 0x00}));
}

class Twn4Control : public ::testing::Test {
protected:
    json cmd(const std::string& line) { return json::parse(control.handle(line)); }
    // Declared before control, which is initialised from it; members are built in this order.
    std::shared_ptr<Sim::ReaderCore> core = std::make_shared<Sim::ReaderCore>();
    Sim::Control control{core};
};

TEST_F(Twn4Control, CommandsChangeTheSceneAndReportIt)
{
    EXPECT_EQ(cmd(R"({"cmd":"place","card":{"kind":"simple","uid":"04112233","atqa":"0044","sak":"00"}})"),
              json({{"ok", true}}));
    ASSERT_NE(core->card(), nullptr);
    EXPECT_EQ(core->card()->sak(), 0x00);
    EXPECT_TRUE(cmd(R"({"cmd":"insertSam","slot":1,"sam":{"kind":"simple","atr":"3B7218"}})").at("ok"));
    EXPECT_EQ(core->slotState(1), Sim::ReaderCore::Present);
    EXPECT_TRUE(cmd(R"({"cmd":"fault","kind":"cardLeaves","medium":"card","after":2})").at("ok"));
    EXPECT_EQ(core->pendingFaults(), 1u);
    EXPECT_TRUE(cmd(R"({"cmd":"fault","kind":"delay","medium":"reader","value":5})").at("ok"));
    EXPECT_EQ(core->pendingFaults(), 2u);
    EXPECT_TRUE(cmd(R"({"cmd":"clearFaults"})").at("ok"));
    // Armed for the second card exchange. The single cardFrame below is the first, so the fault
    // stays pending and the card is still there for the dump.
    EXPECT_TRUE(cmd(R"({"cmd":"fault","kind":"cardLeaves","medium":"card","after":2})").at("ok"));
    EXPECT_EQ(cmd(R"({"cmd":"state"})").at("state").at("lineEndSplit"), -1) << "CR LF together";
    EXPECT_TRUE(cmd(R"({"cmd":"set","version":"X/Y/Z4.05","latency":3,"usbType":0,"lineEndSplit":2})").at("ok"));
    const json s = cmd(R"({"cmd":"state"})").at("state");
    EXPECT_EQ(s.at("version"), "X/Y/Z4.05");
    EXPECT_EQ(s.at("latency"), 3);
    EXPECT_EQ(s.at("lineEndSplit"), 2);
    EXPECT_EQ(s.at("card").at("uid"), "04112233");
    // State 1 is Present: reporting a slot through the control command does not power it, unlike
    // asking the driver.
    EXPECT_EQ(s.at("slots").at(1).at("state"), 1);
    EXPECT_EQ(s.at("pendingFaults"), 1);

    uint8_t type;
    Bytes uid;
    // The search selects the card for the frame below, and it is the one search and the one
    // activation reported afterwards.
    ASSERT_TRUE(core->search(type, uid));
    Bytes answer;
    core->cardFrame(Sim::CardModel::withCrcA({0x30, 0x00}), answer);
    const json log = cmd(R"({"cmd":"log"})");
    ASSERT_EQ(log.at("entries").size(), 1u);
    EXPECT_EQ(log.at("entries")[0].at("medium"), "card");
    EXPECT_EQ(log.at("entries")[0].at("request"), String::toHex(Sim::CardModel::withCrcA({0x30, 0x00})));
    EXPECT_EQ(log.at("counters").at("searches"), 1);
    EXPECT_EQ(cmd(R"({"cmd":"dump","target":"card"})").at("state").at("activations"), 1);
    EXPECT_EQ(cmd(R"({"cmd":"dump","target":"sam","slot":1})").at("state").at("atr"), "3B7218");
    EXPECT_TRUE(cmd(R"({"cmd":"clearLog"})").at("ok"));
    EXPECT_TRUE(cmd(R"({"cmd":"log"})").at("entries").empty());
    EXPECT_TRUE(cmd(R"({"cmd":"removeSam","slot":1})").at("ok"));
    EXPECT_TRUE(cmd(R"({"cmd":"remove"})").at("ok"));
    EXPECT_EQ(core->card(), nullptr);
    EXPECT_TRUE(cmd(R"({"cmd":"silent","on":true})").at("ok"));
    EXPECT_TRUE(core->silent());
    EXPECT_TRUE(cmd(R"({"cmd":"unplug"})").at("ok"));
    EXPECT_TRUE(core->unplugged());
    EXPECT_TRUE(cmd(R"({"cmd":"plug"})").at("ok"));
    EXPECT_FALSE(core->unplugged());
    EXPECT_FALSE(control.quitRequested());
    EXPECT_TRUE(cmd(R"({"cmd":"quit"})").at("ok"));
    // The request is already in, so a wait of 0 is enough to see it.
    EXPECT_TRUE(control.waitQuit(0));
}

TEST_F(Twn4Control, BadCommandsAnswerWithAnError)
{
    // Each line breaks one thing: the syntax, the top-level type, a command, kind or medium name,
    // a hex digit, a required member, or the slot range of a two-slot core. The two dumps fail
    // because this scene has neither card nor SAM.
    const char* bad[] = {
        "not json",
        "[1,2]",
        R"({"cmd":"fly"})",
        R"({"cmd":"place","card":{"kind":"floppy"}})",
        R"({"cmd":"place","card":{"kind":"simple","uid":"0G"}})",
        R"({"cmd":"place"})",
        R"({"cmd":"insertSam","slot":2,"sam":{"kind":"simple","atr":"3B"}})",
        R"({"cmd":"fault","kind":"meteor"})",
        R"({"cmd":"fault","kind":"delay","medium":"air"})",
        R"({"cmd":"dump","target":"card"})",
        R"({"cmd":"dump","target":"sam","slot":0})",
    };
    for (const char* line : bad) {
        // Even a line that is not JSON gets a JSON reply with a reason, so a client can always
        // parse what comes back.
        const json a = cmd(line);
        EXPECT_EQ(a.at("ok"), false) << line;
        EXPECT_FALSE(a.at("error").get<std::string>().empty()) << line;
    }
    std::string error;
    // A scenario is either a bare array or an object with a "commands" array. The error text comes
    // from the command that failed, here the second one.
    EXPECT_FALSE(control.runScenario(R"([{"cmd":"remove"},{"cmd":"fly"}])", error));
    EXPECT_NE(error.find("unknown command"), std::string::npos);
    EXPECT_TRUE(control.runScenario(R"({"commands":[{"cmd":"set","leds":5}]})", error));
    EXPECT_EQ(core->leds(), 5);
}

// ---- The program

class Twn4SimProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id in the name keeps test processes that run side by side off each other's
        // link and socket.
        dir = std::filesystem::temp_directory_path() / ("twn4sim-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        link = (dir / "twn4").string();
        socketPath = (dir / "ctl").string();
        const std::string program = VORN_BINARY_DIR "/twn4sim";
        ASSERT_TRUE(std::filesystem::exists(program)) << "build the twn4sim target";
        std::ofstream(dir / "scenario.json")
            << R"([{"cmd":"place","card":{"kind":"simple","uid":"04A1A2A3A4A5A6","atqa":"0344","sak":"20","ats":"067577810280"}}])";
        std::vector<std::string> args{program, "--link", link, "--mode", "18", "--scenario",
                                      (dir / "scenario.json").string(), "--control", socketPath};
        // argv points into the strings of args, so args must stay alive and unchanged until the
        // spawn; the list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        // The spawn returns before the program has set anything up, so wait for both the link and
        // the socket, at most 30 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(std::filesystem::exists(link) && std::filesystem::exists(socketPath)) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(std::filesystem::exists(link));
    }
    void TearDown() override
    {
        // pid is -1 if nothing was spawned or the test has already reaped the program. kill with
        // -1 would signal every process this user may signal, so the check must stay.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }

    // Sends one command over a connection of its own and returns the one-line reply.
    json control(const std::string& line)
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr starts as zeros and the last byte is never copied to, so the path stays terminated.
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            // Shaped like a refused command, so that the caller's at("ok") fails as a check and
            // does not throw.
            return json{{"ok", false}, {"error", "connect"}};
        }
        const std::string out = line + "\n";
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        std::string in;
        char c;
        // Reads byte by byte up to the newline; the end of the connection ends the loop as well.
        while (::read(fd, &c, 1) == 1 && c != '\n')
            in.push_back(c);
        ::close(fd);
        return json::parse(in);
    }

    std::filesystem::path dir;
    std::string link, socketPath;
    pid_t pid = -1;
};

TEST_F(Twn4SimProgram, ServesTheReaderAndObeysItsControlSocket)
{
    Twn4Testing::PatientProbes probes;
    LogCapture log;
    NFC::Reader::setDriverFactory({});
    NFC::Reader reader;
    ASSERT_TRUE(reader.open(link, 115200)) << reader.error().what();
    auto tag = reader.searchTag(10000);
    // This card comes from scenario.json, so finding it also shows that the scenario was carried
    // out.
    ASSERT_NE(std::dynamic_pointer_cast<NFC::DESFire>(tag), nullptr);

    EXPECT_TRUE(control(R"({"cmd":"remove"})").at("ok"));
    EXPECT_EQ(reader.searchTag(0), nullptr);
    const json log1 = control(R"({"cmd":"log"})");
    // The two searchTag calls account for at least two searches; waiting for a card may add more,
    // hence no exact number.
    EXPECT_GE(log1.at("counters").at("searches").get<int>(), 2);

    // Unplugged: the link goes; plugged again: a new pty behind the same link.
    EXPECT_TRUE(control(R"({"cmd":"unplug"})").at("ok"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::filesystem::exists(link) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(std::filesystem::exists(link));
    // The reader object is still open, but the pty behind it is gone.
    EXPECT_FALSE(reader.beep(50, 2600, 70, 0));
    EXPECT_TRUE(control(R"({"cmd":"plug"})").at("ok"));
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(link) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Plugging in makes a new pty, so the reader has to be opened again to reach it.
    ASSERT_TRUE(reader.open(link, 115200)) << reader.error().what();
    EXPECT_TRUE(reader.beep(50, 2600, 70, 0));

    EXPECT_TRUE(control(R"({"cmd":"quit"})").at("ok"));
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The process is reaped now; without this TearDown would signal and wait for a pid that is no
    // longer ours.
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(link));
}

} // namespace
