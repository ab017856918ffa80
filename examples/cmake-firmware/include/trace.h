/* trace.h - the trace macros of this firmware, in a build for the host.
 *
 * What a trace header must provide for sources that kolvi numbers:
 *
 * - TRACE0 to TRACE5 and TRACE11 to TRACE15, the active trace points, called
 *   as TRACEn(number, category, level, format, ...). kolvi writes the number.
 *   The category is a bare word that is declared nowhere and the level a
 *   number: the macros may drop both, and must never evaluate the category.
 *   The format string stays in the source but is needed only by the
 *   decoder, which reads it from the trace point file; the record's second
 *   field is the macro number, so the decoder can tell the forms apart.
 * - trace0 to trace5 and trace11 to trace15, the inactive trace points, with
 *   the same arguments: they compile to nothing.
 * - TRACE, if the sources use TRACE_RESET: kolvi writes it as TRACE.
 *
 * This header is never among the files that kolvi numbers: kolvi would
 * rewrite the macro definitions below like calls.
 *
 * On a device, trace_emit would put the number and the arguments into the
 * trace FIFO. This host build prints, for each active trace point it
 * passes, the number and the format string as written in the source (#f):
 * the first and the fourth field of its record in trace.tp.
 */
#ifndef TRACE_H
#define TRACE_H

void trace_emit(unsigned number, const char *format, ...);
void trace_reset(void);

#define TRACE0(n, c, l, f)       trace_emit((n), #f)
#define TRACE1(n, c, l, f, ...)  trace_emit((n), #f, __VA_ARGS__)
#define TRACE2(n, c, l, f, ...)  trace_emit((n), #f, __VA_ARGS__)
#define TRACE3(n, c, l, f, ...)  trace_emit((n), #f, __VA_ARGS__)
#define TRACE4(n, c, l, f, ...)  trace_emit((n), #f, __VA_ARGS__)
#define TRACE5(n, c, l, f, ...)  trace_emit((n), #f, __VA_ARGS__)
#define TRACE11(n, c, l, f, ...) trace_emit((n), #f, __VA_ARGS__)
#define TRACE12(n, c, l, f, ...) trace_emit((n), #f, __VA_ARGS__)
#define TRACE13(n, c, l, f, ...) trace_emit((n), #f, __VA_ARGS__)
#define TRACE14(n, c, l, f, ...) trace_emit((n), #f, __VA_ARGS__)
#define TRACE15(n, c, l, f, ...) trace_emit((n), #f, __VA_ARGS__)

#define trace0(...)  ((void)0)
#define trace1(...)  ((void)0)
#define trace2(...)  ((void)0)
#define trace3(...)  ((void)0)
#define trace4(...)  ((void)0)
#define trace5(...)  ((void)0)
#define trace11(...) ((void)0)
#define trace12(...) ((void)0)
#define trace13(...) ((void)0)
#define trace14(...) ((void)0)
#define trace15(...) ((void)0)

#define TRACE() trace_reset()

#endif
