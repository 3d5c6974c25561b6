#pragma once

#include <cstdint>
#include <string>

namespace IPC::TCP {

/// The error value of the TCP service: one protocol code with its fixed English text. The
/// code travels as one byte of the Error response; these codes are the TCP protocol's own and
/// unrelated to the card manager's error codes.
class Error {
public:
    enum Code : int32_t {
        NoError = 0,
        CardNotFound = 1,
        CardRemovedTooQuickly = 2,
        InvalidApplicationID = 3,
        MasterKeyAuthenticationFailed = 4,
        AuthenticationFailed = 5,
        ValueFileReadFailed = 6,
        DataFile1ReadFailed = 7,
        DataFile2ReadFailed = 8,
        DataFile3ReadFailed = 9,
        ValueFileWriteFailed = 10,
        DataFile1WriteFailed = 11,
        DataFile2WriteFailed = 12,
        DataFile3WriteFailed = 13,
        InsufficientBalance = 14,
        LowerDebitLimitExceeded = 15,
        UpperCreditLimitExceeded = 16,
        TransactionNotCommitted = 17,
        WrongAmountCommitted = 18,
        CardExpired = 19,
        CardBlocked = 20,
        CardAlreadyDebited = 21,
        CommandNotSupported = 22,
        CommandWrongSize = 23,
        ConfigureSAMFailed = 24,
        SAMLockUnlockFailed = 25,
        SAMNotInserted = 26,
        FormatFailed = 27,
        CreateApplicationFailed = 28,
        CreateFileFailed = 29,
    };

    Error(Code code) : m_code(code) {}

    Code code() const { return m_code; }
    operator int() const { return m_code; }
    bool operator==(Code code) const { return m_code == code; }
    bool operator!=(Code code) const { return m_code != code; }

    /// The code's text ("Unknown." for a code outside the table); the reference stays valid
    /// until the program ends.
    const std::string& str() const;

private:
    Code m_code;
};

} // namespace IPC::TCP
