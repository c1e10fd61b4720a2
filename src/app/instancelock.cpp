// SPDX-License-Identifier: GPL-3.0-or-later
#include "instancelock.h"

#include "core/error.h"
#include "store/filesystem.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

// Holds an flock on a file beside the settings for as long as the object lives. acquire() makes
// the folder, opens and checks the file, then tries the lock without waiting; each failure leaves
// a text in m_error, and only success stores the descriptor. Closing that descriptor here releases
// the lock, while the file itself stays on disk.
InstanceLock::~InstanceLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Only the last suffix is replaced: "my.vault.json" gives "my.vault.lock".
QString InstanceLock::lockPath(const QString& settingsPath)
{
    const QFileInfo settings(settingsPath);
    return settings.absolutePath() + QLatin1Char('/') + settings.completeBaseName() + QStringLiteral(".lock");
}

bool InstanceLock::acquire(const QString& settingsPath)
{
    const QString path = lockPath(settingsPath);
    try {
        store::makePrivateDir(QFileInfo(path).absolutePath());
    } catch (const core::Error& e) {
        m_error = e.text();
        return false;
    }
    // Never through a link another program put there; the file holds nothing, only the lock.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_error = QStringLiteral("Tresk cannot use its lock file %1: %2")
                      .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st {};
    // The check is made on the open descriptor, so it concerns the very file that will be locked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        m_error = QStringLiteral("Tresk cannot use its lock file %1: it is not a file of yours.").arg(path);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close() may change errno, so it is saved first for the test and the message.
        const int error = errno;
        ::close(fd);
        // Only EWOULDBLOCK means that the lock is held; a second acquire() of the same path in
        // this process meets it too, since flock belongs to each open() separately.
        m_elsewhere = error == EWOULDBLOCK;
        m_error =
            m_elsewhere
                ? QStringLiteral("Tresk is already running for this vault (%1). Use the Tresk window that "
                                 "is open, or quit it before starting Tresk again.")
                      .arg(QFileInfo(settingsPath).absoluteFilePath())
                : QStringLiteral("Tresk cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    m_fd = fd;
    return true;
}

} // namespace app
