// SPDX-License-Identifier: GPL-3.0-or-later
// otp: a record's one-time code, and setting, showing or removing its two-factor setting.
#include "cli/commands/common.h"
#include "cli/commands/recordedit.h"
#include "cli/onetime.h"

#include "core/secure.h"
#include "core/visible.h"
#include "otp/qrreader.h"
#include "store/database.h"
#include "store/extras.h"
#include "store/recordset.h"

#include <QFileInfo>

namespace cli {

using core::Error;

namespace {

// Runs the otp command: without an action option it prints a record's current one-time code, and
// otherwise it prints, stores or removes the record's two-factor setting. runOtp checks the record
// ID and the mix of options, then hands over to showCode, showUri or change. A setting from an
// image or the command line is parsed by settingFromArguments before the vault is opened; one
// given with --set - is read inside change, once the vault is open and the record found. Texts
// that carry a secret are passed to core::wipe after their last use.
QString describe(const otp::OtpSetting& s)
{
    QString kind;
    // The counter-based case goes first because it has a counter to show and no period. Steam is
    // an encoding rather than a type, so it takes a second test to tell it from plain TOTP. A
    // timed setting with 6 digits and a period of 30 gives "TOTP, 6 digits, every 30 s".
    if (s.type() == otp::Type::Hotp)
        kind = QStringLiteral("HOTP, %1 digits, counter %2").arg(s.digits()).arg(s.counter());
    else if (s.encoding() == otp::Encoding::Steam)
        kind = QStringLiteral("Steam, every %1 s").arg(s.period());
    else
        kind = QStringLiteral("TOTP, %1 digits, every %2 s").arg(s.digits()).arg(s.period());
    // The name comes from a file, a QR code or the vault: its control characters are shown, not sent.
    return QStringLiteral("%1, %2").arg(core::visibleText(s.displayName()), kind);
}

// The new setting as the command line gives it; read before the program password is asked for
// when it comes from the command line or an image, so that bad input costs no password.
std::optional<otp::OtpSetting> settingFromArguments(Context& ctx)
{
    if (ctx.isSet(QStringLiteral("set-qr"))) {
        const QString image = ctx.value(QStringLiteral("set-qr"));
        if (!QFileInfo::exists(image))
            throw Error(QStringLiteral("The file \"%1\" does not exist.").arg(shown(image)), Error::Kind::NotFound);
        // Kept non-const so that the decoded texts, which carry the secrets, can be wiped below.
        QList<otp::QrCode> codes = otp::readQrCodesFromFile(image);
        // The front() at the end of this branch needs at least one entry, and the size check below
        // turns away only two or more. An image without a code therefore has to end inside this
        // call, which is why it is handed the message for that case.
        const QList<otp::OtpSetting> found = otp::settingsFromQrCodes(
            codes, QStringLiteral("There is no QR code in \"%1\".").arg(shown(image)));
        // Done before the settings are counted, so the decoded texts are cleared both when one
        // setting is returned and when several are refused.
        for (otp::QrCode& c : codes)
            core::wipe(c.text);
        // Nothing is picked on the user's behalf: an image with three settings is refused with the
        // count 3 and the three names, so that the user can tell which code to crop to.
        if (found.size() > 1) {
            QStringList names;
            for (const otp::OtpSetting& s : found)
                names << core::visibleText(s.displayName());
            throw Error(QStringLiteral("\"%1\" holds %2 two-factor settings (%3); a record keeps one. Crop the "
                                       "image to the one you want.")
                            .arg(shown(image))
                            .arg(found.size())
                            .arg(names.join(QStringLiteral(", "))),
                        Error::Kind::BadInput);
        }
        return found.front();
    }
    // A value of - is no secret but a request to read one later, so it skips this branch and ends
    // at the nullopt below.
    if (ctx.isSet(QStringLiteral("set")) && ctx.value(QStringLiteral("set")) != QLatin1String("-")) {
        // Every process on the machine can read a command line (/proc/PID/cmdline), and the shell
        // keeps it in its history: refused unless asked for by name.
        if (!ctx.isSet(QStringLiteral("allow-secret-on-command-line")))
            throw UsageError{QStringLiteral(
                "otp --set does not take a secret on the command line: other users of this machine can read it "
                "there, and the shell keeps it in its history. Give --set - and type or pipe the otpauth:// address "
                "or Base32 secret on standard input, or add --allow-secret-on-command-line.")};
        QString text = ctx.value(QStringLiteral("set"));
        // The warning goes to the error stream, so a script that reads standard output does not
        // get it mixed into the result.
        say(ctx.io.err, QStringLiteral("%1: warning: a secret on the command line can be seen by other users of this "
                                       "machine and stays in the shell's history; --set - reads it from standard "
                                       "input.\n")
                            .arg(QLatin1String(Program)));
        otp::OtpSetting s = otpFromText(text);
        core::wipe(text);
        return s;
    }
    // An empty result stands for two cases, --remove and --set -; change tells them apart by
    // asking for --remove itself.
    return std::nullopt;
}

// Prints the code that recordCode takes. For a counter-based setting that call also opens the
// database for writing, so showing such a code is not a read-only act.
int showCode(Context& ctx, qint64 id)
{
    const OpenVault v = openVault(ctx);
    otp::CodeNow code = recordCode(ctx, v.connection, id);
    // A period of 0 means that the code does not run out with time, so the tab and the seconds are
    // left out. A timed code with 12 seconds left is printed as the code, a tab and 12.
    say(ctx.io.out, code.period == 0 ? code.code + QLatin1Char('\n')
                                     : QStringLiteral("%1\t%2\n").arg(code.code).arg(code.secondsLeft));
    core::wipe(code.code);
    // The result also carries the code that follows; it is never printed here, but it is as secret
    // as the current one.
    core::wipe(code.next);
    return ExitOk;
}

// Only reads, so it uses the plain open instead of openForWriting. The stored address goes out in
// full only with --show-password; otherwise maskedOtpUri prepares what is printed.
int showUri(Context& ctx, qint64 id)
{
    const OpenVault v = openVault(ctx);
    auto db = store::Database::open(v.connection);
    QString uri = storedOtp(*db, id);
    say(ctx.io.out, (ctx.isSet(QStringLiteral("show-password")) ? uri : maskedOtpUri(uri)) + QLatin1Char('\n'));
    core::wipe(uri);
    return ExitOk;
}

// Sets or removes the setting through a record set: the window's conflict check, and History
// keeps the version replaced.
int change(Context& ctx, qint64 id, std::optional<otp::OtpSetting> setting)
{
    // Asked from the options and not deduced from an empty setting, since --set - arrives here
    // with an empty setting too.
    const bool removing = ctx.isSet(QStringLiteral("remove"));
    const OpenVault v = openVault(ctx);
    auto db = openForWriting(ctx, v.connection);
    store::Recordset rs(*db);
    rs.open();
    // Comes before the prompt below, so an unknown ID fails before the user has typed a secret.
    moveToRecord(rs, id);
    const QString name = QString::fromLatin1(store::ExtraOtp);
    // Must be read before setExtra changes the value: it decides whether there is anything to
    // remove and how the last message is worded.
    const bool had = rs.extra(name).has_value();
    if (!removing && !setting) {
        // --set -: after the program password, without echo on a terminal.
        QString text = ctx.io.passwords.read(
            QStringLiteral("Two-factor setting (otpauth:// address or Base32 secret): "));
        // Text that cannot be parsed makes otpFromText throw, so the typed secret is wiped on that
        // path too before the error travels on.
        try {
            setting = otpFromText(text);
        } catch (...) {
            core::wipe(text);
            throw;
        }
        core::wipe(text);
    }
    if (removing) {
        // Leaves before update(), so no write takes place when there is nothing to remove.
        // Removing twice counts as success, not as an error.
        if (!had) {
            say(ctx.io.out, QStringLiteral("Record %1 has no two-factor setting; nothing was changed.\n").arg(id));
            return ExitOk;
        }
        // An empty optional takes the value away; an empty string would be a value. The change is
        // saved by update(), not by this call.
        rs.setExtra(name, std::nullopt);
        rs.update();
        say(ctx.io.out,
            QStringLiteral("Record %1's two-factor setting removed; tresk-cli history keeps it.\n").arg(id));
        return ExitOk;
    }
    // A bare secret names nothing; the record does, as other keepers name their codes.
    if (setting->issuer().isEmpty() && setting->account().isEmpty()) {
        // A field without a value becomes an empty string here, so a record that lacks one still
        // gets its setting.
        setting->setIssuer(rs.value(store::FieldDomainName).value_or(QString()));
        setting->setAccount(rs.value(store::FieldAccountName).value_or(QString()));
    }
    // Built after the names are filled in, so the stored address carries the issuer and account
    // taken from the record.
    QString uri = setting->toUri();
    rs.setExtra(name, uri);
    core::wipe(uri);
    rs.update();
    // Reached only when update() did not throw, so the message never reports a setting that failed
    // to save. For record 7 it begins "Record 7 has a new" when a setting was replaced and "Record
    // 7 has the" when there was none.
    say(ctx.io.out, QStringLiteral("Record %1 %2 two-factor setting: %3.\n")
                        .arg(id)
                        .arg(had ? QStringLiteral("has a new") : QStringLiteral("has the"))
                        .arg(describe(*setting)));
    return ExitOk;
}

// Does all checks of ID and options before a password can be asked for. front() needs one
// positional argument to be present when this runs.
int runOtp(Context& ctx)
{
    const qint64 id = recordId(ctx.args().front());
    // Each option adds 0 or 1. --uri with --remove makes 2 and is refused; a sum of 0 is allowed
    // and ends in showCode.
    int actions = 0;
    for (const char* option : {"uri", "set", "set-qr", "remove"})
        actions += ctx.isSet(QLatin1String(option));
    if (actions > 1)
        throw UsageError{QStringLiteral("otp takes one of --uri, --set, --set-qr and --remove")};
    if (ctx.isSet(QStringLiteral("show-password")) && !ctx.isSet(QStringLiteral("uri")))
        throw UsageError{QStringLiteral("--show-password goes with --uri")};
    if (ctx.isSet(QStringLiteral("uri")))
        return showUri(ctx, id);
    // settingFromArguments runs as an argument of this call, so it finishes before change opens
    // the vault; a missing image or a bad secret fails without a password prompt.
    if (ctx.isSet(QStringLiteral("set")) || ctx.isSet(QStringLiteral("set-qr")) || ctx.isSet(QStringLiteral("remove")))
        return change(ctx, id, settingFromArguments(ctx));
    return showCode(ctx, id);
}

} // namespace

// Joins the usage texts, the option definitions and runOtp into one Command. The help text
// promises details that live in the functions above, such as the tab before the seconds, so the
// two have to change together.
Command otpCommand()
{
    return Command{
        QStringLiteral("otp"),
        QStringLiteral("[--uri [--show-password] | --set URI|- | --set-qr IMAGE | --remove] ID"),
        QStringLiteral("print a record's two-factor code, or set its setting"),
        QStringLiteral("Prints the current one-time code of record ID and, separated by a tab, the seconds\n"
                       "it has left (TOTP and Steam codes). For a counter-based (HOTP) setting it prints the\n"
                       "code alone and stores the next counter first, so that each code is printed once.\n"
                       "--uri prints the otpauth:// address, its secret as ******** unless --show-password\n"
                       "is given. --set takes an otpauth:// address or a Base32 secret (- reads it from\n"
                       "standard input after the program password, without echo on a terminal; on the\n"
                       "command line it is refused unless --allow-secret-on-command-line is given); --set-qr\n"
                       "reads it from a QR code in a PNG or JPEG image; --remove removes it. A changed or\n"
                       "removed setting is kept in history."),
        1,
        1,
        true,
        [](QCommandLineParser& p) {
            // The names must match the strings that the functions above look up. An option with a
            // value name, such as URI or IMAGE, takes an argument; one without is a plain switch.
            p.addOption({QStringLiteral("uri"), QStringLiteral("Print the otpauth:// address.")});
            p.addOption({QStringLiteral("show-password"), QStringLiteral("With --uri: print the secret too.")});
            p.addOption({QStringLiteral("set"),
                         QStringLiteral("Give the record this setting (an otpauth:// address or a Base32 secret); - "
                                        "reads it from standard input."),
                         QStringLiteral("URI")});
            p.addOption({QStringLiteral("allow-secret-on-command-line"),
                         QStringLiteral("Let --set take the secret from the command line, where others can see it.")});
            p.addOption({QStringLiteral("set-qr"),
                         QStringLiteral("Give the record the setting of the QR code in IMAGE."),
                         QStringLiteral("IMAGE")});
            p.addOption({QStringLiteral("remove"), QStringLiteral("Remove the record's setting.")});
            p.addPositionalArgument(QStringLiteral("ID"), QStringLiteral("The record."));
        },
        runOtp};
}

} // namespace cli
