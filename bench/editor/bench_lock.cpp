// SPDX-License-Identifier: GPL-3.0-or-later
// A lock over 100 000 rows open, from the trigger to the password box on screen; and the unlock,
// from the program password's OK to the main window shown again on its record, beside the key
// derivation alone (the floor of that wait; see bench_password_to_window).
#include "benchmain.h"

#include "editor/frmtresk.h"
#include "lock/lockcontroller.h"

#include "scripteddialogs.h"
#include "testvault.h"

#include "ui/dialogs.h"

#include <QApplication>
#include <QInputDialog>
#include <QTimer>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

testing_support::TestVault& vault100k()
{
    // Filled on the first call and kept, so both benchmarks lock and unlock over the same vault
    // without paying for the fill again.
    static std::unique_ptr<testing_support::TestVault> v;
    if (!v) {
        v = std::make_unique<testing_support::TestVault>();
        v->fill(100000);
    }
    return *v;
}

// Notes when the password box is shown, then answers it with the program password.
class BoxWatch : public QObject {
public:
    Clock::time_point shown{};
    Clock::time_point answered{};
    // Limits the watch to the first box. A second prompt would get no answer, and the wait in
    // cycles() would run out.
    bool seen = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && !seen) {
            if (auto* box = qobject_cast<QInputDialog*>(watched)) {
                shown = Clock::now();
                seen = true;
                // The filter runs before the box has handled its own Show event, so the answer is
                // left to the event loop. With box as the context, the call is dropped if the box
                // is destroyed first.
                QTimer::singleShot(0, box, [this, box] {
                    box->setTextValue(testing_support::ProgramPassword);
                    // Taken before accept(), which sets off the unlock, so that work falls inside
                    // the measured time.
                    answered = Clock::now();
                    box->accept();
                });
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

// The two times do not meet: if the box shows at 30 ms, is answered at 31 and the window is back
// at 90, the lock took 30 ms and the unlock 59. The gap between belongs to neither.
struct Cycle {
    double lockSeconds = 0;
    double unlockSeconds = 0;
    bool ok = false;
};

// One window opened over the vault, then locked and unlocked `times` times.
template <typename Each>
void cycles(benchmark::State& state, Each each)
{
    testing_support::TestVault& vault = vault100k();
    const store::Settings settings = vault.settings();
    testing_support::ScriptedDialogs start;
    start.inputAnswers.enqueue(testing_support::ProgramPassword);
    frmtresk window(start, settings, vault.settingsPath());
    if (window.frmtresk_Load() != frmtresk::LoadResult::MainWindow) {
        state.SkipWithError("the main window did not open");
        return;
    }
    // The opening login used scripted answers; the lock needs real dialogs, because BoxWatch
    // reacts only to a QInputDialog being shown.
    ui::QtDialogs dialogs;
    lock::LockController locker(dialogs, settings, vault.settingsPath());
    locker.setMainWindow(&window);
    // The window handle is null until the native window exists. The limit of 100 rounds keeps a
    // window that is never exposed from hanging the run.
    for (int i = 0; i < 100 && !(window.windowHandle() && window.windowHandle()->isExposed()); ++i)
        QApplication::processEvents();
    for (auto _ : state) {
        BoxWatch watch;
        qApp->installEventFilter(&watch);
        int unlocked = 0;
        auto connection = QObject::connect(&locker, &lock::LockController::unlocked, [&] { ++unlocked; });
        const auto began = Clock::now();
        locker.lock();
        // Ends at the unlocked signal, or after 100000 passes if the unlock never comes, which the
        // check below then reports.
        for (int i = 0; i < 100000 && !unlocked; ++i)
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        for (int i = 0; i < 100 && !(window.windowHandle() && window.windowHandle()->isExposed()); ++i)
            QApplication::processEvents();
        QApplication::processEvents(); // the first paint
        const auto end = Clock::now();
        // The lambda refers to this pass's counter while locker lives on, so a connection left in
        // place would write to a dead variable at the next unlock.
        QObject::disconnect(connection);
        qApp->removeEventFilter(&watch);
        Cycle c;
        // Zero means the wait ran out and two means a repeated unlock; neither gives a usable
        // time.
        c.ok = unlocked == 1 && watch.seen && window.isVisible();
        c.lockSeconds = std::chrono::duration<double>(watch.shown - began).count();
        c.unlockSeconds = std::chrono::duration<double>(end - watch.answered).count();
        if (!c.ok) {
            state.SkipWithError("the lock did not come back");
            return;
        }
        each(state, c);
    }
}

void BM_LockToPasswordBox(benchmark::State& state)
{
    // Both benchmarks run the full cycle and differ only in the half they report. The callback
    // must set the iteration time, as manual timing has no other source.
    cycles(state, [](benchmark::State& s, const Cycle& c) { s.SetIterationTime(c.lockSeconds); });
}
BENCHMARK(BM_LockToPasswordBox)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UnlockToMainWindow(benchmark::State& state)
{
    cycles(state, [](benchmark::State& s, const Cycle& c) { s.SetIterationTime(c.unlockSeconds); });
}
BENCHMARK(BM_UnlockToMainWindow)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // No cleanup hook is needed for the window: it is local to cycles() and gone before the
    // application object is.
    return runQtBenchmarks<QApplication>(argc, argv);
}
