// SPDX-License-Identifier: GPL-3.0-or-later
// Opening a record set over 1 000 to 100 000 rows against a bare SQLite read of the same file,
// the peak memory of 100 000 open rows, and one unlock at the cost the program writes.

#include "testvault.h"

#include "store/database.h"
#include "store/hardening.h"
#include "store/recordset.h"
#include "store/settings.h"
#include "store/vault.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <malloc.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

using testing_support::TestVault;

namespace {

// Rows of a plausible size: a site, an address, a name, a password and a line or two of notes.
void fillVault(TestVault& vault, int n)
{
    auto db = vault.openDatabase();
    db->exec("BEGIN");
    store::Statement insert(*db, "INSERT INTO Info (DomainName, EMail, AccountName, Password, MoreInformation) "
                                 "VALUES (?, ?, ?, ?, ?)");
    for (int i = 0; i < n; ++i) {
        insert.reset();
        insert.bind(1, QStringLiteral("www.site-%1.example.com").arg(i));
        insert.bind(2, QStringLiteral("user.%1@mail.example.org").arg(i));
        insert.bind(3, QStringLiteral("account%1").arg(i));
        insert.bind(4, QStringLiteral("Pw-%1-x7!qZ").arg(i * 7919));
        insert.bind(5, i % 3 ? QStringLiteral("Security question: first pet. Answer kept elsewhere; card %1.").arg(i)
                             : store::Value());
        insert.step();
    }
    db->exec("COMMIT");
}

#ifdef TRESK_BENCH_WIPING
// As the tresk program starts: SQLite wipes what it frees (and free() is the program's own).
[[maybe_unused]] const bool g_sqliteWipes = store::wipeSqliteMemory();
#endif

// One vault per table size, made once for the whole run.
TestVault& vaultOf(int rows)
{
    static std::map<int, std::unique_ptr<TestVault>> vaults;
    auto& v = vaults[rows];
    if (!v) {
        v = std::make_unique<TestVault>();
        fillVault(*v, rows);
    }
    return *v;
}

// Keys a raw connection exactly as store::Database does.
sqlite3* openBare(const store::ConnectionSettings& c)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(c.databaseFile).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, c.key->data(), c.key->size());
    for (char& ch : hex)
        ch = char(toupper(static_cast<unsigned char>(ch)));
    const std::string key = std::string("PRAGMA key = \"x'") + hex + "'\";";
    sqlite3_exec(db, key.c_str(), nullptr, nullptr, nullptr);
    sodium_memzero(hex, sizeof hex);
    sqlite3_exec(db, "PRAGMA cipher_compatibility = 3; PRAGMA cipher_page_size = 4096;", nullptr, nullptr, nullptr);
    return db;
}

// What the record set reads, with nothing kept: the floor for opening one.
void BM_BareStepLoop(benchmark::State& state)
{
    TestVault& vault = vaultOf(int(state.range(0)));
    const store::ConnectionSettings c = vault.connection();
    for (auto _ : state) {
        sqlite3* db = openBare(c);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, store::SelectInfo, -1, &st, nullptr);
        qint64 sum = 0;
        int rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
            sum += sqlite3_column_int64(st, 0);
            for (int col = 1; col < 6; ++col) {
                const unsigned char* text = sqlite3_column_text(st, col);
                benchmark::DoNotOptimize(text);
                sum += sqlite3_column_bytes(st, col);
            }
            ++rows;
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        benchmark::DoNotOptimize(sum);
        if (rows != state.range(0))
            state.SkipWithError("wrong number of rows");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareStepLoop)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What a window does when it loads: its own connection, then the whole table into the snapshot.
// Goal: at 100 000 rows, at most 1.15 times BM_BareStepLoop in the same run.
void BM_RecordsetOpen(benchmark::State& state)
{
    TestVault& vault = vaultOf(int(state.range(0)));
    const store::ConnectionSettings c = vault.connection();
    for (auto _ : state) {
        auto db = store::Database::open(c);
        auto rs = std::make_unique<store::Recordset>(*db);
        rs->open();
        if (rs->rowCount() != state.range(0))
            state.SkipWithError("wrong number of rows");
        benchmark::DoNotOptimize(rs->rowCount());
        // Freeing the snapshot belongs to closing the window, not to opening it.
        state.PauseTiming();
        rs.reset();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RecordsetOpen)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

double statusMB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::stod(line.substr(key.size())) / 1024.0; // kB
    return -1;
}

// The program before it has made or read anything, taken as it starts.
const double emptyProgramMB = statusMB("VmRSS");

// Peak resident memory of the whole process with 100 000 rows open; above_empty_MB is the peak
// above the program as it started. Goal: above_empty_MB at most 40.
void BM_PeakMemory100k(benchmark::State& state)
{
    TestVault& vault = vaultOf(100000);
    const store::ConnectionSettings c = vault.connection();
    double before = 0, peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5"; // peak RSS starts again from the current RSS
        before = statusMB("VmRSS");
        state.ResumeTiming();
        auto db = store::Database::open(c);
        store::Recordset rs(*db);
        rs.open();
        peak = statusMB("VmHWM");
        benchmark::DoNotOptimize(rs.rowCount());
    }
    state.counters["rss_before_MB"] = before;
    state.counters["peak_rss_MB"] = peak;
    state.counters["rows_MB"] = peak - before;
    state.counters["above_empty_MB"] = peak - emptyProgramMB;
}
BENCHMARK(BM_PeakMemory100k)->Iterations(3)->Unit(benchmark::kMillisecond);

// One start-up password at the cost the program writes; it should cost the derivation and no more.
void BM_Unlock(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString settingsPath = dir.filePath("config/tresk.json");
    store::createVault(settingsPath, dir.filePath("data/Tresk.db"), testing_support::ProgramPassword,
                       testing_support::SecretPassword, store::KdfParams::moderate());
    const store::Settings settings = store::Settings::load(settingsPath);
    for (auto _ : state) {
        const store::Unlocked u = settings.unlock(testing_support::ProgramPassword, settingsPath);
        if (u.access != store::Unlocked::Access::Program)
            state.SkipWithError("did not unlock");
    }
}
BENCHMARK(BM_Unlock)->Iterations(3)->Unit(benchmark::kMillisecond);

// The derivation alone, for comparison with BM_Unlock.
void BM_KdfOnly(benchmark::State& state)
{
    store::KdfParams kdf = store::KdfParams::moderate();
    kdf.salt = QByteArray(16, 's');
    for (auto _ : state)
        benchmark::DoNotOptimize(store::deriveKey(testing_support::ProgramPassword, kdf).data());
}
BENCHMARK(BM_KdfOnly)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
