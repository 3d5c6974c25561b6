/*
 * Runs a card reader as a state machine on one service thread, and turns calls from other threads
 * into messages that the same thread answers. Between messages the loop takes steps: open the
 * reader, start the SAM handling, search for a card, watch until it leaves, and check the
 * hardware. A request blocks its caller until the handler replies, so a slot running on the loop
 * thread cannot make one. Steps and handlers hold m_readerMutex throughout; m_mutex covers just
 * the SAM manager pointer, the device info and the last error, and is held briefly. setLed is the
 * exception that drives the reader from the caller's thread.
 */
#include "rfid/ManagerImpl.h"

#include "String.h"
#include "nfc/NFCReader.h"
#include "nfc/NFCSam.h"
#include "nfc/NFCTag.h"
#include "rfid/CardReaderFactory.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

namespace RFID {

namespace {

// Each manager takes its own number, so an error that a thread still holds for a destroyed manager
// is not mistaken for one of a later manager, even if that one gets the same address.
std::atomic<uint64_t> g_nextManagerId{1};

// The error of the last failed request of this thread, per manager. Kept outside the
// manager: a request whose message was dropped by a manager going away still leaves its
// error here.
std::map<uint64_t, RFID::Error>& threadErrors()
{
    // Being per thread, the map needs no lock. An entry goes away when the same thread makes its
    // next request to that manager, not when the manager is destroyed.
    thread_local std::map<uint64_t, RFID::Error> errors;
    return errors;
}

// The periodic checks must neither stall nor run in a burst when the system time is set.
double monotonicMillis()
{
    // Fractions are kept: 1500 microseconds count as 1.5.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Also the answer when there is no SAM manager yet, not just when the slot is empty.
RFID::Error noSamInSlot() { return RFID::Error(RFID::Error::NoActiveSAM, "SAM in requested slot, is not initialized", nlohmann::json()); }

// Carries the code alone, with an empty text, for failures that the code explains well enough.
RFID::Error plain(RFID::Error::Code code) { return RFID::Error(code, "", nlohmann::json()); }

const char* stateName(Manager::State state)
{
    // Built once, on first use. A state without an entry gives an empty string rather than null,
    // so the result can go straight to a %s.
    static const std::map<Manager::State, const char*> StateNames = {
        {Manager::Initializing, "Initializing"}, {Manager::Idle, "Idle"},         {Manager::Searching, "Searching"},
        {Manager::CardFound, "CardFound"},       {Manager::Updating, "Updating"}, {Manager::Error, "Error"},
    };
    const auto it = StateNames.find(state);
    return it == StateNames.end() ? "" : it->second;
}

// The states in which RF may be switched on or off, and the ones status() reports as active.
// Updating is left out, so enableRF and disableRF are refused during an update.
bool isActive(Manager::State state)
{
    return state == Manager::Idle || state == Manager::Searching || state == Manager::CardFound;
}

} // namespace

// A missing reader is replaced by a new one, so m_reader is set from here on. The device is not
// opened until the loop starts.
Manager::Impl::Impl(const Config& config, std::shared_ptr<NFC::Reader> reader)
    : MsgService<Manager::Impl>("Kestrion", 100, 100)
    , m_config(config)
    , m_reader(reader ? std::move(reader) : std::make_shared<NFC::Reader>())
    , m_id(g_nextManagerId.fetch_add(1))
{
}

Manager::Impl::~Impl()
{
    // The loop uses every member: it must be over before they go.
    Grundkit::Service::stop();
    waitStop();
    // Released outside the lock: its threads may be in a slot that reads the status.
    std::shared_ptr<SAMManager> last;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        last.swap(m_samManager);
    }
}

// Returns without waiting for the loop to end: the loop stops itself when it handles the message.
// Nothing is queued if the service is not running.
void Manager::Impl::requestStop()
{
    if (isRunning())
        sendMsg(StopMessage());
}

void Manager::Impl::onStart()
{
    // Lets request() recognise a caller that is already on the loop thread, such as a slot of one
    // of the signals.
    m_loopThread = std::this_thread::get_id();
    std::lock_guard<std::recursive_mutex> lock(m_readerMutex);
    // The first attempt to open the reader is made at once, not after a first idle wait.
    processStateInit();
    m_lastStep = monotonicMillis();
}

// A default id matches no running thread, so no caller is taken for the loop any more.
void Manager::Impl::onStop() { m_loopThread = std::thread::id(); }

std::unique_lock<std::recursive_mutex> Manager::Impl::lockReader()
{
    // A mutex hands out no turns: right after a 1000 ms search the loop would take the reader
    // again before a waiting setLed wakes, and the LED call could wait for ever on a busy
    // machine. Waiting callers go first (bounded, so a stuck caller cannot stop the loop).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // Polls once per millisecond and gives up after 200 ms, then queues for the mutex like anyone
    // else.
    while (m_readerWaiters.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::unique_lock<std::recursive_mutex>(m_readerMutex);
}

void Manager::Impl::onIdle()
{
    const auto lock = lockReader();
    step();
}

// Needs m_readerMutex held; onIdle and lockForRequest both take it first. The state is read once,
// so after a search that finds a card checkHardware still runs in the same step. With a card
// present there is no hardware check, which keeps SAM probing away from card traffic.
void Manager::Impl::step()
{
    switch (m_state.load()) {
    case State::Initializing:
    case State::Error: processStateInit(); break;
    case State::Idle: checkHardware(); break;
    case State::Searching:
        processStateSearching();
        checkHardware();
        break;
    case State::CardFound: processStateCardFound(); break;
    case State::Updating: processStateUpdate(); break;
    }
    // Taken at the end, so the time a long search needs does not count towards the next period.
    m_lastStep = monotonicMillis();
}

// A handler must call this before it looks at the state or the tag, because the step made here can
// change both. The returned lock has to live until the handler is done with the reader.
std::unique_lock<std::recursive_mutex> Manager::Impl::lockForRequest()
{
    auto lock = lockReader();
    // The loop runs a step only when its queue wait times out, which a client sending requests
    // faster than the state's wait time would never let happen.
    const double period = std::max<double>(waitTime(), 500);
    if (monotonicMillis() - m_lastStep >= period)
        step();
    return lock;
}

// Applies everything that belongs to a state: RF, LEDs, screen and wait time. Asking for the
// current state does nothing and emits nothing. The reader mutex must be held.
void Manager::Impl::setState(State state)
{
    if (state == m_state.load())
        return;
    // Stored before the signal goes out, so a slot that asks for the status sees the new state.
    m_state = state;

    enum Rf { Unchanged, Off, On };
    struct Row
    {
        Rf rf;
        uint8_t leds;
        int screen;
        int32_t wait;
    };
    // CardFound leaves RF as the search set it, since the card would lose its power otherwise.
    // Error waits 2000 ms, which is the pause between two attempts to open the reader.
    static const std::map<State, Row> Rows = {
        {State::Initializing, {Unchanged, 0, 0, 1000}}, {State::Idle, {Off, 0, 0, 100}},
        {State::Searching, {On, 1, 1, 0}},              {State::CardFound, {Unchanged, 3, 2, 100}},
        {State::Updating, {Off, 0, 3, 100}},            {State::Error, {Unchanged, 8, 4, 2000}},
    };
    // at() throws for a state without a row, so a new state must get one here.
    const Row& row = Rows.at(state);
    // Results are not looked at: a reader that fails here is caught by the periodic check.
    if (row.rf == Off)
        m_reader->disableRF();
    else if (row.rf == On)
        m_reader->enableRF();
    m_reader->setLEDs(row.leds);
    m_reader->setScreen(static_cast<NFC::Driver::Screen>(row.screen));
    // Searching waits 0 ms because the search itself blocks for up to 1000 ms and so sets the
    // pace.
    setWaitTime(row.wait);

    log(Log::Info, "State changed: %d (%s)", static_cast<int>(state), stateName(state));
    onStateChanged.emit(state);
}

// Opens the reader, builds a new SAMManager and goes to Idle. Both early returns lead to another
// full attempt: a failed open through the Error state, and missing or locked SAMs by leaving the
// state as it is, so that the next step comes back here.
void Manager::Impl::processStateInit()
{
    const std::string device = m_config.device();
    const int baudrate = static_cast<int>(m_config.baudrate());
    log(Log::Info, "Opening RFID reader device : %s @ %d baud", device.c_str(), baudrate);
    if (!m_reader->open(device, baudrate)) {
        // Recorded before the state changes, because status() copies the error once the state is
        // Error. If the state is Error already, setState stays silent and a repeated failure shows
        // just through onError.
        setError(RFID::Error::DeviceIOError, m_reader->error().what());
        setState(State::Error);
        onError.emit(lastError());
        return;
    }

    log(Log::Info, "Starting SAMManager...");
    auto manager = std::make_shared<SAMManager>(m_reader, m_config);
    // Connected before probe(), so the SAMs found by the first probe are reported too. These slots
    // emit onStateChanged with the state unchanged, so its listeners must expect the same state
    // more than once.
    manager->added.connect([this](std::shared_ptr<SAM> sam) {
        onSamFound.emit(sam->info());
        onStateChanged.emit(m_state.load());
    });
    manager->removed.connect([this](std::shared_ptr<SAM> sam) {
        onSamRemoved.emit(sam->info());
        onStateChanged.emit(m_state.load());
    });
    manager->changed.connect([this](std::shared_ptr<SAM>) { onStateChanged.emit(m_state.load()); });
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Just the pointers change places under the lock. The old manager is released after it,
        // since its threads may need m_mutex to finish.
        m_samManager.swap(manager);
    }
    manager.reset(); // the previous one, with its connections

    if (m_config.samEnabled()) {
        m_samManager->probe();
        const auto list = m_samManager->sams();
        const int tries = m_config.initReTries();
        // With initReTries() at 3, the counts 0, 1 and 2 start over and at 3 initialization goes
        // on to Idle without a usable SAM. A value of 0 means no retry and -1 no limit.
        if ((list.empty() || checkLockedSams()) && (m_initRetryCount < tries || tries == -1)) {
            log(Log::Error, "ERROR No SAM Found. Re-Initiating");
            ++m_initRetryCount;
            return;
        }
    }

    // Entered before the device details are read, so listeners hear of Idle before onInfoChanged.
    // Its row also switches RF off.
    setState(State::Idle);

    const unsigned int lf = m_config.tagTypesLF();
    const unsigned int hf = m_config.tagTypesHF();
    // A refusal is logged and initialization goes on, so the reader may be searching with other
    // tag types than configured.
    log(Log::Info, "Setting allowed Tag types: LF = 0x%x, HF = 0x%x", lf, hf);
    if (!m_reader->setTagTypes(lf, hf))
        log(Log::Warning, "WARNING: Could not set allowed tag types");

    // Filled in a local first, because the answers come from the reader and m_mutex must not be
    // held while waiting for them.
    Info info;
    info.setPath(device);
    info.setManufacturer(m_reader->manufacturer());
    info.setModel(m_reader->model());
    info.setType(m_reader->type());
    info.setFirmware(m_reader->firmware());
    info.setDeviceUID(m_reader->deviceUID());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_info = info;
    }
    log(Log::Info, "RFID Device ready : %s", device.c_str());
    log(Log::Info, "Manufacturer      : %s", info.manufacturer().c_str());
    log(Log::Info, "Model             : %s", info.model().c_str());
    log(Log::Info, "Firmware          : %s", info.firmware().c_str());
    log(Log::Info, "Type              : %s", info.type().c_str());
    log(Log::Info, "DeviceUID         : %s", info.deviceUID().c_str());
    log(Log::Info, "App update result : %s", m_reader->appUpdateResult().c_str());
    log(Log::Info, "Sys update result : %s", m_reader->sysUpdateResult().c_str());
    onInfoChanged.emit(info);

