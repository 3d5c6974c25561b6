#pragma once
// Where the Monet terminal is reached and how its PPP link is recognised. The defaults fit a
// terminal on its own PPP link; a test or a bench points them at a simulator on a loopback
// address (interface "lo", its flags file), where the link counts as up and no pppd is run.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Monet {

struct Settings
{
    /// The terminal's address on its end of the PPP link (a private address of its own).
    std::string address = "192.168.254.2";
    uint16_t bPort = 33333;      ///< B protocol (UDP)
    uint16_t nPort = 33332;      ///< N protocol (UDP)
    uint16_t sidePort = 33330;   ///< side channel (TCP)
    int sideReadTimeoutMs = 10000;
    int sideWriteTimeoutMs = 10000;
    /// The link's network interface and the file its flags are read from.
    std::string interface = "ppp0";
    std::string flagsFile = "/sys/class/net/ppp0/flags";
    /// The daemon's configuration file: the command layers read the DESFire AIDs and the
    /// firmware directory from it.
    std::string configPath = "tagsrvd.conf";

    /// The defaults with the keys of the optional "monet" object of the "rfid" section laid
    /// over them: "address", "bPort", "nPort", "sidePort", "sideReadTimeout",
    /// "sideWriteTimeout" (ms), "interface", "flagsFile". An absent key keeps its default; a
    /// value of the wrong type (or a port outside 1 to 65535, a negative time-out) is logged
    /// by its key and ignored.
    static Settings fromJson(const nlohmann::json& rfid, const std::string& configPath = "tagsrvd.conf");
};

} // namespace Monet
