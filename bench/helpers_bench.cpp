// Foundation helpers: wildcard match on long outside texts, string conversions, date text,
// 3DES and Base64 throughput.
#include "Base64.h"
#include "DateTime.h"
#include "String.h"
#include "TDES.h"
#include "Utils.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Worst case for a backtracking matcher: every star can match almost anywhere and the
// final literal never does.
void BM_MatchThirtyStars10k(benchmark::State& state)
{
    // The pattern has 61 characters, thirty times "*a" and then "b". The text holds no 'b', so the
    // match must fail, but only after the matcher has searched the text for the closing "ab".
    std::string text(10 * 1024, 'a');
    std::string pattern;
    for (int i = 0; i < 30; ++i) pattern += "*a";
    pattern += "b";
    for (auto _ : state)
        benchmark::DoNotOptimize(Utils::match(text, pattern));
    state.SetLabel("no match");
}
BENCHMARK(BM_MatchThirtyStars10k)->Unit(benchmark::kMillisecond);

// The same pattern with one 'b' added at the end of the text, so the answer flips to a match. The
// closing "ab" fits only at the very end: if the first 29 stars stay empty, the last one has to
// cover 10,210 characters.
void BM_MatchThirtyStars10kHit(benchmark::State& state)
{
    std::string text(10 * 1024, 'a');
    text += 'b';
    std::string pattern;
    for (int i = 0; i < 30; ++i) pattern += "*a";
    pattern += "b";
    for (auto _ : state)
        benchmark::DoNotOptimize(Utils::match(text, pattern));
    state.SetLabel("match");
}
BENCHMARK(BM_MatchThirtyStars10kHit)->Unit(benchmark::kMillisecond);

// The costliest shape for the iterative matcher: after the last star a long literal run
// that almost matches at every position (about text length x run length steps).
void BM_MatchThirtyStars10kLongTail(benchmark::State& state)
{
    std::string text(10 * 1024, 'a');
    std::string pattern;
    for (int i = 0; i < 30; ++i) pattern += "*a";
    // What follows the last star is 501 times 'a' and a 'b'. Each attempt with enough text left
    // compares 501 equal characters before it fails, which over 10,240 positions comes to about 5
    // million steps.
    pattern += std::string(500, 'a') + "b";
    for (auto _ : state)
        benchmark::DoNotOptimize(Utils::match(text, pattern));
    state.SetLabel("no match, 500-byte tail");
}
BENCHMARK(BM_MatchThirtyStars10kLongTail)->Unit(benchmark::kMillisecond);

// A 64 kB topic under a subscription filter whose '+'/'#' became stars.
void BM_MatchThreeStars64kTopic(benchmark::State& state)
{
    // The loop stops at exactly 65,536 characters: 10 for the prefix and 10,921 times 6. The
    // ending "end" can't satisfy the pattern's "/response", while the many "/level/" parts give
    // the stars plenty of places to try.
    std::string topic = "vorn/rfid/";
    while (topic.size() < 64 * 1024) topic += "level/";
    topic += "end";
    const std::string pattern = "vorn/*/level/*/level/*/response";
    for (auto _ : state)
        benchmark::DoNotOptimize(Utils::match(topic, pattern));
    state.SetLabel("no match");
}
BENCHMARK(BM_MatchThreeStars64kTopic)->Unit(benchmark::kMillisecond);

// Mixes string, hexadecimal, floating-point and integer conversions in a short result of 53
// characters, as the counterpart to the long case below.
void BM_Format(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(String::format("[%s] card %08X read in %.3f ms (%d records)", "Manager",
                                                0xDEADBEEFu, 12.345, 7));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Format);

void BM_FormatLong(benchmark::State& state)
{
    // The result is 2,003 characters long, far more than a small fixed buffer would hold, so this
    // shows what long output costs.
    std::string big(2000, 'x');
    for (auto _ : state)
        benchmark::DoNotOptimize(String::format("%s %d", big.c_str(), 42));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatLong);

void BM_ToHex(benchmark::State& state)
{
    std::vector<uint8_t> data(32, 0xA5);
    for (auto _ : state)
        benchmark::DoNotOptimize(String::toHex(data));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToHex);

void BM_FromHex(benchmark::State& state)
{
    // 64 hex digits decode to 32 bytes of 0xCC, the same amount of binary data that the toHex
    // benchmark converts.
    std::string text(64, 'c');
    for (auto _ : state)
        benchmark::DoNotOptimize(String::fromHex(text));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FromHex);

void BM_ToInteger(benchmark::State& state)
{
    // The texts cover plain decimal, a hex prefix, a leading zero and a minus sign, so the time is
    // an average over these forms. The mask in the loop needs exactly four entries: i = 5 picks
    // texts[1]. Another count needs another way to wrap.
    const std::string texts[] = {"1234567", "0x1f", "010", "-42"};
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(String::toInteger(texts[i++ & 3], 0));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToInteger);

void BM_DateTimeFromString(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(DateTime::fromString("20240517123456", "%Y%m%d%H%M%S"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DateTimeFromString);

void BM_DateTimeToString(benchmark::State& state)
{
    // Parsed once outside the loop, so that only the formatting is timed.
    DateTime dt = DateTime::fromString("20240517123456", "%Y%m%d%H%M%S");
    for (auto _ : state)
        benchmark::DoNotOptimize(dt.toString("%Y-%m-%dT%H:%M:%S"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DateTimeToString);

// 48 hex digits give 24 bytes, three different 8-byte DES keys. This is set up before main runs,
// so String::fromHex must not depend on a global of another source file that may not be
// initialised yet.
const std::vector<uint8_t> key24 = String::fromHex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");

void BM_TdesEcb(benchmark::State& state)
{
    // 64 KiB is 8,192 whole DES blocks. The output vector lives outside the loop so that its
    // storage can be reused between passes.
    std::vector<uint8_t> data(64 * 1024, 0x5A), out;
    for (auto _ : state)
        TDES::encryptECB(key24, data, out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_TdesEcb);

void BM_TdesCbc(benchmark::State& state)
{
    // The initialisation vector is one 8-byte block and also outlives the loop. Should the call
    // change it, a later pass starts from another value, which alters the output but not the
    // amount of work.
    std::vector<uint8_t> data(64 * 1024, 0x5A), out, iv(8, 0);
    for (auto _ : state)
        TDES::encryptCBC(key24, data, out, &iv);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_TdesCbc);

void BM_Base64Encode(benchmark::State& state)
{
    std::vector<uint8_t> data(64 * 1024, 0x5A);
    for (auto _ : state)
        benchmark::DoNotOptimize(Base64::encodeV(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state)
{
    std::string text = Base64::encodeV(std::vector<uint8_t>(64 * 1024, 0x5A));
    for (auto _ : state)
        benchmark::DoNotOptimize(Base64::decodeV(text));
    // The rate counts Base64 characters read, not bytes produced. Without line breaks 65,536 bytes
    // become 87,384 characters, so for equal time per call this figure is about a third higher
    // than the encoder's, which counts raw bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode);

} // namespace
