// SPDX-License-Identifier: GPL-3.0-or-later
// edit: change the fields given of one record, with the window's conflict check; History keeps
// the version it replaces.
#include "cli/commands/common.h"
#include "cli/commands/recordedit.h"

#include "core/secure.h"
#include "store/database.h"
#include "store/recordset.h"

namespace cli {

using core::Error;

namespace {

// Runs in two halves: the ID, the fields and the settings are checked first, and only then is the
// vault unlocked, so a wrong command line never leads to a password prompt. The record is changed
// through a Recordset and update(), not by a direct write, because that is where another program's
// change is noticed. Nothing to change also counts as success.
int runEdit(Context& ctx)
{
    const qint64 id = recordId(ctx.args().front());
    FieldValues fields = fieldValues(ctx);
    if (!fields.any())
        throw UsageError{QStringLiteral("edit needs a field to change: --domain, --email, --account, --notes, "
                                        "--password - or --generate")};
    const store::Settings settings = loadSettings(ctx.settingsPath);
    // A generated password is drawn before openVault, so an error in drawing it ends the command
    // before the vault is touched.
    if (fields.generate)
        fillPassword(ctx, settings.preferences, fields);
    const OpenVault v = openVault(ctx);
    auto db = openForWriting(ctx, v.connection);
    store::Recordset rs(*db);
    rs.open();
    moveToRecord(rs, id);
    // Read after the record: a change another program makes meanwhile is a conflict on saving,
    // as it is for an edit in the window.
    if (fields.passwordFromInput)
        fillPassword(ctx, settings.preferences, fields);

    QStringList changed;
    for (auto& [field, value] : fields.values) {
        // Only values that differ are set and named. With --email as stored and --notes new,
        // `changed` gets one name and one field is written.
        if (rs.value(field) != store::Value(value)) {
            rs.setValue(field, value);
            changed << store::fieldNames()[field];
        }
        // `value` is a reference into `fields`, so this clears the map's own string, whether or
        // not the field differed.
        core::wipe(value);
    }
    // Returning before update() means an edit that changes nothing saves nothing.
    if (changed.isEmpty()) {
        say(ctx.io.out, QStringLiteral("Record %1 already holds those values; nothing was changed.\n").arg(id));
        return ExitOk;
    }
    rs.update();
    // The inner %1 is filled before its text goes in as %3, so the outer chain of arg() calls
    // never sees it.
    say(ctx.io.out, QStringLiteral("Record %1 updated: %2.%3\n")
                        .arg(id)
                        .arg(changed.join(QStringLiteral(", ")))
                        .arg(fields.generate ? QStringLiteral(" Copy the generated password with \"tresk-cli clip --id "
                                                              "%1\".")
                                                   .arg(id)
                                             : QString()));
    return ExitOk;
}

} // namespace

// The two 1s make exactly one ID required, which is why runEdit can call front() without a check.
Command editCommand()
{
    return Command{
        QStringLiteral("edit"),
        QStringLiteral("[--domain TEXT] [--email TEXT] [--account TEXT] [--notes TEXT] [--password - | --generate "
                       "[GENERATOR OPTIONS]] ID"),
        QStringLiteral("change fields of a record"),
        QStringLiteral("Changes only the fields given of record ID (see tresk-cli list), with the window's\n"
                       "rules: a field given must hold something, within the editor's limits. The version\n"
                       "it replaces goes into history (tresk-cli history ID). When another program changed\n"
                       "or deleted the record in the meantime, nothing is saved. --password - and\n"
                       "--generate work as for tresk-cli add."),
        1,
        1,
        true,
        [](QCommandLineParser& p) {
            addFieldOptions(p);
            p.addPositionalArgument(QStringLiteral("ID"), QStringLiteral("The record to change."));
        },
        runEdit};
}

} // namespace cli
