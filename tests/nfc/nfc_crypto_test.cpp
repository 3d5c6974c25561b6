// NFC::Crypto against published vectors, the independent Python golden file, and its own rules.
#include "Log.h"
#include "String.h"
#include "nfc/NFCCrypto.h"
#include "sim/nfc/FixedRandom.h"
#include "support/Golden.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <bitset>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using NFC::Bytes;
using NFC::Crypto;

namespace {

// Checks the results of Crypto in three ways: against vector files read into name and value
// records, against golden cases picked by their op, and with hand-written cases for chaining, bad
// input and randomness. The vector tests turn hex text into bytes, run the operation and count the
// cases, so that a file that is missing or parsed wrongly cannot pass with no comparison made.
// Cipher objects carry an IV from call to call in 3DES mode but not in AES mode, and many checks
// depend on that. A fixed random source replaces the normal one for as long as its object lives.
const std::string Vectors = "/usr/lib/python3/dist-packages/cryptography_vectors/";

Bytes hex(const std::string& text) { return String::fromHex(text); }

// One test case of a NIST/RFC vector file: "NAME = value" lines up to a blank line, with the
// current "[SECTION]" recorded under "section".
using Record = std::map<std::string, std::string>;

// Returns the records in file order. A file that cannot be opened marks the test as failed and
// gives an empty list, so the caller's loop does not run.
std::vector<Record> readVectors(const std::string& relative)
{
    const std::string path = Vectors + relative;
    std::ifstream in(path);
    if (!in) {
        // A non-fatal failure, because the fatal assertions of GoogleTest cannot be used in a
        // function that returns a value.
        ADD_FAILURE() << "missing " << path << " (Debian package python3-cryptography-vectors)";
        return {};
    }
    std::vector<Record> records;
    Record current;
    std::string section;
    // Closes the record being built. With nothing collected it does nothing, so runs of blank
    // lines produce no empty records.
    auto flush = [&] {
        if (!current.empty()) {
            current["section"] = section;
            records.push_back(current);
            current.clear();
        }
    };
    std::string line;
    while (std::getline(in, line)) {
        // getline keeps the carriage return of CRLF files; left in place, a blank line would not
        // look empty and records would run together.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') continue;
        if (line[0] == '[') {
            // Has to come before the section changes, or the last record of the old section would
            // be stored under the new name.
            flush();
            section = line;
            continue;
        }
        // Splits at the first equals sign, so any later one stays in the value.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        String::trim(name);
        String::trim(value);
        current[name] = value;
    }
    // The last record may end with the file instead of a blank line.
    flush();
    return records;
}

// Works on a copy and stops at the shorter of the two lengths. CBC enciphers the first block as
// E(P1 ^ IV), so folding the IV into the data gives the same result as starting from that IV.
Bytes xorInto(Bytes data, const Bytes& iv)
{
    for (size_t i = 0; i < iv.size() && i < data.size(); ++i) data[i] ^= iv[i];
    return data;
}

// --- published vectors ------------------------------------------------------------------

TEST(CryptoVectors, CmacNist800_38B)
{
    size_t count = 0;
    for (const char* file : {"CMAC/nist-800-38b-aes128.txt", "CMAC/nist-800-38b-aes192.txt",
                             "CMAC/nist-800-38b-aes256.txt"}) {
        for (const Record& r : readVectors(file)) {
            // Skips records that hold no complete case; at() further down would throw on a missing
            // name.
            if (!r.count("KEY") || !r.count("OUTPUT")) continue;
            SCOPED_TRACE(std::string(file) + " COUNT " + r.at("COUNT"));
            const Bytes mac = Crypto::CMAC(hex(r.at("MESSAGE")), hex(r.at("KEY")));
            // Compared as hex text, so that a failure prints readable values. The file's digits
            // are raised to match the upper case of toHex.
            EXPECT_EQ(String::toHex(mac), String::toUpper(r.at("OUTPUT")));
            ++count;
        }
    }
    EXPECT_EQ(count, 12u); // four per key size; the AES-128 ones are RFC 4493's
}

TEST(CryptoVectors, AesCbcMode10OnAlignedData)
{
    size_t count = 0;
    for (const Record& r : readVectors("ciphers/AES/CBC/CBCMMT128.rsp")) {
        if (!r.count("KEY")) continue;
        SCOPED_TRACE(r.at("section") + " COUNT " + r.at("COUNT"));
        const Bytes key = hex(r.at("KEY"));
        const Bytes iv = hex(r.at("IV"));
        const Bytes plain = hex(r.at("PLAINTEXT"));
        const Bytes cipher = hex(r.at("CIPHERTEXT"));
        // The object starts from a zero IV: the file's IV is folded into the first block.
        Crypto crypto(Crypto::CBC_AES128, key);
        if (r.at("section") == "[ENCRYPT]") {
            EXPECT_EQ(crypto.encrypt(xorInto(plain, iv)), cipher);
        } else {
            // When deciphering, the IV is applied after the call. It affects the first block
            // alone, since later blocks chain on the ciphertext before them.
            EXPECT_EQ(xorInto(crypto.decrypt(cipher), iv), plain);
        }
        ++count;
    }
    EXPECT_EQ(count, 20u);
}

TEST(CryptoVectors, TripleDesCbcMode7InOneAndTwoCalls)
{
    size_t count = 0;
    for (const char* file : {"ciphers/3DES/CBC/TCBCMMT2.rsp", "ciphers/3DES/CBC/TCBCMMT3.rsp"}) {
        for (const Record& r : readVectors(file)) {
            if (!r.count("KEY1")) continue;
            SCOPED_TRACE(std::string(file) + " " + r.at("section") + " COUNT " + r.at("COUNT"));
            const bool twoKey = r.at("KEY1") == r.at("KEY3");
            // KEY3 = KEY1 is used as a 16-byte key (K1 K2 K1), three keys as 24 bytes.
            const Bytes key = hex(r.at("KEY1") + r.at("KEY2") + (twoKey ? std::string() : r.at("KEY3")));
            // A 16-byte key stands for K1 K2 K1, so the third part is left off instead of being
            // repeated.
            EXPECT_EQ(key.size(), twoKey ? 16u : 24u);
            const Bytes iv = hex(r.at("IV"));
            const Bytes plain = hex(r.at("PLAINTEXT"));
            const Bytes cipher = hex(r.at("CIPHERTEXT"));
            const bool encrypt = r.at("section") == "[ENCRYPT]";
            const Bytes in = encrypt ? xorInto(plain, iv) : cipher;
            const Bytes expected = encrypt ? cipher : plain;
            // Valid for the start of a message only: when deciphering it folds the IV into the
            // first eight bytes of its result, which would damage a later part.
            auto run = [&](Crypto& c, const Bytes& part) {
                return encrypt ? c.encrypt(part) : xorInto(c.decrypt(part), iv);
            };

            Crypto whole(Crypto::CBC_3DES, key);
            EXPECT_EQ(run(whole, in), expected);
            // In both directions the chain value is the last ciphertext block, whether that block
            // was produced or read.
            EXPECT_EQ(whole.iv(), Bytes(cipher.end() - 8, cipher.end())); // chain value left behind

            // The same message fed in two calls on one object continues the chain.
            Crypto split(Crypto::CBC_3DES, key);
            // The first part gets half of the blocks, rounded up: 5 blocks give 8 * 3 = 24 bytes.
            // A one-block message goes in whole and leaves an empty second part, which must add
            // nothing.
            const size_t cut = 8 * ((in.size() / 8 + 1) / 2);
            Bytes first = run(split, Bytes(in.begin(), in.begin() + static_cast<long>(cut)));
            const Bytes rest(in.begin() + static_cast<long>(cut), in.end());
            // Called directly and not through run, because the chain left by the first call
            // already takes the place of the IV.
            Bytes second = encrypt ? split.encrypt(rest) : split.decrypt(rest);
            first.insert(first.end(), second.begin(), second.end());
            EXPECT_EQ(first, expected);
            ++count;
        }
    }
    EXPECT_EQ(count, 40u);
}

TEST(CryptoVectors, HkdfRfc5869Sha256)
{
    size_t count = 0;
    Record r; // a case of this file spans blank lines: gather until its OKM
    for (const Record& part : readVectors("KDF/rfc-5869-HKDF-SHA256.txt")) {
        // insert keeps names that are already present, so the section entry repeated in each part
        // does no harm.
        r.insert(part.begin(), part.end());
        if (!r.count("OKM")) continue;
        SCOPED_TRACE("COUNT " + r.at("COUNT"));
        const Bytes ikm = hex(r.at("IKM"));
        const Bytes salt = hex(r.at("salt"));
        const Bytes info = hex(r.at("info"));
        const size_t length = std::stoul(r.at("L"));
        // Extract takes the salt first and then the key material, while the one-step hkdf below
        // takes the key material first.
        const Bytes prk = Crypto::hkdfExtract(salt, ikm);
        EXPECT_EQ(String::toHex(prk), String::toUpper(r.at("PRK")));
        EXPECT_EQ(String::toHex(Crypto::hkdfExpand(prk, info, length)), String::toUpper(r.at("OKM")));
        // The one-step form must agree with extract followed by expand. The strings are built from
        // iterators, which keeps zero bytes that a C string would cut off.
        EXPECT_EQ(String::toHex(Crypto::hkdf(ikm, length, std::string(salt.begin(), salt.end()),
                                             std::string(info.begin(), info.end()))),
                  String::toUpper(r.at("OKM")));
        ++count;
        // Needed because insert does not overwrite: old values would stay, and the old OKM would
        // make every later part look complete.
        r.clear();
    }
    EXPECT_EQ(count, 3u);
}

TEST(CryptoVectors, Sha256ShortMessages)
{
    size_t count = 0;
    for (const Record& r : readVectors("hashes/SHA2/SHA256ShortMsg.rsp")) {
        if (!r.count("MD")) continue;
        // The file gives the length in bits, so 24 means 3 bytes.
        const size_t bits = std::stoul(r.at("Len"));
        Bytes msg = hex(r.at("Msg"));
        msg.resize(bits / 8); // "Len = 0" comes with the placeholder byte 00
        EXPECT_EQ(String::toHex(Crypto::sha256(std::string(msg.begin(), msg.end()))), String::toUpper(r.at("MD")))
            << "Len " << bits;
        ++count;
    }
    EXPECT_EQ(count, 65u);
}

// --- the independent Python golden file -------------------------------------------------

TEST(CryptoGolden, ReplaysEveryCaseOfTheOracle)
{
    // Numbers the cases of each op for the failure trace, and shows at the end which ops occurred.
    std::map<std::string, size_t> seen;
    for (const GoldenCase& c : readGolden("nfc_crypto.txt")) {
        SCOPED_TRACE(c.op + " #" + std::to_string(seen[c.op]));
        ++seen[c.op];
        // Both parts go through one object. The IV is compared after each, so an error in the
        // carried chain value is seen where it arises.
        if (c.op == "cbc3des_encrypt" || c.op == "cbc3des_decrypt") {
            Crypto crypto(Crypto::CBC_3DES, c.b("key"));
            const bool enc = c.op == "cbc3des_encrypt";
            EXPECT_EQ(enc ? crypto.encrypt(c.b("part1")) : crypto.decrypt(c.b("part1")), c.b("out1"));
            EXPECT_EQ(crypto.iv(), c.b("iv1"));
            EXPECT_EQ(enc ? crypto.encrypt(c.b("part2")) : crypto.decrypt(c.b("part2")), c.b("out2"));
            EXPECT_EQ(crypto.iv(), c.b("iv2"));
        } else if (c.op == "aes_encrypt") {
            Crypto crypto(Crypto::CBC_AES128, c.b("key"));
            EXPECT_EQ(crypto.encrypt(c.b("data")), c.b("out"));
            EXPECT_EQ(crypto.encrypt(c.b("data")), c.b("out")); // every call starts from the IV
        } else if (c.op == "aes_decrypt") {
            Crypto crypto(Crypto::CBC_AES128, c.b("key"));
            EXPECT_EQ(crypto.decrypt(c.b("data")), c.b("out"));
        } else if (c.op == "cmac") {
            EXPECT_EQ(Crypto::CMAC(c.b("data"), c.b("key")), c.b("mac"));
        } else if (c.op == "mact") {
            EXPECT_EQ(Crypto::MACt(c.b("data"), c.b("key")), c.b("mac"));
        } else if (c.op == "sha256") {
            const Bytes text = c.b("text");
            // The second argument is the number of bytes wanted, not a fixed 32.
            EXPECT_EQ(Crypto::sha256(std::string(text.begin(), text.end()), c.n("n")), c.b("out"));
        } else if (c.op == "kcv") {
            EXPECT_EQ(Crypto::kcv(c.b("key")), c.b("out"));
        } else if (c.op == "hkdf") {
            const Bytes salt = c.b("salt"), info = c.b("info");
            EXPECT_EQ(Crypto::hkdf(c.b("ikm"), c.n("length"), std::string(salt.begin(), salt.end()),
                                   std::string(info.begin(), info.end())),
                      c.b("out"));
        } else if (c.op == "hkdf_expand") {
            EXPECT_EQ(Crypto::hkdfExpand(c.b("prk"), c.b("info"), c.n("length")), c.b("out"));
        } else if (c.op == "pad") {
            EXPECT_EQ(Crypto::pad(c.b("data"), static_cast<int>(c.n("bs"))), c.b("out"));
        } else if (c.op == "unpad") {
            EXPECT_EQ(Crypto::unpad(c.b("data"), static_cast<int>(c.n("bs"))), c.b("out"));
        } else if (c.op == "rotate") {
            EXPECT_EQ(Crypto::rotateLeft(c.b("data"), static_cast<unsigned>(c.n("n"))), c.b("left"));
            EXPECT_EQ(Crypto::rotateRight(c.b("data"), static_cast<unsigned>(c.n("n"))), c.b("right"));
        } else if (c.op == "split") {
            // Has to exist before splitKey is called, which then draws the bytes listed in the
            // golden file and so gives repeatable shares.
            Sim::FixedRandom uniform(c.b("uniform"));
            EXPECT_EQ(Crypto::splitKey(c.b("key"), c.n("n")), c.list("shares"));
            // The split must use up the listed bytes exactly; leftovers would mean a different way
            // of drawing.
            EXPECT_EQ(uniform.used(), c.b("uniform").size());
        } else if (c.op == "join") {
            EXPECT_EQ(Crypto::joinKey(c.list("shares")), c.b("out"));
        } else if (c.op == "crc") {
            // Filled with zeros to four digits, and to eight for the CRC-32, so a value with
            // leading zeros still matches the text.
            EXPECT_EQ(String::fromInteger(Crypto::crc16(c.b("data")), 16, 4, '0'), String::toLower(c.f.at("crc16")));
            EXPECT_EQ(String::fromInteger(Crypto::crc32(c.b("data")), 16, 8, '0'), String::toLower(c.f.at("crc32")));
        } else {
            // An op that the chain above does not know is an error, so a case added to the golden
            // file cannot be skipped unnoticed.
            ADD_FAILURE() << "unknown golden op " << c.op;
        }
    }
    // Each op listed here must have occurred at least once. A missing one is created by the map
    // with count 0 and reported by name.
    for (const char* op : {"cbc3des_encrypt", "aes_encrypt", "aes_decrypt", "cmac", "mact", "sha256", "kcv", "hkdf",
                           "hkdf_expand", "pad", "unpad", "rotate", "split", "join", "crc"})
        EXPECT_GT(seen[op], 0u) << op;
}

// --- rules of the cipher object and helpers ----------------------------------------------

const Bytes Key16 = hex("00112233445566778899AABBCCDDEEFF");

TEST(Crypto, ConstructionAndIvLifecycle)
{
    // Without arguments the object is ready for AES with a key of 16 zero bytes.
    const Crypto plain;
    EXPECT_EQ(plain.mode(), Crypto::CBC_AES128);
    EXPECT_EQ(plain.key(), Bytes(16, 0));
    EXPECT_EQ(plain.iv(), Bytes(16, 0));

    Crypto des(Crypto::CBC_3DES, Key16);
    // Before the first call the IV is 16 bytes long in 3DES mode too, although the cipher works on
    // 8-byte blocks.
    EXPECT_EQ(des.iv(), Bytes(16, 0));
    const Bytes data = hex("0102030405060708090A0B0C0D0E0F10");
    const Bytes once = des.encrypt(data);
    EXPECT_EQ(des.iv().size(), 8u); // cut to the 8-byte chain value
    EXPECT_EQ(des.iv(), Bytes(once.end() - 8, once.end()));

    // Goes back to the full 16 zero bytes, not merely to a cleared 8-byte chain value.
    des.resetIV();
    EXPECT_EQ(des.iv(), Bytes(16, 0));
    // Without a reset between the two calls, two single blocks must give the same bytes as one
    // call with both.
    Bytes twice = des.encrypt(Bytes(data.begin(), data.begin() + 8));
    const Bytes second = des.encrypt(Bytes(data.begin() + 8, data.end()));
    twice.insert(twice.end(), second.begin(), second.end());
    EXPECT_EQ(twice, once);

    des.resetIV(); // restarts the chain: the second half enciphered alone
    EXPECT_NE(des.encrypt(Bytes(data.begin() + 8, data.end())), second);

    // The object is reused with another mode and key. It still held the chain value of the last
    // 3DES call, which init has to drop.
    des.init(Crypto::CBC_AES128, Key16);
    EXPECT_EQ(des.mode(), Crypto::CBC_AES128);
    EXPECT_EQ(des.iv(), Bytes(16, 0));
    // 17 bytes: data, 0x80 and 14 zero bytes, enciphered; 32 bytes: nothing added.
    const Bytes seventeen(17, 0x42);
    Bytes padded = seventeen;
    padded.push_back(0x80);
    padded.resize(32, 0x00);
    // Both calls use one object, which works because AES mode starts from the same IV each time.
    // The lengths add up as 17 + 1 + 14 = 32.
    EXPECT_EQ(des.encrypt(seventeen), des.encrypt(padded));
    EXPECT_EQ(des.encrypt(padded).size(), 32u);
    // Padding stays in the result; a caller that wants the plain data has to strip it.
    EXPECT_EQ(des.decrypt(des.encrypt(padded)), padded); // nothing removed
}

TEST(Crypto, UnsupportedModeLogsAndGivesEmpty)
{
    LogCapture log;
    // The value 5 is no supported mode. Construction accepts it, and the error appears with the
    // first encrypt or decrypt.
    Crypto crypto(static_cast<Crypto::Mode>(5), Key16);
    EXPECT_TRUE(crypto.encrypt(Bytes(16, 1)).empty());
    EXPECT_TRUE(crypto.decrypt(Bytes(16, 1)).empty());
    EXPECT_EQ(crypto.iv(), Bytes(16, 0));
    // Fatal on purpose of the next line, which reads the first entry and needs it to exist.
    ASSERT_EQ(log.lines().size(), 2u);
    // Priority 3 is LOG_ERR in syslog terms.
    EXPECT_EQ(log.lines()[0].priority, 3);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"[Crypto] Encryption not supported in this mode: 5",
                                                        "[Crypto] Decryption not supported in this mode: 5"}));
}

