// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "passwords.h"

#include <QIODevice>
#include <QStringList>

namespace cli {

// The process's streams as the commands see them; tests hand in buffers.
struct Io {
    QIODevice& in;  // standard input: the data of `import -` (after the password line)
    QIODevice& out; // results and exported data
    QIODevice& err; // the one-line error, warnings, prompts
    PasswordSource& passwords;
};

// Exit statuses.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailure = 1; // the command failed; one line on standard error says why
inline constexpr int ExitUsage = 2;   // the command line is wrong
inline constexpr int ExitFound = 4;   // analyze, sync check: something was found

// Runs `tresk-cli ARGS` (without the program name) and returns the exit status.
int run(const QStringList& args, Io& io);

} // namespace cli