    const std::string firmwarePath = m_config.firmwarePath();
    log(Log::Info, "Checking for firmware updates in : %s", firmwarePath.c_str());
    const auto files = listFirmwareFiles(firmwarePath);
    log(Log::Info, "Found %d file(s)", static_cast<int>(files.size()));
    if (!files.empty())
        setState(State::Updating);
}

// Two checks with their own timers: the reader's status every 5000 ms and the SAMs every
// samCheckPeriod() ms. They run just as often as step() calls this, so a long search can delay
// them.
void Manager::Impl::checkHardware()
{
    // Shared by every manager of the process; "never" at start, so the first call checks.
    static std::atomic<double> timer1{-std::numeric_limits<double>::infinity()};
    static std::atomic<double> timer2{-std::numeric_limits<double>::infinity()};

    if (monotonicMillis() - timer1.load() >= 5000) {
        // Set before the device is asked, so the period runs from the start of a check, however
        // long it takes.
        timer1 = monotonicMillis();
        if (!m_reader) {
            setState(State::Initializing);
        } else if (!m_reader->status()) {
            // The driver object of a TWN4 outlives its line, so only asking the device tells
            // that the reader is gone.
            setError(RFID::Error::DeviceIOError, "Device I/O error");
            setState(State::Error);
            onError.emit(lastError());
            if (m_reader->model() == "Monet") {
                log(Log::Debug, "Sending 'onReaderResetRequired' signal...");
                onReaderResetRequired.emit();
            }
        }
    }

    // SAM support switched off and a configured period of 0 both end here without probing.
    const unsigned int period = m_config.samEnabled() ? m_config.samCheckPeriod() : 0;
    if (period == 0)
        return;
    if (monotonicMillis() - timer2.load() >= period) {
        timer2 = monotonicMillis();
        const auto manager = samManager();
        if (!manager)
            return;
        manager->probe();
        const auto list = manager->sams();
        const int tries = m_config.initReTries();
        // The same condition as in processStateInit, but without counting: the attempt is counted
        // there if it fails again. Going back to Initializing opens the reader anew and replaces
        // the SAMManager.
        if ((list.empty() || checkLockedSams()) && (m_initRetryCount < tries || tries == -1))
            setState(State::Initializing);
    }
}

