// tagsrvd: the contactless card reader and its SAMs, served over MQTT and the framed TCP
// protocol.
#include "Log.h"
#include "Utils.h"
#include "cards/Cards.h"
#include "ipc/Config.h"
#include "ipc/ProgramInfo.h"
#include "ipc/mqtt/MQTTService.h"
#include "ipc/tcp/TCPService.h"
#include "nfc/NFCReader.h"
#include "rfid/KST.h"
#include "rfid/Manager.h"
#include "samshare/SamShare.h"
#include "terminals/Terminals.h"

#include <getopt.h>
#include <malloc.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

const char* const Usage[] = {
    "A sockets server for managing VORN DESFire EV1 cards (Product ID#3).",
    "Usage:",
    "  tagsrvd [options] /path/to/rfid/device",
    "Options:",
    "  -h, --help    : Print this screen and exit.",
    "  -V, --version : Print version and exit.",
    "  -v, --verbose : Print debug messages.",
    "  -g, --global  : Listen on any TCP address, not just localhost.",
    "  -p, --port    : Listen on the specified TCP port. Default is 1415.",
    "  -b, --baud    : Specifies serial port baud rate (in case of serial device).",
    "  -f, --config  : Specifies configuration file. Default is ./tagsrvd.conf.",
    "  -e, --stderr  : Print messages to stderr as well as syslog. Default is OFF.",
    "  -c, --color   : Use colors for log messages. Default is OFF.",
    "  -k, --kst     : Reads keys from the specified file and creates an encrypted KST for SAM personalizaton.",
    "  -r, --read    : Reads a key store file and outputs its contents.",
    "  -m, --msk     : Generate a master key.",
    "Example:",
    "  tagsrvd -v /dev/rfid",
};

const struct option longopt[] = {
    {"help", no_argument, nullptr, 'h'},     {"version", no_argument, nullptr, 'V'},
    {"verbose", no_argument, nullptr, 'v'},  {"baud", required_argument, nullptr, 'b'},
    {"global", no_argument, nullptr, 'g'},   {"port", required_argument, nullptr, 'p'},
    {"config", required_argument, nullptr, 'f'}, {"stderr", no_argument, nullptr, 'e'},
    {"color", no_argument, nullptr, 'c'},    {"kst", required_argument, nullptr, 'k'},
    {"read", required_argument, nullptr, 'r'}, {"msk", no_argument, nullptr, 'm'},
    {nullptr, 0, nullptr, 0},
};

struct Arguments
{
    // -1: not given.
    int baudrate = -1;
    int listenPort = -1;
    int anyAddress = -1;
    int verbose = 0;
    bool toStderr = false;
    bool color = false;
    std::string configFile = "tagsrvd.conf";
    std::optional<std::string> device;
};

// Decimal with strtol's rules: leading blanks and a sign, up to the first non-digit, 0 for
// no digits.
int number(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

// The options in the order given. A value means the program ends now with that status (help,
// version, the key-store tool); the tool runs before any configuration is read.
std::optional<int> getArguments(int argc, char** argv, Arguments& args)
{
    int c;
    while ((c = getopt_long(argc, argv, "hVvb:gp:f:eck:r:m", longopt, nullptr)) != -1) {
        switch (c) {
        case 'h':
            for (const char* line : Usage)
                std::cout << line << "\n";
            std::cout << std::endl;
            return 0;
        case 'V': return 0;
        case 'v': ++args.verbose; break;
        case 'b': args.baudrate = number(optarg); break;
        case 'g': args.anyAddress = 0; break;
        case 'p': args.listenPort = number(optarg); break;
        case 'f': args.configFile = optarg; break;
        case 'e': args.toStderr = true; break;
        case 'c': args.color = true; break;
        case 'k': return KST::create(optarg, "");
        case 'r': return KST::read(optarg);
        case 'm': return KST::generateMSK();
        default: throw std::runtime_error("Invalid option.");
        }
    }
    // The parser has moved the operands behind the options; the first is the device.
    if (optind < argc)
        args.device = argv[optind];
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    // One malloc arena for every thread: each thread of its own (MQTT, TCP, the manager,
    // the client library's) would otherwise keep an arena with its own free and scattered
    // pages, about a megabyte of private memory for no gain at this daemon's few requests at
    // a time. Small blocks still come from each thread's cache without a lock.
    mallopt(M_ARENA_MAX, 1);

    // Without TZ the C library checks /etc/localtime again on every local-time conversion, a
    // system call for each date a card read decodes. Naming the same file keeps the zone as
    // read at start; a new zone on the host takes effect when the daemon restarts.
    ::setenv("TZ", ":/etc/localtime", 0);
    Log::open("tagsrvd", false, false);
    Log::info("VORN RFID Manager v%s (%s, %s)", Tagsrvd::version(), Tagsrvd::buildDate(), Tagsrvd::buildTime());
    // Relative paths (the configuration file, key stores, firmware) resolve beside the program.
    const std::string appPath = Utils::changeToAppPath();
    Log::info("Changed to application path : %s", appPath.c_str());
    std::cout << Tagsrvd::banner() << std::endl;

    std::unique_ptr<Config> config;
    std::shared_ptr<NFC::Reader> reader;
    std::unique_ptr<RFID::Manager> manager;
    std::unique_ptr<IPC::MQTT::Service> mqtt;
    std::unique_ptr<IPC::TCP::Service> tcp;
    // The services first: each is stopped and joined before the manager it calls goes.
    const auto teardown = [&] {
        tcp.reset();
        mqtt.reset();
        manager.reset();
        reader.reset();
        config.reset();
    };

    try {
        Arguments args;
        if (const auto status = getArguments(argc, argv, args))
            return *status;

        Log::open("tagsrvd", args.toStderr, args.color);
        Log::setLevel(args.verbose > 0 ? Log::Debug : Log::Info);

        config = std::make_unique<Config>(args.configFile);
        // In memory only: the file keeps its values.
        if (args.device)
            config->rfid.setDevice(*args.device);
        if (args.anyAddress != -1)
            config->tcp.setLocalonly(false);
        if (args.listenPort != -1)
            config->tcp.setListenPort(args.listenPort);
        if (args.baudrate != -1)
            config->rfid.setBaudrate(static_cast<unsigned int>(args.baudrate));

        Cards::registerReaders();
        Terminals::registerDrivers(Monet::Settings::fromJson(config->rfid.toJson(), args.configFile));
        SamShare::registerProvider();
        reader = std::make_shared<NFC::Reader>();
        manager = std::make_unique<RFID::Manager>(config->rfid, reader);

        if (config->mqtt.enabled()) {
            mqtt = std::make_unique<IPC::MQTT::Service>(config->mqtt, *manager);
            mqtt->run(false);
            // The reader stays closed while no broker answers.
            mqtt->waitConnected(-1);
        }
        if (config->tcp.enabled()) {
            tcp = std::make_unique<IPC::TCP::Service>(config->tcp, *manager);
            tcp->run(false);
        }
        manager->runSync();
        teardown();
        return 0;
    } catch (const std::exception& e) {
        teardown();
        std::cout << "ERROR: " << e.what() << std::endl;
        return -1;
    }
}
