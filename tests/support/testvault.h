// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "store/database.h"
#include "store/record.h"
#include "store/settings.h"

#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace testing_support {

inline const QString ProgramPassword = QStringLiteral("open sesame");
inline const QString SecretPassword = QStringLiteral("Recovery-Sheet 42");

// A fresh vault in a temporary folder, made with the cheapest key derivation.
class TestVault {
public:
    TestVault();

    QString dir() const { return m_dir.path(); }
    QString settingsPath() const;
    QString databasePath() const;
    store::Settings settings() const;
    // Connection settings as the program password unlocks them.
    store::ConnectionSettings connection() const;

    // Appends rows through a connection of its own; returns their IDs.
    std::vector<qint64> add(const std::vector<store::AccountRecord>& rows);
    qint64 add(const QString& domain, const QString& email, const QString& account, const QString& password,
               const QString& notes);
    // Fills Info with n generated rows in one transaction.
    void fill(int n);
    // Every row as the database holds it now, in table order.
    std::vector<store::AccountRecord> rows() const;
    std::unique_ptr<store::Database> openDatabase() const;

private:
    QTemporaryDir m_dir;
    mutable std::optional<store::ConnectionSettings> m_connection;
};

store::AccountRecord record(const QString& domain, const QString& email, const QString& account,
                            const QString& password, const QString& notes);

} // namespace testing_support
