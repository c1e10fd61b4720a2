// SPDX-License-Identifier: GPL-3.0-or-later
// Merging two copies of a 100 000-record vault that differ in 1 % of their records (goal: under
// 1 s), and the check for a replaced file that runs before every write (goal: under 0.1 ms).

#include "testvault.h"

#include "store/database.h"
#include "store/recordset.h"
#include "sync/merge.h"

#include <QFile>

#include <benchmark/benchmark.h>

#include <memory>

using testing_support::TestVault;

namespace {

constexpr int Records = 100000;

struct Pair {
    TestVault vault;
    QString original; // A as made, copied afresh before each merge
    QString other;    // B: A with 1 % of the records changed later
};

Pair& pair()
{
    static std::unique_ptr<Pair> p;
    if (p)
        return *p;
    p = std::make_unique<Pair>();
    {
        auto db = p->vault.openDatabase();
        db->exec("BEGIN");
        store::Statement insert(*db, "INSERT INTO Info (DomainName, EMail, AccountName, Password, MoreInformation) "
                                     "VALUES (?, ?, ?, ?, ?)");
        for (int i = 0; i < Records; ++i) {
            insert.reset();
            insert.bind(1, QStringLiteral("www.site-%1.example.com").arg(i));
            insert.bind(2, QStringLiteral("user.%1@mail.example.org").arg(i));
            insert.bind(3, QStringLiteral("account%1").arg(i));
            insert.bind(4, QStringLiteral("Pw-%1-x7!qZ").arg(i * 7919));
            insert.bind(5, QStringLiteral("Security question: first pet. Answer kept elsewhere; card %1.").arg(i));
            insert.step();
        }
        db->exec("COMMIT");
    }
    p->original = p->vault.dir() + "/A.db";
    p->other = p->vault.dir() + "/B.db";
    QFile::copy(p->vault.databasePath(), p->original);
    QFile::copy(p->vault.databasePath(), p->other);
    store::ConnectionSettings c = p->vault.connection();
    c.databaseFile = p->other;
    auto b = store::Database::open(c);
    b->exec("BEGIN; UPDATE Info SET Password = Password || '-b' WHERE ID % 100 = 0;"
            "UPDATE RecordMeta SET Modified = Modified + 1000 WHERE ID % 100 = 0; COMMIT");
    return *p;
}

void BM_Merge100000With1PercentChanged(benchmark::State& state)
{
    Pair& p = pair();
    store::ConnectionSettings c = p.vault.connection();
    c.databaseFile = p.other;
    auto other = store::Database::open(c);
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(p.vault.databasePath());
        QFile::copy(p.original, p.vault.databasePath());
        auto into = p.vault.openDatabase();
        state.ResumeTiming();
        const syncing::MergeResult r = syncing::merge(*into, *other);
        if (r.updated != Records / 100 || r.kept != Records / 100)
            state.SkipWithError("unexpected merge result");
    }
}
BENCHMARK(BM_Merge100000With1PercentChanged)->Unit(benchmark::kMillisecond)->Iterations(5);

// The check Update and Delete make first, when nothing replaced the file.
void BM_ReplacedFileCheck(benchmark::State& state)
{
    TestVault vault;
    vault.add("a", "e", "a", "p", "n");
    auto db = vault.openDatabase();
    store::Recordset rs(*db);
    rs.open();
    for (auto _ : state)
        benchmark::DoNotOptimize(rs.followReplacedFile());
}
BENCHMARK(BM_ReplacedFileCheck)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
