// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// import and export with --format kdbx: the KeePass file itself, its password read after the
// program password, an optional key file.

#include "cli/commands/common.h"

#include <QByteArray>

#include <optional>

namespace kdbx {
struct File;
}

namespace cli {

inline constexpr char KdbxFormat[] = "kdbx";

// The options the two commands (and kdbx link) add for it.
void addKdbxOptions(QCommandLineParser& parser, bool forExport);
int importKdbx(Context& ctx, const QString& file);
int exportKdbx(Context& ctx);
// The cipher and key derivation --cipher, --kdf, --kdf-memory and --kdf-iterations ask for.
kdbx::File kdbxExportSettings(Context& ctx);
// The key of --key-file, or nothing without it; `mayCreate` makes a new key file where none is.
std::optional<QByteArray> kdbxKeyFile(Context& ctx, bool mayCreate);

} // namespace cli
