// SPDX-License-Identifier: GPL-3.0-or-later
// From the program password to the main window over 100 000 rows, beside the key derivation
// alone (the floor of that wait): the difference is what the program adds. Goal: at most 120 ms
// above BM_KdfOfTestVault.
#include "benchmain.h"

#include "editor/frmtresk.h"

#include "scripteddialogs.h"
#include "testvault.h"

#include "store/settings.h"

#include <QApplication>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

testing_support::TestVault& vaultOf(int rows)
{
    static std::map<int, std::unique_ptr<testing_support::TestVault>> made;
    auto& v = made[rows];
    if (!v) {
        v = std::make_unique<testing_support::TestVault>();
        v->fill(rows);
    }
    return *v;
}

// The derivation one answer costs, at the cost the test vault was made with.
void BM_KdfOfTestVault(benchmark::State& state)
{
    store::KdfParams kdf = store::KdfParams::minimum();
    kdf.salt = QByteArray(16, 's');
    for (auto _ : state)
        benchmark::DoNotOptimize(store::deriveKey(testing_support::ProgramPassword, kdf).data());
}
BENCHMARK(BM_KdfOfTestVault)->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// The gate answered with the program password, until the main window is shown and painted.
// Building the window comes before the prompt and is not counted; neither is closing it.
void BM_PasswordToMainWindow(benchmark::State& state)
{
    testing_support::TestVault& vault = vaultOf(int(state.range(0)));
    const store::Settings settings = vault.settings();
    for (auto _ : state) {
        testing_support::ScriptedDialogs dialogs;
        dialogs.inputAnswers.enqueue(testing_support::ProgramPassword);
        auto window = std::make_unique<frmtresk>(dialogs, settings, vault.settingsPath());
        const auto start = Clock::now();
        const bool shown = window->frmtresk_Load() == frmtresk::LoadResult::MainWindow;
        for (int i = 0; i < 100 && shown && !(window->windowHandle() && window->windowHandle()->isExposed()); ++i)
            QApplication::processEvents();
        QApplication::processEvents(); // the first paint
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!shown || !window->isVisible())
            state.SkipWithError("the main window did not open");
        window.reset();
        QApplication::processEvents();
    }
}
BENCHMARK(BM_PasswordToMainWindow)
    ->Arg(100000)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runQtBenchmarks<QApplication>(argc, argv);
}
