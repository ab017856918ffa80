/*
 * Shows an active and an inactive trace point inside a UART setup function.
 */
#include "trace.h"

void uart_init(unsigned baud, unsigned div) {
    TRACE2(1, uart, 1, "uart: %u baud, divisor %u, from the board's table of clocks", baud, div);
    trace1(0, uart, 7, "uart: a long inactive trace point with its arguments on one line", baud);
    if (div == 0)
        return;
}