// The card reader object is made before onCardFound, and the state changes after it, so listeners
// get the card, then the state, then the result of an automatic read. With no card, m_tag becomes
// null and the state stays Searching.
void Manager::Impl::processStateSearching()
{
    m_tag = m_reader->searchTag(1000);
    if (!m_tag)
        return;
    log(Log::Info, "Card Found!");
    log(Log::Info, "Type: %d", m_tag->type());
    log(Log::Info, "UID : %s", String::toHex(m_tag->uid()).c_str());
    log(Log::Info, "ATS : %s", String::toHex(m_tag->ats()).c_str());

    const auto sams = nfcSams();
    // May be null when no reader fits the card. The state still becomes CardFound, and a later
    // request can choose a template by name.
    m_cardReader = CardReaderFactory::create(m_config, m_tag, sams);
    onCardFound.emit(m_tag);
    setState(State::CardFound);
    if (m_autoread)
        autoRead(sams);
}

// Emits onCardAutoRead exactly once on every path, either with the card that was read or with a
// placeholder and the error. A failure does not change the state: the card stays present and can
// still be read by request.
void Manager::Impl::autoRead(const std::vector<std::shared_ptr<NFC::SAM>>& sams)
{
    if (m_config.samEnabled() && sams.empty()) {
        setError(plain(RFID::Error::NoActiveSAM));
        onCardAutoRead.emit(Card::make(m_tag, "unknown"), lastError().clone());
        return;
    }
    if (!m_cardReader) {
        setError(plain(RFID::Error::UnknownCardTemplate));
        onCardAutoRead.emit(Card::make(m_tag, "unknown"), lastError().clone());
        return;
    }

    auto card = m_cardReader->read(static_cast<uint32_t>(m_usageLogs), static_cast<uint32_t>(m_topupLogs));
    // One retry, for this pair of tag and reader model alone; other failures are reported at once.
    if (!card && m_tag->type() == NFC::Tag::Ultralight && m_reader->model() == "Elatec") {
        log(Log::Info, "UL card read failed! ===> Retry");
        m_reader->searchTag(10); // selects the card again; what it finds does not matter
        card = m_cardReader->read(static_cast<uint32_t>(m_usageLogs), static_cast<uint32_t>(m_topupLogs));
    }
    if (!card) {
        setError(m_cardReader->error());
        onCardAutoRead.emit(Card::make(m_tag, m_cardReader->name()), lastError().clone());
    } else if (m_tag->type() == NFC::Tag::EMV && m_cardReader->error().code() != RFID::Error::NoError) {
        // An EMV read can give a card and an error together, so both are passed on instead of
        // dropping the card.
        setError(m_cardReader->error());
        onCardAutoRead.emit(card, lastError().clone());
    } else {
        onCardAutoRead.emit(card, plain(RFID::Error::NoError).clone());
    }
}

