// SPDX-License-Identifier: GPL-3.0-or-later
#include "dataenv.h"

#include "core/error.h"
#include "core/secure.h"

namespace report {

// Runs the report's query and holds its rows in memory for reading. DataEnv::Command1 takes the
// first entry of the command list, gets the connection opened if needed, binds the parameters,
// steps through the result and hands the rows to rsCommand1. Readers then use fieldIndex and
// value, which throw when asked for something the set does not have. The prepared statement is
// kept between runs, while the rows last until the next run or Close.
store::Database& Connection::database()
{
    if (!m_db)
        m_db = store::Database::open(m_settings);
    return *m_db;
}

void CommandRecordset::Close()
{
    m_open = false;
    m_fields.clear();
    core::wipe(m_rows);
}

void CommandRecordset::fill(QStringList fields, std::vector<std::vector<store::Value>> rows)
{
    m_fields = std::move(fields);
    m_rows = std::move(rows);
    m_open = true;
}

int CommandRecordset::fieldIndex(const QString& name) const
{
    const int i = int(m_fields.indexOf(name));
    if (i < 0)
        throw core::Error(QStringLiteral("The report's rows have no field named \"%1\".").arg(name),
                          core::Error::Kind::BadInput);
    return i;
}

store::Value CommandRecordset::value(int row, int field) const
{
    if (!m_open)
        throw core::Error(QStringLiteral("The report's record set is closed."), core::Error::Kind::NoRecord);
    if (row < 0 || row >= RecordCount() || field < 0 || field >= int(m_fields.size()))
        throw core::Error(QStringLiteral("The report's record set has no such row or field."),
                          core::Error::Kind::NoRecord);
    return m_rows[size_t(row)][size_t(field)];
}

Command& DataEnv::CommandList::Item(int index)
{
    // as_const selects the const overload; without it this would call itself forever. Casting
    // const away is sound because this object is not const.
    return const_cast<Command&>(std::as_const(*this).Item(index));
}

const Command& DataEnv::CommandList::Item(int index) const
{
    if (index < 1 || index > Count())
        throw core::Error(QStringLiteral("The report has no command number %1.").arg(index),
                          core::Error::Kind::BadInput);
    return m_items[size_t(index - 1)];
}

DataEnv::DataEnv(store::ConnectionSettings settings) : Connection1(std::move(settings))
{
    Command c;
    c.Name = QStringLiteral("Command1");
    c.CommandType = adCmdText;
    c.CommandText = QString::fromLatin1(store::SelectInfo);
    m_commands.m_items.push_back(std::move(c));
}

// Members go in reverse order of declaration, so m_statement is destroyed before Connection1,
// whose database it was prepared on.
DataEnv::~DataEnv()
{
    rsCommand1.Close(); // wipes the rows
}

void DataEnv::Command1()
{
    // Closed before anything can throw, so a failed run never leaves the previous rows on show.
    rsCommand1.Close();
    const Command& command = m_commands.Item(1);
    if (command.CommandType != adCmdText)
        throw core::Error(QStringLiteral("The report's command can only run a text command."),
                          core::Error::Kind::BadInput);

    store::Database& db = Connection1.database();
    const QByteArray text = command.CommandText.toUtf8();
    if (!m_statement || text != m_statementText) {
        // Emptied first: if preparing the new text throws, the null pointer makes the next call
        // prepare again, whatever m_statementText still holds.
        m_statement.reset();
        m_statement = std::make_unique<store::Statement>(db, text.constData());
        m_statementText = text;
    }
    store::Statement& st = *m_statement;
    st.reset();

    const int expected = st.parameterCount();
    if (expected != int(command.Parameters.size()))
        throw core::Error(QStringLiteral("The report's command needs %1 values but was given %2.")
                              .arg(expected)
                              .arg(command.Parameters.size()),
                          core::Error::Kind::BadInput);
    // Values go by position, not by Parameter::Name: Parameters[0] is bound to place 1.
    for (int i = 0; i < expected; ++i)
        st.bind(i + 1, command.Parameters[i].Value);

    // The command's own timeout counts here, not Connection1's; 30 seconds become 30000.
    db.setBusyTimeout(command.CommandTimeout * 1000);
    const int columns = st.columnCount();
    QStringList fields;
    for (int c = 0; c < columns; ++c)
        fields.append(st.columnName(c));

    // Collected locally, so rsCommand1 opens only on a complete result and not on the rows read
    // before a failure.
    std::vector<std::vector<store::Value>> rows;
    try {
        while (st.step()) {
            std::vector<store::Value> row;
            row.reserve(size_t(columns));
            for (int c = 0; c < columns; ++c)
                row.push_back(st.text(c));
            rows.push_back(std::move(row));
        }
    } catch (...) {
        // A statement that failed (a changed schema, a lost file) is prepared afresh next time.
        m_statement.reset();
        m_statementText.clear();
        throw;
    }
    st.reset(); // drops the bound texts and ends the read
    rsCommand1.fill(std::move(fields), std::move(rows));
}

} // namespace report
