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

// Prints the records as tab-separated text, one per line, in the order readAll gives them. The
// vault is opened and its database read, then the whole text is built before a single say, so an
// error while reading leaves no partial list.
int runList(Context& ctx)
{
    const OpenVault v = openVault(ctx);
    auto db = store::Database::open(v.connection);
    QString text;
    // The text fields go through oneLine because a line break inside a value would split its
    // record across lines; the numeric ID needs no such care.
    for (const store::AccountRecord& r : store::Records(*db).readAll())
        text += QString::number(r.id) + QLatin1Char('\t') + oneLine(r.values[store::FieldDomainName])
                + QLatin1Char('\t') + oneLine(r.values[store::FieldEMail]) + QLatin1Char('\t')
                + oneLine(r.values[store::FieldAccountName]) + QLatin1Char('\n');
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
