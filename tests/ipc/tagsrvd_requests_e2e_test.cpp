// The program driven from outside as a user or an attacker would: a retained card write left
// on the broker, a flood of requests at each QoS, a TCP client that trickles its frame, and a
// configuration file the daemon cannot use. Each runs the built tagsrvd on twn4sim's link with
// a private mosquitto.
#include "support/Golden.h"
#include "support/Mosquitto.h"
#include "support/Process.h"
#include "support/Sync.h"
#include "support/TagsrvdProgram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>

using json = nlohmann::json;
using test::joined;
using test::writeFile;

namespace {

const GoldenCase& golden(const std::string& op, const std::string& name)
{
    static const std::vector<GoldenCase> cases = readGolden("quedardes.txt");
    for (const GoldenCase& c : cases)
        if (c.op == op && c.f.count("name") && c.f.at("name") == name)
            return c;
    throw std::runtime_error("no golden line " + op + " " + name);
}

json goldenJson(const std::string& op, const std::string& name)
{
    const NFC::Bytes b = golden(op, name).b("json");
    return json::parse(std::string(b.begin(), b.end()));
}

// twn4sim with the cross-check's QuedarDES card and the SAM of its keys in slot 0.
struct Twn4 {
    test::TempDir dir{"tagsrvd-requests-scenario"};
    json scene = {{"commands", json::array({{{"cmd", "insertSam"}, {"slot", 0}, {"sam", goldenJson("image", "quedardes_sam")}}})},
                  {"card", goldenJson("image", "quedardes_card")}};
    std::string file = [this] {
        writeFile(dir.file("quedardes.json"), scene.dump(2));
        return dir.file("quedardes.json");
    }();
    test::Twn4Program sim{file};

    bool tap() const { return sim.control({{"cmd", "place"}, {"card", scene["card"]}}).value("ok", false); }
    json card() const { return sim.control({{"cmd", "dump"}}); }
};

// A daemon of its own on the broker and the simulator, with its topics.
struct Daemon : test::TagsrvdTopics {
    test::InstalledTagsrvd program;
    std::unique_ptr<test::Process> process;

    Daemon(const test::Mosquitto& broker, const Twn4& twn4, const json& tcp = {{"enabled", false}})
        : TagsrvdTopics{"test/requests/" + std::to_string(::getpid()) + "/" + std::to_string(++count())},
          program("tagsrvd-requests",
                  {{"mqtt", {{"url", broker.address()}, {"base", base}}},
                   {"tcp", tcp},
                   {"rfid", {{"device", twn4.sim.link}, {"cardTypes", {{"ultralight", json::array()}, {"desfire", {{"000005", "QuedarDES"}}}}}}}},
                  "quedardes", golden("key", "quedardes_host").f.at("key"))
    {
    }
    static int& count()
    {
        static int n = 0;
        return n;
    }
    // Started, its SAM unlocked and the reader idle.
    void start(test::Process& sub)
    {
        const size_t from = sub.lines().size();
        process = program.start();
        ASSERT_GE(process->waitLine([](const std::string& l) {
            return l.find("SAM unlocked. Adding key to cache for slot #0") != std::string::npos;
        }, 120000), 0) << joined(process->lines());
        ASSERT_GE(sub.waitLine(state(1), 120000, from), 0) << joined(sub.lines()) << joined(process->lines());
    }
};

} // namespace

