// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "store/filesystem.h"

// The settings files' seam over the simulated drive (simdisk.h): each call is a step at which the
// power may go, then happens on the real files. Real syncs are left out: what is durable is what
// the model says.
class SimFileSystem : public store::FileSystem {
public:
    // A drive that lies: syncs report success and make nothing durable. For proving that the
    // power-cut test catches settings written without them.
    bool skipSyncs = false;

    int writeNew(const QString& path, const QByteArray& bytes) override;
    int sync(const QString& path) override;
    int rename(const QString& from, const QString& to) override;
    int link(const QString& from, const QString& to) override;
    int remove(const QString& path) override;
    int syncFolder(const QString& dir) override;
};
