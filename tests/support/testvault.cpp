// SPDX-License-Identifier: GPL-3.0-or-later
#include "testvault.h"

#include "store/recordset.h"
#include "store/vault.h"

#include <stdexcept>

namespace testing_support {

TestVault::TestVault()
{
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary folder");
    store::createVault(settingsPath(), databasePath(), ProgramPassword, SecretPassword, store::KdfParams::minimum());
}

QString TestVault::settingsPath() const
{
    return m_dir.filePath(QStringLiteral("config/tresk.json"));
}

QString TestVault::databasePath() const
{
    return m_dir.filePath(QStringLiteral("data/Tresk.db"));
}

store::Settings TestVault::settings() const
{
    return store::Settings::load(settingsPath());
}

store::ConnectionSettings TestVault::connection() const
{
    // Unlocked once and then kept, so later calls skip the key derivation. A test that changes the
    // settings file afterwards still gets the first result here, while settings() reads the file
    // afresh on each call.
    if (!m_connection) {
        const store::Unlocked u = settings().unlock(ProgramPassword, settingsPath());
        if (!u.connection)
            throw std::runtime_error("test vault does not unlock");
        m_connection = *u.connection;
    }
    return *m_connection;
}

std::unique_ptr<store::Database> TestVault::openDatabase() const
{
    return store::Database::open(connection());
}

std::vector<qint64> TestVault::add(const std::vector<store::AccountRecord>& rows)
{
    auto db = openDatabase();
    std::vector<qint64> ids;
    // One transaction around the loop makes the rows appear to other connections together, at
    // COMMIT.
    db->exec("BEGIN");
    // Declared after db so that it is destroyed first, while the connection it was prepared on
    // still exists.
    store::Statement insert(*db, "INSERT INTO Info (DomainName, EMail, AccountName, Password, MoreInformation) "
                                 "VALUES (?, ?, ?, ?, ?)");
    for (const auto& r : rows) {
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        insert.reset();
        // The field's number serves both as parameter number and as index into values, so the
        // enum's order must match the column list of the INSERT.
        for (int f = store::FieldDomainName; f < store::FieldCount; ++f)
            insert.bind(f, r.values[size_t(f)]);
        insert.step();
        // Read straight after the step, because the next insert replaces it.
        ids.push_back(db->lastInsertId());
    }
    db->exec("COMMIT");
    return ids;
}

qint64 TestVault::add(const QString& domain, const QString& email, const QString& account, const QString& password,
                      const QString& notes)
{
    return add({record(domain, email, account, password, notes)}).front();
}

void TestVault::fill(int n)
{
    std::vector<store::AccountRecord> rows;
    rows.reserve(size_t(n));
    // Numbering starts at 0, so fill(2) makes site0.example with pw-0-secret and site1.example
    // with pw-1-secret; a test can work out the expected values from the index.
    for (int i = 0; i < n; ++i)
        rows.push_back(record(QStringLiteral("site%1.example").arg(i), QStringLiteral("user%1@mail.example").arg(i),
                              QStringLiteral("user%1").arg(i), QStringLiteral("pw-%1-secret").arg(i),
                              QStringLiteral("notes for account %1").arg(i)));
    add(rows);
}

std::vector<store::AccountRecord> TestVault::rows() const
{
    // A new connection sees just what has been committed, not the pending changes of a connection
    // the test still holds open.
    auto db = openDatabase();
    store::Recordset rs(*db);
    rs.open();
    std::vector<store::AccountRecord> out;
    for (int i = 0; i < rs.rowCount(); ++i)
        out.push_back(rs.row(i));
    return out;
}

store::AccountRecord record(const QString& domain, const QString& email, const QString& account,
                            const QString& password, const QString& notes)
{
    // Only these five fields are set; whatever else the record holds keeps its default.
    store::AccountRecord r;
    r.values[store::FieldDomainName] = domain;
    r.values[store::FieldEMail] = email;
    r.values[store::FieldAccountName] = account;
    r.values[store::FieldPassword] = password;
    r.values[store::FieldMoreInformation] = notes;
    return r;
}

} // namespace testing_support
