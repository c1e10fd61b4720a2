// SPDX-License-Identifier: GPL-3.0-or-later
// The memory tresk-cli import takes, against the size of the file. Goal: a peak of at most twice
// the vault's own size plus 64 MiB, whatever the file's size. Files up to the import limit
// (64 MiB) are imported a record at a time; a 1 GiB file is refused before it is read. The files
// are valid rows of Tresk's own CSV, made at run time in a temporary folder.
#include "bounds.h"
#include "clirun.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

using namespace testing_support;

// A CSV file of valid records, `bytes` long give or take a row.
QString makeFile(const QString& dir, qint64 bytes)
{
    const QString path = dir + QStringLiteral("/import.csv");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    f.write("DomainName,EMail,AccountName,Password,MoreInformation\n");
    QByteArray chunk;
    qint64 n = 0;
    while (f.size() + chunk.size() < bytes) {
        chunk += "site" + QByteArray::number(n) + ".example,user" + QByteArray::number(n) + "@mail.example,user"
                 + QByteArray::number(n) + ",Pw-" + QByteArray::number(n * 7919) + "-zq,notes of record "
                 + QByteArray::number(n) + "\n";
        ++n;
        if (chunk.size() >= (1 << 20)) {
            f.write(chunk);
            chunk.clear();
        }
    }
    f.write(chunk);
    return path;
}

void BM_ImportMemory(benchmark::State& state)
{
    const qint64 fileBytes = state.range(0) << 20;
    QTemporaryDir dir;
    const QString file = makeFile(dir.path(), fileBytes);
    qint64 peak = 0, vaultBefore = 0, vaultAfter = 0;
    bool imported = false;
    for (auto _ : state) {
        state.PauseTiming();
        TestVault vault;
        vaultBefore = QFileInfo(vault.databasePath()).size();
        resetPeakResident();
        const qint64 start = peakResidentBytes();
        state.ResumeTiming();
        const CliResult r = runCli(vault,
                                   {QStringLiteral("import"), QStringLiteral("--format"), QStringLiteral("csv"), file},
                                   line(ProgramPassword));
        state.PauseTiming();
        peak = peakResidentBytes() - start;
        imported = r.code == 0;
        vaultAfter = QFileInfo(vault.databasePath()).size();
        if (!imported && !r.err.contains("too large"))
            state.SkipWithError(r.err.constData());
        state.ResumeTiming();
    }
    state.counters["file_MiB"] = double(fileBytes >> 20);
    state.counters["imported"] = imported ? 1 : 0;
    state.counters["vault_MiB"] = double(vaultAfter) / double(1 << 20);
    state.counters["peak_MiB"] = double(peak) / double(1 << 20);
    // The goal, with the vault's size after the import (what it holds once the records are in).
    state.counters["goal_MiB"] = 2.0 * double(std::max(vaultBefore, vaultAfter)) / double(1 << 20) + 64.0;
}

} // namespace

BENCHMARK(BM_ImportMemory)->Arg(16)->Arg(60)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