// Finds out in one of three ways whether the card is still there: the driver's EMV check, the
// channel's presence check, or a short search that compares UIDs. For the first two, a missing
// channel counts as a removed card.
void Manager::Impl::processStateCardFound()
{
    if (!m_tag) {
        // Only a state change from outside the card road leads here; look for the next card.
        setState(State::Searching);
        return;
    }
    const auto channel = m_reader->iso14443();
    if (m_tag->type() == NFC::Tag::EMV) {
        const auto driver = channel ? channel->driver() : nullptr;
        if (!driver || !driver->EMV_checkPresence())
            cardRemoved("EMV transaction concluded");
        return;
    }
    if (isCheckPresenceSupported(m_tag)) {
        if (!channel || !channel->checkPresence())
            cardRemoved("Card removed (tag not present)");
        return;
    }
    const auto found = m_reader->searchTag(100);
    if (!found) {
        cardRemoved("Card removed (tag not found)");
    } else if (found->uid() != m_tag->uid()) {
        // The new card is dropped here; the next search finds it.
        cardRemoved("Card removed (tag changed)");
    } else if (m_cardReader) {
        // The search has just selected the card again, so the state the card reader keeps for it
        // no longer holds.
        m_cardReader->resetCardState();
    }
}

// The tag is released last, because the listeners of onCardRemoved still receive it. m_cardReader
// stays until the next card replaces it; checkReadyForCardOperation tests the tag first, so it is
// not used in between.
void Manager::Impl::cardRemoved(const char* how)
{
    log(Log::Info, "%s", how);
    onCardRemoved.emit(m_tag);
    setState(State::Searching);
    m_tag.reset();
}

// The tag must not be null. Types not listed fall back to the search by UID, so adding one here
// changes how its removal is noticed.
bool Manager::Impl::isCheckPresenceSupported(const std::shared_ptr<NFC::Tag>& tag) const
{
    switch (tag->type()) {
    case NFC::Tag::ISO14443A:
    case NFC::Tag::MifarePlus2K:
    case NFC::Tag::MifarePlus4K:
    case NFC::Tag::DESFire: return true;
    default: return false;
    }
}

// One locked SAM is enough for true. No SAM at all gives false, which is why callers test for an
// empty list as well.
bool Manager::Impl::checkLockedSams()
{
    const auto manager = samManager();
    if (!manager)
        return false;
    for (const auto& sam : manager->sams())
        if (!sam->info().unlocked)
            return true;
    return false;
}

// Empty both without a manager and without SAMs; with SAM support on, callers treat either as
// NoActiveSAM.
std::vector<std::shared_ptr<NFC::SAM>> Manager::Impl::nfcSams()
{
    std::vector<std::shared_ptr<NFC::SAM>> list;
    if (const auto manager = samManager())
        for (const auto& sam : manager->sams())
            list.push_back(sam->nfcSam());
    return list;
}

