// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <benchmark/benchmark.h>

// Runs the registered benchmarks inside a Qt application of type App, on the offscreen platform
// unless another is set. `beforeExit` drops what must go before the application does.
template <typename App, typename BeforeExit>
int runQtBenchmarks(int argc, char** argv, BeforeExit beforeExit)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    App app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    beforeExit();
    return 0;
}

template <typename App>
int runQtBenchmarks(int argc, char** argv)
{
    return runQtBenchmarks<App>(argc, argv, [] {});
}
