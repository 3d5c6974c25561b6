#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace RFID {

/// The one error value of the card reader daemon: a code, an optional message of its own and
/// optional SAM details. Without a message the error reads as the fixed text of its code;
/// those texts are what clients see, so they stay exactly as they are (some end with a full
/// stop, some do not).
class Error {
public:
    enum Code : int {
        // Manager core.
        NoError = 0,
        DeviceIOError = 100,
        DeviceNotInitialized = 101,
        DeviceRFNotEnabled = 102,
        InvalidState = 103,
        CommandTimeout = 104,
        CardNotPresent = 200,
        UnknownCardTemplate = 201,
        CardReadWriteError = 202,
        NoActiveSAM = 301,
        SAMCommandNotSupported = 305,
        InvalidParameter = 306,
        InvalidKeySize = 307,
        UnknownError = 900,

        // Status words of a MIFARE SAM.
        MifareSAM_ExecutionError = 0x6400,
        MifareSAM_InterfaceError = 0x6401,
        MifareSAM_KeyReferenceInvalid = 0x6502,
        MifareSAM_KUCNumberInvalid = 0x6503,
        MifareSAM_EEPROMFailure = 0x6581,
        MifareSAM_WrongLength = 0x6700,
        MifareSAM_FinalChainedExpected = 0x6883,
        MifareSAM_IncompatibleFileStructure = 0x6981,
        MifareSAM_SecurityStatusNotSatisfied = 0x6982,
        MifareSAM_AuthenticationBlocked = 0x6983,
        MifareSAM_ReferencedDataInvalid = 0x6984,
        MifareSAM_ConditionsNotSatisfied = 0x6985,
        MifareSAM_CommandNotAllowed = 0x6986,
        MifareSAM_MACError = 0x6988,
        MifareSAM_IncorrectData = 0x6A80,
        MifareSAM_FunctionNotSupported = 0x6A81,
        MifareSAM_FileNotFound = 0x6A82,
        MifareSAM_RecordNotFound = 0x6A83,
        MifareSAM_InsufficientMemory = 0x6A84,
        MifareSAM_LcInconsistent = 0x6A85,
        MifareSAM_IncorrectP1P2 = 0x6A86,
        MifareSAM_IncorrectLe = 0x6C00,
        MifareSAM_InstructionNotSupported = 0x6D00,
        MifareSAM_ClassNotSupported = 0x6E00,
        MifareSAM_NoPreciseDiagnosis = 0x6F00,

        // Status words of the ZQ SAM.
        ZQsam_AuthenticationFailed = 0x901E,
        ZQsam_IncorrectData = 0x9101,
        ZQsam_CommandOrder = 0x9103,
        ZQsam_TransactionCountExceeded = 0x9104,
        ZQsam_Duplication = 0x9105,
        ZQsam_ChargeableAmountExceeded = 0x910B,
        ZQsam_BalanceInsufficient = 0x910C,
        ZQsam_TransactionAmount = 0x910D,
        ZQsam_UnregisteredAlgorithm = 0x9110,
        ZQsam_KeyVersion = 0x9111,
        ZQsam_Algorithm = 0x9112,
        ZQsam_DataLength = 0x9113,
        ZQsam_TRTValue = 0x9114,
        ZQsam_TransactionStatus = 0x9120,
        ZQsam_CertIssue = 0x9131,
        ZQsam_CertTrans = 0x9132,
        ZQsam_CertLoad = 0x9133,
        ZQsam_TypeSam = 0x9141,
        ZQsam_PassZone = 0x9151,
        ZQsam_PassRemainingCount = 0x9152,
        ZQsam_PassInUse = 0x9153,
        ZQsam_AmountBeforeUL = 0x9154,
        ZQsam_TransactionCountBeforeUL = 0x9155,
        ZQsam_ULTransactionAmount = 0x9156,
        ZQsam_ULEV1PackVerification = 0x9157,
        ZQsam_CSNInconsistent = 0x9158,
        ZQsam_UL128RemainingCount = 0x9159,
        ZQsam_UL128RemainingBalance = 0x915A,
        ZQsam_UL128Inconsistent = 0x915B,
        ZQsam_UL128PassRemained = 0x915C,
        ZQsam_IdCenter = 0x91A1,
        ZQsam_IdCenterMissing = 0x91A2,
        ZQsam_DataOverflow = 0x91A3,

        // Failures of a SAM exchange seen on the reader side.
        SAM_TransmitFailed = 0xFF01,
        SAM_WrongResponseSize = 0xFF02,
        SAM_NotPresent = 0xFF03,
        SAM_PowerFailed = 0xFF04,
        SAM_PPSFailed = 0xFF05,
        SAM_CommSettingsFailed = 0xFF06,
        SAM_UnexpectedATR = 0xFF07,
        SAM_AuthenticationFailed = 0xFF08,
    };

    Error();
    Error(int code, const std::string& message, const nlohmann::json& samMetadata);
    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
    virtual ~Error();

    int code() const { return m_code; }
    /// True for any code but 0; the message plays no part.
    explicit operator bool() const { return m_code != NoError; }
    /// The message when there is one, else the text of the code ("Unknown error" for a code
    /// outside the table). A table text stays valid for the life of the program.
    const std::string& what() const;
    /// {"code": code, "what": the stored message}; an error without a message gives "".
    nlohmann::json toJson() const;
    std::shared_ptr<Error> clone() const;

    void setSamMetadata(const nlohmann::json& metadata) { m_samMetadata = metadata; }
    nlohmann::json samMetadata() const { return m_samMetadata; }

private:
    int m_code;
    std::string m_message;
    nlohmann::json m_samMetadata;
};

} // namespace RFID
