#include "matchkey.h"

namespace store {

QString matchKey(const QString& text)
{
    const QString upper = text.toUpper();
    qsizetype begin = 0;
    qsizetype end = upper.size();
    while (begin < end && upper[begin] == QLatin1Char(' '))
        ++begin;
    while (end > begin && upper[end - 1] == QLatin1Char(' '))
        --end;
    return upper.mid(begin, end - begin);
}

std::optional<QString> matchKey(const Value& value)
{
    if (!value)
        return std::nullopt;
    return matchKey(*value);
}

} // namespace store
