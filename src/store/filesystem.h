// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

namespace store {

// Every file the programs write themselves (settings, .stignore, a backup's copies, an export), the deletion
// of a merged conflict copy, and every folder sync go through here, so that a test can put a
// simulated drive in its place and cut the power at each step.
// Each call returns 0 or an errno value.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Creates `path` with mode 0600 (refusing an existing file) and writes `bytes`; nothing is synced.
    virtual int writeNew(const QString& path, const QByteArray& bytes) = 0;
    // Makes the file's contents durable.
    virtual int sync(const QString& path) = 0;
    // Replaces `to` by `from` in one step.
    virtual int rename(const QString& from, const QString& to) = 0;
    // Gives the file `from` the second name `to`, never replacing a file there (EEXIST).
    virtual int link(const QString& from, const QString& to) = 0;
    // A missing file is no error.
    virtual int remove(const QString& path) = 0;
    // Makes the names in the folder durable (a rename or a removal survives a crash after it).
    virtual int syncFolder(const QString& dir) = 0;

    static FileSystem& current();
    // Tests only: puts `fs` in place (nullptr: the real one again); returns what was there.
    static FileSystem* replace(FileSystem* fs);
};

// Replaces `path` as a whole: a new file beside it, synced, renamed over it, its folder synced.
// After a crash at any moment the file is the old one or the new one, never a mix. Returns 0 or
// an errno value; leaves no new file behind on failure.
int writeFileAtomically(const QString& path, const QByteArray& bytes);

// Creates a folder (and its parents) with mode 0700 whatever the umask; throws core::Error.
void makePrivateDir(const QString& path);
// fsync of a folder, so that a rename inside it survives a crash.
void syncDir(const QString& path);

} // namespace store
