/* host_trace.c - the trace output of a host build: one line per trace
 * point passed, "<number> <format string with its quotes>" */
#include <stdio.h>

#include "trace.h"

void trace_emit(unsigned number, const char *format, ...)
{
    printf("%u %s\n", number, format);
}

void trace_reset(void)
{
}