// A write left retained on the broker is carried out when it is sent, and refused when the
// broker hands it over again to the next connection: the card is written once.
TEST(TagsrvdRequests, ARetainedWriteIsCarriedOutOnce)
{
    Twn4 twn4;
    test::Mosquitto broker;
    Daemon d(broker, twn4);
    auto sub = broker.subscribe(d.base + "/#");
    ASSERT_NO_FATAL_FAILURE(d.start(*sub));
    ASSERT_TRUE(broker.publish(d.topic("enable"), R"({"autoread":true})"));
    ASSERT_GE(sub->waitLine(d.state(2), 60000), 0) << joined(d.process->lines());
    size_t from = sub->lines().size();
    ASSERT_TRUE(twn4.tap());
    ASSERT_GE(sub->waitLine(d.on("card/autoread"), 60000, from), 0) << joined(d.process->lines());
    const json blank = twn4.card();
    ASSERT_TRUE(blank.value("ok", false)) << blank.dump();

    const json entry = goldenJson("entry", "quedardes_topup");
    const std::string write = json{{"data", {{"topupLog", json::array({entry})}}}}.dump();
    from = sub->lines().size();
    ASSERT_TRUE(broker.publish(d.topic("card/write"), write, 1, true));
    ASSERT_GE(sub->waitLine(d.on("card/written"), 60000, from), 0) << joined(sub->lines()) << joined(d.process->lines());
    const json written = twn4.card();
    ASSERT_NE(written["state"], blank["state"]) << "the write changed the card";

    // The next connection gets the retained write again: refused, the card as it was.
    test::expectCleanEnd(*d.process);
    from = sub->lines().size();
    ASSERT_NO_FATAL_FAILURE(d.start(*sub));
    const json refusal = {{"code", -1}, {"command", "card/write"}, {"what", "Retained request ignored"}};
    ASSERT_GE(sub->waitLine([&](const std::string& l) {
        return d.on("error")(l) && json::parse(l.substr(d.topic("error").size() + 1), nullptr, false) == refusal;
    }, 60000, from), 0) << joined(sub->lines()) << joined(d.process->lines());
    EXPECT_EQ(twn4.card()["state"], written["state"]);
    EXPECT_GE(d.process->waitLine([&](const std::string& l) {
        return l.find("Retained request ignored: card/write") != std::string::npos;
    }, 10000), 0);
    EXPECT_LT(sub->waitLine(d.on("card/written"), 0, from), 0) << "written once only";
    test::expectCleanEnd(*d.process);
    // The retained message goes once the daemon has ended: a running daemon would take the
    // empty message that clears it as an empty write request.
    ASSERT_TRUE(broker.publish(d.topic("card/write"), "", 1, true));
}

// A flood of remote status requests at QoS 0, 1 and 2 from an outside paho client: every
// request gets its answer or, beyond the queue, its refusal; at QoS 1 and 2 none is missing.
TEST(TagsrvdRequests, AFloodIsAnsweredOrRefusedAtEveryQoS)
{
    Twn4 twn4;
    test::Mosquitto::Options options;
    // No limit on the broker's side: with mosquitto's limits a QoS 2 flood loses messages
    // between the flooding client and the broker alone, with no daemon in the way.
    options.extraConfig = "max_inflight_messages 0\nmax_queued_messages 0\n";
    options.tcpNoDelay = true;
    test::Mosquitto broker(options);
    Daemon d(broker, twn4);
    auto sub = broker.subscribe(d.base + "/status");
    ASSERT_NO_FATAL_FAILURE(d.start(*sub));
    const int requests = 2000;
    for (int qos : {0, 1, 2}) {
        SCOPED_TRACE("QoS " + std::to_string(qos));
        std::string out;
        ASSERT_EQ(test::runCommand({"/usr/bin/python3", VORN_SOURCE_DIR "/tests/support/mqtt_flood.py", "--port",
                                    std::to_string(broker.port()), "--qos", std::to_string(qos), "--expect",
                                    d.topic("status/get/response/+"), std::to_string(requests), "--send",
                                    d.topic("status/get/request/" + std::to_string(qos) + "-{i}"), "",
                                    std::to_string(requests), "--timeout", "90", "--refusal", "Queue full"},
                                   &out),
                  0) << out;
        std::istringstream in(out);
        std::string word;
        long refused = -1, received = -1;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            l >> word;
            if (word == "refused")
                l >> refused;
            else if (word == d.topic("status/get/response/+"))
                l >> received;
        }
        const long missing = requests - received;
        std::cout << "[ figure   ] QoS " << qos << ": " << requests << " sent, " << received - refused << " answered, "
                  << refused << " refused, " << missing << " missing\n";
        if (qos > 0)
            EXPECT_EQ(missing, 0) << out;
        EXPECT_GE(received, 0) << out;
    }
    EXPECT_TRUE(d.process->running());

    // The broker restarts in the middle of a flood: the daemon is serving again (its retained
    // status back, a request answered) within seconds of the broker.
    test::Process::Options quiet;
    test::Process flood({"/usr/bin/python3", VORN_SOURCE_DIR "/tests/support/mqtt_flood.py", "--port",
                         std::to_string(broker.port()), "--qos", "1", "--send", d.topic("status/get/request/f-{i}"), "",
                         "10000", "--timeout", "5"},
                        quiet);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    broker.kill();
    broker.start();
    const auto back = std::chrono::steady_clock::now();
    auto status = broker.subscribe(d.topic("status"));
    ASSERT_GE(status->waitLine([&](const std::string& l) {
        return d.on("status")(l) && test::statusState(l.substr(d.topic("status").size() + 1)) >= 0;
    }, 60000), 0) << joined(d.process->lines());
    const double statusSeconds = testsync::msSince(back) / 1000.0;
    auto answers = broker.subscribe(d.topic("status/get/response/after"));
    bool answered = false;
    for (int i = 0; i < 120 && !answered; ++i) {
        broker.publish(d.topic("status/get/request/after"), "");
        answered = answers->waitLine([](const std::string& l) { return l.find("\"completed\":true") != std::string::npos; },
                                     500) >= 0;
    }
    EXPECT_TRUE(answered);
    const double answerSeconds = testsync::msSince(back) / 1000.0;
    std::cout << "[ figure   ] broker restart mid-flood: retained status after " << statusSeconds
              << " s, a request answered after " << answerSeconds << " s\n";
    EXPECT_LT(answerSeconds, 15.0);
    flood.wait(60000);
    // Not expectCleanEnd: the lost broker and the refusals are logged at error level.
    d.process->kill(SIGTERM);
    d.process->wait(60000);
    for (const auto& l : d.process->lines()) {
        EXPECT_EQ(l.find("runtime error"), std::string::npos) << l;
        EXPECT_EQ(l.find("AddressSanitizer"), std::string::npos) << l;
    }
}

