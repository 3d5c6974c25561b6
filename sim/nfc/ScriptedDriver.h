#pragma once

#include "nfc/NFCDriver.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Sim {

/// An in-process `NFC::Driver` that answers from a script and records every call, for
/// byte-exact and bad-answer tests of everything above the driver.
///
///     auto drv = std::make_shared<Sim::ScriptedDriver>();
///     drv->expect(Op::TDX4).request({0x5A, 0x34, 0x12, 0x00}).reply({0x00});
///     drv->expect(Op::ExchangeAPDU).slot(0).reply({0x01, 0x02}, 0x9000);
///     drv->expect(Op::TDX4).fail();                 // a failed exchange
///     drv->always(Op::IsOpen);                      // standing answer, any time
///
/// Ordered steps (`expect`) must come in script order; a call that is neither the next
/// ordered step nor covered by a standing answer (`always`) is unexpected. Unexpected calls
/// and mismatching requests are reported to the failure handler (tests/support wires it to
/// the test framework; without one, the driver throws `std::logic_error`) and answered with
/// false. Handlers and computed answers run under the driver's lock: they must not call it.
class ScriptedDriver : public NFC::Driver {
public:
    enum class Op {
        Open, Close, IsOpen, Info, Status, Reset, SetLEDs, SetScreen, Beep, SetTagTypes, EnableRF,
        DisableRF, SearchTag, CheckPresence, TDX3, TDX4, GetATS, GetATQA, GetSAK, GetATQB, Slots,
        SlotState, PowerOn, PowerOff, SetCommSettings, Transceive, ExchangeTPDU, ExchangeAPDU,
        UpdateFirmware, EMVGetToken, EMVCompleteTransaction, EMVCheckPresence,
    };
    static const char* name(Op op);
    /// True for the operations that send bytes to a card or SAM.
    static bool isExchange(Op op);

    /// One recorded call, with everything the caller passed in.
    struct Call
    {
        Op op = Op::Open;
        int slot = -1;          // contact-slot operations
        NFC::Bytes data;        // request bytes, or the data of a T=0/APDU command
        bool hasData = false;   // T=0/APDU: a data pointer was given
        bool hasOutput = false; // power-on: an ATR pointer was given; T=0/APDU: a response pointer
        TPDUHeader tpdu;
        APDUHeader apdu;
        CommSettings settings;
        std::vector<long> args; // numeric arguments in declaration order (mask, beep, timeout, ...)
        std::string text;       // device, firmware path or trip data
        std::string describe() const;
    };

    /// What a step answers. Only the fields that the operation has are used.
    struct Answer
    {
        bool result = true;
        NFC::Bytes response; // frames, ATS, ATQB
        int sw = 0x9000;
        int value = 0;       // slots, slot state, searchTag type, ATQA, SAK, EMV result
        NFC::Bytes uid;
        NFC::Bytes ats;
        NFC::Bytes atr;
        Info info;
        std::vector<std::string> tokens;
        std::string text;    // open's error text, trip data written back
        bool reboot = false;
    };

    class Step {
    public:
        explicit Step(Op op) : m_op(op) { }
        Step& slot(int slot);
        /// Expected request bytes (frames, transceive, T=0/APDU data).
        Step& request(NFC::Bytes bytes);
        /// Expected: no data pointer (T=0/APDU).
        Step& noData();
        Step& tpdu(const TPDUHeader& header);
        Step& apdu(const APDUHeader& header);
        /// Success with these response bytes and status word.
        Step& reply(NFC::Bytes response, int sw = 0x9000);
        /// A failed exchange (result false, no response bytes).
        Step& fail();
        /// A failed exchange that still left bytes and a status word in the outputs.
        Step& failWith(NFC::Bytes response, int sw = 0);
        /// Error text of a failed `open`; trip data written back by `EMV_completeTransaction`.
        Step& text(std::string text);
        Step& result(bool ok);
        Step& value(int value);
        Step& tag(int type, NFC::Bytes uid, NFC::Bytes ats);
        Step& atr(NFC::Bytes atr);
        Step& info(const Info& info);
        Step& answer(const Answer& answer);
        /// Computes the answer from the call (for instance a cryptogram over the request).
        Step& respond(std::function<void(const Call&, Answer&)> fn);

