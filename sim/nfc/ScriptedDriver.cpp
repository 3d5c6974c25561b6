/*
 * Plays a card reader from a script. Each driver method packs its arguments into a Call and passes
 * it to handle(), which records it, picks the matching step, checks the call against it and
 * returns an Answer; the method then copies the fields it needs into the caller's outputs. Queries
 * such as isOpen() take the same path, so they are recorded and use up steps too. One mutex guards
 * the script, the standing answers and the records, but steps are filled in through references
 * after it is released, so finish a script before another thread uses the driver.
 */
#include "sim/nfc/ScriptedDriver.h"

#include "String.h"

#include <stdexcept>

namespace Sim {

namespace {

std::string tpduText(const NFC::Driver::TPDUHeader& h)
{
    return String::format("%02X%02X%02X%02X%02X", h.cla, h.ins, h.p1, h.p2, h.p3);
}

std::string apduText(const NFC::Driver::APDUHeader& h)
{
    return String::format("%02X%02X%02X%02X lc=%u le=%u lePresent=%d secondFlag=%d", h.cla, h.ins, h.p1, h.p2,
                          h.lc, h.le, h.lePresent, h.secondFlag);
}

bool sameTpdu(const NFC::Driver::TPDUHeader& a, const NFC::Driver::TPDUHeader& b)
{
    return a.cla == b.cla && a.ins == b.ins && a.p1 == b.p1 && a.p2 == b.p2 && a.p3 == b.p3;
}

bool sameApdu(const NFC::Driver::APDUHeader& a, const NFC::Driver::APDUHeader& b)
{
    // The le values count only when both headers carry one: without lePresent, le=0 and le=256 are
    // equal, while a present and an absent le differ whatever their values.
    return a.cla == b.cla && a.ins == b.ins && a.p1 == b.p1 && a.p2 == b.p2 && a.lc == b.lc
        && a.lePresent == b.lePresent && (!a.lePresent || a.le == b.le) && a.secondFlag == b.secondFlag;
}

std::string hexOrNone(const NFC::Bytes& b) { return b.empty() ? std::string("(none)") : String::toHex(b); }

} // namespace

const char* ScriptedDriver::name(Op op)
{
    // Indexed by the numeric value of Op, so the order must follow the enum exactly. An operation
    // added to one and not the other shifts the later names or reads past the end.
    static const char* const names[] = {
        "open", "close", "isOpen", "info", "status", "reset", "setLEDs", "setScreen", "beep", "setTagTypes",
        "enableRF", "disableRF", "searchTag", "ISO14443_checkPresence", "ISO14443_TDX3", "ISO14443_TDX4",
        "ISO14443_getATS", "ISO14443_getATQA", "ISO14443_getSAK", "ISO14443_getATQB", "ISO7816_slots",
        "ISO7816_slotState", "ISO7816_powerOn", "ISO7816_powerOff", "ISO7816_setCommSettings",
        "ISO7816_transceive", "ISO7816_exchangeTPDU", "ISO7816_exchangeAPDU", "updateFirmware", "EMV_getToken",
        "EMV_completeTransaction", "EMV_checkPresence",
    };
    return names[static_cast<int>(op)];
}

bool ScriptedDriver::isExchange(Op op)
{
    return op == Op::TDX3 || op == Op::TDX4 || op == Op::Transceive || op == Op::ExchangeTPDU
        || op == Op::ExchangeAPDU;
}

std::string ScriptedDriver::Call::describe() const
{
    // Optional parts appear only when they apply: a negative slot is left out, and exchanges show
    // "null" when no data pointer was given, which keeps that apart from an empty request.
    std::string s = name(op);
    if (slot >= 0) s += String::format(" slot=%d", slot);
    if (op == Op::ExchangeTPDU) s += " header=" + tpduText(tpdu);
    if (op == Op::ExchangeAPDU) s += " header=" + apduText(apdu);
    if (isExchange(op)) s += " data=" + (hasData ? String::toHex(data) : std::string("null"));
    for (long a : args) s += String::format(" %ld", a);
    if (!text.empty()) s += " \"" + text + "\"";
    return s;
}

// --- script building ---------------------------------------------------------------------

ScriptedDriver::Step& ScriptedDriver::Step::slot(int slot)
{
    // The default of -1, like any negative number, turns the slot check off, so the step then
    // accepts every slot.
    m_slot = slot;
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::request(NFC::Bytes bytes)
{
    // A separate flag marks the check as wanted, so that an empty byte list can be expected too
    // instead of meaning "don't care".
    m_checkRequest = true;
    m_request = std::move(bytes);
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::noData()
{
    m_checkNoData = true;
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::tpdu(const TPDUHeader& header)
{
    m_checkTpdu = true;
    m_tpdu = header;
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::apdu(const APDUHeader& header)
{
    m_checkApdu = true;
    m_apdu = header;
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::reply(NFC::Bytes response, int sw)
{
    m_answer.result = true;
    m_answer.response = std::move(response);
    m_answer.sw = sw;
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::fail()
{
    // The status word is left as it was, 0x9000 unless set earlier; use failWith() when the caller
    // should see another one along with the failure.
    m_answer.result = false;
    m_answer.response.clear();
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::failWith(NFC::Bytes response, int sw)
{
    m_answer.result = false;
    m_answer.response = std::move(response);
    m_answer.sw = sw;
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::text(std::string text)
{
    m_answer.text = std::move(text);
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::result(bool ok)
{
    m_answer.result = ok;
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::value(int value)
{
    m_answer.value = value;
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::tag(int type, NFC::Bytes uid, NFC::Bytes ats)
{
    // These fields serve searchTag(). ISO14443_getATS() reads the response field instead, so its
    // step needs reply().
    m_answer.value = type;
    m_answer.uid = std::move(uid);
    m_answer.ats = std::move(ats);
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::atr(NFC::Bytes atr)
{
    m_answer.atr = std::move(atr);
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::info(const Info& info)
{
    m_answer.info = info;
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::answer(const Answer& answer)
{
    // Replaces the whole answer, so anything set earlier in the chain by reply(), value() or
    // text() is lost; call it first and refine afterwards.
    m_answer = answer;
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::Step::respond(std::function<void(const Call&, Answer&)> fn)
{
    // The function receives the step's fixed answer already filled in, so it may change just one
    // field and leave the rest.
    m_respond = std::move(fn);
    return *this;
}

ScriptedDriver::Step& ScriptedDriver::expect(Op op)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Adding to the end of a deque, or removing its front, leaves references to the other elements
    // valid, so the returned step can still be chained after more steps are added.
    return m_script.emplace_back(op);
}

ScriptedDriver::Step& ScriptedDriver::always(Op op)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Standing steps are never removed, and the first one added for an operation wins; a second
    // one for the same operation is not reached.
    return m_standing.emplace_back(op);
}

void ScriptedDriver::setFailureHandler(std::function<void(const std::string&)> handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Setting an empty function brings back the default of throwing.
    m_failureHandler = std::move(handler);
}

// --- inspection ------------------------------------------------------------------------

std::vector<ScriptedDriver::Call> ScriptedDriver::calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<ScriptedDriver::Call> ScriptedDriver::exchanges() const
{
    std::vector<Call> out;
    // Works on the copy that calls() makes under the lock. Taking the lock here as well would
    // block, because the mutex is not recursive.
    for (const Call& c : calls())
        if (isExchange(c.op)) out.push_back(c);
    return out;
}

bool ScriptedDriver::sentNothing() const { return exchanges().empty(); }

bool ScriptedDriver::done() const { return pending() == 0; }

size_t ScriptedDriver::pending() const
{
    // Counts ordered steps only; a standing answer that was never used does not keep done() from
    // being true.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_script.size();
}

std::vector<std::string> ScriptedDriver::failures() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failures;
}

void ScriptedDriver::clearCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Call numbers in failure messages come from the size of this list, so they start again at 1
    // after clearing.
    m_calls.clear();
    m_failures.clear();
}

// --- answering ------------------------------------------------------------------------

ScriptedDriver::Answer ScriptedDriver::handle(Call call) const
{
    std::string failure;
    Answer answer;
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before any checking, so unexpected and mismatching calls show up in calls() as
        // well.
        m_calls.push_back(call);
        const size_t number = m_calls.size();
        // Copied under the lock and called after its release, so a concurrent setFailureHandler()
        // cannot change it midway.
        handler = m_failureHandler;

        const Step* step = nullptr;
        bool ordered = false;
        // The next ordered step takes precedence over a standing answer for the same operation. If
        // the front is TDX4 and isOpen() is called, a standing IsOpen answers and the TDX4 step
        // stays in front. The search does not look past the front for a later ordered match.
        if (!m_script.empty() && m_script.front().m_op == call.op) {
            step = &m_script.front();
            ordered = true;
        } else {
            for (const Step& s : m_standing)
                if (s.m_op == call.op) {
                    step = &s;
                    break;
                }
        }

        // The script is not advanced here, so the step that was expected can still be met by a
        // later call.
        if (!step) {
            failure = String::format("ScriptedDriver: unexpected call #%zu: %s; next expected: %s", number,
                                     call.describe().c_str(),
                                     m_script.empty() ? "nothing" : name(m_script.front().m_op));
            answer.result = false;
            answer.sw = 0;
        } else {
            // Differences are gathered rather than stopping at the first, so one message lists
            // them all. A power-on of slot 0 where slot 1 was expected, as third call, gives
            // "ScriptedDriver: call #3 ISO7816_powerOn: slot 0 instead of 1;".
            std::string mismatch;
            if (step->m_slot >= 0 && step->m_slot != call.slot)
                mismatch += String::format(" slot %d instead of %d;", call.slot, step->m_slot);
            const bool pdu = call.op == Op::ExchangeTPDU || call.op == Op::ExchangeAPDU;
            // For TPDU and APDU exchanges a null data pointer differs from empty data, so an
            // expected empty request does not match null. Other operations compare the bytes
            // alone, since not all of them set hasData.
            const bool nullData = pdu && !call.hasData;
            if (step->m_checkRequest && (nullData || step->m_request != call.data))
                mismatch += " request " + (nullData ? std::string("null") : hexOrNone(call.data)) + " instead of "
                    + hexOrNone(step->m_request) + ";";
            if (step->m_checkNoData && call.hasData)
                mismatch += " data " + hexOrNone(call.data) + " instead of no data;";
            if (step->m_checkTpdu && !sameTpdu(step->m_tpdu, call.tpdu))
                mismatch += " header " + tpduText(call.tpdu) + " instead of " + tpduText(step->m_tpdu) + ";";
            if (step->m_checkApdu && !sameApdu(step->m_apdu, call.apdu))
                mismatch += " header " + apduText(call.apdu) + " instead of " + apduText(step->m_apdu) + ";";
            if (!mismatch.empty())
                failure = String::format("ScriptedDriver: call #%zu %s:%s", number, name(call.op), mismatch.c_str());

            // A mismatch does not change the answer: the step's own answer is still returned, and
            // an ordered step is still used up, so the following calls stay in line with the
            // script. This is a copy, so a computed answer to one call does not leak into the next
            // use of a standing step.
            answer = step->m_answer;
            // Runs with the lock held; calling back into the driver from here would lock the same
            // mutex twice.
            if (step->m_respond) step->m_respond(call, answer);
            // Must come last, because step points into the script and is invalid once the front is
            // removed.
            if (ordered) m_script.pop_front();
        }
        if (!failure.empty()) m_failures.push_back(failure);
    }
    if (!failure.empty()) {
        // By now the failure is recorded and the step consumed, so failures() still reports it
        // even if the exception is swallowed further up.
        if (!handler) throw std::logic_error(failure);
        handler(failure);
    }
    return answer;
}

namespace {
ScriptedDriver::Call makeCall(ScriptedDriver::Op op, std::vector<long> args = {})
{
    ScriptedDriver::Call c;
    c.op = op;
    c.args = std::move(args);
    return c;
}
} // namespace

bool ScriptedDriver::open(const std::string& device, int baudOrPort, std::string* error)
{
    Call c = makeCall(Op::Open, {baudOrPort});
    c.text = device;
    Answer a = handle(c);
    // The error text is written only on failure and only if the caller gave a pointer.
    if (!a.result && error) *error = a.text;
    return a.result;
}

bool ScriptedDriver::close() { return handle(makeCall(Op::Close)).result; }

bool ScriptedDriver::isOpen() const { return handle(makeCall(Op::IsOpen)).result; }

NFC::Driver::Info ScriptedDriver::info() const { return handle(makeCall(Op::Info)).info; }

bool ScriptedDriver::status() { return handle(makeCall(Op::Status)).result; }

bool ScriptedDriver::reset() { return handle(makeCall(Op::Reset)).result; }

bool ScriptedDriver::setLEDs(uint8_t mask) { return handle(makeCall(Op::SetLEDs, {mask})).result; }

bool ScriptedDriver::setScreen(Screen screen) { return handle(makeCall(Op::SetScreen, {screen})).result; }

bool ScriptedDriver::beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime)
{
    return handle(makeCall(Op::Beep, {volume, frequency, onTime, offTime})).result;
}

bool ScriptedDriver::setTagTypes(uint32_t lfTypes, uint32_t hfTypes)
{
    // The casts avoid a narrowing error in the braced list on platforms where long has 32 bits;
    // there a mask with its top bit set is recorded as a negative number.
    return handle(makeCall(Op::SetTagTypes, {static_cast<long>(lfTypes), static_cast<long>(hfTypes)})).result;
}

bool ScriptedDriver::enableRF() { return handle(makeCall(Op::EnableRF)).result; }

bool ScriptedDriver::disableRF() { return handle(makeCall(Op::DisableRF)).result; }

bool ScriptedDriver::searchTag(int& type, NFC::Bytes& uid, NFC::Bytes& ats, int timeout)
{
    Answer a = handle(makeCall(Op::SearchTag, {timeout}));
    // The outputs keep the caller's values when the search fails, so a stale type or UID is not
    // hidden by the driver.
    if (a.result) {
        type = a.value;
        uid = a.uid;
        ats = a.ats;
    }
    return a.result;
}

bool ScriptedDriver::ISO14443_checkPresence() { return handle(makeCall(Op::CheckPresence)).result; }

bool ScriptedDriver::ISO14443_TDX3(const NFC::Bytes& request, NFC::Bytes& response)
{
    Call c = makeCall(Op::TDX3);
    c.data = request;
    c.hasData = true;
    Answer a = handle(c);
    // Copied even on failure, so bytes given to failWith() reach the caller; after fail() the
    // response comes back empty.
    response = a.response;
    return a.result;
}

bool ScriptedDriver::ISO14443_TDX4(const NFC::Bytes& request, NFC::Bytes& response)
{
    Call c = makeCall(Op::TDX4);
    c.data = request;
    c.hasData = true;
    Answer a = handle(c);
    response = a.response;
    return a.result;
}

bool ScriptedDriver::ISO14443_getATS(NFC::Bytes& ats)
{
    Answer a = handle(makeCall(Op::GetATS));
    // Taken from the response field, and only on success; the same holds for ISO14443_getATQB().
    if (a.result) ats = a.response;
    return a.result;
}

bool ScriptedDriver::ISO14443_getATQA(uint16_t& atqa)
{
    Answer a = handle(makeCall(Op::GetATQA));
    if (a.result) atqa = static_cast<uint16_t>(a.value);
    return a.result;
}

bool ScriptedDriver::ISO14443_getSAK(uint8_t& sak)
{
    Answer a = handle(makeCall(Op::GetSAK));
    // Only the low 8 bits survive: a scripted value of 0x120 comes back as 0x20.
    // ISO14443_getATQA() keeps 16 bits.
    if (a.result) sak = static_cast<uint8_t>(a.value);
    return a.result;
}

bool ScriptedDriver::ISO14443_getATQB(NFC::Bytes& atqb)
{
    Answer a = handle(makeCall(Op::GetATQB));
    if (a.result) atqb = a.response;
    return a.result;
}

// There is no success flag to return, so the result field is ignored and an unexpected call yields
// 0 when the failure handler returns.
int ScriptedDriver::ISO7816_slots() const { return handle(makeCall(Op::Slots)).value; }

int ScriptedDriver::ISO7816_slotState(int slot)
{
    Call c = makeCall(Op::SlotState);
    c.slot = slot;
    return handle(c).value;
}

bool ScriptedDriver::ISO7816_powerOn(int slot, NFC::Bytes* atr)
{
    Call c = makeCall(Op::PowerOn);
    c.slot = slot;
    c.hasOutput = atr != nullptr;
    Answer a = handle(c);
    // Comes from the step's atr() field, not from reply().
    if (a.result && atr) *atr = a.atr;
    return a.result;
}

bool ScriptedDriver::ISO7816_powerOff(int slot)
{
    Call c = makeCall(Op::PowerOff);
    c.slot = slot;
    return handle(c).result;
}

bool ScriptedDriver::ISO7816_setCommSettings(int slot, const CommSettings& settings)
{
    Call c = makeCall(Op::SetCommSettings, {settings.protocol, settings.commCode, settings.param1, settings.param2});
    c.slot = slot;
    c.settings = settings;
    // Copies the seven protocol bytes so that request() can check them. hasData stays false, so
    // noData() does not object and describe() leaves them out.
    c.data.assign(settings.protocolData, settings.protocolData + 7);
    return handle(c).result;
}

bool ScriptedDriver::ISO7816_transceive(int slot, const NFC::Bytes& request, NFC::Bytes& response)
{
    Call c = makeCall(Op::Transceive);
    c.slot = slot;
    c.data = request;
    c.hasData = true;
    Answer a = handle(c);
    response = a.response;
    return a.result;
}

// Shared tail of the TPDU and APDU exchanges, which differ only in the header the caller has
// already put into the call. The pointers become hasData and hasOutput, so a test can tell a null
// pointer from an empty buffer.
bool ScriptedDriver::exchangePDU(Call call, int slot, const NFC::Bytes* data, NFC::Bytes* response, int& sw)
{
    call.slot = slot;
    call.hasData = data != nullptr;
    if (data) call.data = *data;
    call.hasOutput = response != nullptr;
    Answer a = handle(call);
    if (response) *response = a.response;
    // Written whatever the result, so a caller sees the scripted status word after a failure too,
    // and 0 after an unexpected call.
    sw = a.sw;
    return a.result;
}

bool ScriptedDriver::ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const NFC::Bytes* data,
                                          NFC::Bytes* response, int& sw)
{
    Call c = makeCall(Op::ExchangeTPDU);
    c.tpdu = header;
    return exchangePDU(c, slot, data, response, sw);
}

bool ScriptedDriver::ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data,
                                          NFC::Bytes* response, int& sw)
{
    Call c = makeCall(Op::ExchangeAPDU);
    c.apdu = header;
    return exchangePDU(c, slot, data, response, sw);
}

bool ScriptedDriver::updateFirmware(const std::string& path, bool& reboot, Progress progress)
{
    Call c = makeCall(Op::UpdateFirmware);
    c.text = path;
    Answer a = handle(c);
    reboot = a.reboot;
    // Reports completion in a single call, and only on success; a failed update gives no progress
    // at all. It runs after handle() has released the lock.
    if (progress && a.result) progress(100, 0, 0);
    return a.result;
}

bool ScriptedDriver::EMV_getToken(std::vector<std::string>& tokens, int& result)
{
    Answer a = handle(makeCall(Op::EMVGetToken));
    // Tokens and result are overwritten even on failure, so a step can script an EMV error code
    // with result(false) and value().
    tokens = a.tokens;
    result = a.value;
    return a.result;
}

bool ScriptedDriver::EMV_completeTransaction(std::string& tripData, std::vector<std::string>& tokens, int& result)
{
    Call c = makeCall(Op::EMVCompleteTransaction);
    // Recorded before the answer can overwrite it, so calls() shows the trip data as the caller
    // sent it.
    c.text = tripData;
    Answer a = handle(c);
    // An empty text leaves the caller's trip data alone, so a step cannot script it being emptied.
    if (!a.text.empty()) tripData = a.text;
    tokens = a.tokens;
    result = a.value;
    return a.result;
}

bool ScriptedDriver::EMV_checkPresence() { return handle(makeCall(Op::EMVCheckPresence)).result; }

} // namespace Sim
