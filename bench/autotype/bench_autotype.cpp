// SPDX-License-Identifier: GPL-3.0-or-later
// Auto-type of a 39-character password into a real login form on a private desktop: from the
// start (the key press, the focus already back) to Enter reaching the form, which has the last
// character by then (the form takes it in its first box). The time the spare keys stay lent
// afterwards is not part of it.
#include "benchmain.h"

#include "autotypetest.h"

#include "autotype/autotyper.h"
#include "autotype/plan.h"
#include "core/autotypesequence.h"

#include <QApplication>
#include <QDeadlineTimer>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<autotype_tests::Desk> desk;

void typePassword(benchmark::State& state, const QString& password)
{
    if (!desk) {
        desk = std::make_unique<autotype_tests::Desk>();
        if (!desk->start()) {
            state.SkipWithError("the private desktop with the login form did not start");
            return;
        }
    }
    autotype::X11Display display;
    autotype::AutoTyper typer(display);
    QString failure;
    QObject::connect(&typer, &autotype::AutoTyper::finished, [&](const QString& f) { failure = f; });
    const auto steps = core::parseAutoTypeSequence(QStringLiteral("{PASSWORD}{ENTER}"));
    const auto actions = autotype::plan(steps, [&](const QString&) { return core::Value(password); });
    for (auto _ : state) {
        const qsizetype before = desk->received.size();
        const auto start = Clock::now();
        typer.start(actions, desk->targetId);
        const QDeadlineTimer deadline(10000);
        while (desk->received.size() == before && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            desk->read();
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (desk->received.size() == before || desk->received.last().user != password) {
            const QString got = desk->received.size() == before ? QStringLiteral("nothing")
                                                                : desk->received.last().user;
            state.SkipWithError(qPrintable(failure.isEmpty() ? QStringLiteral("the form received ") + got : failure));
            break;
        }
        while (typer.busy())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

void BM_AutoType39Ascii(benchmark::State& state)
{
    typePassword(state, QStringLiteral("Tr0ub4dor&3-correct~Horse!battery{St4ple}").left(39));
}
BENCHMARK(BM_AutoType39Ascii)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// Characters the us layout has no key for, each lent a spare key.
void BM_AutoType39NonAscii(benchmark::State& state)
{
    typePassword(state, QStringLiteral("ünïcødé✓密码-ünïcødé✓密码-ünïcødé✓密码-ünïcød"));
}
BENCHMARK(BM_AutoType39NonAscii)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// 39 different missing characters, more than the spare keys: one wait before keys are lent again.
void BM_AutoType39DistinctNonAscii(benchmark::State& state)
{
    typePassword(state, QStringLiteral("абвгдеёжзийклмнопрстуфхцчшщъыьэюяАБВГДЕ"));
}
BENCHMARK(BM_AutoType39DistinctNonAscii)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    return runQtBenchmarks<QApplication>(argc, argv, [] { desk.reset(); });
}