// Hands out a shared pointer, so a caller can go on using a manager that processStateInit replaces
// meanwhile.
std::shared_ptr<SAMManager> Manager::Impl::samManager() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samManager;
}

std::vector<std::shared_ptr<SAM>> Manager::Impl::sams()
{
    const auto manager = samManager();
    return manager ? manager->sams() : std::vector<std::shared_ptr<SAM>>();
}

// Takes m_mutex but not the reader mutex, so it does not wait for a running search. The state is
// read once and active is derived from that copy, so the two always agree. The error is filled in
// for the Error state alone.
Manager::Status Manager::Impl::status() const
{
    Status status;
    status.state = m_state.load();
    switch (status.state) {
    case State::Idle:
    case State::Searching:
    case State::CardFound:
        log(Log::Debug, "m_state = %d ===> Set status.active = true", static_cast<int>(status.state));
        break;
    case State::Initializing:
    case State::Updating:
    case State::Error:
        log(Log::Debug, "m_state = %d ===> Set status.active = false", static_cast<int>(status.state));
        break;
    default:
        log(Log::Error, "Unknown m_state = %d ===> Set status.active = false", static_cast<int>(status.state));
        break;
    }
    status.active = isActive(status.state);
    if (status.state == State::Error) {
        // This lock must end before samManager() is called below, which locks the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        status.error = m_error;
    }
    if (const auto manager = samManager()) {
        status.sams = manager->sams();
        status.slots = manager->slots();
    }
    return status;
}

Info Manager::Impl::info() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_info;
}

void Manager::Impl::setInfo(Info info)
{
    log(Log::Info, "RFID Device ready : %s", info.path().c_str());
    log(Log::Info, "Manufacturer      : %s", info.manufacturer().c_str());
    log(Log::Info, "Model             : %s", info.model().c_str());
    log(Log::Info, "Firmware          : %s", info.firmware().c_str());
    log(Log::Info, "Type              : %s", info.type().c_str());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_info = info;
    }
    // Emitted after the lock is released, so a slot may call info() without blocking itself.
    onInfoChanged.emit(info);
}

// The calling thread's own failed request comes first, even if another thread's failure has since
// replaced the last error. A thread without a record, for example after a successful request, gets
// the manager's last error.
RFID::Error Manager::Impl::error() const
{
    const auto& mine = threadErrors();
    const auto it = mine.find(m_id);
    if (it != mine.end())
        return it->second;
    return lastError();
}

RFID::Error Manager::Impl::lastError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

void Manager::Impl::setError(const RFID::Error& error)
{
    log(Log::Error, "ERROR (%d): %s", error.code(), error.what().c_str());
    // Callers must not hold m_mutex, which is taken here and is not recursive.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = error;
}

void Manager::Impl::setError(RFID::Error::Code code, const std::string& message)
{
    log(Log::Error, "ERROR (%d): %s", static_cast<int>(code), message.c_str());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_error = RFID::Error(code, message, nlohmann::json());
}

// ---- Requests, on the caller's thread.

template <typename Value, typename Payload>
bool Manager::Impl::request(Payload payload, Value& result)
{
    // Read before the wait: after a reply from a message dropped by a manager going away,
    // nothing of this object may be touched.
    const uint64_t id = m_id;
    // Clears the result of the previous request, so a success leaves no entry for this thread.
    threadErrors().erase(id);

    if (std::this_thread::get_id() == m_loopThread.load()) {
        // Only this thread could answer; waiting would block the manager for good.
        failRequest(plain(RFID::Error::CommandTimeout), true);
        return false;
    }

    // Kept because the payload is moved into the queue below, while the wait and the disconnects
    // still need the signal.
    const auto signal = payload.signal;
    RFID::Error reply;
    Value value{};
    // The slot writes into locals of this call, so each path that leaves before a reply has to
    // disconnect it first.
    signal->connect([&reply, &value](const RFID::Error& error, typename ReplyArgument<Value>::type answer) {
        reply = error;
        if (!error)
            value = answer;
    });

    bool queued = false;
    {
        // The queue must hold the only copies, so that a message deleted unanswered ends
        // this request.
        const Payload local(std::move(payload));
        queued = storeMsg(Message<Payload, Manager::Impl>("", local, this));
    }
    if (!queued) {
        signal->disconnect_all();
        failRequest(plain(RFID::Error::CommandTimeout), true);
        return false;
    }
    // reply and value are read only after this wait has succeeded.
    if (!signal->semaphore().Wait(-1)) {
        // A late reply must find nobody to write to.
        signal->disconnect_all();
        failRequest(plain(RFID::Error::CommandTimeout), true);
        return false;
    }
    if (reply) {
        // The handler has recorded it as the last error already (or the manager is gone).
        threadErrors()[id] = reply;
        return false;
    }
    // Written on success alone, so a failed request leaves the caller's variable as it was.
    result = std::move(value);
    return true;
}

