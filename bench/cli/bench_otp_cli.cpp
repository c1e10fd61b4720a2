// SPDX-License-Identifier: GPL-3.0-or-later
// tresk-cli otp ID: the whole command against a vault of 10 000 records, next to the unlock
// alone (the key derivation, here at its cheapest) and the code alone on an open database.
// Aim: the command takes the key derivation plus at most 20 ms.

#include "benchmain.h"
#include "clirun.h"

#include "cli/commands.h"
#include "cli/onetime.h"
#include "store/extras.h"
#include "store/schema.h"
#include "testvault.h"

#include <QCoreApplication>

namespace {

constexpr int Rows = 10000;

testing_support::TestVault& vault()
{
    static testing_support::TestVault v;
    static const bool ready = [] {
        v.fill(Rows);
        auto db = v.openDatabase();
        store::RecordExtras(*db).set(store::uuidOf(*db, Rows / 2), QString::fromLatin1(store::ExtraOtp),
                                     QStringLiteral("otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP"));
        return true;
    }();
    (void)ready;
    return v;
}

void BM_OtpCommand(benchmark::State& state)
{
    const QStringList args{QStringLiteral("--settings"), vault().settingsPath(), QStringLiteral("otp"),
                           QString::number(Rows / 2)};
    const QByteArray program = testing_support::line(testing_support::ProgramPassword);
    for (auto _ : state) {
        const testing_support::CliResult r = testing_support::runCli(args, program);
        if (r.code != cli::ExitOk)
            state.SkipWithError("otp failed");
        benchmark::DoNotOptimize(r.out.data());
    }
}

// What the command cannot avoid: the program password's key derivation and unlock.
void BM_UnlockOnly(benchmark::State& state)
{
    const store::Settings settings = vault().settings();
    for (auto _ : state) {
        store::Unlocked u = settings.unlock(testing_support::ProgramPassword, vault().settingsPath());
        benchmark::DoNotOptimize(u.connection);
    }
}

void BM_CodeOnOpenDatabase(benchmark::State& state)
{
    auto db = vault().openDatabase();
    for (auto _ : state) {
        otp::CodeNow code = cli::takeCode(*db, Rows / 2);
        benchmark::DoNotOptimize(code.code.data());
    }
}

} // namespace

BENCHMARK(BM_OtpCommand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnlockOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodeOnOpenDatabase)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    return runQtBenchmarks<QCoreApplication>(argc, argv);
}
