// SPDX-License-Identifier: GPL-3.0-or-later
// The main window over large tables: a press of "Next" with the bound boxes refreshed, and the
// two writes a user waits for, "Update" of an existing record and "Add New" + "Update".
#include "benchmain.h"

#include "editor/frmtresk.h"

#include "scripteddialogs.h"
#include "testvault.h"

#include "store/recordset.h"
#include "ui/datacontrol.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

#include <sys/resource.h>

namespace {

// One vault and one logged-in main window per table size, made once: filling and opening a
// large table is not what is measured here.
struct Fixture {
    testing_support::TestVault vault;
    testing_support::ScriptedDialogs dialogs;
    // Declared last so that it is destroyed first, before the dialogs and the vault it was built
    // with.
    std::unique_ptr<frmtresk> window;

    explicit Fixture(int rows)
    {
        vault.fill(rows);
        // Must be queued before frmtresk_Load(), which asks for the program password and takes
        // this answer.
        dialogs.inputAnswers.enqueue(testing_support::ProgramPassword);
        window = std::make_unique<frmtresk>(dialogs, vault.settings(), vault.settingsPath());
        if (window->frmtresk_Load() != frmtresk::LoadResult::MainWindow)
            qFatal("the main window did not open");
        // The write benchmarks later read an empty call list as a sign that no dialog appeared, so
        // the login prompt must not remain in it.
        dialogs.clear(); // the gate's prompt
    }
    store::Recordset& rs() const { return *window->Adodc1->recordset(); }
};

// Emptied before the application object goes: windows must not outlive it.
std::map<int, std::unique_ptr<Fixture>> made;

// Benchmarks with the same row count share one window and vault, so records added or changed by
// one are still there for the next.
Fixture& fixture(int rows)
{
    auto& f = made[rows];
    if (!f)
        f = std::make_unique<Fixture>(rows);
    return *f;
}

double peakMegabytes()
{
    // Linux gives ru_maxrss in kilobytes: 204800 becomes 200 MB. It is the peak of the whole
    // process and does not fall, so a later size also carries what earlier fixtures used.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void type(QLineEdit* box, const QString& text)
{
    // The first key typed replaces the selection; without it "pw-2" typed after "pw-1" would give
    // "pw-1pw-2". An empty text sends no key and leaves the old content in place.
    box->selectAll();
    QTest::keyClicks(box, text);
}

void BM_NextWithBinding(benchmark::State& state)
{
    Fixture& f = fixture(int(state.range(0)));
    ui::DataControl* bar = f.window->Adodc1;
    const int last = f.rs().rowCount() - 1;
    bar->navigate(ui::DataControl::First);
    for (auto _ : state) {
        // With 1000 rows, last is 999. On reaching it the bar returns to the first row off the
        // clock, so each timed Next has a row to move to.
        if (f.rs().currentRow() == last) {
            state.PauseTiming();
            bar->navigate(ui::DataControl::First);
            state.ResumeTiming();
        }
        bar->navigate(ui::DataControl::Next);
        benchmark::DoNotOptimize(f.window->txtdname->text().size());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["peak_MB"] = peakMegabytes();
}
BENCHMARK(BM_NextWithBinding)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

using Clock = std::chrono::steady_clock;

void BM_UpdateExisting(benchmark::State& state)
{
    Fixture& f = fixture(int(state.range(0)));
    f.window->Adodc1->navigate(ui::DataControl::First);
    int n = 0;
    // Every pass edits the first record, and the rising number gives each a password different
    // from the previous pass. Only cmdupdate_Click() lies between the two clock readings; entering
    // edit mode and typing do not count.
    for (auto _ : state) {
        f.window->cmdedit_Click();
        type(f.window->txtpassword, QStringLiteral("pw-%1").arg(++n));
        const auto start = Clock::now();
        f.window->cmdupdate_Click();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    // One check after the loop is enough, because a dialog shown in any pass stays in the call
    // list.
    if (f.window->isEditMode() || !f.dialogs.calls.isEmpty())
        state.SkipWithError("an Update was refused");
}
BENCHMARK(BM_UpdateExisting)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AddNewAndUpdate(benchmark::State& state)
{
    Fixture& f = fixture(int(state.range(0)));
    // Starts again at 0 whenever the library calls this function, so a name such as new1.example
    // can be added more than once to the shared vault.
    int n = 0;
    for (auto _ : state) {
        ++n;
        auto start = Clock::now();
        f.window->cmdadd_Click();
        // The time is the sum of two clicks, with the typing between them left out: 2 ms for Add
        // New and 5 ms for Update report 7 ms.
        auto spent = Clock::now() - start;
        type(f.window->txtdname, QStringLiteral("new%1.example").arg(n));
        type(f.window->txtemail, QStringLiteral("new%1@mail.example").arg(n));
        type(f.window->txtaname, QStringLiteral("new%1").arg(n));
        type(f.window->txtpassword, QStringLiteral("pw-new-%1").arg(n));
        // The same select-and-replace as type(), which accepts only a QLineEdit.
        f.window->txtminfo->selectAll();
        QTest::keyClicks(f.window->txtminfo, QStringLiteral("notes %1").arg(n));
        start = Clock::now();
        f.window->cmdupdate_Click();
        spent += Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(spent).count());
    }
    if (f.window->isEditMode() || !f.dialogs.calls.isEmpty())
        state.SkipWithError("an Update was refused");
}
BENCHMARK(BM_AddNewAndUpdate)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runQtBenchmarks<QApplication>(argc, argv, [] { made.clear(); });
}
