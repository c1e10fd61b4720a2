// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cli/commands/common.h"

#include <vector>

namespace cli {

// Each command's entry, defined in the file of its name.
Command initCommand();
Command listCommand();
Command findCommand();
Command addCommand();
Command editCommand();
Command rmCommand();
Command exportCommand();
Command importCommand();
Command passwdCommand();
Command backupCommand();
Command configCommand();
Command clipCommand();
Command otpCommand();
Command generateCommand();
Command analyzeCommand();
Command mergeCommand();
Command historyCommand();
Command restoreCommand();
Command browserCommand();
Command syncCommand();
Command secretServiceCommand();

// Every command in the order `tresk-cli --help` lists them.
inline const std::vector<Command>& commands()
{
    // Built once, at the first call, and kept until the program ends, so callers may hold on to
    // the reference. Declaring a function above does not put its command in this list: it needs an
    // entry here too, and the place of that entry, not of the declaration, sets its order.
    static const std::vector<Command> table{
        initCommand(),   listCommand(),     findCommand(),          addCommand(),    editCommand(),    rmCommand(),
        exportCommand(), importCommand(),   passwdCommand(),        backupCommand(), configCommand(),  clipCommand(),
        otpCommand(),    generateCommand(), analyzeCommand(),       mergeCommand(),  historyCommand(), restoreCommand(),
        syncCommand(),   browserCommand(),  secretServiceCommand(),
    };
    return table;
}

} // namespace cli
