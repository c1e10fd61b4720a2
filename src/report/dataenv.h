// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "store/database.h"
#include "store/record.h"
#include "store/settings.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace report {

inline constexpr int adCmdText = 1;
inline constexpr int adStateClosed = 0;
inline constexpr int adStateOpen = 1;

// The report's own connection to the vault; it opens on first use and then stays open.
class Connection {
public:
    explicit Connection(store::ConnectionSettings settings) : m_settings(std::move(settings)) {}

    QString Name = QStringLiteral("Connection1");
    int ConnectionTimeout = 15; // seconds; a local file opens at once or fails at once
    int CommandTimeout = 30;    // seconds a command waits for another writer's lock

    const store::ConnectionSettings& settings() const { return m_settings; }
    bool isOpen() const { return bool(m_db); }
    // Opens the connection if it is not open yet. Throws core::Error and stays closed on failure,
    // so that a later call tries again.
    store::Database& database();

private:
    store::ConnectionSettings m_settings;
    std::unique_ptr<store::Database> m_db;
};

struct Parameter {
    QString Name;
    store::Value Value; // bound as text; std::nullopt binds NULL
};

// A text command on Connection1. Its parameters are always bound, never pasted into the text.
class Command {
public:
    QString Name;
    int CommandType = adCmdText;
    QString CommandText;
    int CommandTimeout = 30; // seconds
    QList<Parameter> Parameters;
};

// Rows a command delivered: read once, in the order the database gave them.
class CommandRecordset {
public:
    int State() const { return m_open ? adStateOpen : adStateClosed; }
    void Close();

    // Field names as the command's selection names them.
    const QStringList& fieldNames() const { return m_fields; }
    // Throws core::Error for a name the selection does not have.
    int fieldIndex(const QString& name) const;
    int RecordCount() const { return int(m_rows.size()); }
    // Throws core::Error when the set is closed or the row or field is out of range.
    store::Value value(int row, int field) const;

private:
    friend class DataEnv;
    void fill(QStringList fields, std::vector<std::vector<store::Value>> rows);

    bool m_open = false;
    QStringList m_fields;
    std::vector<std::vector<store::Value>> m_rows;
};

// The data environment of the report: one connection, one command, and that command's rows.
class DataEnv {
public:
    class CommandList {
    public:
        int Count() const { return int(m_items.size()); }
        // One-based, like the collection the report expects; throws core::Error out of range.
        Command& Item(int index);
        const Command& Item(int index) const;

    private:
        friend class DataEnv;
        std::vector<Command> m_items;
    };

    explicit DataEnv(store::ConnectionSettings settings);
    ~DataEnv();
    DataEnv(const DataEnv&) = delete;
    DataEnv& operator=(const DataEnv&) = delete;

    Connection Connection1;
    CommandRecordset rsCommand1;

    CommandList& Commands() { return m_commands; }
    const CommandList& Commands() const { return m_commands; }

    // Runs Command1 with its text and parameters as they stand now and opens rsCommand1 on the
    // rows. Throws core::Error; rsCommand1 stays closed then.
    void Command1();

private:
    CommandList m_commands;
    // Prepared once per command text: the preview runs the same text each time.
    std::unique_ptr<store::Statement> m_statement;
    QByteArray m_statementText;
};

} // namespace report
