// The clock and the date-time text of the banner and the log.
#include <cstdio>
#include <ctime>

#include "host/host.h"

namespace host {

long clock_now() { return static_cast<long>(std::time(nullptr)); }

void local_time(long t, date_time* tm) {
    std::time_t tt = static_cast<std::time_t>(t);
    // Zeroed first, so the fields copied below have defined values even if the conversion fails.
    struct tm lt {};
    localtime_r(&tt, &lt);
    *tm = {lt.tm_sec, lt.tm_min, lt.tm_hour, lt.tm_mday, lt.tm_mon, lt.tm_year, lt.tm_wday};
}

void date_text(const date_time& tm, char* buf, int n) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The double remainder keeps the table index in range for negative values too: wday -1 becomes
    // 6, "Sat". With a four-digit year the text is 25 characters, newline included, so n must be
    // 26 to hold it whole; a smaller buffer gets it cut.
    std::snprintf(buf, static_cast<size_t>(n), "%s %s %02d %02d:%02d:%02d %4d\n",
                  days[((tm.wday % 7) + 7) % 7], months[((tm.mon % 12) + 12) % 12], tm.mday,
                  tm.hour, tm.min, tm.sec, tm.year + 1900);
}

}  // namespace host
