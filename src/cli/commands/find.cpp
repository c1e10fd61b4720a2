// SPDX-License-Identifier: GPL-3.0-or-later
// find: the records whose field matches a value, as the search window matches.
#include "cli/commands/common.h"
#include "cli/formats.h"
#include "store/database.h"
#include "store/matchkey.h"
#include "store/records.h"
#include "store/vault.h"

namespace cli {

using core::Error;

namespace {

// Option errors come before unlocking. Matching rows are gathered in one string and printed after
// the loop; only then does an empty result become a NotFound error, so a script can tell it from a
// match.
int runFind(Context& ctx)
{
    if (!ctx.isSet(QStringLiteral("field")))
        throw UsageError{QStringLiteral("find needs --field NAME")};
    const QString name = ctx.value(QStringLiteral("field"));
    int field = -1;
    // The index in fieldNames() is also the field number used below. Since 0 is a valid field, -1
    // marks "no such name".
    for (int f = 0; f < store::FieldCount; ++f)
        if (store::fieldNames()[f].compare(name, Qt::CaseInsensitive) == 0)
            field = f;
    if (field < 0)
        throw UsageError{QStringLiteral("there is no field \"%1\"; the fields are %2")
                             .arg(name, store::fieldNames().join(QStringLiteral(", ")))};
    // VALUE and each stored value pass through matchKey, so the comparison below is a plain
    // equality of keys.
    const QString wanted = store::matchKey(ctx.args().front());
    const bool showPassword = ctx.isSet(QStringLiteral("show-password"));

    const OpenVault v = openVault(ctx);
    auto db = store::Database::open(v.connection);
    QString text;
    int found = 0;
    for (const store::AccountRecord& r : store::Records(*db).readAll()) {
        // A value that yields no key matches nothing, whatever VALUE is.
        const std::optional<QString> key = store::matchKey(r.value(field));
        if (!key || *key != wanted)
            continue;
        ++found;
        const store::Value& pw = r.values[store::FieldPassword];
        text += QString::number(r.id);
        // The ID is already written, so the loop starts at the domain name. A missing password
        // leaves its column empty, and the mask has a fixed eight characters, so it does not give
        // away the length.
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f) {
            text += QLatin1Char('\t');
            if (f == store::FieldPassword && !showPassword)
                text += pw ? QStringLiteral("********") : QString();
            else
                text += oneLine(r.values[size_t(f)]);
        }
        text += QLatin1Char('\n');
    }
    say(ctx.io.out, text);
    // The text may hold passwords in the clear with --show-password, so it is wiped before either
    // way out.
    core::wipe(text);
    if (!found)
        throw Error(QStringLiteral("No record's %1 matches.").arg(store::fieldNames()[field]), Error::Kind::NotFound);
    return ExitOk;
}

} // namespace

Command findCommand()
{
    return Command{
        QStringLiteral("find"),
        QStringLiteral("--field NAME [--show-password] VALUE"),
        QStringLiteral("find the records whose field matches a value"),
        QStringLiteral("Prints every record whose field NAME matches VALUE as the search window matches\n"
                       "(letter case and surrounding spaces ignored), in table order: all six fields,\n"
                       "separated by tabs, the password as ******** unless --show-password is given.\n"
                       "Put -- before a VALUE that starts with a dash."),
        1,
        1,
        true,
        [](QCommandLineParser& p) {
            // The help takes its names from store::fieldNames(), the list runFind searches, so the
            // two cannot drift apart.
            p.addOption(
                {QStringLiteral("field"),
                 QStringLiteral("The field to compare: %1.").arg(store::fieldNames().join(QStringLiteral(", "))),
                 QStringLiteral("NAME")});
            p.addOption({QStringLiteral("show-password"), QStringLiteral("Print the passwords.")});
            p.addPositionalArgument(QStringLiteral("VALUE"), QStringLiteral("The value to look for."));
        },
        runFind};
}

} // namespace cli
