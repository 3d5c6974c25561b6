/*
 * Carries an error code, an optional message of its own and SAM metadata as one copyable value,
 * and supplies an English text for codes that come without a message. The texts sit in one table
 * shared by all instances and consulted only when what() finds the stored message empty. toJson
 * bypasses that table and reports the stored fields as they are.
 */
#include "rfid/Error.h"

#include <map>

namespace RFID {

namespace {

// Built on first use (thread-safe static initialisation), read-only afterwards and never
// freed, so what() can hand out references into it.
const std::map<Error::Code, std::string>& table()
{
    // The lookup in what() depends on two properties of this table. The UnknownError row must
    // stay, because it is the fallback for every code without a row of its own. Codes must also be
    // distinct: a map holds one entry per key, so two enumerators of equal value would leave only
    // one of their texts. A new code without a row still works, but reads as "Unknown error"
    // unless its Error is given a message.
    static const std::map<Error::Code, std::string> Default = {
        {Error::NoError, "No error"},
        {Error::DeviceIOError, "Device I/O error"},
        {Error::DeviceNotInitialized, "Device not initialized"},
        {Error::DeviceRFNotEnabled, "Device RF not enabled"},
        {Error::InvalidState, "Cannot execute in current state"},
        {Error::CommandTimeout, "Command timeout"},
        {Error::CardNotPresent, "Card not present"},
        {Error::UnknownCardTemplate, "Unknown card template"},
        {Error::CardReadWriteError, "Card read/write error"},
        {Error::NoActiveSAM, "No active SAM"},
        {Error::SAMCommandNotSupported, "SAM Command is not supported"},
        {Error::InvalidParameter, "Invalid or missing command parameter"},
        {Error::InvalidKeySize, "Invalid key size"},
        {Error::UnknownError, "Unknown error"},

        {Error::MifareSAM_ExecutionError,
         "EEPROM busy, access collision, memory range cannot be mapped, execution error."},
        {Error::MifareSAM_InterfaceError, "RC52x/RC663 interface error."},
        {Error::MifareSAM_KeyReferenceInvalid, "SAM Key reference invalid."},
        {Error::MifareSAM_KUCNumberInvalid, "SAM Key usage counter number invalid."},
        {Error::MifareSAM_EEPROMFailure, "EEPROM high voltage failure. SAM permanently disabled."},
        {Error::MifareSAM_WrongLength, "Wrong length of the APDU or wrong Lc byte."},
        {Error::MifareSAM_FinalChainedExpected,
         "Final chained command expected; running command aborted, new command ignored."},
        {Error::MifareSAM_IncompatibleFileStructure, "Command incompatible with file structure."},
        {Error::MifareSAM_SecurityStatusNotSatisfied, "Security status not satisfied (cryptogram incorrect)."},
        {Error::MifareSAM_AuthenticationBlocked, "Authentication method blocked."},
        {Error::MifareSAM_ReferencedDataInvalid, "Referenced data invalid (Key Entry or KUC CRC invalid)."},
        {Error::MifareSAM_ConditionsNotSatisfied,
         "Conditions of use not satisfied (host authentication with KeyNo 00h required)."},
        {Error::MifareSAM_CommandNotAllowed, "Command not allowed in current conditions."},
        {Error::MifareSAM_MACError, "MAC Error."},
        {Error::MifareSAM_IncorrectData,
         "Incorrect parameters in the command data field or incorrect APDU framing."},
        {Error::MifareSAM_FunctionNotSupported, "Function not supported."},
        {Error::MifareSAM_FileNotFound, "File not found."},
        {Error::MifareSAM_RecordNotFound, "Record not found."},
        {Error::MifareSAM_InsufficientMemory, "There is insufficient memory space in record or file."},
        {Error::MifareSAM_LcInconsistent, "Lc inconsistent with TLV structure."},
        {Error::MifareSAM_IncorrectP1P2, "Incorrect value for parameter P1 and/or P2."},
        {Error::MifareSAM_IncorrectLe, "Incorrect Le value."},
        {Error::MifareSAM_InstructionNotSupported,
         "Instruction code not supported or invalid or not available in the current state of the SAM."},
        {Error::MifareSAM_ClassNotSupported, "Class not supported."},
        {Error::MifareSAM_NoPreciseDiagnosis, "No precise diagnosis."},

        {Error::ZQsam_AuthenticationFailed,
         "Authentication failed, mismatching CMACs, RndB does not match that decrypted from host."},
        {Error::ZQsam_IncorrectData, "Incorrect data."},
        {Error::ZQsam_CommandOrder, "Command order error."},
        {Error::ZQsam_TransactionCountExceeded, "Transaction count exceeded."},
        {Error::ZQsam_Duplication, "Duplication process error(Parameter update, PIN Update)."},
        {Error::ZQsam_ChargeableAmountExceeded, "Chargeable amount exceeded."},
        {Error::ZQsam_BalanceInsufficient, "LSAM balance is insufficient."},
        {Error::ZQsam_TransactionAmount, "Transaction amount error."},
        {Error::ZQsam_UnregisteredAlgorithm, "Unregistered algorithm."},
        {Error::ZQsam_KeyVersion, "Key version inconsistence."},
        {Error::ZQsam_Algorithm, "Algorithm error."},
        {Error::ZQsam_DataLength, "Encrypted/Decrypted data length."},
        {Error::ZQsam_TRTValue, "TRT value error by transaction type."},
        {Error::ZQsam_TransactionStatus, "Transaction status error"},
        {Error::ZQsam_CertIssue, "CERTISSUE error"},
        {Error::ZQsam_CertTrans, "CERTTRANS error"},
        {Error::ZQsam_CertLoad, "CERTLOAD error"},
        {Error::ZQsam_TypeSam, "Inconsistence between TYPESAM and command use"},
        {Error::ZQsam_PassZone, "Pass applicable Zone error"},
        {Error::ZQsam_PassRemainingCount, "Pass remaining count error"},
        {Error::ZQsam_PassInUse, "Pass in use"},
        {Error::ZQsam_AmountBeforeUL, "Error in amount before UL"},
        {Error::ZQsam_TransactionCountBeforeUL, "Error in transaction count before UL"},
        {Error::ZQsam_ULTransactionAmount, "UL transaction amount error"},
        {Error::ZQsam_ULEV1PackVerification, "UL EV1 PACK verification error"},
        {Error::ZQsam_CSNInconsistent, "CSN inconsistent error"},
        {Error::ZQsam_UL128RemainingCount, "UL128 remaining count integrity error"},
        {Error::ZQsam_UL128RemainingBalance, "UL128 remaining balance integrity error"},
        {Error::ZQsam_UL128Inconsistent, "Inconsistence error between UL128 data and card data"},
        {Error::ZQsam_UL128PassRemained, "UL128 pass remained data error"},
        {Error::ZQsam_IdCenter, "IDCENTER error"},
        {Error::ZQsam_IdCenterMissing, "IDCENTER is not exist in the LSAM"},
        {Error::ZQsam_DataOverflow, "Data element over flow error"},

        {Error::SAM_TransmitFailed, "APDU transmit failed or no response received."},
        {Error::SAM_WrongResponseSize, "Received APDU data has wrong size."},
        {Error::SAM_NotPresent, "ICC not present in selected slot."},
        {Error::SAM_PowerFailed, "ICC power on/off failed."},
        {Error::SAM_PPSFailed, "Set Protocol Parameter Selection (PPS) failed."},
        {Error::SAM_CommSettingsFailed, "Set Communication settings failed."},
        {Error::SAM_UnexpectedATR, "Unexpected Answer-to-Reset received."},
        {Error::SAM_AuthenticationFailed, "SAM authentication failed, received RndA does not match calculated RndA."},
    };
    return Default;
}

} // namespace

// Sets no message, so what() takes its text from the table: "No error".
Error::Error() : m_code(NoError) { }

// The code is a plain int and is not checked against the table, so a number without a row is
// accepted and kept unchanged. An empty message is not a mistake: it asks for the table's text.
// All three arguments are copied into the object, so the caller's string and JSON need not outlive
// the call.
Error::Error(int code, const std::string& message, const nlohmann::json& samMetadata)
    : m_code(code), m_message(message), m_samMetadata(samMetadata)
{
}

// Defaulted because the members release themselves; the text table belongs to no instance and
// outlives them all.
Error::~Error() = default;

// The stored message wins over the table: CardNotPresent with "slot 2" gives "slot 2", and with an
// empty message "Card not present". In the first case the reference points into this object and is
// valid only while the object lives and its message is unchanged, so a caller that keeps the text
// longer must copy it. In the second it points into the table.
const std::string& Error::what() const
{
    if (!m_message.empty())
        return m_message;
    const auto& texts = table();
    const auto it = texts.find(static_cast<Code>(m_code));
    // Uses at() because the table is const and operator[] would need to insert. Without the
    // UnknownError row this would throw std::out_of_range from the very function that reports
    // errors.
    return it != texts.end() ? it->second : texts.at(UnknownError);
}

// The result has exactly two members, "code" and "what"; the SAM metadata is left out, so code
// that needs it has to take it from the object.
nlohmann::json Error::toJson() const
{
    // The stored message, not what(): clients tell "no message of its own" by the empty text.
    nlohmann::json j = nlohmann::json::object();
    // Written as the stored number, so a code without a table row reaches the reader unchanged,
    // although what() would show it as "Unknown error".
    j["code"] = m_code;
    j["what"] = m_message;
    return j;
}

// Copies code, message and metadata into a new object with shared ownership, so the copy stays
// valid after this one is destroyed. It is built as a plain Error: anything a derived type added
// would not be carried over.
std::shared_ptr<Error> Error::clone() const { return std::make_shared<Error>(*this); }

} // namespace RFID