namespace {

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Bytes that arrive within ms, up to the end of the given number of frames (a frame is its
// length byte L and L + 1 more); frames 0 waits the whole time.
std::vector<uint8_t> receiveFor(int fd, int ms, size_t frames = 0)
{
    std::vector<uint8_t> got;
    const auto complete = [&] {
        size_t at = 0, n = 0;
        while (at < got.size() && n < frames) {
            at += got[at] + 2u;
            ++n;
        }
        return frames > 0 && n == frames && at <= got.size();
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end && !complete()) {
        uint8_t b[256];
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n > 0)
            got.insert(got.end(), b, b + n);
        else if (n == 0)
            break;
    }
    return got;
}

} // namespace

// One client at a time, but not for as long as it likes: a frame that trickles in (a byte every
// 150 ms) is given up after its bound, the client dropped, and the next client served.
TEST(TagsrvdRequests, ASlowTcpClientIsDroppedAndTheNextServed)
{
    Twn4 twn4;
    test::Mosquitto broker;
    const int port = test::freeLoopbackPort();
    Daemon d(broker, twn4, {{"enabled", true}, {"listen_port", port}, {"localonly", true}});
    auto sub = broker.subscribe(d.base + "/status");
    ASSERT_NO_FATAL_FAILURE(d.start(*sub));
    ASSERT_GE(d.process->waitLine([](const std::string& l) { return l.find("Waiting for clients to connect.") != std::string::npos; },
                                  60000), 0);

    const int slow = connectTo(port);
    ASSERT_GE(slow, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> sentBytes{0};
    // A frame of 255 bytes announced, sent a byte at a time until the daemon closes.
    std::thread trickle([&] {
        const uint8_t length = 0xFE;
        if (::send(slow, &length, 1, MSG_NOSIGNAL) != 1)
            return;
        while (!stop && sentBytes < 255) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            const uint8_t b = 0;
            if (::send(slow, &b, 1, MSG_NOSIGNAL) != 1)
                break;
            ++sentBytes;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    const int next = connectTo(port);
    ASSERT_GE(next, 0);
    // Get version: L 3, opcode 0xEA, source 0, checksum 0xFF13.
    const uint8_t version[] = {0x03, 0xEA, 0x00, 0xFF, 0x13};
    ASSERT_EQ(::send(next, version, sizeof version, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof version));
    const std::vector<uint8_t> answer = receiveFor(next, 8000, 2); // ACK and Version response
    const double ms = testsync::msSince(start);
    stop = true;
    trickle.join();
    ASSERT_GE(answer.size(), 5u);
    EXPECT_EQ(answer[1], 0xD0) << "ACK first";
    EXPECT_LT(ms, 8000.0);
    EXPECT_LT(sentBytes.load(), 60) << "the slow client was dropped long before its frame was complete";
    std::cout << "[ figure   ] second client answered after " << ms << " ms\n";
    EXPECT_EQ(receiveFor(slow, 500).size(), 0u) << "nothing but the close for the slow client";
    EXPECT_GE(d.process->waitLine([](const std::string& l) { return l.find("Client disconnected.") != std::string::npos; }, 10000), 0);
    ::close(slow);
    ::close(next);
    d.process->kill(SIGTERM);
    d.process->wait(60000);
    for (const auto& l : d.process->lines())
        EXPECT_EQ(l.find("runtime error"), std::string::npos) << l;
}
