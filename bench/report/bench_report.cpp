// SPDX-License-Identifier: GPL-3.0-or-later
// One preview's work without its window: Command1 run with the five texts of a record in the
// middle of the table, the report's rows taken and laid out, and its first page drawn to PDF.

#include "benchmain.h"

#include "report/dataenv.h"
#include "report/design.h"
#include "report/preview.h"
#include "report/render.h"

#include "testvault.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QPageSize>
#include <QPdfWriter>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

namespace {

struct Table {
    testing_support::TestVault vault;
    std::unique_ptr<report::DataEnv> env; // kept between previews, as the program keeps it
    QStringList five;
};

Table& table(int rows)
{
    static std::map<int, std::unique_ptr<Table>> tables;
    auto& t = tables[rows];
    if (!t) {
        t = std::make_unique<Table>();
        t->vault.fill(rows);
        const int i = rows / 2;
        t->five = {QStringLiteral("site%1.example").arg(i), QStringLiteral("user%1@mail.example").arg(i),
                   QStringLiteral("user%1").arg(i), QStringLiteral("pw-%1-secret").arg(i),
                   QStringLiteral("notes for account %1").arg(i)};
        t->env = std::make_unique<report::DataEnv>(t->vault.connection());
    }
    return *t;
}

void BM_PreviewWork(benchmark::State& state)
{
    Table& t = table(int(state.range(0)));
    report::DataEnv& env = *t.env;
    qint64 bytes = 0;
    for (auto _ : state) {
        report::pointCommand1(env, t.five);
        env.Command1();
        const report::ReportRows rows = report::ReportRows::take(env.rsCommand1);
        env.rsCommand1.Close();
        if (rows.count() != 1) {
            state.SkipWithError("the record was not selected");
            break;
        }
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        QPdfWriter pdf(&out);
        pdf.setPageSize(QPageSize(QPageSize::Letter));
        report::renderReport(pdf, report::dataRepDesign(), rows, QPageRanges());
        bytes = out.size();
    }
    state.counters["pdf_bytes"] = double(bytes);
}
BENCHMARK(BM_PreviewWork)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The selection alone, to tell the database's share from the drawing's.
void BM_Command1(benchmark::State& state)
{
    Table& t = table(int(state.range(0)));
    for (auto _ : state) {
        report::pointCommand1(*t.env, t.five);
        t.env->Command1();
        benchmark::DoNotOptimize(t.env->rsCommand1.RecordCount());
        t.env->rsCommand1.Close();
    }
}
BENCHMARK(BM_Command1)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runQtBenchmarks<QGuiApplication>(argc, argv);
}
