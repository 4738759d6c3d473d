// SPDX-License-Identifier: GPL-3.0-or-later
// Processor time and the median, as every benchmark of the project takes them.
#pragma once

#include <algorithm>
#include <sys/resource.h>
#include <sys/time.h>
#include <vector>

namespace Bench {

inline double Ms(const timeval& Time)
{
    return static_cast<double>(Time.tv_sec) * 1e3 + static_cast<double>(Time.tv_usec) / 1e3;
}

// User + system processor time in milliseconds, of the whole process
// (RUSAGE_SELF) or of the calling thread (RUSAGE_THREAD).
inline double CpuMs(int Who = RUSAGE_SELF)
{
    rusage usage{};
    getrusage(Who, &usage);
    return Ms(usage.ru_utime) + Ms(usage.ru_stime);
}

inline double Median(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    const std::size_t n = Values.size();
    return n == 0 ? 0 : n % 2 ? Values[n / 2] : (Values[n / 2 - 1] + Values[n / 2]) / 2;
}

}  // namespace Bench
