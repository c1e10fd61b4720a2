// SPDX-License-Identifier: GPL-3.0-or-later
// Export and import of 100 000 records in every format tresk-cli speaks. Aim: under 2 s each,
// database reads and writes included (an import is one transaction into a fresh vault).

#include "cli/csv.h"
#include "cli/formats.h"

#include "store/records.h"
#include "testvault.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

namespace {

// Sizes the shared vault, and is also the count every import must return and the items credited to
// each iteration, so changing it here keeps the three in step.
constexpr int Rows = 100000;

// Filled on the first call and shared from then on by the exports and by fileFor, which only read
// it.
testing_support::TestVault& filledVault()
{
    static testing_support::TestVault vault;
    // The comma drops what fill gives and keeps true, so the fill runs as part of initialising a
    // static: once, and after the vault above exists.
    static const bool filled = (vault.fill(Rows), true);
    (void)filled;
    return vault;
}

// What keepassxc-cli export --format csv writes (10 columns).
QByteArray keepassxcCsv(const std::vector<store::AccountRecord>& rows)
{
    QByteArray out;
    cli::CsvWriter w(out);
    for (const char* c :
         {"Group", "Title", "Username", "Password", "URL", "Notes", "TOTP", "Icon", "Last Modified", "Created"})
        w.field(QByteArray(c), true);
    w.endRecord();
    for (const auto& r : rows) {
        w.field(QByteArray("Root"), true);
        // The domain name stands as the title here and as the URL below. A value that is not set
        // becomes an empty field, so a row still has its ten columns.
        w.field(r.values[store::FieldDomainName].value_or(QString()), true);
        w.field(r.values[store::FieldAccountName].value_or(QString()), true);
        w.field(r.values[store::FieldPassword].value_or(QString()), true);
        w.field(r.values[store::FieldDomainName].value_or(QString()), true);
        w.field(r.values[store::FieldMoreInformation].value_or(QString()), true);
        w.field(QByteArray(), true);
        w.field(QByteArray("0"), true);
        w.field(QByteArray("2024-01-01T00:00:00Z"), true);
        w.field(QByteArray("2024-01-01T00:00:00Z"), true);
        w.endRecord();
    }
    return out;
}

// Caches one file per format, so the runs that benchmark makes to settle its iteration count do
// not build it again. The reference stays good as other formats are added, because a std::map does
// not move its elements.
const QByteArray& fileFor(cli::Format format)
{
    static std::map<cli::Format, QByteArray> files;
    auto it = files.find(format);
    if (it == files.end()) {
        auto db = filledVault().openDatabase();
        const auto rows = store::Records(*db).readAll();
        // The KeePassXC layout comes from the writer above; the other formats are written by the
        // exporter itself.
        it = files
                 .emplace(format,
                          format == cli::Format::KeepassxcCsv ? keepassxcCsv(rows) : cli::exportRecords(format, rows))
                 .first;
    }
    return it->second;
}

void BM_Export(benchmark::State& state, cli::Format format)
{
    // Opened before the loop, so the time covers reading the rows and formatting them, not opening
    // the database.
    auto db = filledVault().openDatabase();
    for (auto _ : state) {
        const auto rows = store::Records(*db).readAll();
        QByteArray bytes = cli::exportRecords(format, rows);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(state.iterations() * Rows);
}

void BM_Import(benchmark::State& state, cli::Format format)
{
    const QByteArray& bytes = fileFor(format);
    for (auto _ : state) {
        // Every iteration appends to a new, empty vault, made while the clock stands still.
        state.PauseTiming();
        auto vault = std::make_unique<testing_support::TestVault>();
        auto db = vault->openDatabase();
        state.ResumeTiming();
        const auto records = cli::importRecords(format, bytes);
        store::Records(*db).appendAll(records);
        state.PauseTiming();
        // Counts what the parser returned: a header line taken for a record would give 100001 and
        // fail the run.
        if (records.size() != size_t(Rows))
            state.SkipWithError("not every record was imported");
        // The database is closed before the vault it was opened from goes away, both outside the
        // measured time.
        db.reset();
        vault.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * Rows);
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

} // namespace

BENCHMARK_CAPTURE(BM_Export, csv, cli::Format::Csv)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export, keepass_xml, cli::Format::KeepassXml)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export, bitwarden_csv, cli::Format::BitwardenCsv)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Import, csv, cli::Format::Csv)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Import, keepassxc_csv, cli::Format::KeepassxcCsv)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Import, keepass_xml, cli::Format::KeepassXml)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Import, bitwarden_csv, cli::Format::BitwardenCsv)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
