/*
 * Stands between the daemon and an Impl core that does the work: calls go down with their
 * arguments unchanged, and events come up through lambdas that emit the Manager's own signals. The
 * constructor creates the core, connects the signals and only then stores the pointer that every
 * operation dereferences without a test. The lambdas hold the Manager's address, so the object
 * must stay where it was built as long as the core lives.
 */
#include "rfid/Manager.h"

#include "rfid/ManagerImpl.h"

namespace RFID {

Manager::Manager(const Config& config, std::shared_ptr<NFC::Reader> reader)
    : m_impl(nullptr)
{
    // Held by a unique_ptr while the slots are connected: if a connect throws, the core is freed
    // here, since a destructor does not run for an object whose constructor failed.
    auto impl = std::make_unique<Impl>(config, std::move(reader));
    // In the core's declaration order. Each forwarding slot re-emits inside the core's
    // emission, on the emitting thread: core signal lock first, then ours.
    impl->onCardAutoRead.connect(
        [this](std::shared_ptr<Card> card, std::shared_ptr<RFID::Error> error) { onCardAutoRead.emit(card, error); });
    impl->onError.connect([this](RFID::Error error) { onError.emit(error); });
    impl->onInfoChanged.connect([this](Info info) { onInfoChanged.emit(info); });
    impl->onCardFound.connect([this](std::shared_ptr<NFC::Tag> tag) { onCardFound.emit(tag); });
    impl->onCardRemoved.connect([this](std::shared_ptr<NFC::Tag> tag) { onCardRemoved.emit(tag); });
    impl->onSamChanged.connect([this](const SAM::Info& info) { onSamChanged.emit(info); });
    impl->onSamFound.connect([this](const SAM::Info& info) { onSamFound.emit(info); });
    impl->onSamRemoved.connect([this](const SAM::Info& info) { onSamRemoved.emit(info); });
    impl->onStateChanged.connect([this](State state) { onStateChanged.emit(state); });
    impl->onUpdateProgress.connect(
        [this](int percent, int minutes, int seconds) { onUpdateProgress.emit(percent, minutes, seconds); });
    impl->onReaderResetRequired.connect([this]() { onReaderResetRequired.emit(); });
    // From here on ~Manager() is what frees the core.
    m_impl = impl.release();
}

// The signals are members and are destroyed after this body, so they still exist for anything the
// core emits while it is being deleted.
Manager::~Manager() { delete m_impl; }

Info Manager::info() const { return m_impl->info(); }

Manager::Status Manager::status() const { return m_impl->status(); }

RFID::Error Manager::error() const { return m_impl->error(); }

std::vector<std::shared_ptr<SAM>> Manager::sams() { return m_impl->sams(); }

bool Manager::enableRF(bool autoread, unsigned long usageLogs, unsigned long topupLogs)
{
    return m_impl->enableRF(autoread, usageLogs, topupLogs);
}

bool Manager::disableRF() { return m_impl->disableRF(); }

std::shared_ptr<Card> Manager::createCard(const std::string& templateName, bool prePerso, const VariantMap& data)
{
    return m_impl->createCard(templateName, prePerso, data);
}

std::shared_ptr<Card> Manager::readCard(const std::string& templateName, unsigned long usageLogs,
                                        unsigned long topupLogs)
{
    return m_impl->readCard(templateName, usageLogs, topupLogs);
}

std::shared_ptr<Card> Manager::writeCard(const VariantMap& data, const std::string& templateName,
                                         const std::string& uid)
{
    return m_impl->writeCard(data, templateName, uid);
}

bool Manager::unlockSam(int slot, std::shared_ptr<Key> key) { return m_impl->unlockSam(slot, std::move(key)); }

bool Manager::enableSam(int slot) { return m_impl->enableSam(slot); }

bool Manager::disableSam(int slot) { return m_impl->disableSam(slot); }

bool Manager::samCommand(int slot, int channel, const std::string& command, const nlohmann::json& params,
                         nlohmann::json& output)
{
    // `output` goes down by reference, so the core fills the caller's document directly.
    return m_impl->samCommand(slot, channel, command, params, output);
}

bool Manager::beep(int volume, int frequency, int onMs, int offMs)
{
    return m_impl->beep(volume, frequency, onMs, offMs);
}

bool Manager::beepOK() { return m_impl->beepOK(); }

bool Manager::beepError() { return m_impl->beepError(); }

bool Manager::setLed(unsigned char mask) { return m_impl->setLed(mask); }

// The flag is the only difference between the two ways to run: true keeps the loop on the calling
// thread, false gives it a thread of its own.
void Manager::runSync() { m_impl->run(true); }

void Manager::runAsync() { m_impl->run(false); }

void Manager::stop() { m_impl->requestStop(); }

} // namespace RFID