// Uses members, so it is meant for failures found before any reply. Once a reply has come the
// manager may be gone, and request() then writes the thread's entry with the saved id.
void Manager::Impl::failRequest(const RFID::Error& error, bool recordLast)
{
    threadErrors()[m_id] = error;
    if (recordLast)
        setError(error);
}

bool Manager::Impl::enableRF(bool autoread, unsigned long usageLogs, unsigned long topupLogs)
{
    EnableRFMessage msg;
    msg.autoread = autoread;
    msg.usageLogs = usageLogs;
    msg.topupLogs = topupLogs;
    // The reply brings no card; the variable just tells the template which reply type to expect.
    std::shared_ptr<Card> none;
    return request(std::move(msg), none);
}

bool Manager::Impl::disableRF()
{
    std::shared_ptr<Card> none;
    return request(DisableRFMessage(), none);
}

std::shared_ptr<Card> Manager::Impl::createCard(const std::string& templateName, bool prePerso,
                                                const VariantMap& data)
{
    CreateCardMessage msg;
    msg.templateName = templateName;
    msg.prePerso = prePerso;
    msg.data = data;
    std::shared_ptr<Card> card;
    // Null means failure, and error() called on the same thread then gives the reason.
    return request(std::move(msg), card) ? card : nullptr;
}

std::shared_ptr<Card> Manager::Impl::readCard(const std::string& templateName, unsigned long usageLogs,
                                              unsigned long topupLogs)
{
    ReadCardMessage msg;
    msg.templateName = templateName;
    msg.usageLogs = usageLogs;
    msg.topupLogs = topupLogs;
    std::shared_ptr<Card> card;
    return request(std::move(msg), card) ? card : nullptr;
}

std::shared_ptr<Card> Manager::Impl::writeCard(const VariantMap& data, const std::string& templateName,
                                               const std::string& uid)
{
    WriteCardMessage msg;
    msg.templateName = templateName;
    msg.uid = uid;
    msg.data = data;
    std::shared_ptr<Card> card;
    return request(std::move(msg), card) ? card : nullptr;
}

bool Manager::Impl::unlockSam(int slot, std::shared_ptr<Key> key)
{
    UnlockSamMessage msg;
    msg.slot = slot;
    msg.key = std::move(key);
    // The reply names the SAM, but the caller learns only whether unlocking worked.
    std::shared_ptr<SAM> sam;
    return request(std::move(msg), sam);
}

bool Manager::Impl::enableSam(int slot)
{
    SetSamEnableMessage msg;
    msg.slot = slot;
    std::shared_ptr<SAM> sam;
    return request(std::move(msg), sam);
}

bool Manager::Impl::disableSam(int slot)
{
    SetSamDisableMessage msg;
    msg.slot = slot;
    std::shared_ptr<SAM> sam;
    return request(std::move(msg), sam);
}

bool Manager::Impl::samCommand(int slot, int channel, const std::string& command, const nlohmann::json& params,
                               nlohmann::json& output)
{
    SamCommandMessage msg;
    msg.slot = slot;
    msg.channel = channel;
    msg.command = command;
    msg.params = params;
    // Collected separately, so output keeps its old content when the command fails.
    nlohmann::json document;
    if (!request(std::move(msg), document))
        return false;
    output = std::move(document);
    return true;
}

bool Manager::Impl::beep(int volume, int frequency, int onMs, int offMs)
{
    BeepMessage msg;
    msg.volume = volume;
    msg.frequency = frequency;
    msg.onMs = onMs;
    msg.offMs = offMs;
    std::shared_ptr<Card> none;
    return request(std::move(msg), none);
}

// Does not wait for a reply, so true says nothing about the sound: a refused beep shows up just as
// the manager's last error. It also avoids the refusal that request() gives to calls from the loop
// thread.
bool Manager::Impl::beepOK()
{
    BeepMessage msg;
    msg.volume = 50;
    msg.frequency = 2600;
    msg.onMs = 70;
    msg.offMs = 30;
    sendMsg(msg);
    return true;
}

bool Manager::Impl::beepError()
{
    BeepMessage msg;
    msg.volume = 50;
    msg.frequency = 1300;
    msg.onMs = 70;
    msg.offMs = 30;
    sendMsg(msg);
    // The second message gives a second tone; with 70 ms on and 30 ms off each, the pair takes
    // about 200 ms.
    sendMsg(msg);
    return true;
}

bool Manager::Impl::setLed(unsigned char mask)
{
    // Raised before locking, so lockReader() holds the loop back until this thread has its turn.
    // On the loop thread itself the recursive mutex lets the call through. The mask lasts until a
    // state change or a card write sets the LEDs again.
    ++m_readerWaiters;
    std::unique_lock<std::recursive_mutex> lock(m_readerMutex);
    --m_readerWaiters;
    return m_reader->setLEDs(mask);
}

// ---- Handlers, on the manager thread.

template <typename Value>
void Manager::Impl::refuse(const ReplyTo<Value>& msg, const RFID::Error& error)
{
    // Recorded before answering, because the answer wakes the requester, who may ask for the error
    // straight away.
    setError(error);
    msg.answer(error, Value());
}

