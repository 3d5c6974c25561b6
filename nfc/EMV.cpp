/*
 * Hands contactless bank card work to the reader's driver: the terminal fetches tokens and
 * completes the fare transaction itself, and no card command is built here. Both calls follow one
 * path: the driver fills the caller's strings and a code, then `outcome` merges its success flag
 * and that code into a single result. `errorstr` turns such a result into text. The object adds no
 * state of its own between calls, and neither call checks that the other ran first.
 */
#include "nfc/EMV.h"

#include <map>

namespace NFC {

namespace {

// A driver that reports failure without a code must not pass for success: a failed fare
// transaction would look complete.
int outcome(bool ok, int code)
{
    // The flag decides: on success, a code the driver may also have set is dropped.
    if (ok)
        return EMV::None;
    return code == EMV::None ? EMV::GeneralError : code;
}

} // namespace

// The enumerator needs its `Tag::` prefix, because inside this class plain `EMV` names the class
// itself.
EMV::EMV(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats)
    : Tag(std::move(channel), Tag::EMV, std::move(uid), std::move(ats))
{
}

std::shared_ptr<EMV> EMV::make(std::shared_ptr<ISO14443> channel, Bytes uid, Bytes ats)
{
    return std::make_shared<EMV>(std::move(channel), std::move(uid), std::move(ats));
}

// Needs a channel with a driver, as both are dereferenced unchecked. `tokens` is not cleared here,
// not even on failure.
int EMV::read(std::vector<std::string>& tokens)
{
    int code = 0;
    const bool ok = m_iso14443->driver()->EMV_getToken(tokens, code);
    return outcome(ok, code);
}

// `tripData` goes to the driver by mutable reference, so a caller that needs its original text
// afterwards should keep a copy.
int EMV::write(std::string& tripData, std::vector<std::string>& tokens)
{
    int code = 0;
    const bool ok = m_iso14443->driver()->EMV_completeTransaction(tripData, tokens, code);
    return outcome(ok, code);
}

std::string EMV::errorstr(Error code)
{
    // The texts are the terminal's own, spelling included.
    static const std::map<int, std::string> texts = {
        {0, "None"},
        {1, "Transaction terminated buy USER"},
        {2, "Card not valid for transport acceptance"},
        {3, "Card parameters not defined"},
        {4, "Error in card parameters"},
        {5, "Error in table"},
        {6, "Cannot connect server"},
        {7, "Unknown card"},
        {8, "Insufficient privileges"},
        {9, "Invalid card"},
        {10, "Expired card"},
        {11, "Card not yet valid"},
        {12, "Amount too low"},
        {13, "Amount too high"},
        {14, "Same card used"},
        {15, "Error in service code"},
        {16, "Error on PIN Pad"},
        {17, "Transport key error"},
        {18, "Time for presenting the card has expired"},
        {19, "Authorization error"},
        {20, "Memory full"},
        {21, "Internal error"},
        {22, "Error in validator message"},
        {23, "Signs don't match"},
        {24, "EMV card - Not supported callback"},
        {25, "EMV card rejected after online auth"},
        {26, "EMV card from MENU"},
        {28, "Retry transaction"},
        {29, "EMV card blocked"},
        {30, "Terminal busy"},
        {31, "RFID reader error"},
        {32, "No denylist in terminal (Older than 24 hours)"},
        {33, "Card on denylist"},
        {34, "Internal error (TRANSPORT)"},
        {35, "JUST TOKEN, no TRANSACTION"},
        {36, "Card on denylist - User already informed"},
        {37, "ON_DENYLIST with time (Card has a time coupon on it)"},
        {38, "PSD2 SCA FALLBACK to CHIP (no Device CVM)"},
        {39, "PSD2 SCA 2nd TAP (on Device CVM)"},
        {200, "General Error"},
        {201, "Malformed Message"},
        {202, "Timeout Error"},
        {203, "Use Only One Card"},
        {204, "Tap Error. Try Again"},
        {205, "See Phone for Instructions"},
        {206, "Trip Data Too Big - Select Less Tickets"},
        {207, "No Tickets Selected - Select Tickets First"},
        {208, "AIDs Configuration Failure"},
        {209, "IO Error"},
    };
    // The codes have gaps: 27 and 40 to 199 are not in the table, so 27 gives "Unknown error code"
    // while 28 gives "Retry transaction".
    const auto it = texts.find(code);
    return it == texts.end() ? "Unknown error code" : it->second;
}

} // namespace NFC
