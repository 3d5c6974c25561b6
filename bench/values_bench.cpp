// Value model and settings store on card-sized data: a card of about 420 entries with a
// 50-entry usage log, flattened from JSON, rebuilt, and read by branch; number readings;
// a 200-entry store through SQLite.
#include "SettingStore.h"
#include "VariantMap.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

using json = nlohmann::json;

namespace {

// Builds the card that the map benchmarks start from. Its leaves add up to 20 + 5 × 10 + 50 × 6 +
// 10 × 5 = 420, of which the usage log holds 300, so a changed loop bound or field shifts their
// results.
json cardJson()
{
    json card;
    for (int i = 0; i < 20; ++i)
        card["cardInfo"]["field" + std::to_string(i)] = i % 2 ? json("04A1B2C3D4") : json(i * 1000);
    for (int c = 0; c < 5; ++c) {
        json contract;
        for (int i = 0; i < 10; ++i)
            contract["f" + std::to_string(i)] = i % 3 ? json(c * 100 + i) : json("2027-01-31");
        card["contracts"].push_back(contract);
    }
    // The first push_back turns the null value into an array. Each list of six pairs becomes an
    // object; amounts run from -150 down to -199, and entries 0, 5, 10 and so on are transfers.
    for (int u = 0; u < 50; ++u)
        card["usageLog"].push_back({{"amount", -150 - u},
                                    {"at", "2024-01-02T10:00:00"},
                                    {"line", std::to_string(u % 12)},
                                    {"stop", u * 3},
                                    {"transfer", u % 5 == 0},
                                    {"fare", 1.5 + u}});
    for (int t = 0; t < 10; ++t)
        card["topUpLog"].push_back({{"amount", 2000}, {"at", "2024-01-01"}, {"device", 77}, {"sam", "0A0B"}, {"n", t}});
    return card;
}

void BM_FromJson(benchmark::State& state)
{
    const json card = cardJson();
    // Declared outside the loop, so from the second iteration on the conversion goes into a map
    // that already holds the card.
    VariantMap m;
    for (auto _ : state) {
        m.fromJson(card);
        benchmark::DoNotOptimize(m);
    }
    state.counters["entries"] = static_cast<double>(m.size());
}
BENCHMARK(BM_FromJson);

void BM_ToJson(benchmark::State& state)
{
    VariantMap m;
    m.fromJson(cardJson());
    for (auto _ : state)
        benchmark::DoNotOptimize(m.toJson());
    state.counters["entries"] = static_cast<double>(m.size());
}
BENCHMARK(BM_ToJson);

void BM_GetUsageLog(benchmark::State& state)
{
    VariantMap m;
    m.fromJson(cardJson());
    for (auto _ : state)
        benchmark::DoNotOptimize(m.get("usageLog"));
}
BENCHMARK(BM_GetUsageLog);

// Takes the same branch as BM_GetUsageLog and adds toMap(), so the gap between the two results is
// the price of that call.
void BM_GetUsageLogToMap(benchmark::State& state)
{
    VariantMap m;
    m.fromJson(cardJson());
    for (auto _ : state)
        benchmark::DoNotOptimize(m.get("usageLog").toMap());
}
BENCHMARK(BM_GetUsageLogToMap);

void BM_VariantToInt(benchmark::State& state)
{
    // Built from text before the loop, so that only the reading as a number is timed.
    const Variant v("-1234567", Variant::Int);
    for (auto _ : state)
        benchmark::DoNotOptimize(v.toInt());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VariantToInt);

void BM_VariantToUInt(benchmark::State& state)
{
    const Variant v("1234567", Variant::UInt);
    for (auto _ : state)
        benchmark::DoNotOptimize(v.toUInt());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VariantToUInt);

void BM_VariantToUIntAboveSignedLimit(benchmark::State& state)
{
    // This is 2^64 - 1, beyond the signed 64-bit limit of 9223372036854775807, so a reading that
    // went through a signed type could not return it.
    const Variant v("18446744073709551615", Variant::UInt);
    for (auto _ : state)
        benchmark::DoNotOptimize(v.toUInt());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VariantToUIntAboveSignedLimit);

// Spreads the keys over ten sections of 20, with text for odd and numbers for even indexes: 137
// becomes section6/key137 with "value 137".
SettingStore store200()
{
    SettingStore s;
    for (int i = 0; i < 200; ++i)
        s.set("section" + std::to_string(i / 20) + "/key" + std::to_string(i),
              i % 2 ? Variant("value " + std::to_string(i)) : Variant(i));
    return s;
}

// The process ID keeps benches running at the same time off each other's file. Within one process
// the save and load benchmarks share the path, and each removes the file when done.
std::string dbPath()
{
    return (std::filesystem::temp_directory_path() / ("values-bench-" + std::to_string(getpid()) + ".db")).string();
}

void BM_SaveSQLite200(benchmark::State& state)
{
    const SettingStore s = store200();
    const std::string db = dbPath();
    for (auto _ : state)
        if (!s.saveSQLite(db))
            state.SkipWithError("save failed");
    std::remove(db.c_str());
}
BENCHMARK(BM_SaveSQLite200)->Unit(benchmark::kMillisecond);

void BM_LoadSQLite200(benchmark::State& state)
{
    const std::string db = dbPath();
    store200().saveSQLite(db);
    for (auto _ : state) {
        // A new store for each load, so its construction and destruction are part of the measured
        // time.
        SettingStore s;
        if (!s.loadSQLite(db))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(s);
    }
    std::remove(db.c_str());
}
BENCHMARK(BM_LoadSQLite200)->Unit(benchmark::kMillisecond);

} // namespace
