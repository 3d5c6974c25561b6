/*
 * Turns a TCP protocol code into its fixed English text by one lookup in a constant table, with a
 * fallback text for codes that have no row. The table and the fallback live in static storage, so
 * callers get a reference and no string is copied.
 */
#include "ipc/tcp/TCPError.h"

#include <map>

namespace IPC::TCP {

// The compiler does not check the table against the enum: a code added to Code without a row here
// still builds and reads "Unknown."
const std::string& Error::str() const
{
    // Built once on the first call, thread-safe, and only read afterwards.
    static const std::map<int, std::string> ErrorMessages = {
        {NoError, "No error."},
        {CardNotFound, "Card not found."},
        {CardRemovedTooQuickly, "Card removed too quickly."},
        {InvalidApplicationID, "Invalid Application ID."},
        {MasterKeyAuthenticationFailed, "Authentication with Master Key failed."},
        {AuthenticationFailed, "Authentication failed."},
        {ValueFileReadFailed, "Could not read Value file."},
        {DataFile1ReadFailed, "Could not read Data file #1."},
        {DataFile2ReadFailed, "Could not read Data file #2."},
        {DataFile3ReadFailed, "Could not read Data file #3."},
        {ValueFileWriteFailed, "Could not write Value file."},
        {DataFile1WriteFailed, "Could not write Data file #1."},
        {DataFile2WriteFailed, "Could not write Data file #2."},
        {DataFile3WriteFailed, "Could not write Data file #3."},
        {InsufficientBalance, "Card has INSUFFICIENT balance."},
        {LowerDebitLimitExceeded, "Lower Debit Limit exceeded."},
        {UpperCreditLimitExceeded, "Upper Credit Limit exceeded."},
        {TransactionNotCommitted, "Transaction not committed."},
        {WrongAmountCommitted, "Wrong amount committed."},
        {CardExpired, "Card is EXPIRED."},
        {CardBlocked, "Card is BLOCKED."},
        {CardAlreadyDebited, "Card is already debited."},
        {CommandNotSupported, "Command is not supported."},
        {CommandWrongSize, "Command has wrong size."},
        {ConfigureSAMFailed, "SAM configuration failed."},
        {SAMLockUnlockFailed, "SAM lock/unlock failed."},
        {SAMNotInserted, "SAM is not inserted."},
        {FormatFailed, "Failed to format Card."},
        {CreateApplicationFailed, "Could not create application."},
        {CreateFileFailed, "Could not create file."},
    };
    static const std::string Unknown = "Unknown.";
    // find leaves the constant map as it is, where operator[] would not compile. Code 22 gives
    // "Command is not supported."; 30 has no row and gives end().
    auto it = ErrorMessages.find(m_code);
    // Both branches are const std::string objects, so the result refers to one of them; a plain
    // literal as the fallback would create a temporary and leave the reference dangling.
    return it != ErrorMessages.end() ? it->second : Unknown;
}

} // namespace IPC::TCP
