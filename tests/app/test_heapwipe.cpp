// SPDX-License-Identifier: GPL-3.0-or-later
// The tresk program's free() and realloc(), linked into this suite as into the program: a block
// freed (by free, by delete, by a Qt string) or left behind by a growing realloc keeps none of
// its bytes; a block glibc mapped on its own goes back to the kernel whole.
//
// Each case looks at the block where it was after the free: glibc keeps small and middle-sized
// blocks mapped, and their first 16 bytes are its own list pointers.
#include <QString>
#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The block's address kept where the compiler cannot follow it past the free (reading there is the
// point of this suite).
const volatile unsigned char* whereItWas(const void* p)
{
    volatile std::uintptr_t address = reinterpret_cast<std::uintptr_t>(p);
    return reinterpret_cast<const volatile unsigned char*>(address);
}

// Fills a block in a way the compiler cannot drop as a store no one reads before the free.
void fill(void* p, size_t size, unsigned char c)
{
    auto* bytes = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = c;
}

// How many bytes from 16 on still hold `fill`.
int leftOver(const volatile unsigned char* p, size_t size, unsigned char fill)
{
    int left = 0;
    for (size_t i = 16; i < size; ++i)
        left += p[i] == fill;
    return left;
}

} // namespace

class TestHeapWipe : public QObject {
    Q_OBJECT
private slots:
    void freeWipes_data();
    void freeWipes();
    void deleteWipes();
    void qtStringWipes();
    void growingReallocWipesTheOldBlock();
    void reallocKeepsTheBytes();
};

void TestHeapWipe::freeWipes_data()
{
    QTest::addColumn<int>("size");
    // glibc's per-thread cache, its fast bins, and its ordinary bins.
    QTest::newRow("24 bytes") << 24;
    QTest::newRow("a password's size") << 40;
    QTest::newRow("1000 bytes") << 1000;
    QTest::newRow("5000 bytes") << 5000;
    QTest::newRow("100 000 bytes") << 100000;
}

void TestHeapWipe::freeWipes()
{
    QFETCH(int, size);
    // A block under it keeps the freed one from joining the top of the heap.
    void* keep = std::malloc(64);
    auto* p = static_cast<unsigned char*>(std::malloc(size_t(size)));
    fill(p, size_t(size), 'S');
    void* after = std::malloc(64);
    const volatile unsigned char* was = whereItWas(p);
    std::free(p);
    QCOMPARE(leftOver(was, size_t(size), 'S'), 0);
    std::free(after);
    std::free(keep);
}

void TestHeapWipe::deleteWipes()
{
    auto* bytes = new unsigned char[200];
    fill(bytes, 200, 'D');
    void* after = std::malloc(64);
    const volatile unsigned char* was = whereItWas(bytes);
    delete[] bytes;
    QCOMPARE(leftOver(was, 200, 'D'), 0);
    std::free(after);
}

void TestHeapWipe::qtStringWipes()
{
    auto text = std::make_unique<QString>(QStringLiteral("a secret of forty characters, or nearly"));
    text->detach();
    const volatile unsigned char* units = whereItWas(text->constData());
    const QByteArray copy(reinterpret_cast<const char*>(text->constData()), text->size() * 2);
    void* after = std::malloc(64);
    text.reset();
    // The string's units start 16 bytes or more into its block: all of them are looked at.
    int same = 0;
    for (qsizetype i = 0; i < copy.size(); ++i)
        same += units[i] == static_cast<unsigned char>(copy[i]) && copy[i] != 0;
    QCOMPARE(same, 0);
    std::free(after);
}

void TestHeapWipe::growingReallocWipesTheOldBlock()
{
    auto* p = static_cast<unsigned char*>(std::malloc(300));
    fill(p, 300, 'R');
    void* after = std::malloc(64); // the block cannot grow where it is
    const volatile unsigned char* was = whereItWas(p);
    auto* grown = static_cast<unsigned char*>(std::realloc(p, 5000));
    QVERIFY(grown);
    if (whereItWas(grown) != was) // moved: nothing stays behind
        QCOMPARE(leftOver(was, 300, 'R'), 0);
    QCOMPARE(int(std::count(grown, grown + 300, 'R')), 300);
    std::free(grown);
    std::free(after);
}

void TestHeapWipe::reallocKeepsTheBytes()
{
    // Shrinking in place, shrinking far (it moves), growing, and the edge cases of realloc.
    auto* p = static_cast<unsigned char*>(std::malloc(200000));
    for (int i = 0; i < 200000; ++i)
        p[i] = static_cast<unsigned char>(i * 7);
    p = static_cast<unsigned char*>(std::realloc(p, 199000));
    p = static_cast<unsigned char*>(std::realloc(p, 1000));
    p = static_cast<unsigned char*>(std::realloc(p, 300000));
    QVERIFY(p);
    for (int i = 0; i < 1000; ++i)
        QCOMPARE(p[i], static_cast<unsigned char>(i * 7));
    QCOMPARE(std::realloc(p, 0), nullptr); // frees it, as glibc does
    void* fresh = std::realloc(nullptr, 10);
    QVERIFY(fresh);
    std::free(fresh);
    std::free(nullptr);
}

QTEST_GUILESS_MAIN(TestHeapWipe)
#include "test_heapwipe.moc"
