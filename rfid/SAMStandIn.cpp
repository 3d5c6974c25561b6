// Stand-in bodies of the SAM manager and the SAM wrapper for builds without SAM management:
// no SAM is ever found, so the card manager runs its SAM-less paths. The whole file goes
// once SAM management is built.
#include "rfid/SAM.h"
#include "rfid/SAMManager.h"

#include "Log.h"
#include "nfc/NFCReader.h"

#include <atomic>

namespace RFID {

namespace {

Error noSam() { return Error(Error::NoActiveSAM, "SAM in requested slot, is not initialized", nlohmann::json()); }

} // namespace

SAMManager::SAMManager(std::shared_ptr<NFC::Reader> reader, Config& config)
    : m_reader(std::move(reader)), m_config(config), m_slotCount(m_reader ? m_reader->numberOfSlots() : 0)
{
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        Log::warning("[SAMManager] SAM management is not part of this build: no SAM will be used");
}

SAMManager::~SAMManager() = default;

void SAMManager::probe() { }

std::vector<std::shared_ptr<SAM>> SAMManager::sams() { return {}; }

std::vector<bool> SAMManager::slots()
{
    return std::vector<bool>(static_cast<size_t>(m_slotCount > 0 ? m_slotCount : 0), false);
}

std::shared_ptr<SAM> SAMManager::sam(int) { return nullptr; }

Error SAMManager::enableSam(int) { return noSam(); }

Error SAMManager::disableSam(int) { return noSam(); }

Error SAMManager::executeSamCommand(int, int, const std::string&, const nlohmann::json&, nlohmann::json&)
{
    return noSam();
}

SAM::~SAM() = default;

SAM::Info SAM::info() const { return m_info; }

std::shared_ptr<NFC::SAM> SAM::nfcSam() { return nullptr; }

Error SAM::unlock(int, std::shared_ptr<Key>)
{
    m_info.unlocked = false;
    return Error(Error::NoActiveSAM, "", nlohmann::json());
}

} // namespace RFID
