// SPDX-License-Identifier: GPL-3.0-or-later
// list: one line per record, never a password.
#include "cli/commands/common.h"
#include "cli/formats.h"
#include "store/database.h"
#include "store/records.h"
#include "store/vault.h"

namespace cli {

using core::Error;

namespace {

int runList(Context& ctx)
{
    const OpenVault v = openVault(ctx);
    auto db = store::Database::open(v.connection);
    QString text;
    // Only what is printed is read: no password, no note, no two-factor setting.
    store::Statement select(*db, "SELECT ID, DomainName, EMail, AccountName FROM Info");
    while (select.step())
        text += QString::number(select.integer(0)) + QLatin1Char('\t') + oneLine(select.text(1)) + QLatin1Char('\t')
                + oneLine(select.text(2)) + QLatin1Char('\t') + oneLine(select.text(3)) + QLatin1Char('\n');
    say(ctx.io.out, text);
    return ExitOk;
}

} // namespace

Command listCommand()
{
    return Command{QStringLiteral("list"),
                   QString(),
                   QStringLiteral("list the records (never the passwords)"),
                   QStringLiteral("Prints one line per record in table order: ID, DomainName, EMail and AccountName,\n"
                                  "separated by tabs. Never prints a password."),
                   0,
                   0,
                   true,
                   nullptr,
                   runList};
}

} // namespace cli
