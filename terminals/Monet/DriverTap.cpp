// The Monet driver's tap flow: the RF field (tap mode), the tag search over the side
// channel's notices, card presence, and the EMV token and completion with the two timers.

#include "terminals/Monet/Driver.h"

#include "Log.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Monet {

// True means the request was accepted, not that the field is on. The first call starts the
// initialisation delay, calls during the delay change nothing, and enableReaderLocked() switches
// the field on when it ends.
bool Driver::enableRF()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Log::debug("[Monet] Inside %s()", "enableRF");
    if (!m_initialEnableSeen) {
        m_initialEnableSeen = true;
        startInitialisationTimer(m_tapTiming.initialisationMs);
        Log::debug("[Monet] Initial Enable Received ===> Enabling after 3'' (wait to complete initialization)");
        return true;
    }
    if (m_initialisationRun.armed) {
        Log::debug("[Monet] Enable received while waiting to complete initialization ===> Ignore!");
        return true;
    }
    return enableRFLocked();
}

// Expects m_mutex to be held. Switching off during the delay cancels the postponed enabling; as
// the first enable has been seen by then, the next enableRF() goes to the reader without a delay.
bool Driver::disableRFLocked()
{
    if (m_initialisationRun.armed) {
        Log::debug("[Monet] Disable Received During Initialization! ===> Do not enable reader!");
        stopInitialisationTimer();
    }
    // During a firmware download the field is left as it is and success is reported.
    if (m_firmwareDownload) {
        Log::debug("[Monet] FW Download In Progress ===> Ignore disableRF command");
        return true;
    }
    return m_bReader.disableRF() == 0;
}

// Expects m_mutex to be held. What the last tap left open is ended first, then the tap state is
// reset, and the field comes on last, so a new tap meets no old token, UID or result.
bool Driver::enableRFLocked()
{
    m_dropNotice = false;
    // After a tap the notices still queued are read away. A card notice among them would be lost,
    // so it is turned into a present card, ended a few lines below, and m_dropNotice tells the
    // next search to suppress the "attach another card" error.
    if (m_tapEventSeen) {
        m_tapEventSeen = false;
        if (m_sideReader.getIdleMessages(m_tapTiming.idleMessagesMs)) {
            Log::error("[Monet] NonEMVcardPresent message dropped! ===> Terminate non-EMV transaction!");
            m_nonEMVcardPresent = true;
            m_dropNotice = true;
        }
    }
    // The flag is lowered before the commands, so a retry after a failed switch-off passes this
    // block and goes on with the rest.
    if (m_EMVtransactionPending) {
        m_EMVtransactionPending = false;
        std::vector<std::string> cardData;
        m_bReader.completeEMVtransaction("", cardData);
        if (!disableRFLocked())
            return false;
    }
    if (m_nonEMVcardPresent) {
        m_nonEMVcardPresent = false;
        m_sideReader.nonEMVcardOver(2);
    }
    m_nonEMVcardType = 0;
    m_nonEMVcardUID.clear();
    m_isEV1 = false;
    m_tapResult = MonetReader::Success;
    m_EMVtoken.clear();
    stopCompletionTimer();
    Log::debug("[Monet] Enabling reader");
    return m_bReader.enableRF() == 0;
}

bool Driver::disableRF()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Log::debug("[Monet] Inside %s()", "disableRF");
    return disableRFLocked();
}

// Runs when the initialisation delay has elapsed, with m_mutex held. Two attempts are made; after
// the second failure just the flag is left for the reconnect.
void Driver::enableReaderLocked()
{
    // Stopped first, because while the run is armed enableRF() ignores calls and searchTag()
    // sleeps instead of listening.
    stopInitialisationTimer();
    Log::debug("[Monet] Timeout waiting reader initialization! ===> Enabling reader (initialization delay elapsed)");
    if (enableRFLocked())
        return;
    Log::debug("[Monet] Failed to enable reader after initialization! ===> Retry");
    if (enableRFLocked())
        return;
    Log::debug("[Monet] Failed to enable reader again! ===> Set m_failedToEnableReader to reconnect");
    m_failedToEnableReader = true;
}

