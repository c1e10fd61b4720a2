// SPDX-License-Identifier: GPL-3.0-or-later
#include "breachfile.h"

#include "core/regularfile.h"

#include "core/error.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace passwords {

using core::Error;

namespace {

// Looks up SHA-1 hashes in a large text file of hashes and counts without loading it into memory.
// Opening the file takes its size once and lets detectOrder set m_ordered, which decides the way
// counts goes. An ordered file is searched by halving a range of byte offsets, with lineAt turning
// an offset into the next whole line; any other is read through by scan. A search that meets lines
// out of order gives no result, and counts then clears m_ordered and starts again with scan. Reads
// name their own offset through readAt, so no file position is shared between them.
constexpr size_t MaxLine = 256;              // far longer than any well-formed line
constexpr quint64 CheckWholeBelow = 4 << 20; // files this small are checked line by line
constexpr size_t HeadBytes = 64 << 10;
constexpr int Probes = 64;
constexpr size_t ScanChunk = 4 << 20;

// Gives the value of a hexadecimal digit, or -1 for any other byte. The index must be cast to
// unsigned char first, because a plain char can be negative.
const std::array<signed char, 256>& hexTable()
{
    static const std::array<signed char, 256> t = [] {
        std::array<signed char, 256> a{};
        a.fill(-1);
        for (int c = 0; c < 10; ++c)
            a['0' + c] = static_cast<signed char>(c);
        for (int c = 0; c < 6; ++c) {
            a['A' + c] = static_cast<signed char>(10 + c);
            a['a' + c] = static_cast<signed char>(10 + c);
        }
        return a;
    }();
    return t;
}

// Parses one line without its line break; the reason it is malformed, or nullptr.
const char* parseLine(const char* p, size_t n, Sha1& hash, quint64& count)
{
    // Lines ended by CR LF still carry the CR here. Callers go on using the full length to find
    // the next line.
    if (n > 0 && p[n - 1] == '\r')
        --n;
    const auto& hex = hexTable();
    size_t digits = 0;
    while (digits < n && hex[static_cast<unsigned char>(p[digits])] >= 0)
        ++digits;
    if (digits == 32 && digits < n && p[digits] == ':')
        return "this looks like the NTLM form of the list; Tresk reads the SHA-1 form (40 hexadecimal digits a hash)";
    // The shortest valid line has 42 characters: 40 digits, the colon and one digit of count.
    // Exactly 40 leading hexadecimal digits also means that the lookups below never meet a -1.
    if (digits != 40 || n < 42 || p[40] != ':')
        return "a line must be 40 hexadecimal digits, a colon and a count";
    for (size_t i = 0; i < 20; ++i)
        hash[i] = static_cast<unsigned char>(hex[static_cast<unsigned char>(p[2 * i])] << 4
                                             | hex[static_cast<unsigned char>(p[2 * i + 1])]);
    count = 0;
    for (size_t i = 41; i < n; ++i) {
        // The subtraction is unsigned, so characters below '0' wrap round to huge values and the
        // one test against 9 catches both sides.
        const unsigned d = static_cast<unsigned char>(p[i]) - unsigned('0');
        if (d > 9)
            return "the count after the colon is not a whole number";
        // Tested before multiplying, so that count never wraps. With count at 1844674407370955161
        // a further 5 still fits, being the largest quint64, while a 6 is refused.
        if (count > (std::numeric_limits<quint64>::max() - d) / 10)
            return "the count after the colon is too large";
        count = count * 10 + d;
    }
    return nullptr;
}

// The first eight bytes in the machine's own byte order. That is good enough as a key for the hash
// table in scan, but says nothing about which hash comes first.
quint64 prefix(const Sha1& h)
{
    quint64 v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
}

} // namespace

Sha1 sha1Of(const QString& password)
{
    QByteArray utf8 = password.toUtf8();
    const QByteArray digest = QCryptographicHash::hash(utf8, QCryptographicHash::Sha1);
    std::fill(utf8.begin(), utf8.end(), '\0');
    Sha1 out;
    std::memcpy(out.data(), digest.constData(), out.size());
    return out;
}

struct BreachFile::Line {
    quint64 start = 0;
    quint64 next = 0; // where the following line starts
    Sha1 hash{};
    quint64 count = 0;
};