// Failure is signalled by an empty result and not by an exception, so callers have to look at the
// length.
TEST(Crypto, BadInputGivesEmptyResults)
{
    Crypto aes(Crypto::CBC_AES128, Key16);
    // Deciphering accepts whole 16-byte blocks; one byte more, one byte less or no data at all
    // gives nothing.
    EXPECT_TRUE(aes.decrypt(Bytes(17, 1)).empty());
    EXPECT_TRUE(aes.decrypt(Bytes(15, 1)).empty());
    EXPECT_TRUE(aes.decrypt({}).empty());
    EXPECT_TRUE(aes.encrypt({}).empty());
    // 20 bytes is not an AES key length, and the constructor does not complain; both directions
    // then return empty.
    Crypto badAes(Crypto::CBC_AES128, Bytes(20, 1));
    EXPECT_TRUE(badAes.encrypt(Bytes(16, 1)).empty());
    EXPECT_TRUE(badAes.decrypt(Bytes(16, 1)).empty());

    // 3DES takes 16 or 24 bytes. A single 8-byte key is refused, not extended.
    for (size_t length : {0u, 8u, 15u, 20u, 32u}) {
        Crypto des(Crypto::CBC_3DES, Bytes(length, 0x5A));
        EXPECT_TRUE(des.encrypt(Bytes(16, 1)).empty()) << length;
        EXPECT_TRUE(des.decrypt(Bytes(16, 1)).empty()) << length;
    }
    // The MACs take AES keys, so 17 and 33 lie just above the accepted 16 and 32.
    for (size_t length : {0u, 8u, 15u, 17u, 33u}) {
        EXPECT_TRUE(Crypto::CMAC(Bytes(16, 1), Bytes(length, 0x5A)).empty()) << length;
        EXPECT_TRUE(Crypto::MACt(Bytes(16, 1), Bytes(length, 0x5A)).empty()) << length;
    }
    EXPECT_FALSE(Crypto::isSingleDESKey(Bytes(15, 0)));
    EXPECT_FALSE(Crypto::isSingleDESKey({}));
    // True for a 16-byte key whose two 8-byte halves are equal, which reduces 3DES to single DES.
    EXPECT_TRUE(Crypto::isSingleDESKey(hex("0102030405060708" "0102030405060708")));
    EXPECT_FALSE(Crypto::isSingleDESKey(Key16));
    // Shares have to be of equal length, and neither an empty list nor an empty first share gives
    // a key.
    EXPECT_TRUE(Crypto::joinKey({Key16, Bytes(15, 0)}).empty());
    EXPECT_TRUE(Crypto::joinKey({}).empty());
    EXPECT_TRUE(Crypto::joinKey({{}, Key16}).empty());
    EXPECT_TRUE(Crypto::hkdfExpand(Bytes(32, 1), {}, 0).empty());
    // HKDF numbers its 32-byte blocks with one byte, so 255 * 32 = 8160 bytes is the most it can
    // give. Zero bytes are refused as well.
    EXPECT_TRUE(Crypto::hkdfExpand(Bytes(32, 1), {}, 8161).empty());
    EXPECT_EQ(Crypto::hkdfExpand(Bytes(32, 1), {}, 8160).size(), 8160u);
    EXPECT_TRUE(Crypto::hkdf(Key16, 0, "salt", "info").empty());
    // A block size of zero or less returns the data unchanged, even where unpad sees a closing 80
    // that it would otherwise have to judge.
    EXPECT_EQ(Crypto::pad(Bytes(3, 1), 0), Bytes(3, 1));
    EXPECT_EQ(Crypto::unpad(hex("1180"), -2), hex("1180"));
}

