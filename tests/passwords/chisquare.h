// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Pearson's chi-square goodness-of-fit, for tests of random draws.

#include <cmath>
#include <vector>

namespace testing_support {

// The statistic of observed counts against expected probabilities (which sum to 1).
inline double chiSquare(const std::vector<double>& observed, const std::vector<double>& probabilities)
{
    double total = 0;
    for (double o : observed)
        total += o;
    double x = 0;
    for (size_t i = 0; i < observed.size(); ++i) {
        const double e = total * probabilities[i];
        x += (observed[i] - e) * (observed[i] - e) / e;
    }
    return x;
}

// The value a fair draw exceeds only once in a million runs (Wilson-Hilferty's approximation of
// the chi-square quantile, good to a fraction of a percent at these degrees of freedom).
inline double chiSquareLimit(int degreesOfFreedom)
{
    constexpr double z = 4.7534; // the standard normal's 1 - 1e-6 quantile
    const double k = degreesOfFreedom;
    const double a = 2.0 / (9.0 * k);
    return k * std::pow(1.0 - a + z * std::sqrt(a), 3);
}

} // namespace testing_support
