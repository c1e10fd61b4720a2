// SPDX-License-Identifier: GPL-3.0-or-later
#include "vaultqueries.h"

#include "channel.h"
#include "sitematch.h"

#include "core/secure.h"
#include "store/database.h"
#include "store/record.h"
#include "store/records.h"

#include <QJsonArray>
#include <QUrl>

#include <array>

namespace browser::queries {

namespace {

bool sameText(const store::Value& v, const QString& text)
{
    return v && *v == text;
}

// What the editor keeps for "nothing": no value, empty, or a lone "/" or "\\".
bool isNothing(const store::Value& v)
{
    return !v || v->isEmpty() || *v == QLatin1String("/") || *v == QLatin1String("\\");
}

// A browser's user name against a record's account and e-mail. A login without one (a form with
// a password box only) is the record that has neither, never any account of the site.
bool sameAccount(const QString& username, const store::Value& account, const store::Value& email)
{
    if (username.isEmpty())
        return isNothing(account) && isNothing(email);
    return sameText(account, username) || sameText(email, username);
}

QJsonObject ok(const char* field, const QJsonValue& value)
{
    return {{QStringLiteral("status"), QStringLiteral("ok")}, {QLatin1String(field), value}};
}

} // namespace

QString siteName(const QString& url)
{
    const QUrl u(url);
    const QString host = u.host().toLower();
    return u.scheme() == QLatin1String("https") ? host : u.scheme() + QStringLiteral("://") + host;
}

QJsonObject logins(store::Database& db, const QString& url)
{
    // Names only: a password leaves Tresk one at a time, for the record the person picked.
    QJsonArray found;
    const SiteMatcher site(url);
    store::Statement st(db, "SELECT ID, DomainName, EMail, AccountName FROM Info ORDER BY ID");
    while (st.step()) {
        const store::Value domain = st.text(1);
        if (!domain || !site.matches(*domain))
            continue;
        found.append(QJsonObject{{QStringLiteral("id"), st.integer(0)},
                                 {QStringLiteral("site"), *domain},
                                 {QStringLiteral("email"), st.text(2).value_or(QString())},
                                 {QStringLiteral("account"), st.text(3).value_or(QString())}});
    }
    return ok("logins", found);
}

QJsonObject password(store::Database& db, const QString& url, qint64 id)
{
    const SiteMatcher site(url);
    store::Statement st(db, "SELECT DomainName, AccountName, Password FROM Info WHERE ID = ?");
    st.bind(1, id);
    // A record of another site, or none, is the same answer: the page learns nothing of it.
    if (!st.step() || !st.text(0) || !site.matches(*st.text(0)))
        return replies::status(QStringLiteral("no-match"));
    QString secret = st.text(2).value_or(QString());
    QJsonObject answer{{QStringLiteral("status"), QStringLiteral("ok")},
                       {QStringLiteral("id"), id},
                       {QStringLiteral("account"), st.text(1).value_or(QString())},
                       {QStringLiteral("password"), secret}};
    core::wipe(secret);
    return answer;
}

QJsonObject checkSaved(store::Database& db, const QString& url, const QString& username, const QString& password)
{
    QString state = QStringLiteral("new");
    const SiteMatcher site(url);
    store::Statement st(db, "SELECT DomainName, EMail, AccountName, Password FROM Info ORDER BY ID");
    while (st.step()) {
        const store::Value domain = st.text(0);
        if (!domain || !site.matches(*domain))
            continue;
        // Without a user name, any account of the site that holds this password has it.
        if (username.isEmpty() && sameText(st.text(3), password))
            return ok("saved", QStringLiteral("known"));
        if (!sameAccount(username, st.text(2), st.text(1)))
            continue;
        if (sameText(st.text(3), password))
            return ok("saved", QStringLiteral("known"));
        state = QStringLiteral("changed");
    }
    return ok("saved", state);
}

namespace {

// The record of that site and account, and the password it held when read.
struct Found {
    qint64 id = 0;
    bool same = false;
    std::optional<QByteArray> stored;
};

Found findAccount(store::Database& db, const SeenLogin& login)
{
    const SiteMatcher site(login.url);
    store::Statement st(db, "SELECT ID, DomainName, EMail, AccountName, Password FROM Info ORDER BY ID");
    while (st.step()) {
        const store::Value domain = st.text(1);
        if (!domain || !site.matches(*domain))
            continue;
        if (!sameAccount(login.username, st.text(3), st.text(2)))
            continue;
        const std::optional<QByteArrayView> stored = st.textBytes(4);
        return {st.integer(0), sameText(st.text(4), login.password),
                stored ? std::optional<QByteArray>(stored->toByteArray()) : std::nullopt};
    }
    return {};
}

} // namespace

std::pair<qint64, bool> savedAccount(store::Database& db, const SeenLogin& login)
{
    const Found found = findAccount(db, login);
    return {found.id, found.same};
}

QJsonObject saveLogin(store::Database& db, const SeenLogin& login, const std::function<void()>& afterRead)
{
    Found found = findAccount(db, login);
    if (found.same)
        return {{QStringLiteral("status"), QStringLiteral("unchanged")}};
    if (afterRead)
        afterRead();
    // Through the one write path: the replaced version goes to History, a vault file replaced
    // under the write is followed, and a record changed since it was read here is a Conflict.
    store::Records records(db);
    qint64 target = found.id;
    if (target) {
        store::RecordAsRead asRead;
        asRead.id = target;
        asRead.values[store::FieldPassword] = found.stored;
        records.setField(asRead, store::FieldPassword, store::Value(login.password));
    } else {
        const bool isEmail = login.username.contains(QLatin1Char('@'));
        std::array<store::Value, store::FieldCount> values{};
        values[store::FieldDomainName] = siteName(login.url);
        values[store::FieldEMail] = isEmail ? login.username : QString();
        values[store::FieldAccountName] = isEmail ? QString() : login.username;
        values[store::FieldPassword] = login.password;
        values[store::FieldMoreInformation] = QStringLiteral("Saved from %1").arg(login.browserName);
        target = records.insert(values);
        core::wipe(*values[store::FieldPassword]);
    }
    if (found.stored)
        core::wipe(*found.stored);
    return {{QStringLiteral("status"), QStringLiteral("saved")}, {QStringLiteral("id"), target}};
}

} // namespace browser::queries
