// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QJsonObject>

#include <QString>
#include <functional>

#include <utility>

namespace store {
class Database;
}

namespace browser {

// A login the browser saw submitted.
struct SeenLogin {
    QString url, username, password, browserName;
};

// What the browser's actions read from and write to the vault, each an answer as it goes back
// sealed. They throw core::Error when the vault fails. Records are matched to the page by the
// same site rules throughout (sitematch.h).
namespace queries {

// The matching records' names: id, site, account, e-mail; never a password.
QJsonObject logins(store::Database& db, const QString& url);
// One record's account and password, only when that record matches `url`; "no-match" otherwise.
QJsonObject password(store::Database& db, const QString& url, qint64 id);
// Whether a matching record holds that login: "known", "changed" or "new".
QJsonObject checkSaved(store::Database& db, const QString& url, const QString& username, const QString& password);
// The record of that site and account (0 when none), and whether it holds that password.
std::pair<qint64, bool> savedAccount(store::Database& db, const SeenLogin& login);
// Replaces the account's password (the old one to History) or adds a record: "saved" or
// "unchanged". A record changed elsewhere since it was read throws core::Error of kind Conflict.
// `afterRead` runs between the read and the write (tests: what another program does meanwhile).
QJsonObject saveLogin(store::Database& db, const SeenLogin& login, const std::function<void()>& afterRead = {});

// A site name for a new record, as the editor shows DomainName: the host, with the scheme only
// when it is not https.
QString siteName(const QString& url);

} // namespace queries

} // namespace browser
