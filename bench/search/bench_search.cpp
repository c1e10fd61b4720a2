// SPDX-License-Identifier: GPL-3.0-or-later
// The search window over large tables: one "Search" that matches only the last row (the longest
// scan there is), the same scan when the column's keys are not made yet, and opening the window
// beside the bare SQLite read of the same table, the floor of that opening.
#include "benchmain.h"

#include "search/frmsearch.h"

#include "scripteddialogs.h"
#include "testvault.h"

#include "store/recordset.h"
#include "ui/datacontrol.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTableView>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

// One vault per table size, filled once: filling is not what is measured.
struct Fixture {
    testing_support::TestVault vault;
    testing_support::ScriptedDialogs dialogs;
    QWidget mainWindow;
    ui::DataControl* mainSource = nullptr; // the main window's record source, open as the program has it

    explicit Fixture(int rows)
    {
        vault.fill(rows);
        mainSource = new ui::DataControl(&mainWindow);
        mainSource->open(vault.connection());
    }
    QString lastAccount() const { return QStringLiteral("user%1").arg(rowCount - 1); }
    int rowCount = 0;
};

Fixture& fixture(int rows)
{
    static std::map<int, std::unique_ptr<Fixture>> made;
    auto& f = made[rows];
    if (!f) {
        f = std::make_unique<Fixture>(rows);
        f->rowCount = rows;
    }
    return *f;
}

void checkLastRowFound(benchmark::State& state, search::frmsearch& window, int rows)
{
    if (window.Adodc1->recordset()->currentRow() != rows - 1 || window.DataGrid1->currentIndex().row() != rows - 1)
        state.SkipWithError("the scan did not stop on the last row");
}

// "Search" pressed again on the same column, as a user refining a search does. Goal for this
// and the first press: under 5 ms at 100 000 rows.
void BM_SearchLastRow(benchmark::State& state)
{
    const int rows = int(state.range(0));
    Fixture& f = fixture(rows);
    std::unique_ptr<search::frmsearch> window(
        new search::frmsearch(f.dialogs, f.vault.connection(), &f.mainWindow, nullptr));
    window->Combo1->setEditText(QStringLiteral("AccountName"));
    window->txtsearch->setText(f.lastAccount());
    window->Command2_Click(); // the first press makes the column's keys
    for (auto _ : state)
        window->Command2_Click();
    checkLastRowFound(state, *window, rows);
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_SearchLastRow)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The first "Search" of a column in a window just opened.
void BM_SearchLastRowFirstPress(benchmark::State& state)
{
    const int rows = int(state.range(0));
    Fixture& f = fixture(rows);
    for (auto _ : state) {
        std::unique_ptr<search::frmsearch> window(
            new search::frmsearch(f.dialogs, f.vault.connection(), &f.mainWindow, nullptr));
        window->Combo1->setEditText(QStringLiteral("AccountName"));
        window->txtsearch->setText(f.lastAccount());
        const auto start = Clock::now();
        window->Command2_Click();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        checkLastRowFound(state, *window, rows);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_SearchLastRowFirstPress)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Opening the window from the main window, as the program does: the record source takes the
// main window's rows (the file unchanged since they were read) and the grid's model is ready.
// Goal: under 40 ms at 100 000 rows; BM_OpenWindowFloor is what reading the table again costs.
void BM_OpenWindow(benchmark::State& state)
{
    const int rows = int(state.range(0));
    Fixture& f = fixture(rows);
    for (auto _ : state) {
        const auto start = Clock::now();
        std::unique_ptr<search::frmsearch> window(
            new search::frmsearch(f.dialogs, f.vault.connection(), &f.mainWindow, f.mainSource));
        benchmark::DoNotOptimize(window->DataGrid1->model()->rowCount());
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (window->DataGrid1->model()->rowCount() != rows)
            state.SkipWithError("the grid does not show every row");
    }
    if (!f.dialogs.calls.isEmpty())
        state.SkipWithError("a message box was shown");
}
BENCHMARK(BM_OpenWindow)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// What the window's record source reads, with nothing kept, through a connection opened as the
// program opens one: the floor for opening the window.
void BM_OpenWindowFloor(benchmark::State& state)
{
    const int rows = int(state.range(0));
    Fixture& f = fixture(rows);
    for (auto _ : state) {
        auto db = store::Database::open(f.vault.connection());
        store::Statement st(*db, store::SelectInfo);
        qint64 sum = 0;
        int read = 0;
        while (st.step()) {
            sum += st.integer(0);
            for (int col = 1; col < 6; ++col) {
                const std::optional<QByteArrayView> text = st.textBytes(col);
                benchmark::DoNotOptimize(text);
                sum += text ? text->size() : 0;
            }
            ++read;
        }
        benchmark::DoNotOptimize(sum);
        if (read != rows)
            state.SkipWithError("wrong number of rows");
    }
}
BENCHMARK(BM_OpenWindowFloor)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runQtBenchmarks<QApplication>(argc, argv);
}
