#pragma once

#include "Signal.h"
#include "rfid/Config.h"
#include "rfid/Error.h"
#include "rfid/SAM.h"

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace NFC {
class Reader;
}

namespace RFID {

/// Owner of the SAMs of the reader's slots and of SAMs lent by other daemons. Keeps the
/// reference to the configuration it is given.
class SAMManager {
public:
    Signal<std::shared_ptr<SAM>> added;
    Signal<std::shared_ptr<SAM>> removed;
    Signal<std::shared_ptr<SAM>> changed;

    SAMManager(std::shared_ptr<NFC::Reader> reader, Config& config);
    SAMManager(const SAMManager&) = delete;
    SAMManager& operator=(const SAMManager&) = delete;
    ~SAMManager();

    /// Drops SAMs that stopped answering, brings up the SAM of every empty slot, starts the
    /// client for remote SAMs when a SAM server is configured.
    void probe();
    /// All SAMs, local and remote, in ascending slot order.
    std::vector<std::shared_ptr<SAM>> sams();
    /// One entry per reader slot, true where a SAM is held.
    std::vector<bool> slots();
    /// Empty when the slot holds none.
    std::shared_ptr<SAM> sam(int slot);
    Error enableSam(int slot);
    Error disableSam(int slot);
    Error executeSamCommand(int slot, int channel, const std::string& command, const nlohmann::json& parameters,
                            nlohmann::json& output);

private:
    std::shared_ptr<NFC::Reader> m_reader;
    Config& m_config;
    /// Reader slots, counted once when made (on the manager thread): slots() is asked from
    /// client threads, which must not call the reader.
    int m_slotCount = 0;
};

} // namespace RFID
