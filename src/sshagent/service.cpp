// SPDX-License-Identifier: GPL-3.0-or-later
#include "service.h"

#include "confirmwindow.h"
#include "vaultkeys.h"

#include "core/error.h"
#include "store/database.h"

#include <QApplication>
#include <QFileInfo>

#include <sys/stat.h>

namespace sshagent {

namespace {

// The keys of the vault behind `connection`, and a look again from the agent's thread that reads
// them only when the file changed (another program wrote it).
std::vector<Key> readKeys(const store::ConnectionSettings& connection)
{
    auto db = store::Database::open(connection);
    return vaultKeys(*db);
}

struct FileStamp {
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileStamp& o) const
    {
        return inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec
               && modified.tv_nsec == o.modified.tv_nsec;
    }
};

FileStamp stampOf(const QString& path)
{
    // Every commit writes the database file itself (a rollback journal, never WAL).
    struct stat st {};
    FileStamp s;
    if (stat(QFile::encodeName(path).constData(), &st) == 0) {
        s.inode = st.st_ino;
        s.size = st.st_size;
        s.modified = st.st_mtim;
    }
    return s;
}

} // namespace

Service::Service(Program program, QObject* parent) : QObject(parent), m_program(std::move(program)), m_agent(*this) {}

Service::~Service()
{
    for (auto& waiter : std::exchange(m_unlockWaiters, {}))
        waiter(false);
}

bool Service::start()
{
    const int inherited = Agent::inheritedSocket();
    if (inherited >= 0)
        return m_agent.adopt(inherited);
    return m_agent.listen(socketPath());
}

void Service::locked()
{
    m_agent.lockedDown();
}

void Service::unlocked()
{
    const std::optional<store::ConnectionSettings> connection = m_program.connection ? m_program.connection()
                                                                                     : std::nullopt;
    if (!connection)
        return;
    std::vector<Key> keys;
    try {
        keys = readKeys(*connection);
    } catch (const core::Error&) {
        // A vault without the extras table (or unreadable now) serves no keys of its own.
    }
    auto stamp = std::make_shared<FileStamp>(stampOf(connection->databaseFile));
    store::ConnectionSettings settings = *connection;
    m_agent.unlocked(std::move(keys), [settings, stamp]() -> std::optional<std::vector<Key>> {
        const FileStamp now = stampOf(settings.databaseFile);
        if (now == *stamp)
            return std::nullopt;
        *stamp = now;
        return readKeys(settings);
    });
    for (auto& waiter : std::exchange(m_unlockWaiters, {}))
        waiter(true);
}

// Everything below is called on the agent's thread and goes on on the program's own.

void Service::askForPassword()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_program.askForPassword)
                m_program.askForPassword();
        },
        Qt::QueuedConnection);
}

void Service::confirm(const Confirmation& question, std::function<void(bool)> answer)
{
    QMetaObject::invokeMethod(
        this,
        [question, answer = std::move(answer)]() mutable {
            auto* window = new ConfirmWindow(question, std::move(answer));
            window->show();
            window->raise();
            window->activateWindow();
        },
        Qt::QueuedConnection);
}

void Service::lockRequested()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_program.lock)
                m_program.lock();
        },
        Qt::QueuedConnection);
}

// ssh-add -X does not take Tresk's program password through the socket (a way round the password
// box's limit on tries); it brings the box up and succeeds once the person has unlocked there.
void Service::unlockRequested(std::string passphrase, std::function<void(bool)> answer)
{
    wipeBytes(passphrase);
    QMetaObject::invokeMethod(
        this,
        [this, answer = std::move(answer)]() mutable {
            if (m_program.connection && m_program.connection()) {
                answer(true);
                return;
            }
            m_unlockWaiters.push_back(std::move(answer));
            if (m_program.askForPassword)
                m_program.askForPassword();
        },
        Qt::QueuedConnection);
}

} // namespace sshagent
