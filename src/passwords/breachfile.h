// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace passwords {

using Sha1 = std::array<unsigned char, 20>;

// SHA-1 of the password's UTF-8, the form the pwned-passwords list is published in.
Sha1 sha1Of(const QString& password);

// An offline pwned-passwords file in its SHA-1 form: one "HASH:COUNT" a line, 40 hex digits.
// A file ordered by hash is searched on disk (seek and read, a few dozen reads a password); any
// other order (the "ordered by prevalence" form) is read once from start to end.
class BreachFile {
public:
    using Progress = std::function<void(quint64 done, quint64 total)>;

    // Opens the file and tells its order from its head and a few dozen lines spread over it
    // (a file of a few MiB is checked whole). Throws core::Error naming the file, and the line
    // for a malformed one.
    explicit BreachFile(const QString& path);
    ~BreachFile();
    BreachFile(const BreachFile&) = delete;
    BreachFile& operator=(const BreachFile&) = delete;

    bool orderedByHash() const { return m_ordered; }
    quint64 size() const { return m_size; }

    // How often each hash is in the list (0 when it is not): a binary search each when the
    // file is ordered by hash, otherwise (or when a search meets a line out of order) one
    // linear read reporting progress.
    std::vector<quint64> counts(const std::vector<Sha1>& hashes, const Progress& progress = {});
    // One binary search; only for a file ordered by hash. A line found out of order on the way
    // is an error, never a silent miss (counts() reads the file whole instead).
    quint64 find(const Sha1& hash);
    // One linear read of the whole file, whatever its order.
    std::vector<quint64> scan(const std::vector<Sha1>& hashes, const Progress& progress = {});

private:
    struct Line;
    size_t readAt(quint64 offset, char* buffer, size_t length);
    bool lineAt(quint64 from, Line& line, bool* inOrder = nullptr);
    std::optional<quint64> search(const Sha1& hash); // nothing when the file proves out of order
    [[noreturn]] void malformed(quint64 offset, const char* reason);
    void detectOrder();

    QString m_path;
    int m_fd = -1;
    quint64 m_size = 0;
    bool m_ordered = false;
};

} // namespace passwords
