/*
 * Reads, writes and personalises a transit card on an Ultralight C that keeps two copies of its
 * changing data, layouts A and B, with a selector page naming the current one. A read
 * authenticates, loads the header and the selected layout, and checks two MACs, the second chained
 * over the first. A write fills the layout not in use and switches the selector last. The SAM in
 * slot 0 opens the card and makes the MACs; the one in slot 1 derives the card key for a new card.
 * The current layout is remembered between calls, so a write needs an earlier read and makes one
 * if no card is held.
 */
#include "cards/QuedarLUC/Reader.h"

#include "Clock.h"
#include "String.h"
#include "cards/CardUtils.h"
#include "nfc/ISO14443.h"
#include "nfc/MifareSAM.h"
#include "nfc/NFCDriver.h"
#include "nfc/NFCSam.h"
#include "nfc/NFCTag.h"
#include "nfc/SensitiveExchange.h"

#include <stdexcept>

namespace QuedarLUC {

namespace {

constexpr int HeaderPage = 4;
// Block status, info, MAC and filler must fill these 36 bytes exactly, as 4 + 26 + 4 + 2 do, or
// the selector would no longer start at image byte 36.
constexpr int HeaderPages = 9; // pages 4-12
constexpr int SelectorPage = 13;
// The MAC of layout B is in the next page, reached as this page plus the layout number.
constexpr int SignatureAPage = 14;
constexpr int LayoutAPage = 16;
constexpr int LayoutBPage = 24;
constexpr int LayoutPages = 8;
constexpr size_t SelectorOffset = 36; // of the image

const CardFields::Field BlockStatus{CardFields::Kind::U32, "blockStatusShortNumber"};

NFC::Bytes cat(std::initializer_list<const NFC::Bytes*> parts)
{
    NFC::Bytes out;
    for (const NFC::Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// There is no bounds check here: the caller must know that b holds at least from + n bytes.
NFC::Bytes slice(const NFC::Bytes& b, size_t from, size_t n) { return NFC::Bytes(b.begin() + from, b.begin() + from + n); }

} // namespace

Reader::Reader(const Version& version, std::shared_ptr<NFC::Tag> tag, const std::vector<std::shared_ptr<NFC::SAM>>& sams)
    : RFID::UltralightCCardReader(version.name, std::move(tag), sams.empty() ? nullptr : sams.front()),
      m_version(version)
{
    log(Log::Warning, "Using %d SAM(s)", static_cast<int>(sams.size()));
    // SAMs of another kind are left out of m_sams. If none remains, the signature methods behave
    // as without a SAM, even though the base class was given the first of the list.
    for (const auto& sam : sams)
        if (auto mifare = std::dynamic_pointer_cast<NFC::MifareSAM>(sam))
            m_sams.push_back(std::move(mifare));
}

Reader::~Reader() = default;

NFC::Bytes Reader::uid() const { return m_tag ? m_tag->uid() : NFC::Bytes{}; }

std::shared_ptr<NFC::MifareSAM> Reader::getSam(int slot) const
{
    // The search goes by slot number, not by position in the list, so a single SAM in slot 1 is
    // not found as slot 0.
    for (const auto& sam : m_sams)
        if (sam->slot() == slot)
            return sam;
    return nullptr;
}

NFC::Bytes Reader::selector(int layout) const
{
    NFC::Bytes out(4, 0x00);
    // With selector byte 3, layout B gives 00 00 00 01 and layout A gives four zeros.
    out[m_version.selectorByte] = layout ? 0x01 : 0x00;
    return out;
}

NFC::Bytes Reader::header(const NFC::Bytes& blockStatus, const NFC::Bytes& info, const NFC::Bytes& infoSignature) const
{
    // These are both the bytes written to pages 4 to 12 and the first part of what the layout MAC
    // covers, so one function makes them for reading and writing.
    NFC::Bytes out = cat({&blockStatus, &info, &infoSignature});
    out.resize(out.size() + m_version.infoFiller, 0x00);
    return out;
}

bool Reader::checkAnswer(const char* operation, const NFC::Bytes& out, size_t n)
{
    // A lent SAM hands back whatever it gets: a short answer would make a wrong key or MAC.
    if (out.size() != n) {
        setError(operation, "Invalid SAM response size");
        return false;
    }
    return true;
}

// --- authentication ------------------------------------------------------------------------------

bool Reader::authenticate()
{
    // One authentication serves all later calls until resetCardState clears the flag.
    if (m_authenticated)
        return true;
    bool ok;
    // Without a SAM in slot 0 the default key is tried, even when a SAM sits in another slot.
    if (const auto sam = getSam(0)) {
        log(Log::Info, "Authenticating using SAM");
        ok = authenticate(sam, CardKeyEntry, 0x11, uid());
    } else {
        ok = authenticateDefault();
    }
    m_authenticated = ok;
    return ok;
}

bool Reader::selectAgain()
{
    // A refused authentication (a read of a blank card with the SAM's key, on this reader or the
    // one before it) leaves the chip mute until it is selected again.
    const auto channel = m_tag ? m_tag->iso14443() : nullptr;
    const auto driver = channel ? channel->driver() : nullptr;
    int type = 0;
    NFC::Bytes found, ats;
    // The UID is compared because the search may find a different card, which must not be
    // personalised in place of this one.
    if (!driver || !driver->searchTag(type, found, ats, 0) || found != uid()) {
        setError("create", "Card not found");
        return false;
    }
    return true;
}

bool Reader::authenticateDefault()
{
    log(Log::Info, "Authenticating with default key");
    // The flag m_authenticated is left alone here; the callers set it from the result.
    return authenticate(DefaultKey);
}

void Reader::resetCardState()
{
    // Only the authentication is forgotten; the held card and the remembered layout stay.
    if (m_authenticated) {
        log(Log::Debug, "Resetting card state");
        m_authenticated = false;
    }
}

// --- signatures ----------------------------------------------------------------------------------

bool Reader::generateSignature(NFC::Bytes& signature, const NFC::Bytes& data)
{
    log(Log::Info, "Generating MAC signature for %s (size=%d, key=%Xh)", String::toHex(uid()).c_str(),
        static_cast<int>(data.size()), MacKeyEntry);
    // Without MIFARE SAMs the signature is four zero bytes and the call succeeds. SAMs present but
    // none in slot 0 is an error instead, so zeros are not written where a MAC is expected.
    if (m_sams.empty()) {
        log(Log::Warning, "No active SAMs");
        signature.assign(SignatureSize, 0x00);
        return true;
    }
    const auto sam = getSam(0);
    if (!sam) {
        log(Log::Warning, "No active TVM SAM");
        setError("generateSignature", "No active TVM SAM");
        return false;
    }
    // The key is activated for each MAC, since authentication uses the same SAM with another key
    // entry.
    NFC::MifareSAM::ErrorCode st = sam->activateOfflineKey(MacKeyEntry, 0, {});
    if (st != NFC::MifareSAM::Success) {
        setError("generateSignature", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    // Asked at the length the check uses, so both agree whatever the SAM cuts.
    NFC::Bytes mac;
    st = sam->generateMAC(data, mac, SignatureSize);
    if (st != NFC::MifareSAM::Success) {
        setError("generateSignature", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    // A longer answer is cut to its first bytes; a shorter one is reported as an error, and
    // signature is left as it was.
    if (mac.size() < SignatureSize)
        return checkAnswer("generateSignature", mac, SignatureSize);
    signature.assign(mac.begin(), mac.begin() + SignatureSize);
    return true;
}

bool Reader::verifySignature(const NFC::Bytes& signature, const NFC::Bytes& data)
{
    log(Log::Info, "Verifying MAC signature (size=%d, key=%Xh)", static_cast<int>(data.size()), MacKeyEntry);
    // This matches generateSignature: where no MAC can be made, none is checked.
    if (m_sams.empty()) {
        log(Log::Warning, "No active SAMs");
        return true;
    }
    const auto sam = getSam(0);
    if (!sam) {
        log(Log::Warning, "No active TVM SAM");
        setError("verifySignature", "No active TVM SAM");
        return false;
    }
    NFC::MifareSAM::ErrorCode st = sam->activateOfflineKey(MacKeyEntry, 0, {});
    if (st == NFC::MifareSAM::Success)
        st = sam->verifyMAC(cat({&data, &signature}), SignatureSize);
    if (st != NFC::MifareSAM::Success) {
        setError("verifySignature", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    return true;
}

// --- card key ------------------------------------------------------------------------------------

NFC::Bytes Reader::leftShiftOneBit(const NFC::Bytes& data)
{
    NFC::Bytes out(data.size());
    // The first byte is the most significant. {01, 80} becomes {03, 00}: the top bit of the second
    // byte moves into the first, and the top bit of the whole is dropped.
    for (size_t i = 0; i < data.size(); ++i)
        out[i] = static_cast<uint8_t>(data[i] << 1 | (i + 1 < data.size() ? data[i + 1] >> 7 : 0));
    return out;
}

NFC::Bytes Reader::XOR(const uint8_t* a, const uint8_t* b, size_t n)
{
    NFC::Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
    return out;
}

void Reader::generateSubKeys(const NFC::Bytes& L, NFC::Bytes& K1, NFC::Bytes& K2)
{
    // These are the CMAC subkeys for an 8-byte block. The constant is applied when the bit shifted
    // out was 1: L = 80 00 .. 00 gives K1 = 00 .. 00 1B, and K1, whose top bit is 0, gives K2 = 00
    // .. 00 36.
    static const NFC::Bytes Rb = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1B};
    auto next = [](const NFC::Bytes& in) {
        NFC::Bytes out = leftShiftOneBit(in);
        // The test reads the value before the shift, as the shifted one has already lost that bit.
        // An empty input throws here.
        if (in.at(0) & 0x80) {
            out.resize(Rb.size(), 0x00);
            out = XOR(out.data(), Rb.data(), Rb.size());
        }
        return out;
    };
    K1 = next(L);
    K2 = next(K1);
}

bool Reader::generateAuthKey(NFC::Bytes& key)
{
    const NFC::Bytes id = uid();
    log(Log::Info, "Generating key for %s", String::toHex(id).c_str());
    if (m_sams.size() < 2) {
        setError("generateAuthKey", "SAM missing: minimum required is 2");
        return false;
    }
    const auto sam = getSam(1);
    if (!sam) {
        log(Log::Warning, "No active Accrediation SAM");
        // Success here leaves key empty. A caller must check for 16 bytes before using it, as
        // create and writeConfiguration do.
        return true;
    }
    // Every value below is key material: only names and lengths are logged, and the SAM
    // exchanges that carry them are kept out of the traces.
    auto trace = [this](const char* name, const NFC::Bytes& value) {
        log(Log::Debug, "%s (%d bytes)", name, static_cast<int>(value.size()));
    };
    auto encipher = [&](const NFC::Bytes& in, NFC::Bytes& out) {
        NFC::MifareSAM::ErrorCode st;
        {
            // The inner scope ends the hiding as soon as the exchange is over, before an error is
            // logged.
            NFC::SensitiveExchange hide;
            st = sam->encipherOfflineData(in, out);
        }
        if (st != NFC::MifareSAM::Success) {
            setError("generateAuthKey", NFC::MifareSAM::errorToStr(st));
            return false;
        }
        // The slices taken from the answers reach up to byte 15, so a shorter answer has to stop
        // here.
        return checkAnswer("generateAuthKey", out, 16);
    };
    // One activation serves the three encipherments below. The key is activated without
    // diversification; the UID comes in through the data.
    const NFC::MifareSAM::ErrorCode st = sam->activateOfflineKey(CardKeyEntry, 0, {});
    if (st != NFC::MifareSAM::Success) {
        setError("generateAuthKey", NFC::MifareSAM::errorToStr(st));
        return false;
    }
    log(Log::Warning, "Calculating cipher0");
    NFC::Bytes zero;
    if (!encipher(NFC::Bytes(16, 0x00), zero))
        return false;
    // The first block of the enciphered zeros is the value L from which the subkeys are made.
    const NFC::Bytes cipher0 = slice(zero, 0, 8);
    trace("cipher0", cipher0);

    log(Log::Debug, "Calculating K1 and K2.");
    NFC::Bytes K1, K2;
    generateSubKeys(cipher0, K1, K2);
    trace("K1", K1);
    trace("K2", K2);

    log(Log::Debug, "Calculate divInput1 and divInput2:");
    // 0x21 or 0x22 and the UID fill the first block; the second is the padding block under K2,
    // as in a CMAC over a message that needed padding.
    static const NFC::Bytes Padding = {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const NFC::Bytes last = XOR(Padding.data(), K2.data(), Padding.size());
    NFC::Bytes divInput1{0x21}, divInput2{0x22};
    // With a 7-byte UID each input is 1 + 7 + 8 = 16 bytes, two whole blocks. A K2 of 00 .. 00 36
    // would make the second block 80 00 .. 00 36. The two inputs differ only in their first byte,
    // which yields two different key halves.
    for (NFC::Bytes* d : {&divInput1, &divInput2}) {
        d->insert(d->end(), id.begin(), id.end());
        d->insert(d->end(), last.begin(), last.end());
    }
    trace("DivInput1", divInput1);
    trace("DivInput2", divInput2);

    NFC::Bytes enc1, enc2;
    if (!encipher(divInput1, enc1) || !encipher(divInput2, enc2))
        return false;
    trace("EncrDivInput1", enc1);
    trace("EncrDivInput2", enc2);
    // As in a CMAC the last block is the result, so bytes 8 to 15 of each answer are kept.
    NFC::Bytes kd1 = slice(enc1, 8, 8);
    const NFC::Bytes kd2 = slice(enc2, 8, 8);
    // Bit 0 of each DES key byte is parity, which the cipher ignores.
    for (uint8_t& b : kd1) b &= 0xFE;
    trace("Kd1", kd1);
    trace("Kd2", kd2);
    const NFC::Bytes kd = cat({&kd1, &kd2});
    trace("Kd", kd);
    // Kd is put in front of whatever key holds, so key must come in empty to end up at 16 bytes.
    key.insert(key.begin(), kd.begin(), kd.end());
    return true;
}

// --- card image ----------------------------------------------------------------------------------

Reader::CardData Reader::splitCardData(const NFC::Bytes& image) const
{
    CardData d;
    // A short image gives empty parts, since the slices below rely on the full size.
    if (image.size() < ImageSize)
        return d;
    // The image is pages 4 to 15 followed by the one layout that was read. With a 26-byte info
    // record its MAC starts at byte 30; pages 14 and 15 are at bytes 40 and 44, the layout at 48.
    const size_t info = 4, infoSignature = info + m_version.infoSize;
    d.blockStatus = slice(image, 0, 4);
    d.info = slice(image, info, m_version.infoSize);
    d.infoSignature = slice(image, infoSignature, SignatureSize);
    d.layoutSelector = slice(image, SelectorOffset, 4);
    d.signatureA = slice(image, 40, SignatureSize);
    d.signatureB = slice(image, 44, SignatureSize);
    d.layoutData = slice(image, 48, LayoutSize);
    return d;
}

bool Reader::readCardData(CardData& out)
{
    NFC::Bytes image;
    if (!normalReadPages(HeaderPage, 12, image))
        return false;
    // Only bit 0 of the byte decides. The whole selector page is covered by the layout MAC below,
    // so a changed page does not pass that check with a SAM.
    m_layout = image[SelectorOffset + m_version.selectorByte] & 0x01;
    log(Log::Info, m_layout ? "Reading Card Layout B" : "Reading Card Layout A");
    if (!normalReadPages(m_layout ? LayoutBPage : LayoutAPage, LayoutPages, image))
        return false;
    CardData d = splitCardData(image);
    // This MAC covers the info record and its zero filler, 26 + 2 bytes for instance, but not the
    // block status, which only the layout MAC covers.
    NFC::Bytes infoInput = d.info;
    infoInput.resize(infoInput.size() + m_version.infoFiller, 0x00);
    if (!verifySignature(d.infoSignature, infoInput))
        return false;
    const NFC::Bytes head = header(d.blockStatus, d.info, d.infoSignature);
    if (verifySignature(m_layout ? d.signatureB : d.signatureA, cat({&head, &d.layoutSelector, &d.layoutData}))) {
        out = d;
        return true;
    }
    // The other layout is worth trying only when its MAC can be checked.
    if (!getSam(0))
        return false;

    // A write cut after the header and before page 13 leaves the new layout signed over the
    // new header and the selector that names it: take it.
    const RFID::Error failure = error();
    const int other = 1 - m_layout;
    NFC::Bytes data;
    if (!normalReadPages(other ? LayoutBPage : LayoutAPage, LayoutPages, data)) {
        // The caller gets the error of the selected layout, not that of the second attempt, and
        // m_layout still names the selected one.
        restoreError(failure);
        return false;
    }
    const NFC::Bytes sel = selector(other);
    if (!verifySignature(other ? d.signatureB : d.signatureA, cat({&head, &sel, &data}))) {
        restoreError(failure);
        return false;
    }
    log(Log::Warning, "Layout %c does not verify, taking layout %c", m_layout ? 'B' : 'A', other ? 'B' : 'A');
    // Nothing is written to the card here. The next write therefore targets the layout that
    // failed, and until its header is written the verified layout can still be found the same way.
    m_layout = other;
    d.layoutSelector = sel;
    d.layoutData = data;
    out = d;
    return true;
}

bool Reader::writeCardData(const CardData& data)
{
    if (data.blockStatus.size() != 4 || data.info.size() != m_version.infoSize || data.layoutData.size() != LayoutSize) {
        setError("writeCardData", "Invalid card data size");
        return false;
    }
    NFC::Bytes infoInput = data.info;
    infoInput.resize(infoInput.size() + m_version.infoFiller, 0x00);
    NFC::Bytes infoSignature, layoutSignature;
    // Both MACs are made before the first page is written, so a SAM failure leaves the card as it
    // was. The info MAC comes first because the header, and through it the layout MAC, contains
    // it.
    if (!generateSignature(infoSignature, infoInput))
        return false;
    // If B (1) is current, A (0) is written: pages 16 to 23, its MAC in page 14, then a selector
    // of zeros. This relies on m_layout coming from a read of this card.
    const int target = 1 - m_layout;
    const NFC::Bytes sel = selector(target);
    const NFC::Bytes head = header(data.blockStatus, data.info, infoSignature);
    if (!generateSignature(layoutSignature, cat({&head, &sel, &data.layoutData})))
        return false;

    // The layout and its MAC first, then the header, page 13 last: until page 13 changes the
    // card reads as before, or (once the header changed) as the new layout.
    log(Log::Info, target ? "Writing Card Layout B" : "Writing Card Layout A");
    if (!writePages(target ? LayoutBPage : LayoutAPage, LayoutPages, data.layoutData) ||
        !writePages(SignatureAPage + target, 1, layoutSignature) || !writePages(HeaderPage, HeaderPages, head) ||
        !writePages(SelectorPage, 1, sel))
        return false;
    // Set only after every page was accepted; a failure above leaves the earlier value.
    m_layout = target;
    return true;
}

Reader::CardData Reader::encodeCardData(const VariantMap& data) const
{
    // The selector and the signatures stay empty, because writeCardData makes its own.
    CardData d;
    d.blockStatus = CardFields::encode({BlockStatus}, data, 4);
    d.info = CardFields::encode(m_version.infoFields, data, m_version.infoSize);
    d.layoutData = CardFields::encode(m_version.layoutFields, data, LayoutSize);
    return d;
}

VariantMap Reader::decodeCardData(const CardData& data) const
{
    VariantMap out;
    try {
        ReadCursor block(data.blockStatus);
        CardFields::decode(block, {BlockStatus}, out);
        ReadCursor info(data.info);
        CardFields::decode(info, m_version.infoFields, out);
        ReadCursor layout(data.layoutData);
        CardFields::decode(layout, m_version.layoutFields, out);
    } catch (const std::out_of_range&) {
        // A part too short for its fields gives an empty map, not a half-filled one.
        return {};
    }
    return out;
}

bool Reader::defaultData(NFC::Bytes& image)
{
    NFC::Bytes infoSignature, layoutSignature;
    // The MAC input has the same length as for a real record, so a new card passes the ordinary
    // read check.
    if (!generateSignature(infoSignature, NFC::Bytes(m_version.infoSize + m_version.infoFiller, 0x00)))
        return false;
    const NFC::Bytes zeros(4, 0x00), info(m_version.infoSize, 0x00), layout(LayoutSize, 0x00);
    const NFC::Bytes head = header(zeros, info, infoSignature);
    const NFC::Bytes sel = selector(1);
    if (!generateSignature(layoutSignature, cat({&head, &sel, &layout})))
        return false;
    // A new card selects layout B, and both signature pages hold its MAC.
    image = cat({&head, &sel, &layoutSignature, &layoutSignature, &layout, &layout});
    return true;
}

bool Reader::writeDefaultData()
{
    NFC::Bytes image;
    if (!defaultData(image))
        return false;
    log(Log::Info, "Writing default data.");
    return writePages(HeaderPage, 28, image);
}

bool Reader::writeConfiguration(const NFC::Bytes& key)
{
    // The key goes last: until then the factory key still opens the card, and personalising
    // again finishes it.
    if (key.size() != 16) {
        setError("writeAuthKey", "Incorrect key size");
        return false;
    }
    log(Log::Info, "Writing card configuration");
    Configuration config;
    // On an Ultralight C these two ask for authentication from page 5 on, for reading as well as
    // writing; page 4, the block status, lies before that range.
    config.auth0 = 0x05;
    config.auth1 = 0x00;
    // Lock bits cannot be cleared once set, so they are written only for a version that asks for
    // them.
    if (!writeConfig(config) || (m_version.lockBits && !writeLockBytes01(0x07, 0x00)))
        return false;
    return writeAuthKey(key);
}

bool Reader::writeDefaultConfig()
{
    // Without MIFARE SAMs the card keeps its default key and configuration.
    if (m_sams.empty())
        return true;
    NFC::Bytes key;
    return generateAuthKey(key) && writeConfiguration(key);
}

// --- card operations -----------------------------------------------------------------------------

std::shared_ptr<RFID::Card> Reader::create(bool)
{
    log(Log::Info, "Creating Card");
    const double start = Clock::millis();
    // A session that is already open is used as it is; otherwise the default key must open the
    // card.
    if (!m_authenticated) {
        if (!selectAgain())
            return nullptr;
        if (!authenticateDefault()) {
            // A card that refuses the default key is taken to have its own key already, and this
            // message replaces the authentication error.
            setError("create", "Card already initialized");
            return nullptr;
        }
        // The read at the end depends on this: it continues in the session opened with the default
        // key and does not authenticate again after the key has changed.
        m_authenticated = true;
    }
    // Everything the SAMs give is asked before the first WRITE, so that a SAM failure leaves
    // the card untouched.
    NFC::Bytes key, image;
    if (!m_sams.empty()) {
        if (!generateAuthKey(key))
            return nullptr;
        // Also catches the empty key that generateAuthKey leaves when slot 1 has no SAM, while
        // nothing has been written yet.
        if (key.size() != 16) {
            setError("writeAuthKey", "Incorrect key size");
            return nullptr;
        }
    }
    if (!defaultData(image))
        return nullptr;
    log(Log::Info, "Writing default data.");
    if (!writePages(HeaderPage, 28, image))
        return nullptr;
    if (!m_sams.empty() && !writeConfiguration(key))
        return nullptr;
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    return read(0, 0);
}

std::shared_ptr<RFID::Card> Reader::read(unsigned int, unsigned int)
{
    auto card = RFID::Card::make(m_tag, m_version.name);
    log(Log::Info, "Reading Card");
    const double start = Clock::millis();
    CardData data;
    if (!authenticate() || !readCardData(data))
        return nullptr;
    card->setData(decodeCardData(data));
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // The held card is replaced only after a full read; a failed one leaves the earlier card in
    // place. The caller gets a clone, so its changes do not reach the held card.
    m_activeCard = card;
    return card->clone();
}

std::shared_ptr<RFID::Card> Reader::write(const VariantMap& data)
{
    // The read is needed for more than the card itself: it finds out which layout is current.
    if (!m_activeCard && !read(0, 0))
        return nullptr;
    log(Log::Info, "Writing Card");
    const double start = Clock::millis();
    if (!authenticate())
        return nullptr;
    CardData card;
    try {
        // The whole card is encoded from data; nothing is merged in from the held card. An
        // encoding error ends the call before any page is written.
        card = encodeCardData(data);
    } catch (const std::exception& e) {
        setError("encodeCardData", e.what());
        return nullptr;
    }
    if (!writeCardData(card)) {
        // Which pages the card took is not known (an answer may have been lost after page 13
        // changed): the next write reads the card first.
        m_activeCard.reset();
        return nullptr;
    }
    log(Log::Info, "Operation completed in %.2f msec.", Clock::elapsedMillis(start));
    // The held card takes the map as given, without reading the card back.
    m_activeCard->setData(data);
    return m_activeCard->clone();
}

} // namespace QuedarLUC
