// SPDX-License-Identifier: GPL-3.0-or-later
// A record's two-factor code in the main window once it is open (goal: under 1 ms): read from the
// vault, parsed and computed, as Ctrl+T does before it copies; for a counter-based code with the
// write that moves its counter on; and Ctrl+T with the copy to the clipboard.
#include "benchmain.h"

#include "editor/frmtresk.h"

#include "scripteddialogs.h"
#include "testvault.h"

#include "clipboard/secretclipboard.h"
#include "store/extras.h"
#include "store/recordset.h"
#include "store/schema.h"
#include "ui/datacontrol.h"

#include <QAction>
#include <QApplication>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr int Rows = 10000;
constexpr qint64 TotpRecord = 5000;
constexpr qint64 HotpRecord = 5001;

// One vault of Rows records, two of them with a setting, and a logged-in window, made once.
struct Fixture {
    testing_support::TestVault vault;
    testing_support::ScriptedDialogs dialogs;
    std::unique_ptr<frmtresk> window;

    Fixture()
    {
        vault.fill(Rows);
        {
            auto db = vault.openDatabase();
            store::RecordExtras extras(*db);
            const QString otp = QString::fromLatin1(store::ExtraOtp);
            extras.set(store::uuidOf(*db, TotpRecord), otp,
                       QStringLiteral("otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&issuer=Example"
                                      "&algorithm=SHA1&digits=6&period=30"));
            extras.set(store::uuidOf(*db, HotpRecord), otp,
                       QStringLiteral("otpauth://hotp/Example:alice?secret=JBSWY3DPEHPK3PXP&issuer=Example"
                                      "&algorithm=SHA1&digits=6&counter=0"));
        }
        dialogs.inputAnswers.enqueue(testing_support::ProgramPassword);
        window = std::make_unique<frmtresk>(dialogs, vault.settings(), vault.settingsPath());
        if (window->frmtresk_Load() != frmtresk::LoadResult::MainWindow)
            qFatal("the main window did not open");
        dialogs.clear();
    }
    void moveTo(qint64 id)
    {
        store::Recordset& rs = *window->Adodc1->recordset();
        for (int i = 0; i < rs.rowCount(); ++i)
            if (rs.rowId(i) == id)
                rs.moveTo(i);
    }
};

std::unique_ptr<Fixture> made;

Fixture& fixture()
{
    if (!made)
        made = std::make_unique<Fixture>();
    return *made;
}

void BM_TimeBasedCode(benchmark::State& state)
{
    Fixture& f = fixture();
    f.moveTo(TotpRecord);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.window->twoFactor()->useCode());
}
BENCHMARK(BM_TimeBasedCode)->Unit(benchmark::kMicrosecond);

// With its transaction: the counter is read again under the write lock and moved on.
void BM_CounterBasedCode(benchmark::State& state)
{
    Fixture& f = fixture();
    f.moveTo(HotpRecord);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.window->twoFactor()->useCode());
}
BENCHMARK(BM_CounterBasedCode)->Unit(benchmark::kMicrosecond);

void BM_CtrlT(benchmark::State& state)
{
    Fixture& f = fixture();
    f.moveTo(TotpRecord);
    for (auto _ : state)
        f.window->twoFactor()->copyCode->trigger();
    if (!f.dialogs.calls.isEmpty())
        state.SkipWithError("Ctrl+T showed a message");
    clipboard::SecretClipboard::instance().clearIfOurs();
}
BENCHMARK(BM_CtrlT)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return runQtBenchmarks<QApplication>(argc, argv, [] { made.reset(); });
}
