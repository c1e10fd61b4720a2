// SPDX-License-Identifier: GPL-3.0-or-later
// add: one new record from the command line, saved as the window's Add New and Update save it.
#include "cli/commands/common.h"
#include "cli/commands/recordedit.h"

#include "core/secure.h"
#include "store/database.h"
#include "store/recordset.h"

namespace cli {

using core::Error;

namespace {

// Adds one record built from the command line's field options. Missing fields are refused together
// before the settings are loaded or the vault is opened; then the values go through a Recordset
// with addNew, setValue and update, in that order. The password joins the other fields at one of
// two points: a generated one before the vault is opened, one read from the input after it.
int runAdd(Context& ctx)
{
    FieldValues fields = fieldValues(ctx);
    // The window saves a record only with all five fields filled; a field not given is refused
    // rather than left empty behind the user's back.
    QStringList missing;
    // Tests whether an option was given, not what it holds, and gathers the names so that one run
    // reports them all.
    for (const auto& [field, option] :
         {std::pair{int(store::FieldDomainName), "--domain"}, std::pair{int(store::FieldEMail), "--email"},
          std::pair{int(store::FieldAccountName), "--account"}})
        if (!fields.values.count(field))
            missing << QLatin1String(option);
    if (!fields.passwordFromInput && !fields.generate)
        missing << QStringLiteral("--password - or --generate");
    if (!fields.values.count(store::FieldMoreInformation))
        missing << QStringLiteral("--notes");
    if (!missing.isEmpty())
        throw UsageError{QStringLiteral("add needs every field, as the window does; missing: %1 (put \\ or / in a "
                                        "field left empty on purpose)")
                             .arg(missing.join(QStringLiteral(", ")))};

    const store::Settings settings = loadSettings(ctx.settingsPath);
    if (fields.generate)
        fillPassword(ctx, settings.preferences, fields); // bad generator options before any password
    // The program password is the first line of standard input and the record's password follows
    // it, so the vault must be opened before fillPassword reads.
    const OpenVault v = openVault(ctx);
    if (fields.passwordFromInput)
        fillPassword(ctx, settings.preferences, fields);

    // Opened for writing once all the values are there, so a password entry that fails leaves the
    // vault without a new record.
    auto db = openForWriting(ctx, v.connection);
    store::Recordset rs(*db);
    rs.open();
    rs.addNew();
    // The loop takes references, so wipe clears the text held in fields and not a copy of it.
    for (auto& [field, value] : fields.values) {
        rs.setValue(field, value);
        core::wipe(value);
    }
    rs.update();
    const qint64 id = rs.rowId(rs.currentRow());
    // The generated password itself is not printed; the message names the command that copies it.
    say(ctx.io.out, fields.generate ? QStringLiteral("Record %1 added, with a generated password; copy it with "
                                                     "\"tresk-cli clip --id %1\".\n")
                                          .arg(id)
                                    : QStringLiteral("Record %1 added.\n").arg(id));
    return ExitOk;
}

} // namespace

Command addCommand()
{
    // The two zeros are the least and the most arguments: run refuses a word that belongs to no
    // option.
    return Command{QStringLiteral("add"),
                   QStringLiteral("--domain TEXT --email TEXT --account TEXT --notes TEXT (--password - | --generate "
                                  "[GENERATOR OPTIONS])"),
                   QStringLiteral("add a record"),
                   QStringLiteral("Adds a record, as Add New and Update do in the window: every field must hold\n"
                                  "something (put \\ or / in one left empty on purpose), one-line fields at most 39\n"
                                  "characters, MoreInformation at most 488. --password - reads the password after the\n"
                                  "program password (twice on a terminal); --generate makes one with the options of\n"
                                  "tresk-cli generate (without them: the GeneratorLength and GeneratorGroups\n"
                                  "preferences, as Ctrl+G in the window). Prints the new record's ID."),
                   0,
                   0,
                   true,
                   addFieldOptions,
                   runAdd};
}

} // namespace cli
