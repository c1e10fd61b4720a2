// SPDX-License-Identifier: GPL-3.0-or-later
#include "grants.h"

#include "store/database.h"

#include <QDateTime>
#include <QHash>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

namespace approval {

namespace {

// Keeps lasting permissions as rows of door, executable path and file digest, and answers whether
// a peer matches one. allowAlways() and isAlwaysAllowed() both take the digest from
// executableDigest(), so a rebuilt program no longer matches its old row. The table is created by
// the first allowAlways(); the other database functions ask hasTable() first, since SQLite cannot
// prepare a statement on a missing table.
bool hasTable(store::Database& db)
{
    store::Statement st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'AccessGrant'");
    return st.step();
}

// Key of the digest cache: device and inode name the file, while size and modification time tell a
// rewritten file from the one hashed before.
struct FileId {
    dev_t dev;
    ino_t ino;
    off_t size;
    qint64 mtime;
    bool operator==(const FileId& o) const
    {
        return std::tie(dev, ino, size, mtime) == std::tie(o.dev, o.ino, o.size, o.mtime);
    }
};

size_t qHash(const FileId& f, size_t seed = 0)
{
    return ::qHashMulti(seed, quint64(f.dev), quint64(f.ino), qint64(f.size), f.mtime);
}

} // namespace

QByteArray executableDigest(const Peer& peer)
{
    if (!peer.known || peer.pid <= 0)
        return {};
    const QByteArray link = "/proc/" + QByteArray::number(peer.pid) + "/exe";
    // fstat() and read() share this descriptor, so the cache key and the hashed bytes belong to
    // the same file even if the process exits meanwhile.
    const int fd = ::open(link.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    // A browser is a few hundred MB: hashed once per file, not once per question.
    static QHash<FileId, QByteArray> seen;
    // The modification time becomes one count of nanoseconds: 5 s and 20 ns give 5000000020.
    const FileId id{st.st_dev, st.st_ino, st.st_size, qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    if (const auto it = seen.constFind(id); it != seen.constEnd()) {
        ::close(fd);
        return *it;
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    ssize_t n = 0;
    while ((n = ::read(fd, chunk.data(), size_t(chunk.size()))) > 0)
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(chunk.constData()), quint64(n));
    ::close(fd);
    // After a read error the hash covers only part of the file, so it is neither returned nor
    // cached.
    if (n < 0)
        return {};
    QByteArray digest(crypto_hash_sha256_BYTES, Qt::Uninitialized);
    crypto_hash_sha256_final(&state, reinterpret_cast<unsigned char*>(digest.data()));
    seen.insert(id, digest);
    return digest;
}

bool isAlwaysAllowed(store::Database& db, const QString& door, const Peer& peer)
{
    // These cheap tests come first, so no program is hashed for a vault without a grants table.
    if (peer.executable.isEmpty() || !hasTable(db))
        return false;
    const QByteArray digest = executableDigest(peer);
    if (digest.isEmpty())
        return false;
    store::Statement st(db, "SELECT 1 FROM AccessGrant WHERE Door = ? AND Executable = ? AND Sha256 = ?");
    st.bind(1, store::Value(door));
    st.bind(2, store::Value(peer.executable));
    st.bindBlob(3, digest);
    return st.step();
}

bool allowAlways(store::Database& db, const QString& door, const Peer& peer)
{
    const QByteArray digest = executableDigest(peer);
    if (peer.executable.isEmpty() || digest.isEmpty())
        return false;
    store::Transaction tx(db);
    db.exec("CREATE TABLE IF NOT EXISTS AccessGrant (Door TEXT NOT NULL, Executable TEXT NOT NULL, "
            "Sha256 BLOB NOT NULL, Created INTEGER NOT NULL, UNIQUE (Door, Executable, Sha256))");
    // Allowing the same file twice meets the UNIQUE rule: the first row and its Created time stay,
    // and the result is still true.
    store::Statement st(db,
                        "INSERT OR IGNORE INTO AccessGrant (Door, Executable, Sha256, Created) VALUES (?, ?, ?, ?)");
    st.bind(1, store::Value(door));
    st.bind(2, store::Value(peer.executable));
    st.bindBlob(3, digest);
    st.bind(4, QDateTime::currentMSecsSinceEpoch());
    st.step();
    tx.commit();
    return true;
}

std::vector<Grant> listGrants(store::Database& db)
{
    std::vector<Grant> out;
    if (!hasTable(db))
        return out;
    store::Statement st(db, "SELECT Door, Executable, Sha256, Created FROM AccessGrant ORDER BY Created, Door");
    while (st.step())
        out.push_back(Grant{st.text(0).value_or(QString()), st.text(1).value_or(QString()), st.blob(2), st.integer(3)});
    return out;
}

// The digest is left out of the match, so a program allowed in three builds loses all three rows
// at once.
bool forgetGrant(store::Database& db, const QString& door, const QString& executable)
{
    if (!hasTable(db))
        return false;
    store::Statement st(db, "DELETE FROM AccessGrant WHERE Door = ? AND Executable = ?");
    st.bind(1, store::Value(door));
    st.bind(2, store::Value(executable));
    st.step();
    // changes() counts the rows of the latest INSERT, UPDATE or DELETE on this connection, so it
    // must be read before any other write.
    store::Statement changed(db, "SELECT changes()");
    return changed.step() && changed.integer(0) > 0;
}

} // namespace approval