// Leaves the last error as it is, so an old failure stays readable after a success. Callers that
// pass nullptr have to name the type, which cannot be deduced from it.
template <typename Value>
void Manager::Impl::succeed(const ReplyTo<Value>& msg, const Value& value)
{
    msg.answer(plain(RFID::Error::NoError), value);
}

// Tests state, RF, tag, SAMs and template in that order, and returns the first reason that
// applies. When it returns NoError, m_tag and m_cardReader are both set, which the card handlers
// rely on without testing again.
RFID::Error Manager::Impl::checkReadyForCardOperation(const std::string& templateName)
{
    const State state = m_state.load();
    if (state == State::Initializing || state == State::Error)
        return plain(RFID::Error::DeviceNotInitialized);
    if (state == State::Idle)
        return plain(RFID::Error::DeviceRFNotEnabled);
    if (!m_tag)
        return plain(RFID::Error::CardNotPresent);
    const auto sams = nfcSams();
    if (m_config.samEnabled() && sams.empty())
        return plain(RFID::Error::NoActiveSAM);
    // An empty name, "auto" or the name already in use keeps the current card reader along with
    // its active card. Another name replaces it for good: after a request for one template, a
    // following request with an empty name uses that template too.
    if (!templateName.empty() && templateName != "auto" && !(m_cardReader && m_cardReader->name() == templateName))
        m_cardReader = CardReaderFactory::createFromTemplateName(templateName, m_tag, sams, 0);
    if (!m_cardReader)
        return RFID::Error(RFID::Error::UnknownCardTemplate, "Unknown card template: " + templateName, nlohmann::json());
    return plain(RFID::Error::NoError);
}

void Manager::Impl::onMessage(StopMessage) { Grundkit::Service::stop(); }

void Manager::Impl::onMessage(EnableRFMessage msg)
{
    const auto lock = lockForRequest();
    log(Log::Info, "Enabling RF (autoread=%d, usageLogs=%d, topupLogs=%d).", msg.autoread ? 1 : 0,
        static_cast<int>(msg.usageLogs), static_cast<int>(msg.topupLogs));
    if (!isActive(m_state.load())) {
        refuse(msg, plain(RFID::Error::DeviceNotInitialized));
        return;
    }
    // Set before the state changes, so the next card is handled with the new values. If the state
    // is Searching already, just these values change. From CardFound the search starts over, so a
    // card still on the reader is found and reported again.
    m_autoread = msg.autoread;
    m_usageLogs = static_cast<unsigned long>(msg.usageLogs);
    m_topupLogs = static_cast<unsigned long>(msg.topupLogs);
    setState(State::Searching);
    succeed<std::shared_ptr<Card>>(msg, nullptr);
}

void Manager::Impl::onMessage(DisableRFMessage msg)
{
    const auto lock = lockForRequest();
    log(Log::Info, "Disabling RF.");
    if (!isActive(m_state.load())) {
        refuse(msg, plain(RFID::Error::DeviceNotInitialized));
        return;
    }
    // The Idle row switches RF off. Card requests are refused from then on because of the state,
    // even if m_tag is still set.
    setState(State::Idle);
    succeed<std::shared_ptr<Card>>(msg, nullptr);
}

void Manager::Impl::onMessage(CreateCardMessage msg)
{
    const auto lock = lockForRequest();
    log(Log::Info, "Creating card.");
    const RFID::Error ready = checkReadyForCardOperation(msg.templateName);
    if (ready) {
        refuse(msg, ready);
        return;
    }
    auto card = m_cardReader->create(msg.prePerso);
    // A failed write makes the whole request fail although create() has already run on the card.
    // With no data, the card from create() is the answer.
    if (card && !msg.data.empty())
        card = m_cardReader->write(msg.data);
    if (!card) {
        refuse(msg, m_cardReader->error());
        return;
    }
    succeed(msg, card);
}

void Manager::Impl::onMessage(ReadCardMessage msg)
{
    const auto lock = lockForRequest();
    log(Log::Info, "Reading card.");
    const RFID::Error ready = checkReadyForCardOperation(msg.templateName);
    if (ready) {
        refuse(msg, ready);
        return;
    }
    const auto card = m_cardReader->read(static_cast<uint32_t>(msg.usageLogs), static_cast<uint32_t>(msg.topupLogs));
    if (!card) {
        refuse(msg, m_cardReader->error());
        return;
    }
    succeed(msg, card);
}