TEST(Crypto, SmallHelpers)
{
    EXPECT_EQ(Crypto::concat(hex("0102"), hex("03")), hex("010203"));
    EXPECT_EQ(Crypto::concat({}, {}), Bytes{});
    const Bytes a = hex("F0F0F0AA"), b = hex("0F0F0F55");
    // Takes iterators and a count, so the caller must make sure both ranges are long enough. From
    // these offsets it combines F0 F0 with 0F 55: F0 ^ 0F = FF and F0 ^ 55 = A5.
    EXPECT_EQ(Crypto::XOR(a.begin() + 1, b.begin() + 2, 2), hex("FFA5"));
    EXPECT_TRUE(Crypto::XOR(a.begin(), b.begin(), 0).empty());
    EXPECT_EQ(Crypto::sha256("abc", 16).size(), 16u);
    // Asking for more than the 32 bytes of the hash fills up with zeros, so the extra 8 bytes add
    // no key material.
    EXPECT_EQ(Crypto::sha256("abc", 40), Crypto::concat(Crypto::sha256("abc"), Bytes(8, 0)));
    // The check value is three bytes for any key length tried, including an empty key.
    for (size_t length : {0u, 1u, 16u, 24u}) EXPECT_EQ(Crypto::kcv(Bytes(length, 7)).size(), 3u);
    // The digits 1 to 9 are the customary check input for CRCs; BF05 is the result for the CRC of
    // ISO 14443 type A.
    EXPECT_EQ(Crypto::crc16(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xBF05);
    EXPECT_EQ(Crypto::crc16({0x00, 0x00}), 0x1EA0);
    // This is the bitwise complement of CBF43926, the usual CRC-32 check value: the final
    // inversion is not applied.
    EXPECT_EQ(Crypto::crc32(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x340BC6D9u);
}

// True when the number of set bits is odd, as DES expects of key bytes: 0x01 passes, 0x11 with two
// bits does not.
bool oddParity(uint8_t b) { return std::bitset<8>(b).count() % 2 == 1; }

TEST(CryptoRandom, ProductionBytesHaveOddParity)
{
    EXPECT_TRUE(Crypto::random(0).empty());
    // Includes lengths that are not multiples of eight, so a last draw that is cut short is
    // checked too.
    for (size_t n : {1u, 5u, 8u, 9u, 16u, 100u}) {
        const Bytes r = Crypto::random(n);
        ASSERT_EQ(r.size(), n);
        for (uint8_t b : r) EXPECT_TRUE(oddParity(b)) << std::hex << int(b);
    }
    // The form without a length gives one byte. Unadjusted bytes would pass half of the time, so
    // 32 rounds make a lucky pass about 1 in 2^32.
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(oddParity(Crypto::random()));
}

TEST(CryptoRandom, FixedSourceForAScopeDrawsEightBytesAtATime)
{
    // Draws from the normal source first, so the replacement below takes over from a source
    // already in use.
    const Bytes before = Crypto::random(8);
    {
        Sim::FixedRandom fixed(hex("0102030405060708" "1112131415161718" "2122232425262728"));
        EXPECT_EQ(Crypto::random(3), hex("010203")); // the rest of the draw is dropped
        // A single byte also costs a whole draw: it is the first of the second eight, and the next
        // call starts at 21.
        EXPECT_EQ(Crypto::random(), 0x11);
        EXPECT_EQ(Crypto::random(8), hex("2122232425262728"));
        EXPECT_EQ(fixed.used(), 24u);
        // With all 24 bytes used, the source throws instead of repeating itself or falling back to
        // other random bytes.
        EXPECT_THROW(Crypto::random(1), std::logic_error);
    }
    // Back to the production source.
    for (uint8_t b : Crypto::random(64)) EXPECT_TRUE(oddParity(b));
    (void)before;
}

TEST(CryptoRandom, KeySharesAreUniformAndJoinBack)
{
    const Bytes key = hex("00112233445566778899AABBCCDDEEFF0123456789ABCDEF");
    EXPECT_TRUE(Crypto::splitKey(key, 0).empty());
    // A single share is the key itself, so one share alone protects nothing.
    EXPECT_EQ(Crypto::splitKey(key, 1), std::vector<Bytes>{key});
    size_t evenParityBytes = 0;
    for (size_t n = 1; n <= 5; ++n) {
        const auto shares = Crypto::splitKey(key, n);
        ASSERT_EQ(shares.size(), n);
        for (const Bytes& s : shares) EXPECT_EQ(s.size(), key.size());
        // Joining needs the complete set of shares and must give back the key for each count
        // tried.
        EXPECT_EQ(Crypto::joinKey(shares), key) << n;
        // Leaves out the last share, which for n = 1 is the key and not random. The others add up
        // to 0 + 1 + 2 + 3 + 4 = 10 shares of 24 bytes.
        for (size_t s = 0; s + 1 < n; ++s)
            for (uint8_t b : shares[s]) evenParityBytes += oddParity(b) ? 0 : 1;
    }
    // 240 bytes of random shares: odd-parity shares (which leak the parity of every key byte)
    // would give none of even parity.
    EXPECT_GT(evenParityBytes, 0u);
}

} // namespace
