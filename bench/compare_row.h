// One comparison row for bench/compare.sh. A benchmark prints it next to its own report; the
// script keeps only these lines and prints them as one table.
//
//   COMPARE<TAB>job<TAB>ours<TAB>ffmpeg<TAB>ratio<TAB>goal<TAB>met
//
// Fields are free text without tabs or newlines (figures with their units); `met` is "yes", "no",
// or "-" for a figure with no goal. A shell benchmark prints the same line with printf.
#pragma once

#include <cstdio>

inline void PrintCompareRow(const char* job, const char* ours, const char* ffmpeg, const char* ratio, const char* goal,
                            const char* met) {
    std::printf("COMPARE\t%s\t%s\t%s\t%s\t%s\t%s\n", job, ours, ffmpeg, ratio, goal, met);
    std::fflush(stdout);
}

inline void PrintCompareRow(const char* job, const char* ours, const char* ffmpeg, const char* ratio, const char* goal,
                            bool met) {
    PrintCompareRow(job, ours, ffmpeg, ratio, goal, met ? "yes" : "no");
}