void Manager::Impl::onMessage(WriteCardMessage msg)
{
    const auto lock = lockForRequest();
    log(Log::Info, "Writing card.");
    const RFID::Error ready = checkReadyForCardOperation(msg.templateName);
    if (ready) {
        refuse(msg, ready);
        return;
    }
    // An empty uid means any card will do, and without an active card there is nothing to compare.
    // The texts must match exactly, so the caller has to use the form that uidstr() gives.
    if (!msg.uid.empty()) {
        if (const auto active = m_cardReader->activeCard()) {
            log(Log::Info, "Active    Card UID : %s", active->uidstr().c_str());
            log(Log::Info, "Requested Card UID : %s", msg.uid.c_str());
            if (active->uidstr() != msg.uid) {
                refuse(msg, RFID::Error(RFID::Error::CardNotPresent, "Requested to write card with different UID", nlohmann::json()));
                return;
            }
        }
    }
    const auto card = m_cardReader->write(msg.data);
    if (!card) {
        refuse(msg, m_cardReader->error());
        return;
    }
    // The same mask as in the CardFound row of setState.
    m_reader->setLEDs(3);
    succeed(msg, card);
}

void Manager::Impl::onMessage(BeepMessage msg)
{
    const auto lock = lockForRequest();
    log(Log::Info, "Beeping buzzer : vol=%d, freq=%d, on=%d, off=%d", msg.volume, msg.frequency, msg.onMs, msg.offMs);
    const State state = m_state.load();
    if (state == State::Initializing || state == State::Error) {
        refuse(msg, plain(RFID::Error::DeviceNotInitialized));
        return;
    }
    // The values are narrowed to 8 and 16 bits, so they must fit: a volume of 300 would reach the
    // reader as 44.
    if (!m_reader->beep(static_cast<uint8_t>(msg.volume), static_cast<uint16_t>(msg.frequency),
                        static_cast<uint16_t>(msg.onMs), static_cast<uint16_t>(msg.offMs))) {
        refuse(msg, RFID::Error(RFID::Error::DeviceIOError, m_reader->error().what(), nlohmann::json()));
        return;
    }
    succeed<std::shared_ptr<Card>>(msg, nullptr);
}

// Takes no account of the state, unlike the other SAM requests, so a SAM can also be unlocked
// while initialization is held up by its being locked.
void Manager::Impl::onMessage(UnlockSamMessage msg)
{
    const auto lock = lockForRequest();
    log(Log::Info, "Unlocking SAM (slot=%d)", msg.slot);
    const auto manager = samManager();
    const auto sam = manager ? manager->sam(msg.slot) : nullptr;
    if (!sam) {
        refuse(msg, noSamInSlot());
        return;
    }
    const RFID::Error result = sam->unlock(0, msg.key);
    if (result) {
        refuse(msg, result);
        return;
    }
    succeed(msg, sam);
}

void Manager::Impl::onMessage(SetSamEnableMessage msg) { changeSamStatus(msg, msg.slot, true); }

void Manager::Impl::onMessage(SetSamDisableMessage msg) { changeSamStatus(msg, msg.slot, false); }

void Manager::Impl::changeSamStatus(const ReplyTo<std::shared_ptr<SAM>>& msg, int slot, bool enable)
{
    const auto lock = lockForRequest();
    log(Log::Info, enable ? "Request to enable SAM %d received" : "Request to disable SAM %d received", slot);
    // The card reader was given its list of SAMs when it was made for the card, so the set must
    // not change while that card is present.
    if (m_state.load() == State::CardFound) {
        refuse(msg, RFID::Error(RFID::Error::InvalidState, "Cannot change SAM status while processing card", nlohmann::json()));
        return;
    }
    const auto manager = samManager();
    // Fetched before the change because it is also the reply; holding it here keeps the object
    // alive whatever the manager does with it.
    const auto sam = manager ? manager->sam(slot) : nullptr;
    if (!sam) {
        refuse(msg, noSamInSlot());
        return;
    }
    const RFID::Error result = enable ? manager->enableSam(slot) : manager->disableSam(slot);
    if (result) {
        refuse(msg, result);
        return;
    }
    succeed(msg, sam);
}

void Manager::Impl::onMessage(SamCommandMessage msg)
{
    const auto lock = lockForRequest();
    log(Log::Info, "Executing SAM command : %s", msg.command.c_str());
    const State state = m_state.load();
    if (state == State::Initializing || state == State::Error) {
        refuse(msg, RFID::Error(RFID::Error::DeviceNotInitialized, "Device not initialized", nlohmann::json()));
        return;
    }
    // A card operation may have the SAM in the middle of an exchange with the card, so commands
    // have to wait until the card is gone.
    if (state == State::CardFound) {
        refuse(msg, RFID::Error(RFID::Error::InvalidState, "Cannot execute SAM command while processing card", nlohmann::json()));
        return;
    }
    const auto manager = samManager();
    if (!manager) {
        refuse(msg, noSamInSlot());
        return;
    }
    const double t0 = monotonicMillis();
    nlohmann::json document;
    // The document goes out on success alone; a refusal sends an empty one with the error.
    const RFID::Error result = manager->executeSamCommand(msg.slot, msg.channel, msg.command, msg.params, document);
    if (result) {
        refuse(msg, result);
        return;
    }
    log(Log::Info, "SAM command executed successfully : %s", msg.command.c_str());
    log(Log::Info, "Operation completed in %.1f msec(s)", monotonicMillis() - t0);
    succeed(msg, document);
}

} // namespace RFID
