// Card-data codecs on a 32-byte log record of 13 fields, and a 1000-key DAT key store
// (the SAM manager's key cache and the personalisation files are DAT files).
#include "String.h"
#include "cards/CardUtils.h"
#include "rfid/KeyStore.h"
#include "support/Process.h"

#include <benchmark/benchmark.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The defaults are the sample record that both codec benchmarks use. They include a negative
// balance, so the signed path is exercised too.
struct LogRecord {
    DateTime when = DateTime(Date(2024, 3, 15), Time(13, 45, 30));
    uint16_t transaction = 4711;
    uint16_t type = 2;
    uint32_t amount = 250;
    int32_t balance = -1200;
    uint16_t device = 0x0815;
    uint16_t line = 17;
    uint16_t stop = 342;
    Date validUntil = Date(2024, 4, 14);
    Time validTime = Time(23, 59, 58);
    std::string operatorId = "A9C0";
    std::string zone = "Z1";
    std::string instance = "0102";
};

// The order and widths of these pushes are the record layout, with no tags or lengths written here
// to tell fields apart. Any change must be mirrored in decode, or the fields after it are read
// from the wrong place. Callers pass a record already sized to 32 bytes.
void encode(const LogRecord& r, Bytes& record)
{
    WriteCursor c(record);
    pushReverseDateTimeC2(c, r.when);
    pushShort(c, r.transaction);
    pushShort(c, r.type);
    pushLong(c, r.amount);
    // The cast keeps the bit pattern: -1200 becomes 0xFFFFFB50, and popSignedLong in decode has to
    // turn it back into a negative number.
    pushLong(c, static_cast<uint32_t>(r.balance));
    pushShort(c, r.device);
    // Unlike the other 16-bit numbers this one uses the reversed form, so decode must pair it with
    // popReverseShort.
    pushReverseShort(c, r.line);
    pushShort(c, r.stop);
    pushDateC(c, r.validUntil);
    pushTimeC(c, r.validTime);
    pushHexString(c, r.operatorId, 2);
    pushString(c, r.zone, 2);
    pushInstanceID(c, r.instance, 2);
}

LogRecord decode(const Bytes& record)
{
    ReadCursor c(record);
    // This first fills in the sample defaults, strings included, and then overwrites all of them.
    // That construction is part of the measured decoding time.
    LogRecord r;
    r.when = popReverseDateTimeC2(c);
    r.transaction = popShort(c);
    r.type = popShort(c);
    r.amount = popLong(c);
    r.balance = popSignedLong(c);
    r.device = popShort(c);
    r.line = popReverseShort(c);
    r.stop = popShort(c);
    r.validUntil = popDateC(c);
    r.validTime = popTimeC(c);
    r.operatorId = popHexString(c, 2);
    r.zone = popString(c, 2);
    r.instance = popInstanceID(c, 2);
    return r;
}

void BM_LogRecordEncode(benchmark::State& state)
{
    const LogRecord r;
    Bytes record(32);
    for (auto _ : state) {
        encode(r, record);
        benchmark::DoNotOptimize(record.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("32-byte record, 13 fields");
}
BENCHMARK(BM_LogRecordEncode);

void BM_LogRecordDecode(benchmark::State& state)
{
    Bytes record(32);
    // Encoded once before the loop, so the decoder gets a well-formed record and only decoding is
    // timed.
    encode(LogRecord(), record);
    for (auto _ : state) benchmark::DoNotOptimize(decode(record));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("32-byte record, 13 fields");
}
BENCHMARK(BM_LogRecordDecode);

// Only the names are unique, KEY0000 to KEY0999. The other values wrap: for i = 999 the second
// argument is 103 and the byte value is 231.
RFID::KeyStore thousandKeys()
{
    RFID::KeyStore store;
    for (int i = 0; i < 1000; ++i) {
        NFC::MifareSAM::KeyEntry e;
        e.va = static_cast<uint8_t>(i);
        e.keyA = Bytes(16, static_cast<uint8_t>(i));
        e.keyB = Bytes(16, static_cast<uint8_t>(i + 1));
        e.keyC = Bytes(16, static_cast<uint8_t>(i + 2));
        e.SET = 0x2001;
        store.add(std::make_shared<RFID::Key>(String::format("KEY%04d", i), i % 128, e));
    }
    return store;
}

// Save includes the fsync before the rename that makes the new file safe.
void BM_KeyStoreSaveDat1000(benchmark::State& state)
{
    test::TempDir dir("vorn-bench");
    RFID::KeyStore store = thousandKeys();
    // The path stays the same, so passes after the first save over an existing file. Items are
    // counted as keys, 1000 per save.
    for (auto _ : state)
        if (!store.save(dir.file("ks.dat"))) state.SkipWithError("save failed");
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_KeyStoreSaveDat1000)->Unit(benchmark::kMillisecond);

void BM_KeyStoreLoadDat1000(benchmark::State& state)
{
    test::TempDir dir("vorn-bench");
    RFID::KeyStore store = thousandKeys();
    store.save(dir.file("ks.dat"));
    for (auto _ : state) {
        // A new store in each pass keeps entries of the previous load out of the result; building
        // and destroying it is included in the time.
        RFID::KeyStore loaded;
        if (!loaded.load(dir.file("ks.dat"))) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded.size());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_KeyStoreLoadDat1000)->Unit(benchmark::kMillisecond);

// The content alone, without the file system: CSV text and 3DES both ways.
void BM_KeyStoreDatContent1000(benchmark::State& state)
{
    RFID::KeyStore store = thousandKeys();
    for (auto _ : state) {
        RFID::KeyStore back;
        // Read from the inside out: write CSV, encrypt, decrypt, parse. One pass thus covers the
        // content work of a save and a load together, so compare it with the sum of those two
        // benchmarks, not with either alone.
        back.fromCSV(RFID::KeyStore::decrypt(RFID::KeyStore::encrypt(store.toCSV())));
        benchmark::DoNotOptimize(back.size());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_KeyStoreDatContent1000)->Unit(benchmark::kMillisecond);

} // namespace
