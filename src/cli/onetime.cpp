// SPDX-License-Identifier: GPL-3.0-or-later
#include "onetime.h"

#include "core/error.h"
#include "core/secure.h"
#include "store/database.h"
#include "store/extras.h"
#include "store/records.h"
#include "store/schema.h"

#include <QRegularExpression>

namespace cli {

using core::Error;

// Reads two-factor settings from text, masks their secrets for display, and hands out codes for
// stored records. A stored setting is found by turning the record ID into a UUID and looking that
// up in the record's extras; it then goes through the same parser as text a person supplies.
// Time-based codes are computed without writing, while taking a counter-based code also stores the
// next counter and starts over from a new read on conflict.
otp::OtpSetting otpFromText(const QString& textIn)
{
    const QString text = textIn.trimmed();
    if (text.isEmpty())
        throw Error(QStringLiteral("The two-factor setting is empty."), Error::Kind::BadInput);
    // Must come before the colon test below, which would match this prefix too and hand the export
    // to fromUri.
    if (text.startsWith(QLatin1String("otpauth-migration:"), Qt::CaseInsensitive)) {
        const QList<otp::OtpSetting> all = otp::OtpSetting::fromMigrationUri(text);
        if (all.size() != 1)
            throw Error(QStringLiteral("The Google Authenticator export holds %1 settings; a record keeps one. "
                                       "Export them one at a time.")
                            .arg(all.size()),
                        Error::Kind::BadInput);
        return all.front();
    }
    // Base32 has no colon, so text with one is an address of some kind and never a bare secret.
    if (text.contains(QLatin1Char(':'))) {
        // Bitwarden keeps Steam's codes as steam://SECRET.
        if (text.startsWith(QLatin1String("steam://"), Qt::CaseInsensitive)) {
            otp::OtpSetting s = otp::OtpSetting::fromSecret(text.mid(8));
            s.setEncoding(otp::Encoding::Steam);
            return s;
        }
        return otp::OtpSetting::fromUri(text);
    }
    try {
        return otp::OtpSetting::fromSecret(text);
    } catch (const Error& e) {
        throw Error(QStringLiteral("This is neither an otpauth:// address nor a Base32 secret: %1").arg(e.text()),
                    Error::Kind::BadInput);
    }
}

QString maskedOtpUri(const QString& uri)
{
    // Group 1 keeps the separator and name, and the value ends at & or #: ?secret=ABC&digits=6
    // becomes ?secret=********&digits=6. The fixed run of stars does not give away the secret's
    // length.
    static const QRegularExpression secret(QStringLiteral("([?&]secret=)[^&#]*"),
                                           QRegularExpression::CaseInsensitiveOption);
    QString out = uri;
    out.replace(secret, QStringLiteral("\\1********"));
    return out;
}

namespace {

QByteArray uuidOfRecord(store::Database& db, qint64 id)
{
    // Checked separately so that a missing record is NotFound, while an existing one with an empty
    // UUID counts as having no setting.
    store::Statement exists(db, "SELECT 1 FROM Info WHERE ID = ?");
    exists.bind(1, id);
    if (!exists.step())
        throw Error(QStringLiteral("There is no record with ID %1.").arg(id), Error::Kind::NotFound);
    return store::uuidOf(db, id);
}

std::optional<QString> otpOf(store::Database& db, const QByteArray& uuid)
{
    if (uuid.isEmpty())
        return std::nullopt;
    return store::RecordExtras(db).get(uuid, QString::fromLatin1(store::ExtraOtp));
}

[[noreturn]] void noSetting(qint64 id)
{
    throw Error(
        QStringLiteral("Record %1 has no two-factor setting; give it one with \"tresk-cli otp %1 --set -\".").arg(id),
        Error::Kind::NoRecord);
}

} // namespace

QString storedOtp(store::Database& db, qint64 id)
{
    std::optional<QString> uri = otpOf(db, uuidOfRecord(db, id));
    if (!uri)
        noSetting(id);
    return *uri;
}

namespace {

// Either out pointer may be null. Both are filled before parsing, so they can be set even when
// this throws.
otp::OtpSetting readSetting(store::Database& db, qint64 id, QByteArray* uuidOut, QString* uriOut = nullptr)
{
    const QByteArray uuid = uuidOfRecord(db, id);
    std::optional<QString> uri = otpOf(db, uuid);
    if (!uri)
        noSetting(id);
    if (uuidOut)
        *uuidOut = uuid;
    if (uriOut)
        *uriOut = *uri;
    try {
        otp::OtpSetting setting = otpFromText(*uri);
        core::wipe(*uri);
        return setting;
    } catch (const Error& e) {
        core::wipe(*uri);
        // The parser reports BadInput, but here the text came from the database and not from the
        // person, so it becomes Corrupt.
        throw Error(QStringLiteral("Record %1's two-factor setting cannot be read: %2").arg(id).arg(e.text()),
                    Error::Kind::Corrupt);
    }
}

} // namespace

otp::CodeNow takeCode(store::Database& db, qint64 id, const otp::Clock& clock)
{
    {
        const otp::OtpSetting setting = readSetting(db, id, nullptr);
        if (setting.type() != otp::Type::Hotp)
            return otp::codeNow(setting, clock);
    }
    // The next counter goes in only if the setting is still the one the code came from: two
    // programs taking a code at once meet a conflict, and the later one reads again, so each code
    // is given out once. Not a new version of the record: History keeps none for it.
    const QString name = QString::fromLatin1(store::ExtraOtp);
    for (int attempt = 1;; ++attempt) {
        store::RecordAsRead asRead;
        QString stored;
        // Read anew on each attempt, so the code, the counter and the text to compare against all
        // come from the same read.
        otp::OtpSetting setting = readSetting(db, id, &asRead.uuid, &stored);
        const otp::CodeNow code = otp::codeNow(setting, clock);
        asRead.id = id;
        asRead.extras[name] = std::move(stored);
        // Only after the code is computed: a stored counter of 7 gives the code for 7 and stores
        // 8.
        setting.setCounter(setting.counter() + 1);
        store::RecordChange change;
        change.extras[name] = setting.toUri();
        change.keepHistory = false;
        try {
            store::Records(db).update(asRead, change);
        } catch (const Error& e) {
            core::wipe(*change.extras[name]);
            // Attempts count from 1, so with a limit of 3 the third conflict is thrown. A code
            // from a failed attempt is dropped, never returned.
            if (e.kind() != Error::Kind::Conflict || attempt >= store::ReplacedRetries)
                throw;
            continue;
        }
        core::wipe(*change.extras[name]);
        return code;
    }
}

} // namespace cli
