// SPDX-License-Identifier: GPL-3.0-or-later
// The password generator and analyze. Aims: 100 000 generated passwords under 0.5 s; analyze of
// 10 000 records (zxcvbn, reuse, a binary-searched breach file of 10 million lines) under 2 s
// warm, the breach lookups alone under 1 ms a password. One linear read of the same breach file
// is timed beside them as the figure to compare with.

#include "cli/commands.h"
#include "passwords/breachfile.h"
#include "passwords/generator.h"

#include "clirun.h"
#include "testvault.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>

namespace {

constexpr int Records = 10000;
constexpr quint64 BreachLines = 10000000;

struct Setup {
    QTemporaryDir dir;
    testing_support::TestVault vault;
    QString breachPath;
    std::vector<passwords::Sha1> lookups; // half in the file, half not

    Setup()
    {
        // A vault as people keep them: mostly generated passwords, some weak, some reused, some
        // that a breach list holds.
        std::vector<store::AccountRecord> rows;
        std::vector<QString> pwned;
        const char* weak[] = {"password", "letmein", "Summer2024", "qwerty123", "iloveyou", "dragon"};
        for (int i = 0; i < Records; ++i) {
            QString pw = passwords::generatePassword({});
            if (i % 10 == 1)
                pw = QString::fromLatin1(weak[i % 6]) + QString::number(i % 50);
            else if (i % 10 == 2)
                pw = QStringLiteral("shared-%1").arg(i % 100);
            if (i % 20 == 3)
                pwned.push_back(pw);
            rows.push_back(testing_support::record(QStringLiteral("site%1.example").arg(i),
                                                   QStringLiteral("user%1@mail.example").arg(i),
                                                   QStringLiteral("user%1").arg(i), pw, QStringLiteral("notes")));
        }
        vault.add(rows);

        // Ordered by hash by construction: line i's hash lies in the i-th of BreachLines equal
        // slices of the hash space; the vault's breached passwords take the place of a line.
        std::vector<passwords::Sha1> planted;
        for (const QString& p : pwned)
            planted.push_back(passwords::sha1Of(p));
        std::sort(planted.begin(), planted.end());
        breachPath = dir.filePath(QStringLiteral("pwned-passwords-sha1-ordered-by-hash.txt"));
        QFile f(breachPath);
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write the breach file");
        const quint64 slice = ~quint64(0) / BreachLines;
        size_t next = 0;
        QByteArray chunk;
        for (quint64 i = 0; i < BreachLines; ++i) {
            passwords::Sha1 h;
            randombytes_buf(h.data(), h.size());
            const quint64 top = i * slice + randombytes_uniform(uint32_t(std::min<quint64>(slice, UINT32_MAX)));
            for (int b = 0; b < 8; ++b)
                h[size_t(b)] = static_cast<unsigned char>(top >> (56 - 8 * b));
            while (next < planted.size() && planted[next] <= h) {
                lineFor(chunk, planted[next], 1000 + next);
                lookups.push_back(planted[next]);
                ++next;
            }
            lineFor(chunk, h, 1 + i % 5000);
            if (i % 1000 == 0 && lookups.size() < Records)
                lookups.push_back(h);
            if (chunk.size() > (8 << 20)) {
                f.write(chunk);
                chunk.clear();
            }
        }
        for (; next < planted.size(); ++next)
            lineFor(chunk, planted[next], 1000 + next);
        f.write(chunk);
        f.close();
        for (size_t i = 0; lookups.size() < 2 * size_t(Records); ++i) {
            passwords::Sha1 absent;
            randombytes_buf(absent.data(), absent.size());
            lookups.push_back(absent);
        }
    }

    static void lineFor(QByteArray& out, const passwords::Sha1& h, quint64 count)
    {
        out += QByteArray(reinterpret_cast<const char*>(h.data()), int(h.size())).toHex().toUpper();
        out += ':';
        out += QByteArray::number(count);
        out += "\r\n";
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void BM_Generate100k(benchmark::State& state)
{
    const passwords::GeneratorOptions options;
    for (auto _ : state)
        for (int i = 0; i < 100000; ++i)
            benchmark::DoNotOptimize(passwords::generatePassword(options));
}
BENCHMARK(BM_Generate100k)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The whole command, in-process: unlock, read every record, judge them, print.
void BM_Analyze10kRecords(benchmark::State& state)
{
    Setup& s = setup();
    const QStringList args{QStringLiteral("--settings"), s.vault.settingsPath(), QStringLiteral("analyze"),
                           QStringLiteral("--hibp"), s.breachPath};
    const QByteArray program = testing_support::line(testing_support::ProgramPassword);
    for (auto _ : state) {
        const testing_support::CliResult r = testing_support::runCli(args, program);
        if (r.code != cli::ExitFound)
            state.SkipWithError(r.err.constData());
        state.counters["findings"] = double(r.out.count('\n'));
    }
}
BENCHMARK(BM_Analyze10kRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BreachLookup(benchmark::State& state)
{
    Setup& s = setup();
    passwords::BreachFile file(s.breachPath);
    if (!file.orderedByHash())
        state.SkipWithError("the breach file was not taken as ordered by hash");
    size_t i = 0, found = 0;
    for (auto _ : state) {
        found += file.find(s.lookups[i]) > 0;
        i = (i + 1) % s.lookups.size();
    }
    state.counters["found"] = double(found) / double(state.iterations());
}
BENCHMARK(BM_BreachLookup)->Unit(benchmark::kMicrosecond);

void BM_BreachLinearRead(benchmark::State& state)
{
    Setup& s = setup();
    passwords::BreachFile file(s.breachPath);
    const std::vector<passwords::Sha1> wanted(s.lookups.begin(), s.lookups.begin() + Records);
    for (auto _ : state)
        benchmark::DoNotOptimize(file.scan(wanted));
    state.SetBytesProcessed(qint64(state.iterations()) * qint64(file.size()));
}
BENCHMARK(BM_BreachLinearRead)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (sodium_init() < 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