BreachFile::BreachFile(const QString& path) : m_path(QDir::toNativeSeparators(path))
{
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: a FIFO in its place must not hang the open.
    m_fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (m_fd < 0) {
        // Kept at once, since building the message may change errno before the error's kind is
        // chosen.
        const int e = errno;
        throw Error(QStringLiteral("The breach file \"%1\" cannot be opened: %2.")
                        .arg(m_path, QString::fromLocal8Bit(strerror(e))),
                    e == ENOENT ? Error::Kind::NotFound : Error::Kind::General);
    }
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(m_fd);
        throw Error(
            QStringLiteral("The breach file \"%1\" is %2, not an ordinary file; Tresk reads only ordinary files.")
                .arg(m_path, core::fileKind(st.st_mode)),
            Error::Kind::BadInput);
    }
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    m_size = quint64(st.st_size);
    if (m_size == 0) {
        ::close(m_fd);
        throw Error(QStringLiteral("The breach file \"%1\" is empty.").arg(m_path), Error::Kind::BadInput);
    }
    ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_RANDOM);
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here, as on the earlier failures, before the error goes on.
    try {
        detectOrder();
    } catch (...) {
        ::close(m_fd);
        throw;
    }
}

BreachFile::~BreachFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// Repeats short reads until the buffer is full or the size taken at opening is reached. A smaller
// result therefore means the end of the file.
size_t BreachFile::readAt(quint64 offset, char* buffer, size_t length)
{
    size_t done = 0;
    while (done < length && offset + done < m_size) {
        const ssize_t n = ::pread(m_fd, buffer + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Error(QStringLiteral("The breach file \"%1\" cannot be read: %2.")
                            .arg(m_path, QString::fromLocal8Bit(strerror(errno))));
        // The file has become shorter since it was opened; without this the loop would never end.
        if (n == 0)
            break;
        done += size_t(n);
    }
    return done;
}

void BreachFile::malformed(quint64 offset, const char* reason)
{
    // Only on this path is the line number worth counting the line breaks before it.
    quint64 line = 1;
    std::vector<char> buf(ScanChunk);
    for (quint64 at = 0; at < offset;) {
        const size_t n = readAt(at, buf.data(), size_t(std::min<quint64>(buf.size(), offset - at)));
        if (n == 0)
            break;
        line += quint64(std::count(buf.data(), buf.data() + n, '\n'));
        at += n;
    }
    throw Error(QStringLiteral("The breach file \"%1\", line %2: %3.").arg(m_path).arg(line).arg(QLatin1String(reason)),
                Error::Kind::BadInput);
}

// The first line that starts at or after `from`; false when none does. One read, which also
// holds the lines on either side: `inOrder` tells whether those three are in order, so that a
// stray line where a search looks is seen, not trusted.
bool BreachFile::lineAt(quint64 from, Line& line, bool* inOrder)
{
    if (from >= m_size)
        return false;
    // 770 bytes: 257 before `from`, then up to 256 to reach the next line's start, then 257 for
    // that line and its break. The following line is compared only if it fits in what is left.
    char buf[3 * MaxLine + 2];
    // Starts early to catch the line before as well. For an offset of 1000 the buffer begins at
    // 743 and `from` lies at index 257; up to offset 257 it begins at the start of the file.
    const quint64 base = from > MaxLine + 1 ? from - MaxLine - 1 : 0;
    const size_t n = readAt(base, buf, sizeof buf);
    const size_t rel = size_t(from - base); // `from` inside the buffer
    size_t s = 0;
    // Offset 0 starts a line by definition. Elsewhere the hunt begins one byte early, so that a
    // line starting exactly at `from` is found and not skipped.
    if (from > 0) {
        // A line starts where the byte before it is a line break.
        const char* nl = static_cast<const char*>(
            std::memchr(buf + rel - 1, '\n', std::min(n - (rel - 1), MaxLine + 1)));
        if (!nl) {
            if (base + n >= m_size)
                return false;
            malformed(from, "the line is far too long");
        }
        s = size_t(nl - buf) + 1;
    }
    // The break just found was the file's last byte, so no line follows it.
    if (base + s >= m_size)
        return false;
    const char* nl = static_cast<const char*>(std::memchr(buf + s, '\n', n - s));
    // A missing break is accepted only where the buffer reaches the end of the file, since the
    // last line may lack one.
    if (!nl && base + n < m_size)
        malformed(base + s, "the line is far too long");
    const size_t len = nl ? size_t(nl - buf) - s : n - s;
    if (const char* why = parseLine(buf + s, len, line.hash, line.count))
        malformed(base + s, why);
    line.start = base + s;
    // For a last line without a break this equals the file's size, which lets a search end there.
    line.next = line.start + len + (nl ? 1 : 0);
    if (!inOrder)
        return true;

    *inOrder = true;
    Sha1 other;
    quint64 count;
    if (s > 0) {
        // The line before: from after the line break before it, if the buffer holds it whole.
        size_t p = s - 1;
        while (p > 0 && buf[p - 1] != '\n')
            --p;
        // If the walk back stopped at the buffer's edge in mid-file, the line may be cut and is
        // not compared. A neighbour that does not parse is passed over, and equal hashes count as
        // in order.
        if ((p > 0 || base == 0) && !parseLine(buf + p, s - 1 - p, other, count) && other > line.hash)
            *inOrder = false;
    }
    if (nl) {
        const size_t q = size_t(nl - buf) + 1;
        const char* nl2 = static_cast<const char*>(std::memchr(buf + q, '\n', n - q));
        if ((nl2 || base + n >= m_size) && q < n
            && !parseLine(buf + q, nl2 ? size_t(nl2 - buf) - q : n - q, other, count) && other < line.hash)
            *inOrder = false;
    }
    return true;
}

void BreachFile::detectOrder()
{
    // Ordered until shown otherwise; a single hash smaller than the one seen before it settles the
    // matter for good.
    m_ordered = true;
    Sha1 last{};
    bool any = false;
    const auto seen = [&](const Sha1& h) {
        if (any && h < last)
            m_ordered = false;
        last = h;
        any = true;
    };

    // The head (or the whole of a small file), line by line with line numbers.
    const quint64 headSize = m_size <= CheckWholeBelow ? m_size : HeadBytes;
    std::vector<char> head(headSize);
    const size_t got = readAt(0, head.data(), head.size());
    quint64 lineNo = 1;
    size_t at = 0;
    while (at < got && m_ordered) {
        const char* nl = static_cast<const char*>(std::memchr(head.data() + at, '\n', got - at));
        // If the head is the whole file instead, its last line is parsed even without a line
        // break.
        if (!nl && got < m_size)
            break; // the head ends inside a line
        const size_t len = nl ? size_t(nl - head.data()) - at : got - at;
        Sha1 h;
        quint64 count;
        if (const char* why = parseLine(head.data() + at, len, h, count))
            throw Error(
                QStringLiteral("The breach file \"%1\", line %2: %3.").arg(m_path).arg(lineNo).arg(QLatin1String(why)),
                Error::Kind::BadInput);
        seen(h);
        at += len + 1;
        ++lineNo;
    }
    // Either one line out of order has decided it, or the whole file has been read and nothing is
    // left to sample.
    if (!m_ordered || headSize == m_size)
        return;

    // Lines spread over the rest of the file must keep ascending too.
    for (int i = 1; i <= Probes && m_ordered; ++i) {
        Line l;
        // The last probe would fall at the very end, where no line starts, so it steps back by 256
        // bytes. In a file of 64 MiB the probes lie 1 MiB apart and the last is at 67108608.
        const quint64 from = std::max<quint64>(HeadBytes, m_size / Probes * quint64(i) - (i == Probes ? MaxLine : 0));
        bool inOrder = true;
        if (lineAt(from, l, &inOrder)) {
            // `last` still holds the hash from the head or the probe before, so each sample is
            // also compared across the gap.
            seen(l.hash);
            m_ordered = m_ordered && inOrder;
        }
    }
}

std::optional<quint64> BreachFile::search(const Sha1& target)
{
    quint64 lo = 0, hi = m_size; // the line sought, if there, starts in [lo, hi)
    // The hashes of the lines that bound the range so far. In an ordered file every line found
    // must lie between them, so one outside proves the file out of order.
    Sha1 low{}, high;
    high.fill(0xFF);
    while (lo < hi) {
        const quint64 mid = lo + (hi - lo) / 2;
        Line l;
        bool inOrder = true;
        // No line starts between mid and hi, so the upper half can go. With three lines of 43
        // bytes and the first one sought, mid runs 64, 32, 16, 8 and so on down to 0, where that
        // line is found at last.
        if (!lineAt(mid, l, &inOrder) || l.start >= hi) {
            hi = mid;
            continue;
        }
        if (!inOrder || l.hash < low || l.hash > high)
            return std::nullopt;
        if (l.hash == target)
            return l.count;
        if (l.hash < target) {
            lo = l.next;
            low = l.hash;
        } else {
            // Using mid and not the line's start is enough, because no line starts between the
            // two.
            hi = mid;
            high = l.hash;
        }
    }
    return 0;
}

quint64 BreachFile::find(const Sha1& target)
{
    // This tests whether there is an answer, not its value: a count of 0 is a valid result for a
    // hash that is not listed.
    if (const auto count = search(target))
        return *count;
    throw Error(QStringLiteral("The breach file \"%1\" is not ordered by hash throughout.").arg(m_path),
                Error::Kind::BadInput);
}

std::vector<quint64> BreachFile::scan(const std::vector<Sha1>& hashes, const Progress& progress)
{
    std::vector<quint64> counts(hashes.size(), 0);
    // A multimap, because the same hash may be asked for several times, as with reused passwords,
    // and each place in the result needs its count.
    std::unordered_multimap<quint64, size_t> wanted;
    for (size_t i = 0; i < hashes.size(); ++i)
        wanted.emplace(prefix(hashes[i]), i);

    ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The extra room takes the unfinished line carried over from the last chunk, in front of the
    // next full chunk.
    std::vector<char> buf(ScanChunk + MaxLine);
    size_t carry = 0; // bytes of an unfinished line at the buffer's start
    quint64 offset = 0, lineNo = 1;
    if (progress)
        progress(0, m_size);
    while (offset < m_size) {
        const size_t n = readAt(offset, buf.data() + carry, ScanChunk);
        if (n == 0)
            break;
        offset += n;
        const size_t end = carry + n;
        const bool last = offset >= m_size;
        size_t at = 0;
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(buf.data() + at, '\n', end - at));
            // Without a break the rest waits for the next chunk, except at the end of the file,
            // where it is the last line.
            if (!nl && !(last && at < end))
                break;
            const size_t len = nl ? size_t(nl - buf.data()) - at : end - at;
            Sha1 h;
            quint64 count;
            if (const char* why = parseLine(buf.data() + at, len, h, count))
                throw Error(QStringLiteral("The breach file \"%1\", line %2: %3.")
                                .arg(m_path)
                                .arg(lineNo)
                                .arg(QLatin1String(why)),
                            Error::Kind::BadInput);
            // Different hashes can share their first eight bytes, so the whole hash is compared
            // before a count is taken. If the file lists a hash twice, the later line's count
            // stays.
            const auto range = wanted.equal_range(prefix(h));
            for (auto it = range.first; it != range.second; ++it)
                if (hashes[it->second] == h)
                    counts[it->second] = count;
            ++lineNo;
            at += len + 1;
            // After a last line without a break, `at` is one past the end, and end - at would wrap
            // round to a huge length in the next memchr.
            if (at >= end)
                break;
        }
        carry = at < end ? end - at : 0;
        // Must come before the next read, which writes a full chunk behind the carried bytes and
        // would overrun the buffer if they were more than 256.
        if (carry > MaxLine)
            throw Error(
                QStringLiteral("The breach file \"%1\", line %2: the line is far too long.").arg(m_path).arg(lineNo),
                Error::Kind::BadInput);
        // memmove and not memcpy, since the two ranges can overlap.
        if (carry)
            std::memmove(buf.data(), buf.data() + at, carry);
        if (progress)
            progress(offset, m_size);
    }
    ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_RANDOM);
    return counts;
}

std::vector<quint64> BreachFile::counts(const std::vector<Sha1>& hashes, const Progress& progress)
{
    std::vector<quint64> out;
    if (m_ordered) {
        out.reserve(hashes.size());
        for (const Sha1& h : hashes) {
            const auto count = search(h);
            // The counts gathered so far are dropped, because earlier searches may have missed
            // lines too. The cleared flag lasts, so later calls go straight to scan.
            if (!count) {
                // Out of order where it was searched after all: read it whole rather than miss.
                m_ordered = false;
                break;
            }
            out.push_back(*count);
        }
    }
    // Tested afresh and not as an else, since the loop above may just have cleared the flag.
    if (!m_ordered)
        return scan(hashes, progress);
    return out;
}

} // namespace passwords
