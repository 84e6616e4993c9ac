// Minimum, median and maximum of one figure over the runs of a benchmark.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace bench {

struct Spread {
    double least = 0;
    double median = 0;
    double most = 0;
};

// An even count has the mean of its two middle values as its median, so
// that the figure does not lean to the slower half. No values: all zero.
inline Spread spreadOf(std::vector<double> values)
{
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

// The spread of figure(item) over the items.
template <class Item, class Figure>
Spread spreadOf(const std::vector<Item>& items, Figure figure)
{
    std::vector<double> values;
    values.reserve(items.size());
    for (const Item& item : items)
        values.push_back(static_cast<double>(figure(item)));
    return spreadOf(std::move(values));
}

}  // namespace bench