// True means there is something to report, which includes failed EMV taps; the outcome is then
// fetched through EMV_getToken().
bool Driver::searchTag(int& type, NFC::Bytes& uid, NFC::Bytes& ats, int timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Log::debug("[Monet] Inside %s()", "searchTag");
    if (m_initialisationRun.armed) {
        // The field stays off until the delayed first enabling: no tap can come, and a search
        // holding the lock for its whole wait, call after call, would hold the enabling back by
        // seconds. Wait without it, up to the enabling's due time.
        const auto now = std::chrono::steady_clock::now();
        // The shorter of the caller's time-out and the remaining delay plus 20 ms. With 500 ms
        // asked and 100 ms left it sleeps 120 ms; with 3000 ms left, 500 ms. A negative time-out
        // counts as 0.
        const auto wait = std::min(std::chrono::milliseconds(std::max(timeout, 0)),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::max(m_initialisationRun.due - now, std::chrono::steady_clock::duration::zero())) +
                                       std::chrono::milliseconds(20));
        lock.unlock();
        std::this_thread::sleep_for(wait);
        return false;
    }
    // A card already found is asked whether it is still there instead of waiting for a new notice.
    // UID and type come from the first find, and ats is not filled. When the card is gone,
    // isLUCcardPresent() has told the terminal already, so lowering the flag is enough.
    if (m_nonEMVcardPresent) {
        if (m_sideReader.isLUCcardPresent(timeout)) {
            uid = m_nonEMVcardUID;
            type = m_nonEMVcardType;
            return true;
        }
        m_nonEMVcardPresent = false;
        return false;
    }
    const int rc = m_sideReader.searchTag(type, uid, ats, timeout, m_tapResult, m_EMVtoken, m_dropNotice);
    // The suppression covers a single search, whatever that search returned.
    m_dropNotice = false;
    switch (rc) {
    case MonetReader::NonEMVcardDetected:
        m_nonEMVcardPresent = true;
        m_tapEventSeen = true;
        m_nonEMVcardUID = uid;
        m_nonEMVcardType = type;
        return true;
    case MonetReader::EMVtapResult:
        // From here the client has completionMs to call EMV_completeTransaction(); otherwise
        // terminateTransactionLocked() closes the transaction. This holds for failed taps too.
        startCompletionTimer(m_tapTiming.completionMs);
        m_EMVtransactionPending = true;
        m_tapEventSeen = true;
        return true;
    case MonetReader::Success:
    case MonetReader::TapError:
        return true;
    // Time-outs, malformed messages and a suppressed "attach another card" state count as no tag.
    default:
        return false;
    }
}

bool Driver::ISO14443_checkPresence()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool present = m_sideReader.checkDESFirePresence();
    if (!present) {
        // Ends the card at the terminal too, and the lowered flag lets the next searchTag() listen
        // for new notices.
        m_sideReader.nonEMVcardOver(2);
        m_nonEMVcardPresent = false;
    }
    return present;
}

bool Driver::setLEDs(uint8_t mask)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Log::debug("[Monet] Inside %s()", "setLEDs");
    // Without a non-EMV card, or for mask 1, nothing is sent and success is reported.
    if (!m_nonEMVcardPresent || mask == 1)
        return true;
    return m_sideReader.setLEDs(mask) == 0;
}

bool Driver::EMV_getToken(std::vector<std::string>& tokens, int& result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Log::debug("[Monet] Inside %s()", "EMV_getToken");
    // Tap errors are positive, such as 204 for TapError, so a result of 0 or below is a good tap.
    // A token is handed over even beside an error.
    result = static_cast<int>(m_tapResult);
    if (!m_EMVtoken.empty())
        tokens.push_back(m_EMVtoken);
    if (result <= 0)
        return true;
    Log::error("[Monet] 'Tap Result' notification contains error %d", result);
    return false;
}

// Only a missing reply is retried, once with the same trip data; another error is returned at once
// in result. After two missing replies, empty trip data aborts the transaction.
bool Driver::EMV_completeTransaction(std::string& tripData, std::vector<std::string>& tokens, int& result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Log::debug("[Monet] Inside %s()", "EMV_completeTransaction");
    result = 0;
    stopCompletionTimer();
    // Lowers the pending flag on every way out, exceptions included, so that a failed completion
    // does not leave the tap looking present.
    struct Clear
    {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{m_EMVtransactionPending};
    try {
        int rc = m_bReader.completeEMVtransaction(tripData, tokens);
        if (rc == 0)
            return true;
        Log::error("[Monet] ERROR (%d) during EMV transaction completion", rc);
        if (rc != MonetReader::NoReply) {
            result = rc;
            return false;
        }
        rc = m_bReader.completeEMVtransaction(tripData, tokens);
        if (rc == 0)
            return true;
        if (rc != MonetReader::NoReply) {
            result = rc;
            return false;
        }
        result = MonetReader::NoReply;
        Log::error("[Monet] Timeout during EMV transaction completion ===> Abort transaction (Use empty tripData)");
        std::vector<std::string> ignored;
        // The abort's own answer is not examined: result already holds NoReply.
        m_bReader.completeEMVtransaction("", ignored);
        return false;
    } catch (const std::exception& e) {
        // The trip data's compression failing: reported, never thrown at the caller.
        Log::error("[Monet] EMV transaction completion: %s", e.what());
        result = MonetReader::GeneralError;
        return false;
    }
}

// Sends nothing. An EMV card counts as present until its transaction is completed, terminated or
// cleared by the next enabling.
bool Driver::EMV_checkPresence()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_EMVtransactionPending;
}

void Driver::terminateTransactionLocked()
{
    stopCompletionTimer();
    Log::error("[Monet] No card write message received from the client in time ===> End the EMV transaction with "
               "empty tripData");
    std::vector<std::string> cardData;
    const int rc = m_bReader.completeEMVtransaction("", cardData);
    Log::error("[Monet] ERROR (%d) during EMV transaction termination", rc);
    // Lowered whatever the terminal answered, so EMV_checkPresence() then reports the card as
    // gone.
    m_EMVtransactionPending = false;
}

} // namespace Monet