    private:
        friend class ScriptedDriver;
        Op m_op;
        int m_slot = -1;
        bool m_checkRequest = false;
        NFC::Bytes m_request;
        bool m_checkNoData = false;
        bool m_checkTpdu = false;
        TPDUHeader m_tpdu;
        bool m_checkApdu = false;
        APDUHeader m_apdu;
        Answer m_answer;
        std::function<void(const Call&, Answer&)> m_respond;
    };

    ScriptedDriver() = default;

    Step& expect(Op op);
    Step& always(Op op);

    void setFailureHandler(std::function<void(const std::string&)> handler);

    std::vector<Call> calls() const;
    /// The calls that sent bytes to a card or SAM.
    std::vector<Call> exchanges() const;
    bool sentNothing() const;
    /// Every ordered step has been used.
    bool done() const;
    size_t pending() const;
    std::vector<std::string> failures() const;
    /// Forgets the recorded calls and failures (the script stays).
    void clearCalls();

    // NFC::Driver
    bool open(const std::string& device, int baudOrPort, std::string* error) override;
    bool close() override;
    bool isOpen() const override;
    Info info() const override;
    bool status() override;
    bool reset() override;
    bool setLEDs(uint8_t mask) override;
    bool setScreen(Screen screen) override;
    bool beep(uint8_t volume, uint16_t frequency, uint16_t onTime, uint16_t offTime) override;
    bool setTagTypes(uint32_t lfTypes, uint32_t hfTypes) override;
    bool enableRF() override;
    bool disableRF() override;
    bool searchTag(int& type, NFC::Bytes& uid, NFC::Bytes& ats, int timeout) override;
    bool ISO14443_checkPresence() override;
    bool ISO14443_TDX3(const NFC::Bytes& request, NFC::Bytes& response) override;
    bool ISO14443_TDX4(const NFC::Bytes& request, NFC::Bytes& response) override;
    bool ISO14443_getATS(NFC::Bytes& ats) override;
    bool ISO14443_getATQA(uint16_t& atqa) override;
    bool ISO14443_getSAK(uint8_t& sak) override;
    bool ISO14443_getATQB(NFC::Bytes& atqb) override;
    int ISO7816_slots() const override;
    int ISO7816_slotState(int slot) override;
    bool ISO7816_powerOn(int slot, NFC::Bytes* atr) override;
    bool ISO7816_powerOff(int slot) override;
    bool ISO7816_setCommSettings(int slot, const CommSettings& settings) override;
    bool ISO7816_transceive(int slot, const NFC::Bytes& request, NFC::Bytes& response) override;
    bool ISO7816_exchangeTPDU(int slot, const TPDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                              int& sw) override;
    bool ISO7816_exchangeAPDU(int slot, const APDUHeader& header, const NFC::Bytes* data, NFC::Bytes* response,
                              int& sw) override;
    bool updateFirmware(const std::string& path, bool& reboot, Progress progress) override;
    bool EMV_getToken(std::vector<std::string>& tokens, int& result) override;
    bool EMV_completeTransaction(std::string& tripData, std::vector<std::string>& tokens, int& result) override;
    bool EMV_checkPresence() override;

private:
    Answer handle(Call call) const;
    bool exchangePDU(Call call, int slot, const NFC::Bytes* data, NFC::Bytes* response, int& sw);

    mutable std::mutex m_mutex;
    mutable std::deque<Step> m_script;
    std::deque<Step> m_standing;
    mutable std::vector<Call> m_calls;
    mutable std::vector<std::string> m_failures;
    std::function<void(const std::string&)> m_failureHandler;
};

} // namespace Sim
