// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "store/database.h"
#include "store/record.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

namespace reliability {

// Path of the vault helper program, built beside the suites.
QString helperPath();

// Starts the helper with the given arguments; fails the calling test when it does not start.
std::unique_ptr<QProcess> startHelper(const QStringList& args);

// Waits for one whole line from the helper's standard output (without its line end); empty when
// the helper ended first.
QByteArray readLine(QProcess& process, int timeoutMs = 60000);

// Runs the helper to its end and returns what it printed.
QByteArray runHelper(const QStringList& args, int* exitCode = nullptr, const QByteArray& input = {});

// "ok" when the database passes SQLite's full check, else the first problem reported.
QString integrityCheck(store::Database& db);

// Every row of Info, keyed by ID.
using Values = std::array<store::Value, store::FieldCount>;
std::map<qint64, Values> readAll(store::Database& db);
// What differs between the rows a check expects and the rows the vault holds, one clause a record.
QString describeDifference(const std::map<qint64, Values>& expected, const std::map<qint64, Values>& actual);

} // namespace reliability
